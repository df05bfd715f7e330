test_that("coefficient draws have the fit's mean and covariance", {
  # 20000 draws: the Monte Carlo sd of a mean is sd / 141, of a covariance about 1/100 of
  # the product of the sds; the tolerances are 4 and 5 of those
  d <- simulated_frame()
  fit <- ep_glm(y ~ a + group, data = d, family = "logit", prior_var = 4)
  beta <- posterior_draws(fit, draws = 20000, seed = 1)
  sd <- sqrt(diag(vcov(fit)))
  expect_identical(dim(beta), c(20000L, 4L))
  expect_identical(colnames(beta), names(coef(fit)))
  expect_lt(max(abs(colMeans(beta) - coef(fit)) / sd), 4 / sqrt(20000))
  expect_lt(max(abs(cov(beta) - vcov(fit)) / outer(sd, sd)), 0.05)
})

test_that("a seed makes the draws reproducible and leaves the generator's state alone", {
  fit <- ep_glm(y ~ a, data = simulated_frame())
  set.seed(2)
  state <- .Random.seed
  first <- posterior_draws(fit, draws = 10, seed = 7)
  expect_identical(.Random.seed, state)
  expect_identical(posterior_draws(fit, draws = 10, seed = 7), first)
  expect_identical(posterior_epred(fit, draws = 10, seed = 7),
                   posterior_epred(fit, draws = first))
  expect_false(identical(posterior_draws(fit, draws = 10), first))
})

test_that("all rows of a prediction share the coefficient draws", {
  d <- simulated_frame()
  fit <- ep_glm(y ~ a + group, data = d, family = "probit", prior_var = 4)
  beta <- posterior_draws(fit, draws = 20000, seed = 3)
  rows <- d[c(1, 2), ]
  eta <- posterior_linpred(fit, rows, draws = beta)
  x <- model.matrix(fit)[c(1, 2), ]
  expect_equal(eta, beta %*% t(x), ignore_attr = TRUE, tolerance = 1e-12)
  expect_identical(dimnames(eta), list(NULL, rownames(rows)))
  # the difference of two rows has variance (x1 - x2)' V (x1 - x2), which independent draws
  # per row would exceed by 2 x1' V x2 (here positive); 20000 draws give a relative
  # Monte Carlo sd of 1% for a variance
  contrast <- x[1, ] - x[2, ]
  expect_equal(var(eta[, 1] - eta[, 2]), drop(contrast %*% vcov(fit) %*% contrast),
               tolerance = 0.05)
  expect_equal(posterior_epred(fit, rows, draws = beta), pnorm(eta))
  outcomes <- posterior_predict(fit, rows, draws = beta, seed = 4)
  expect_true(all(outcomes %in% 0:1))
  expect_equal(colMeans(outcomes), colMeans(pnorm(eta)), tolerance = 0.03)
})

test_that("draws of the fit's own rows and of a design matrix agree", {
  d <- simulated_frame()
  fit <- ep_glm(y ~ a + group, data = d, family = "logit")
  matrix_fit <- ep_glm_fit(model.matrix(fit), d$y, family = "logit")
  beta <- posterior_draws(fit, draws = 50, seed = 5)
  expect_equal(posterior_epred(fit, draws = beta), plogis(beta %*% t(model.matrix(fit))),
               ignore_attr = TRUE)
  expect_identical(posterior_linpred(matrix_fit, model.matrix(fit)[1:3, ], draws = beta),
                   posterior_linpred(fit, d[1:3, ], draws = beta))
})

test_that("draw arguments are checked", {
  fit <- ep_glm(y ~ a, data = simulated_frame())
  for (bad in list(0, 2.5, -1, NA, "10", c(5, 6))) {
    expect_error(posterior_draws(fit, draws = bad), "'draws' must be a single whole number")
  }
  expect_error(posterior_epred(fit, draws = matrix(0, 5, 3)), "with 2 columns")
  expect_error(posterior_draws(list(), 10), "'fit' must be an ep_glm fit")
  expect_error(simulate(fit, nsim = 0), "'nsim' must be")
})

