# log F and log(1 - F) of each link by R's own functions.
log_probabilities <- list(
  probit = function(f) cbind(pnorm(f, log.p = TRUE), pnorm(-f, log.p = TRUE)),
  logit = function(f) cbind(plogis(f, log.p = TRUE), plogis(-f, log.p = TRUE)),
  cloglog = function(f) cbind(log(-expm1(-exp(f))), -exp(f)),
  cauchit = function(f) cbind(pcauchy(f, log.p = TRUE), pcauchy(-f, log.p = TRUE)))

# A plain R log-likelihood of draws (rows of beta) for a fit's rows: weighted counts under the
# link, with the offset.
plain_log_likelihood <- function(x, offset, successes, failures, beta, link) {
  eta <- tcrossprod(beta, x) + rep(offset, each = nrow(beta))
  log_p <- log_probabilities[[link]](c(eta))
  terms <- rep(successes, each = nrow(beta)) * log_p[, 1] +
    rep(failures, each = nrow(beta)) * log_p[, 2]
  dim(terms) <- dim(eta)
  terms[, successes == 0 & failures == 0] <- 0
  rowSums(terms)
}

# The compiled log-likelihood of 90 draws over n rows against plain_log_likelihood() for every
# link, on one and three threads, and its gradient against central differences.
draw_likelihood_cases <- function(n) {
  set.seed(5)
  x <- cbind(1, rnorm(n), runif(n))
  offset <- rnorm(n, sd = 0.3)
  trials <- sample(1:4, n, replace = TRUE)
  trials[1:5] <- 0
  successes <- rbinom(n, trials, 0.4)
  beta <- matrix(rnorm(90 * 3, sd = 0.5), 90)
  for (link in c("probit", "logit", "cloglog", "cauchit")) {
    counts <- if (link == "cauchit") cbind(successes > 0, successes == 0) * (trials > 0) else
      cbind(successes, trials - successes)
    rows <- list(x = x, offset = offset, successes = as.double(counts[, 1]),
                 failures = as.double(counts[, 2]))
    computed <- function(threads, gradient = FALSE) {
      .Call(TAVRIN:::tavrin_draw_log_likelihood, x, offset, rows$successes, rows$failures,
            beta, link, as.integer(threads), gradient)
    }
    expected <- plain_log_likelihood(x, offset, rows$successes, rows$failures, beta, link)
    expect_equal(drop(computed(1)$log_likelihood), expected, tolerance = 1e-12, info = link)
    expect_identical(computed(3), computed(1))
    # The gradient against central differences of the plain log-likelihood (step 1e-5: error
    # about 1e-10 of the second derivatives' size).
    with_gradient <- computed(1, TRUE)
    # The same log-likelihood, up to the rounding of a differently compiled loop.
    expect_equal(with_gradient$log_likelihood, computed(1)$log_likelihood, tolerance = 1e-14)
    expect_identical(computed(3, TRUE), with_gradient)
    step <- 1e-5
    numerical <- sapply(1:3, function(j) {
      shift <- matrix(0, nrow(beta), 3)
      shift[, j] <- step
      (plain_log_likelihood(x, offset, rows$successes, rows$failures, beta + shift, link) -
         plain_log_likelihood(x, offset, rows$successes, rows$failures, beta - shift, link)) /
        (2 * step)
    })
    expect_equal(with_gradient$gradient, numerical, tolerance = 1e-7, info = link)
  }
}

test_that("the log-likelihood of draws matches a plain computation for every link", {
  # Counts, weights, zero weights and an offset. 700 rows: two blocks of 256 and one of 188,
  # padded to 192 (whole tiles of 16); 272: a last block of one tile, read in place; 200 and 9:
  # one block, padded.
  for (n in c(700, 272, 200, 9)) draw_likelihood_cases(n)
})

test_that("the sampler's products of many rows by a matrix are R's own", {
  # rows: fewer than a block, a block and a padded last block; columns of the result: fewer
  # than, exactly and not a multiple of the four made at a time.
  set.seed(9)
  for (dims in list(c(7, 3, 5), c(256, 10, 4), c(1000, 61, 61), c(300, 2, 9))) {
    r <- matrix(rnorm(dims[1] * dims[2]), dims[1])
    a <- matrix(rnorm(dims[3] * dims[2]), dims[3])
    expect_equal(TAVRIN:::row_products(r, a), r %*% t(a), tolerance = 1e-13,
                 info = paste(dims, collapse = " x "))
  }
})

