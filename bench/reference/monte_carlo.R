# The Monte Carlo side of bench/reference.R and bench/prior_reference.R: the binomial log
# likelihood, importance sampling with a multivariate t proposal (the self-normalised estimates
# of the posterior means and sds with their delta-method errors, and the log marginal
# likelihood with its error), batch-means errors of MCMC draws, and the comparison of the two.

# The log likelihood of each observation at the linear predictors eta (one column per draw).
log_likelihood_terms <- function(eta, y, link) {
  sign <- 2 * y - 1
  if (link == "probit") stats::pnorm(sign * eta, log.p = TRUE)
  else stats::plogis(sign * eta, log.p = TRUE)
}

# Multivariate t with the given location, scale matrix and degrees of freedom; draws are columns.
t_distribution <- function(location, scale, df) {
  root <- chol(scale)
  d <- length(location)
  constant <- lgamma((df + d) / 2) - lgamma(df / 2) - d / 2 * log(df * pi) -
    sum(log(diag(root)))
  list(
    draw = function(count) {
      normal <- matrix(stats::rnorm(count * d), count) %*% root
      location + t(normal / sqrt(stats::rchisq(count, df) / df))
    },
    log_density = function(beta) {
      standardised <- backsolve(root, beta - location, transpose = TRUE)
      constant - (df + d) / 2 * log1p(colSums(standardised^2) / df)
    }
  )
}

# `log_target(beta)` is the unnormalised log posterior (log likelihood plus normalised log prior)
# at each column of beta; `proposal` has the methods of t_distribution(). The weighted sums are accumulated chunk by chunk on draws centred at
# the proposal's location, rescaled whenever the largest log weight grows. The delta-method
# errors hold when the weights have finite variance, which the Pareto k of the weights checks.
importance_reference <- function(log_target, proposal, location, draws, chunk = 50000L) {
  p <- length(location)
  log_weights <- numeric(draws)
  shift <- -Inf
  sums <- matrix(0, p, 8L, dimnames = list(NULL, c("w", "wd", "wd2", "ww", "wwd", "wwd2",
                                                     "wwd3", "wwd4")))
  for (start in seq(1L, draws, by = chunk)) {
    beta <- proposal$draw(min(chunk, draws - start + 1L))
    lw <- log_target(beta) - proposal$log_density(beta)
    log_weights[start:(start + ncol(beta) - 1L)] <- lw
    if (max(lw) > shift) {
      rescale <- exp(shift - max(lw))
      sums[, 1:3] <- sums[, 1:3] * rescale
      sums[, 4:8] <- sums[, 4:8] * rescale^2
      shift <- max(lw)
    }
    w <- exp(lw - shift)
    d <- beta - location
    sums <- sums + cbind(sum(w), d %*% w, d^2 %*% w,
                         sum(w^2), d %*% w^2, d^2 %*% w^2, d^3 %*% w^2, d^4 %*% w^2)
  }
  total <- sums[, "w"]
  centred_mean <- sums[, "wd"] / total
  variance <- sums[, "wd2"] / total - centred_mean^2
  mean_error <- sqrt(sums[, "wwd2"] - 2 * centred_mean * sums[, "wwd"] +
                       centred_mean^2 * sums[, "ww"]) / total
  # the error of the weighted variance: its influence terms are (d - mean)^2 - variance
  offset <- centred_mean^2 - variance
  variance_error <- sqrt(sums[, "wwd4"] - 4 * centred_mean * sums[, "wwd3"] +
                           (4 * centred_mean^2 + 2 * offset) * sums[, "wwd2"] -
                           4 * centred_mean * offset * sums[, "wwd"] +
                           offset^2 * sums[, "ww"]) / total
  weight <- exp(log_weights - shift)
  list(mean = location + centred_mean, sd = sqrt(variance),
       mean_error = mean_error, sd_error = variance_error / (2 * sqrt(variance)),
       log_evidence = shift + log(mean(weight)),
       log_evidence_error = stats::sd(weight) / (mean(weight) * sqrt(draws)),
       effective_draws = sum(weight)^2 / sum(weight^2),
       pareto_k = unname(suppressWarnings(
         loo::pareto_k_values(loo::psis(log_weights, r_eff = 1)))))
}

# Means and sds of the draws with batch-means errors: the spread of the batch estimates over
# the square root of the number of batches.
batch_means <- function(draws, batches) {
  batch <- rep(seq_len(batches), each = nrow(draws) %/% batches)
  draws <- draws[seq_along(batch), , drop = FALSE]
  per_batch <- function(statistic) {
    sapply(split(seq_along(batch), batch), function(rows) apply(draws[rows, , drop = FALSE], 2L, statistic))
  }
  list(mean = colMeans(draws), sd = apply(draws, 2L, stats::sd),
       mean_error = apply(per_batch(mean), 1L, stats::sd) / sqrt(batches),
       sd_error = apply(per_batch(stats::sd), 1L, stats::sd) / sqrt(batches),
       min_effective_draws = min(coda::effectiveSize(draws)))
}

# The differences between the importance and the MCMC estimates over their joint Monte Carlo
# errors: close to standard normal when both estimates and their errors are right.
standardised_differences <- function(coefficients) {
  with(coefficients, data.frame(
    mean_z = (mean - mcmc_mean) / sqrt(mean_mcse^2 + mcmc_mean_mcse^2),
    sd_z = (sd - mcmc_sd) / sqrt(sd_mcse^2 + mcmc_sd_mcse^2)))
}