test_that("simulate() returns posterior predictive outcomes as stats::simulate() defines", {
  d <- simulated_frame()
  fit <- ep_glm(y ~ a + group, data = d)
  sims <- simulate(fit, nsim = 3000, seed = 11)
  expect_s3_class(sims, "data.frame")
  expect_identical(dim(sims), c(nrow(d), 3000L))
  expect_identical(names(sims)[1:2], c("sim_1", "sim_2"))
  expect_identical(row.names(sims), names(fitted(fit)))
  expect_true(all(unlist(sims) %in% 0:1))
  expect_identical(simulate(fit, nsim = 3000, seed = 11), sims)
  expect_identical(attr(sims, "seed"), structure(11, kind = as.list(RNGkind())))
  # each outcome is 1 with the predictive probability (exact for probit): Monte Carlo sd of
  # a proportion of 3000 is at most 0.009
  expect_lt(max(abs(rowMeans(sims) - fitted(fit))), 0.045)

  # without a seed, the "seed" attribute is the generator's state before the draws
  set.seed(12)
  state <- .Random.seed
  unseeded <- simulate(fit, nsim = 2)
  expect_identical(attr(unseeded, "seed"), state)
  set.seed(12)
  expect_identical(simulate(fit, nsim = 2), unseeded)
})

test_that("outcomes of binomial counts are drawn out of their trials", {
  d <- simulated_frame()
  counts <- aggregate(cbind(successes = y, trials = 1) ~ group, data = d, FUN = sum)
  fit <- ep_glm(cbind(successes, trials - successes) ~ group, data = counts)
  sims <- simulate(fit, nsim = 2000, seed = 13)
  successes <- as.matrix(sims) * counts$trials
  expect_equal(successes, round(successes))
  expect_true(all(successes >= 0 & successes <= counts$trials))
  expect_true(all(sims > 0 & sims < 1))
  # Monte Carlo sd of a mean proportion of 2000 simulations is below 0.01 here
  expect_lt(max(abs(rowMeans(sims) - fitted(fit))), 0.03)
  drawn <- posterior_predict(fit, draws = 5, seed = 14)
  expect_true(all(drawn <= rep(counts$trials, each = 5)))
  expect_true(all(posterior_predict(fit, counts, draws = 5, seed = 14) %in% 0:1))

  expect_warning(weighted <- ep_glm(y ~ a, data = d, weights = rep(0.5, nrow(d))),
                 "non-integer numbers of successes")
  expect_error(simulate(weighted), "prior weights are not whole numbers")
})

test_that("credible limits are the normal quantiles of the linear predictor", {
  d <- simulated_frame()
  new <- data.frame(a = c(-1, 0, 2), group = factor(c("u", "v", "w")))
  x <- model.matrix(~ a + group, new)
  for (link in c("probit", "logit")) {
    fit <- ep_glm(y ~ a + group, data = d, family = link)
    m <- drop(x %*% coef(fit))
    s <- sqrt(diag(x %*% vcov(fit) %*% t(x)))
    inverse_link <- switch(link, probit = pnorm, logit = plogis)
    for (level in c(0.5, 0.95)) {
      z <- qnorm((1 + level) / 2)
      link_scale <- predict(fit, new, interval = "credible", level = level)
      expect_identical(colnames(link_scale), c("fit", "lwr", "upr"))
      expect_equal(unname(link_scale), cbind(m, m - z * s, m + z * s), ignore_attr = TRUE,
                   tolerance = 1e-12)
      response <- predict(fit, new, type = "response", interval = "credible", level = level)
      expect_equal(unname(response[, c("lwr", "upr")]),
                   cbind(inverse_link(m - z * s), inverse_link(m + z * s)),
                   ignore_attr = TRUE, tolerance = 1e-12)
      expect_identical(response[, "fit"], predict(fit, new, type = "response"))
    }
    with_se <- predict(fit, new, type = "response", se.fit = TRUE, interval = "credible")
    expect_identical(with_se$fit, predict(fit, new, type = "response", interval = "credible"))
    expect_identical(with_se$se.fit, predict(fit, new, type = "response", se.fit = TRUE)$se.fit)
  }
  expect_identical(rownames(predict(fit, interval = "credible")), rownames(d))
  expect_error(predict(fit, new, interval = "credible", level = 1), "'level' must be")
  expect_error(predict(fit, new, interval = "confidence"), "'arg' should be one of")
})