test_that("the proposal's log density is a plain multivariate t or Gaussian mixture", {
  # 1,300 rows: two whole chunks of 512 and a part; one t, one Gaussian, and a mixture of both
  # with other centres and scales.
  set.seed(10)
  p <- 5
  covariance <- crossprod(matrix(rnorm(3 * p * p), 3 * p)) / p
  beta <- matrix(rnorm(1300 * p, sd = 2), 1300)
  plain_t <- function(mean, covariance, df) {
    z <- backsolve(chol(covariance), t(beta) - mean, transpose = TRUE)
    quadratic <- colSums(z^2)
    -sum(log(diag(chol(covariance)))) + if (is.infinite(df)) {
      -p / 2 * log(2 * pi) - quadratic / 2
    } else {
      lgamma((df + p) / 2) - lgamma(df / 2) - p / 2 * log(df * pi) -
        (df + p) / 2 * log1p(quadratic / df)
    }
  }
  centres <- list(rnorm(p), rnorm(p))
  components <- list(TAVRIN:::t_component(centres[[1]], covariance, 7, 1.1),
                     TAVRIN:::t_component(centres[[2]], 2 * covariance, Inf, 1))
  for (k in 1:2) {
    expect_equal(TAVRIN:::mixture_log_density(list(components = components[k], log_weights = 0),
                                              beta),
                 plain_t(centres[[k]], c(1.1^2, 2)[k] * covariance, c(7, Inf)[k]),
                 tolerance = 1e-12)
  }
  mixture <- list(components = components, log_weights = log(c(0.3, 0.7)))
  expect_equal(TAVRIN:::mixture_log_density(mixture, beta),
               log(0.3 * exp(plain_t(centres[[1]], 1.1^2 * covariance, 7)) +
                     0.7 * exp(plain_t(centres[[2]], 2 * covariance, Inf))),
               tolerance = 1e-12)
})

test_that("the sampler's draws' effective sample size is that of independent draws or of its chains", {
  # 200 chains of 50 kept states, a row per chain and iteration: independent states are worth
  # about their number (tolerance: four standard errors of the ratio of two variances, about
  # 0.1 each), chains that never move about one draw each (exactly (C - 1) T / (N - 1) C).
  set.seed(3)
  chains <- 200
  kept <- 50
  independent <- matrix(rnorm(chains * kept * 3), chains * kept)
  expect_lt(abs(TAVRIN:::draws_effective_size(independent, chains) / (chains * kept) - 1), 0.4)
  stuck <- independent[rep(seq_len(chains), kept), ]
  expect_equal(TAVRIN:::draws_effective_size(stuck, chains),
               (chains - 1) * kept / (chains * kept - 1) * chains, tolerance = 1e-12)
})

test_that("the pairs' moments are plain sums over the pairs, a last draw without partner included", {
  set.seed(2)
  draws <- 9
  pairs <- 5
  raw <- runif(draws)
  d <- matrix(rnorm(draws * 3), draws)
  h <- matrix(rnorm(draws * 3), draws)
  moments <- TAVRIN:::pair_moments(raw, d, h, pairs)
  by_pair <- function(terms) c(terms[1:4] + terms[6:9], terms[5])
  for (j in 1:3) {
    bases <- cbind(by_pair(raw), by_pair(raw * d[, j]), by_pair(raw * d[, j]^2),
                   by_pair(raw * h[, j]), by_pair(raw * d[, j] * h[, j]), by_pair(d[, j]^2),
                   by_pair(rep(1, draws)), 1)
    expect_equal(moments$sums[, j], colSums(bases), tolerance = 1e-14)
    expect_equal(moments$products[, j], as.vector(crossprod(bases)), tolerance = 1e-14)
  }
})

test_that("weighted quantiles interpolate the midpoints of the sorted cumulative weights", {
  plain <- function(values, weights, probs) {
    order <- order(values)
    cumulative <- cumsum(weights[order]) - weights[order] / 2
    stats::approx(cumulative, values[order], xout = probs, rule = 2, ties = "ordered")$y
  }
  set.seed(4)
  probs <- c(0, 0.001, 0.025, 0.5, 0.975, 1, runif(3))
  # sizes below and above the subsample that places the bins (1,024), zero weights among them;
  # a column with outliers far beyond the bins on both sides, and a constant one
  for (draws in c(2, 7, 33, 1000, 5001, 40000)) {
    values <- cbind(matrix(rnorm(draws * 2), draws), c(-1e12, rnorm(draws - 2), 1e12)[
      seq_len(draws)], 3)
    weights <- rexp(draws)
    weights[seq(1, draws, by = 5)] <- 0
    weights <- weights / sum(weights)
    expect_equal(TAVRIN:::weighted_quantiles(values, weights, probs),
                 apply(values, 2, plain, weights = weights, probs = probs), tolerance = 1e-13,
                 info = draws)
  }
  expect_equal(TAVRIN:::weighted_quantiles(matrix(3, 1, 1), 1, c(0, 0.5, 1)), matrix(3, 3, 1))
})

