test_that("balanced data, where the shifts stay 0, do not stop the iteration early", {
  # On these data every site shift is 0 by symmetry, so a test on the shift vector alone would
  # report convergence after the first sweep from the prior. EP's fixed point agrees with
  # brute-force integration to within 0.02 sd and 0.05 in log evidence.
  four <- data.frame(x = c(-1, -1, 1, 1), y = c(0, 1, 0, 1))
  cases <- list(
    list(fit = quote(ep_glm(y ~ 1, data.frame(y = 0:1), family = binomial("probit"),
                            prior_var = 25, control = control)),
         log_density = function(theta) {
           binomial_log_likelihood(t(theta), 1, 1, "probit") + dnorm(theta[, 1], 0, 5, log = TRUE)
         }, p = 1),
    list(fit = quote(ep_glm(cbind(s, f) ~ 1, data.frame(s = c(50, 0), f = c(0, 50)),
                            prior_var = 25, control = control)),
         log_density = function(theta) {
           binomial_log_likelihood(t(theta), 50, 50, "logit") + dnorm(theta[, 1], 0, 5, log = TRUE)
         }, p = 1),
    list(fit = quote(ep_glm(y ~ x, four, family = binomial("probit"), prior_var = 25,
                            control = control)),
         log_density = function(theta) {
           eta <- tcrossprod(cbind(1, four$x), theta)
           binomial_log_likelihood(eta, four$y, 1 - four$y, "probit") +
             rowSums(dnorm(theta, 0, 5, log = TRUE))
         }, p = 2))
  for (case in cases) {
    exact <- grid_posterior(case$log_density, case$p, limit = 20)
    for (schedule in c("parallel", "sequential")) {
      control <- ep_control(schedule = schedule)
      fit <- eval(case$fit)
      label <- paste(deparse(case$fit[[2]]), schedule)
      expect_true(fit$converged, label = label)
      expect_gte(fit$sweeps, 2, label = label)
      expect_lt(max(abs(coef(fit) - exact$mean) / exact$sd), 0.02, label = label)
      expect_lt(max(abs(sqrt(diag(vcov(fit))) / exact$sd - 1)), 0.02, label = label)
      expect_lt(abs(fit$log_marginal_likelihood - exact$log_evidence), 0.05, label = label)
    }
  }
})

test_that("a small damping does not pass for convergence", {
  # the change of a sweep damped to 1e-4 is judged as the change it would make undamped
  data(Pima.tr, package = "MASS")
  for (schedule in c("parallel", "sequential")) {
    expect_warning(fit <- ep_glm(type ~ ., Pima.tr, prior_var = 25,
                                 control = ep_control(damping = 1e-4, max_sweeps = 20,
                                                      schedule = schedule)),
                   "EP did not converge")
    expect_false(fit$converged)
    expect_equal(fit$sweeps, 20)
  }
})