test_that("importance weighting recovers the exact posterior of one coefficient", {
  skip_if_not_installed("loo")
  # eight observations: the posterior of the slope is visibly skewed. Its moments and
  # quantiles come from integrate(); the proposal is widened to twice the EP variance so
  # that the weights have a light tail. Tolerances: 4 Monte Carlo sds at the effective
  # sample size for the mean, 8 for the quantiles (whose Monte Carlo sd at 10% is about 1.7
  # times that of the mean), 5% for the sd.
  x <- matrix(c(-1.5, -1, -0.5, 0.2, 0.5, 1, 1.5, 2), dimnames = list(NULL, "slope"))
  y <- c(0, 0, 1, 0, 1, 1, 1, 1)
  fit <- ep_glm_fit(x, y, family = "logit", prior_var = 4)
  posterior <- function(b) {
    vapply(b, function(slope) exp(dnorm(slope, 0, 2, log = TRUE) +
                                    sum(plogis((2 * y - 1) * x * slope, log.p = TRUE))), 0)
  }
  evidence <- integrate(posterior, -Inf, Inf)$value
  mean <- integrate(function(b) b * posterior(b), -Inf, Inf)$value / evidence
  sd <- sqrt(integrate(function(b) (b - mean)^2 * posterior(b), -Inf, Inf)$value / evidence)
  probs <- c(0.1, 0.5, 0.9)
  quantiles <- vapply(probs, function(p) {
    uniroot(function(q) integrate(posterior, -Inf, q)$value / evidence - p, c(-5, 10))$root
  }, 0)

  widened <- fit
  widened$vcov[] <- 2 * vcov(fit)
  corrected <- expect_silent(importance_correction(widened, draws = 4000, seed = 1,
                                                   probs = probs))
  expect_s3_class(corrected, "ep_importance")
  expect_lt(corrected$pareto_k, 0.5)
  expect_equal(sum(corrected$weights), 1)
  monte_carlo_sd <- sd / sqrt(corrected$ess)
  estimates <- corrected$estimates["slope", ]
  expect_lt(abs(estimates[["Mean"]] - mean), 4 * monte_carlo_sd)
  expect_equal(estimates[["SD"]], sd, tolerance = 0.05)
  expect_lt(max(abs(estimates[c("10%", "50%", "90%")] - quantiles)), 8 * monte_carlo_sd)
  expect_identical(dim(corrected$draws), c(4000L, 1L))
  expect_output(print(corrected), "Pareto k: .* \\(reliable\\)")

  # a proposal far narrower than the posterior: the weights' tail is heavy
  narrowed <- fit
  narrowed$vcov[] <- 0.05 * vcov(fit)
  expect_warning(importance_correction(narrowed, draws = 4000, seed = 1),
                 "not to be trusted")
})

test_that("the exact log posterior honours prior means, case weights and offsets", {
  # the fields a fit may carry: prior_mean, prior.weights and offset
  d <- simulated_frame(n = 40)
  fit <- ep_glm_fit(cbind(1, d$a), d$y, family = "probit", prior_var = 2,
                    prior_mean = c(0.5, -1))
  fit$prior.weights <- rep(c(1, 2), 20)
  fit$offset <- d$a / 3
  beta <- rbind(c(0.1, 0.7), c(-0.4, 1.2))
  by_hand <- apply(beta, 1, function(b) {
    eta <- drop(cbind(1, d$a) %*% b) + d$a / 3
    sum(dnorm(b, c(0.5, -1), sqrt(2), log = TRUE)) +
      sum(fit$prior.weights * dbinom(d$y, 1, pnorm(eta), log = TRUE))
  })
  expect_equal(TAVRIN:::log_posterior(fit, beta), by_hand, tolerance = 1e-12)
})