test_that("the log posterior of a fit adds its prior to the likelihood with weights and offset", {
  d <- simulated_frame(n = 60)
  d$w <- rep(c(1, 2, 3), 20)
  d$o <- d$a / 3
  fit <- ep_glm(y ~ a, data = d, weights = w, offset = o, family = binomial("probit"),
                prior = student_t(4, 0, 2))
  beta <- rbind(c(0.1, 0.7), c(-0.4, 1.2))
  x <- model.matrix(fit)
  expected <- TAVRIN:::log_prior_density(fit, beta) +
    plain_log_likelihood(x, d$o, d$w * d$y, d$w * (1 - d$y), beta, "probit")
  expect_equal(TAVRIN:::log_posterior(fit, beta), expected, tolerance = 1e-12)
})

test_that("draws in several batches of the likelihood give what one call gives", {
  # 5,000 draws over 20,000 rows of 5 columns: a first batch of 4,992 draws (78 chunks of 64,
  # about 10^9 multiply-adds with the gradient) and a second of 8
  set.seed(8)
  n <- 20000
  d <- data.frame(y = rbinom(n, 1, 0.4), matrix(rnorm(n * 4), n))
  fit <- ep_glm(y ~ ., data = d)
  beta <- matrix(rnorm(5000 * 5, sd = 0.1), 5000) + rep(coef(fit), each = 5000)
  rows <- TAVRIN:::likelihood_rows(fit)
  whole <- .Call(TAVRIN:::tavrin_draw_log_likelihood, rows$x, rows$offset, rows$successes,
                 rows$failures, beta, "logit", 1L, TRUE)
  prior <- TAVRIN:::log_prior_density(fit, beta, gradient = TRUE)
  batched <- TAVRIN:::log_posterior(fit, beta, rows, gradient = TRUE)
  expect_identical(batched$value, prior$value + drop(whole$log_likelihood))
  expect_identical(batched$gradient, prior$gradient + whole$gradient)
})

# One coefficient and eight observations: the posterior of the slope is visibly skewed. Its
# moments, quantiles and normaliser by integrate().
one_coefficient <- function(log_prior, ...) {
  x <- matrix(c(-1.5, -1, -0.5, 0.2, 0.5, 1, 1.5, 2), dimnames = list(NULL, "slope"))
  y <- c(0, 0, 1, 0, 1, 1, 1, 1)
  fit <- ep_glm_fit(x, y, family = "logit", ...)
  posterior <- function(b) {
    vapply(b, function(slope) exp(log_prior(slope) +
                                    sum(plogis((2 * y - 1) * x * slope, log.p = TRUE))), 0)
  }
  evidence <- integrate(posterior, -Inf, Inf)$value
  mean <- integrate(function(b) b * posterior(b), -Inf, Inf)$value / evidence
  sd <- sqrt(integrate(function(b) (b - mean)^2 * posterior(b), -Inf, Inf)$value / evidence)
  quantile <- function(p) {
    uniroot(function(q) integrate(posterior, -Inf, q)$value / evidence - p, c(-5, 15))$root
  }
  list(fit = fit, evidence = evidence, mean = mean, sd = sd, quantile = quantile)
}

