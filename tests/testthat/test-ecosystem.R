birthwt_fixture <- function() {
  data(birthwt, package = "MASS", envir = environment())
  birthwt$race <- factor(birthwt$race, labels = c("white", "black", "other"))
  birthwt
}

# The log predictive density of row i of `data` under an EP fit to the other rows: the
# integral of the binomial likelihood against the refit's Gaussian posterior of the row's
# linear predictor, by integrate().
refit_log_density <- function(fit, data, i, trials) {
  refit <- update(fit, data = data[-i, , drop = FALSE])
  x <- model.matrix(fit)[i, ]
  mean <- sum(x * coef(refit))
  sd <- sqrt(drop(x %*% vcov(refit) %*% x))
  successes <- fit$y[i] * trials[i]
  density <- function(eta) {
    dbinom(successes, trials[i], fit$family$linkinv(eta)) * dnorm(eta, mean, sd)
  }
  log(integrate(density, mean - 10 * sd, mean + 10 * sd, rel.tol = 1e-10)$value)
}

test_that("rstantools' generics reach the methods, attached or not", {
  skip_if_not_installed("rstantools")
  fit <- ep_glm(y ~ a + group, data = simulated_frame())
  beta <- draw_coefficients(fit, draws = 20, seed = 1)
  new <- simulated_frame()[1:5, ]
  eta <- posterior_linpred(fit, newdata = new, draws = beta)
  expect_identical(rstantools::posterior_linpred(fit, newdata = new, draws = beta), eta)
  expect_equal(rstantools::posterior_linpred(fit, transform = TRUE, newdata = new,
                                             draws = beta), plogis(eta), tolerance = 1e-14)
  expect_identical(rstantools::posterior_epred(fit, newdata = new, draws = beta),
                   rstantools::posterior_linpred(fit, transform = TRUE, newdata = new,
                                                 draws = beta))
  expect_identical(rstantools::posterior_predict(fit, draws = beta, seed = 2),
                   posterior_predict(fit, draws = beta, seed = 2))
  expect_identical(dim(rstantools::log_lik(fit, draws = beta)), c(20L, 300L))

  intervals <- rstantools::posterior_interval(fit, prob = 0.8, pars = c("a", "groupw"))
  expect_identical(colnames(intervals), c("10%", "90%"))
  expect_equal(unname(intervals), unname(confint(fit, c("a", "groupw"), level = 0.8)))
  outcome_intervals <- rstantools::predictive_interval(fit, newdata = new, draws = 500, seed = 3)
  expect_identical(dim(outcome_intervals), c(5L, 2L))
  expect_true(all(outcome_intervals %in% 0:1))
  expect_error(rstantools::posterior_epred(fit, ndraws = 10), "unused argument\\(s\\): ndraws")
  expect_error(rstantools::posterior_interval(fit, prob = 1.5), "'prob' must be")
})

test_that("log_lik() is the binomial log likelihood with its coefficient at each draw", {
  d <- birthwt_fixture()
  counts <- aggregate(cbind(low, trials = 1) ~ race + smoke, data = d, FUN = sum)
  counts$w <- c(1, 2, 1, 0, 1, 3)
  fit <- ep_glm(cbind(low, trials - low) ~ race + smoke, data = counts, weights = w)
  beta <- draw_coefficients(fit, draws = 7, seed = 4)
  p <- plogis(beta %*% t(model.matrix(fit)))
  kept <- counts$w > 0
  # weights multiply the counts: w * low successes out of w * trials
  expected <- t(apply(p, 1, function(p) {
    dbinom(counts$w * counts$low, counts$w * counts$trials, p, log = TRUE)
  }))[, kept]
  expect_equal(unname(log_lik(fit, draws = beta)), unname(expected), tolerance = 1e-10)
  expect_identical(ncol(log_lik(fit, draws = beta)), nobs(fit))
})