test_that("the correction recovers an exact posterior and evidence, within its reported errors", {
  skip_if_not_installed("loo")
  # Tolerances: 4 reported Monte Carlo errors for the mean, the sd and the log evidence; the
  # quantiles at 8 times the mean's error over the effective sample size.
  probs <- c(0.1, 0.5, 0.9)
  cases <- list(
    normal = list(one_coefficient(function(b) dnorm(b, 0, 2, log = TRUE), prior_var = 4), 10),
    student_t = list(one_coefficient(function(b) dt(b / 2, 3, log = TRUE) - log(2),
                                     prior = student_t(3, 0, 2, autoscale = FALSE)), 3),
    cauchy = list(one_coefficient(function(b) dcauchy(b, 0, 2, log = TRUE),
                                  prior = cauchy(0, 2, autoscale = FALSE)), 1))
  for (case in names(cases)) {
    exact <- cases[[case]][[1]]
    corrected <- expect_silent(importance_correction(exact$fit, draws = 20000, seed = 1,
                                                     probs = probs))
    expect_match(corrected$proposal, sprintf("t proposal \\(%g df", cases[[case]][[2]]))
    estimates <- corrected$estimates["slope", ]
    expect_lt(abs(estimates[["Mean"]] - exact$mean), 4 * estimates[["Mean_MCSE"]])
    expect_lt(abs(estimates[["SD"]] - exact$sd), 4 * estimates[["SD_MCSE"]])
    expect_lt(abs(corrected$log_evidence - log(exact$evidence)), 4 * corrected$log_evidence_mcse)
    expect_lt(max(abs(estimates[c("10%", "50%", "90%")] - vapply(probs, exact$quantile, 0))),
              8 * exact$sd / sqrt(corrected$ess))
    expect_lt(corrected$pareto_k, 0.5)
    expect_equal(sum(corrected$weights), 1)
    expect_identical(dim(corrected$draws), c(20000L, 1L))
    expect_length(corrected$log_weights, 20000L)
  }
  expect_identical(draw_coefficients(corrected),
                   structure(corrected$draws, weights = corrected$weights))
  expect_output(print(corrected), "Pareto k: .* \\(reliable\\)")
  expect_output(print(corrected), "Log marginal likelihood")
})

# An intercept and x on n points along (-1, 1), y = 1 for x > 0 but at the rows `flipped`, and
# the exact logit posterior of the two coefficients on a grid under the log prior density
# log_prior (of a matrix of coefficient rows).
line_data <- function(n, flipped = integer()) {
  x <- seq(-1, 1, length.out = n)
  y <- as.numeric(x > 0)
  y[flipped] <- 1 - y[flipped]
  list(X = cbind("(Intercept)" = 1, x = x), y = y)
}
line_posterior <- function(data, log_prior) {
  grid_posterior(function(theta) {
    binomial_log_likelihood(tcrossprod(data$X, theta), data$y, 1 - data$y, "logit") +
      log_prior(theta)
  }, p = 2, limit = 60, points = 601)
}

test_that("coefficients in a Student-t prior's tail: the mixture proposal finds the exact posterior", {
  skip_if_not_installed("loo")
  # 24 rows along x, separated but for two outcomes near 0 (Student-t 3 prior: the tail
  # warning; EP's sd of x 27% low, its mean 0.08 sd off), or separated (Student-t 7: the
  # separation warning; one t around EP gave Pareto k 1.6 there). Tolerances: 4 reported Monte
  # Carlo errors.
  cases <- list(list(flipped = c(11, 14), df = 3, warning = "lies in the tail of its Student-t"),
                list(flipped = integer(), df = 7, warning = "the data are separated"))
  for (case in cases) {
    data <- line_data(24, case$flipped)
    expect_warning(fit <- ep_glm_fit(data$X, data$y,
                                     prior = student_t(case$df, 0, 2.5, autoscale = FALSE)),
                   case$warning)
    expect_identical(fit$prior_tails, "x")
    exact <- line_posterior(data, function(theta) {
      rowSums(dt(theta / 2.5, case$df, log = TRUE)) - 2 * log(2.5)
    })
    expect_gt(abs(coef(fit)[["x"]] - exact$mean[2]) / exact$sd[2], 0.05)
    corrected <- expect_silent(importance_correction(fit, draws = 20000, seed = 1))
    expect_match(corrected$proposal,
                 sprintf("mixture of t proposals .* on x, and a t with %d df", case$df))
    estimates <- corrected$estimates
    expect_true(all(abs(estimates[, "Mean"] - exact$mean) < 4 * estimates[, "Mean_MCSE"]))
    expect_true(all(abs(estimates[, "SD"] - exact$sd) < 4 * estimates[, "SD_MCSE"]))
    expect_lt(abs(corrected$log_evidence - exact$log_evidence), 4 * corrected$log_evidence_mcse)
    expect_lt(corrected$pareto_k, 0.5)
    expect_identical(corrected$method, "importance")
  }
  expect_warning(importance_correction(fit, draws = 2000, seed = 1, method = "hmc"),
                 "the posterior of x lies in the tails of Student-t priors")
})

test_that("the draws grow until the Monte Carlo error meets its target or the limit", {
  skip_if_not_installed("loo")
  data(Pima.tr, package = "MASS")
  fit <- ep_glm(type ~ scale(glu) + scale(bmi), data = Pima.tr)
  loose <- importance_correction(fit, tolerance = 0.05, seed = 2)
  expect_identical(loose$method, "importance")
  expect_identical(loose$sampler, list())
  expect_identical(length(loose$weights), 4000L)
  expect_true(loose$target_met)
  expect_lte(loose$mcse, 0.05)
  expect_lte(loose$sd_mcse, 0.1)
  expect_warning(tight <- importance_correction(fit, tolerance = 1e-4, max_draws = 10000, seed = 2),
                 "after 10000 draws \\(max_draws\\) the largest Monte Carlo errors")
  expect_identical(length(tight$weights), 10000L)
  expect_false(tight$target_met)
  expect_lt(tight$mcse, loose$mcse)
  expect_output(print(tight), "reached max_draws")
  expect_identical(importance_correction(fit, draws = 500, seed = 2)$target_met, NA)
  expect_identical(importance_correction(fit, draws = 500, seed = 2)$log_weights,
                   importance_correction(fit, draws = 500, seed = 2, threads = 2)$log_weights)
})

test_that("a proposal far narrower than the posterior is diagnosed", {
  skip_if_not_installed("loo")
  exact <- one_coefficient(function(b) dnorm(b, 0, 2, log = TRUE), prior_var = 4)
  narrowed <- exact$fit
  narrowed$vcov[] <- 0.01 * vcov(exact$fit)
  messages <- c(t = "neither EP's nor the weighted estimates", gaussian = "use the t proposal")
  for (proposal in names(messages)) {
    expect_warning(corrected <- importance_correction(narrowed, draws = 4000, seed = 1,
                                                      proposal = proposal,
                                                      method = "importance"),
                   paste("Pareto k of the importance weights is .*", messages[[proposal]]))
    expect_output(print(corrected), "not to be trusted")
  }
  # By default such weights hand the posterior to the sampler, whose moments are right though
  # EP's covariance, its inverse mass matrix, is a hundred times too small, and so is the
  # evidence by bridge sampling. Tolerances: 4 reported Monte Carlo errors.
  sampled <- expect_silent(importance_correction(narrowed, draws = 20000, seed = 1))
  expect_identical(sampled$method, "hmc")
  estimates <- sampled$estimates["slope", ]
  expect_lt(abs(estimates[["Mean"]] - exact$mean), 4 * estimates[["Mean_MCSE"]])
  expect_lt(abs(estimates[["SD"]] - exact$sd), 4 * estimates[["SD_MCSE"]])
  expect_lt(abs(sampled$log_evidence - log(exact$evidence)), 4 * sampled$log_evidence_mcse)
  expect_output(print(sampled), "Hamiltonian Monte Carlo")
  expect_output(print(sampled), "by bridge sampling")
})

test_that("the sampler recovers a skewed posterior of two coefficients where EP is off", {
  skip_if_not_installed("loo")
  # 12 rows along x, separated, under N(0, 10^2) priors: EP's sd of x is 15% low. Reference: a
  # grid. Tolerances: 4 reported Monte Carlo errors for means and sds; the medians within 0.05
  # sd of the draws' own.
  data <- line_data(12)
  expect_warning(fit <- ep_glm_fit(data$X, data$y, prior = normal(0, 10, autoscale = FALSE)),
                 "separated")
  exact <- line_posterior(data, function(theta) rowSums(dnorm(theta, 0, 10, log = TRUE)))
  expect_lt(sqrt(vcov(fit)[2, 2]) / exact$sd[2], 0.9)
  sampled <- expect_silent(importance_correction(fit, draws = 20000, seed = 1, method = "hmc"))
  estimates <- sampled$estimates
  expect_true(all(abs(estimates[, "Mean"] - exact$mean) < 4 * estimates[, "Mean_MCSE"]))
  expect_true(all(abs(estimates[, "SD"] - exact$sd) < 4 * estimates[, "SD_MCSE"]))
  expect_identical(sampled$method, "hmc")
  expect_identical(dim(sampled$draws), c(20000L, 2L))
  expect_identical(sampled$weights, rep(1 / 20000, 20000))
  expect_equal(unname(estimates[, "50%"]),
               unname(apply(sampled$draws, 2, stats::median)), tolerance = 0.05 * exact$sd[2])
  expect_gt(sampled$sampler$acceptance, 0.6)
  expect_identical(sampled$target_met, NA)
  # the evidence by bridge sampling between the sampler's draws and the importance draws
  expect_lt(abs(sampled$log_evidence - exact$log_evidence), 4 * sampled$log_evidence_mcse)
  expect_identical(importance_correction(fit, draws = 500, seed = 2, method = "hmc")$draws,
                   importance_correction(fit, draws = 500, seed = 2, method = "hmc",
                                         threads = 2)$draws)
})