test_that("loo() from the cavities matches leave-one-out by refitting", {
  # birthwt, 189 refits under a fixed prior: the cavity estimate of each row's leave-one-out
  # density against the refit's, within 0.02 pointwise and 0.5 in total as the estimate
  # promises (the differences are EP's own approximation of the leave-one-out posterior)
  d <- birthwt_fixture()
  fit <- ep_glm(low ~ race + smoke + scale(lwt) + ht, data = d, prior_var = 4)
  estimate <- loo.ep_glm(fit)
  brute_force <- vapply(seq_len(nrow(d)), function(i) refit_log_density(fit, d, i, rep(1, nrow(d))), 0)
  expect_lt(max(abs(estimate$pointwise[, "elpd_loo"] - brute_force)), 0.02)
  expect_lt(abs(sum(brute_force) - estimate$estimates["elpd_loo", "Estimate"]), 0.5)

  # the estimates and their standard errors are those of the pointwise values
  pointwise <- estimate$pointwise
  expect_identical(colnames(pointwise), c("elpd_loo", "p_loo", "looic"))
  expect_equal(unname(estimate$estimates[, "Estimate"]), unname(colSums(pointwise)))
  expect_equal(unname(estimate$estimates[, "SE"]),
               unname(sqrt(nrow(d) * apply(pointwise, 2, var))))
  expect_equal(pointwise[, "looic"], -2 * pointwise[, "elpd_loo"])
  expect_true(all(pointwise[, "p_loo"] > 0))
  expect_output(print(estimate), "cavity distributions \\(189 observations\\)")
})

test_that("loo() of counts leaves a row out with all its trials", {
  # rows of up to 51 trials: leaving one out moves the posterior more than leaving out a
  # single outcome, and EP's cavity follows it less closely (to 0.045 here, 0.09 in total)
  d <- birthwt_fixture()
  counts <- aggregate(cbind(low, trials = 1) ~ race + smoke + ht, data = d, FUN = sum)
  fit <- ep_glm(cbind(low, trials - low) ~ race + smoke, data = counts, prior_var = 4)
  estimate <- loo.ep_glm(fit)
  expect_identical(unname(estimate$influential), c(1L, 3L, 4L, 6L))
  expect_identical(estimate$influential, which(estimate$pointwise[, "p_loo"] > 0.5))
  expect_output(print(estimate), "4 influential observation\\(s\\) with p_loo above 0.5")
  brute_force <- vapply(seq_len(nrow(counts)), function(i) {
    refit_log_density(fit, counts, i, counts$trials)
  }, 0)
  expect_lt(max(abs(estimate$pointwise[, "elpd_loo"] - brute_force)), 0.05)
  expect_lt(abs(sum(estimate$pointwise[, "elpd_loo"] - brute_force)), 0.5)
})

test_that("loo_compare() ranks cavity estimates with each other and with draws", {
  skip_if_not_installed("loo")
  d <- birthwt_fixture()
  small <- ep_glm(low ~ smoke, data = d)
  large <- ep_glm(low ~ race + smoke + scale(lwt) + ht + ui, data = d)
  from_draws <- suppressWarnings(loo::loo(log_lik(large, draws = 4000, seed = 5),
                                          r_eff = 1))
  table <- loo::loo_compare(list(small = loo::loo(small), large = loo::loo(large),
                                 draws = from_draws))
  expect_identical(table$model[3], "small")
  # PSIS on draws of the same Gaussian estimates the same quantity
  expect_lt(abs(table$elpd_diff[table$model == "draws"] -
                  table$elpd_diff[table$model == "large"]), 0.5)
  expect_lt(abs(loo::waic(large, draws = 4000, seed = 6)$estimates["elpd_waic", "Estimate"] -
                  loo::loo(large)$estimates["elpd_loo", "Estimate"]), 0.5)
  expect_error(loo::loo(large, cores = 2), "unused argument\\(s\\): cores")
})