test_that("bayes_factor() compares importance-sampling evidence on request and says so", {
  skip_if_not_installed("loo")
  data(Pima.tr, package = "MASS")
  small <- ep_glm(type ~ scale(glu), data = Pima.tr)
  large <- ep_glm(type ~ scale(glu) + scale(bmi), data = Pima.tr)
  corrected <- list(importance_correction(small, seed = 3), importance_correction(large, seed = 3))
  by_importance <- bayes_factor(corrected[[2]], corrected[[1]], evidence = "importance")
  expect_equal(by_importance$log_bayes_factor,
               corrected[[2]]$log_evidence - corrected[[1]]$log_evidence)
  expect_identical(by_importance$evidence, "importance")
  expect_output(print(by_importance), "importance-sampling marginal likelihoods")
  by_ep <- bayes_factor(corrected[[2]], small)
  expect_equal(by_ep$log_bayes_factor, large$log_marginal_likelihood - small$log_marginal_likelihood)
  expect_output(print(by_ep), "EP marginal likelihoods")
  table <- bayes_factor(large, small, corrected[[1]], evidence = "importance")
  expect_identical(attr(table, "evidence"), "importance")
  expect_equal(table$log_evidence[3], corrected[[1]]$log_evidence)
  expect_error(bayes_factor(large, small, evidence = "laplace"), "'arg' should be one of")
})

test_that("importance_correction() refuses bad arguments", {
  skip_if_not_installed("loo")
  data(Pima.tr, package = "MASS")
  fit <- ep_glm(type ~ scale(glu), data = Pima.tr)
  cases <- list(list(list(draws = 0), "'draws' must be"),
                list(list(draws = 2), "'draws' must be at least 100"),
                list(list(max_draws = 1.5), "'max_draws' must be"),
                list(list(max_draws = 99), "'max_draws' must be at least 100"),
                list(list(tolerance = -1), "'tolerance' must be"),
                list(list(df = 0), "'df' must be"),
                list(list(scale = NA_real_), "'scale' must be"),
                list(list(probs = 2), "'probs' must be"),
                list(list(threads = 0), "'threads' must be"),
                list(list(progress = NA), "'progress' must be"),
                list(list(proposal = "cauchy"), "'arg' should be one of"),
                list(list(method = "mcmc"), "'arg' should be one of"))
  for (case in cases) {
    expect_error(do.call(importance_correction, c(list(fit), case[[1]])), case[[2]])
  }
  expect_error(importance_correction(lm(1 ~ 1)), "'fit' must be an ep_glm fit")
})

test_that("the sampler's posterior of a cloglog fit with counts, an offset and a centred intercept", {
  skip_if_not_installed("loo")
  # 30 binomial counts of 1 to 6 trials with an offset; the intercept's prior sits on the
  # centred predictor. Reference: a grid of the plain R likelihood times the fit's prior
  # density. Tolerances: 4 reported Monte Carlo errors.
  set.seed(12)
  d <- data.frame(x = rnorm(30, 1), o = runif(30, -0.3, 0.3), trials = sample(1:6, 30, TRUE))
  d$s <- rbinom(30, d$trials, 1 - exp(-exp(-0.5 + 0.8 * d$x + d$o)))
  fit <- ep_glm(cbind(s, trials - s) ~ x + offset(o), data = d, family = binomial("cloglog"),
                prior = normal(0, 2.5))
  X <- model.matrix(fit)
  exact <- grid_posterior(function(theta) {
    eta <- tcrossprod(X, theta) + d$o
    colSums(d$s * log(-expm1(-exp(eta))) - (d$trials - d$s) * exp(eta)) +
      TAVRIN:::log_prior_density(fit, theta)
  }, p = 2, limit = 4, points = 801)
  sampled <- expect_silent(importance_correction(fit, draws = 20000, seed = 3, method = "hmc"))
  estimates <- sampled$estimates
  expect_true(all(abs(estimates[, "Mean"] - exact$mean) < 4 * estimates[, "Mean_MCSE"]))
  expect_true(all(abs(estimates[, "SD"] - exact$sd) < 4 * estimates[, "SD_MCSE"]))
  expect_lt(abs(sampled$log_evidence - exact$log_evidence), 4 * sampled$log_evidence_mcse)
})