test_that("the draws reach posterior's formats, with importance weights when asked", {
  skip_if_not_installed("posterior")
  skip_if_not_installed("loo")
  fit <- ep_glm(y ~ a + group, data = simulated_frame())
  draws <- posterior::as_draws_matrix(fit, draws = 100, seed = 7)
  expect_identical(posterior::variables(draws), names(coef(fit)))
  expect_equal(unclass(draws), draw_coefficients(fit, draws = 100, seed = 7), ignore_attr = TRUE)
  weighted <- posterior::as_draws_df(fit, draws = 100, seed = 7, importance = TRUE)
  corrected <- importance_correction(fit, draws = 100, seed = 7)
  expect_equal(exp(weighted$.log_weight) / sum(exp(weighted$.log_weight)), corrected$weights)
  expect_equal(weighted$a, unname(corrected$draws[, "a"]))
  # the correction itself, importance-weighted or sampled
  expect_identical(posterior::as_draws_df(corrected), weighted)
  sampled <- importance_correction(fit, draws = 200, seed = 7, method = "hmc")
  sampled_draws <- posterior::as_draws(sampled)
  expect_equal(exp(sampled_draws$.log_weight), rep(1 / 200, 200))
  expect_equal(sampled_draws$a, unname(sampled$draws[, "a"]))
  expect_error(posterior::as_draws_matrix(sampled, draws = 10), "unused argument")
  # as_draws() and the functions that call it on any object
  expect_identical(posterior::as_draws(fit, draws = 100, seed = 7),
                   posterior::as_draws_df(fit, draws = 100, seed = 7))
  expect_identical(posterior::summarise_draws(fit)$variable, names(coef(fit)))
})

test_that("emmeans and marginaleffects give the contrasts of the posterior mean and covariance", {
  skip_if_not_installed("emmeans")
  skip_if_not_installed("marginaleffects")
  d <- birthwt_fixture()
  fit <- ep_glm(low ~ race + smoke + scale(lwt), data = d)
  b <- coef(fit)
  V <- vcov(fit)
  x_bar <- mean(scale(d$lwt))

  # emmeans' mean for black mothers on the link scale averages the two smoking levels with
  # equal weight: x = (1, 1, 0, 1/2, mean lwt)
  x <- c(1, 1, 0, 0.5, x_bar)
  marginal <- summary(emmeans::emmeans(fit, ~ race, type = "response"))
  expect_equal(marginal$prob[2], plogis(sum(x * b)), tolerance = 1e-10)
  link <- summary(emmeans::emmeans(fit, ~ race))
  expect_equal(link$SE[2], sqrt(drop(x %*% V %*% x)), tolerance = 1e-10)
  contrast <- summary(pairs(emmeans::emmeans(fit, ~ race)))
  l <- c(0, -1, 0, 0, 0)
  expect_equal(contrast$estimate[1], sum(l * b), tolerance = 1e-10)
  expect_equal(contrast$SE[1], sqrt(drop(l %*% V %*% l)), tolerance = 1e-10)

  # the average risk difference of smoking, with its delta-method standard error
  X1 <- model.matrix(fit)
  X1[, "smoke"] <- 1
  X0 <- X1
  X0[, "smoke"] <- 0
  difference <- mean(plogis(X1 %*% b) - plogis(X0 %*% b))
  gradient <- colMeans(X1 * drop(dlogis(X1 %*% b))) - colMeans(X0 * drop(dlogis(X0 %*% b)))
  comparison <- marginaleffects::avg_comparisons(fit, variables = "smoke")
  expect_equal(comparison$estimate, difference, tolerance = 1e-8)
  expect_equal(comparison$std.error, sqrt(drop(gradient %*% V %*% gradient)), tolerance = 1e-4)
  expect_identical(nrow(marginaleffects::avg_slopes(fit)), 4L)
  expect_equal(marginaleffects::avg_comparisons(fit, variables = "smoke",
                                                vcov = 4 * V)$std.error,
               2 * comparison$std.error, tolerance = 1e-8)
  expect_error(marginaleffects::avg_comparisons(fit, vcov = "HC3"), "do not apply to a posterior")
  predicted <- marginaleffects::predictions(fit, newdata = d[1:3, ])
  expect_equal(predicted$estimate, unname(plogis(model.matrix(fit)[1:3, ] %*% b)[, 1]),
               tolerance = 1e-10)

  matrix_fit <- ep_glm_fit(model.matrix(fit), d$low)
  expect_error(TAVRIN:::recover_data.ep_glm(matrix_fit), "emmeans needs a formula fit")
  expect_error(TAVRIN:::get_predict.ep_glm(matrix_fit, d), "marginaleffects needs a formula fit")
})
