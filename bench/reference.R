# Reference posteriors for bench/accuracy.R: for each benchmark data set and link, the
# posterior means and standard deviations of the coefficients and the log marginal likelihood
# under the prior N(0, 25 I), each with its Monte Carlo standard error, computed without TAVRIN.
#
# Each run makes two independent estimates of the means and sds.
# 1. A long MCMC run of MCMCpack started at the posterior mode: MCMCprobit's Gibbs sampler on
#    the latent normals for the probit link; MCMClogit's random-walk Metropolis sampler for the
#    logit link, with its proposal (the Laplace covariance) scaled by 2.38 / sqrt(p), the
#    optimal scale for a Gaussian target. Monte Carlo errors by batch means over 50 batches.
# 2. Importance sampling with a multivariate t proposal (5 degrees of freedom) whose location
#    and scale matrix are the mean and covariance of the MCMC draws; fresh draws, so the
#    estimate does not inherit the chain's errors, only its proposal. The delta-method errors
#    hold when the weights have finite variance, which the Pareto k of the weights checks
#    (below 0.5, or the script stops). The same weights give the log marginal likelihood.
# The saved reference is the importance estimate: per second it has 7 to 100 times the
# effective sample size of the chains (100 times on Ionosphere, where near-separation skews the
# posterior and the chains mix slowly), so its errors are at most 0.0037 posterior sd for a
# mean and 0.33% of an sd. The script prints the standardised differences between the two
# estimates as the check that they agree: over the 104 coefficients their sd is 1.10 for the
# means and 1.02 for the sds, as it should be near 1, the largest 3.1 and 3.0.
#
# A proposal centred at the mode with the Laplace covariance serves Pima and biopsy as well,
# but on Ionosphere the posterior mean lies up to 1.35 posterior sds from the mode and that
# proposal gives Pareto k of 0.73 (probit) and 0.89 (logit) and an effective sample size
# below 0.3% of the draws; centred on the MCMC moments, k is about 0.4 and the effective
# sample size 6 to 10%. The Laplace approximation of the log marginal likelihood is recorded
# beside the importance estimate as a sanity check; it is computed here from the Newton mode
# because MCMCpack's (which agrees with it to 0.003 where it runs) fails on biopsy with the
# probit link, where its log posterior underflows at the starting value.
#
# Writes bench/reference/coefficients.csv (one row per data set, link and coefficient: the
# importance estimates with their errors and the MCMC estimates with theirs) and
# bench/reference/log_evidence.csv (one row per data set and link). Run k (in the order
# pima, biopsy, ionosphere, each probit then logit) uses the seed 20261222 + k for MCMCpack
# and for the importance draws; the seeds are recorded in log_evidence.csv.
#
# Usage, from the repository root (needs MCMCpack, mlbench and loo; one core, about 11 minutes,
# two thirds of it in the MCMC runs):
#   Rscript bench/reference.R
source(file.path("bench", "reference", "data_sets.R"))

prior_var <- 25
mcmc_iterations <- 1000000L
mcmc_thin <- 10L
burn_in <- 10000L
batches <- 50L
importance_draws <- 1000000L
proposal_df <- 5
first_seed <- 20261222L

# Exact log posterior, mode and t proposal --------------------------------------------------

log_likelihood_terms <- function(eta, y, link) {
  sign <- 2 * y - 1
  if (link == "probit") stats::pnorm(sign * eta, log.p = TRUE)
  else stats::plogis(sign * eta, log.p = TRUE)
}

# The log likelihood plus the normalised log prior density at each column of beta.
log_joint <- function(beta, X, y, link) {
  colSums(log_likelihood_terms(X %*% beta, y, link)) +
    colSums(stats::dnorm(beta, sd = sqrt(prior_var), log = TRUE))
}

# Newton's method on the log posterior, which is concave for both links; the Laplace
# covariance is the inverse of the negative Hessian at the mode.
posterior_mode <- function(X, y, link) {
  sign <- 2 * y - 1
  beta <- numeric(ncol(X))
  for (iteration in 1:100) {
    eta <- drop(X %*% beta)
    if (link == "probit") {
      z <- sign * eta
      ratio <- exp(stats::dnorm(z, log = TRUE) - stats::pnorm(z, log.p = TRUE))
      gradient_eta <- sign * ratio
      curvature <- ratio * (z + ratio)
    } else {
      probability <- stats::plogis(eta)
      gradient_eta <- y - probability
      curvature <- probability * (1 - probability)
    }
    gradient <- drop(crossprod(X, gradient_eta)) - beta / prior_var
    precision <- crossprod(X, curvature * X) + diag(1 / prior_var, ncol(X))
    step <- drop(solve(precision, gradient))
    beta <- beta + step
    if (max(abs(step)) < 1e-10) return(list(mode = beta, covariance = solve(precision)))
  }
  stop("Newton's method did not converge", call. = FALSE)
}

# The Laplace approximation of the log marginal likelihood at the mode.
laplace_log_evidence <- function(X, y, link, mode) {
  log_joint(as.matrix(mode$mode), X, y, link) + ncol(X) / 2 * log(2 * pi) +
    as.numeric(determinant(mode$covariance)$modulus) / 2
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

# Importance sampling --------------------------------------------------------------------------

# Self-normalised importance estimates of the means and sds with their delta-method errors, and
# the log marginal likelihood with its error. The weighted sums are accumulated chunk by chunk
# on draws centred at the proposal's location, rescaled whenever the largest log weight grows.
importance_reference <- function(X, y, link, location, scale, chunk = 50000L) {
  proposal <- t_distribution(location, scale, proposal_df)
  p <- ncol(X)
  log_weights <- numeric(importance_draws)
  shift <- -Inf
  sums <- matrix(0, p, 8L, dimnames = list(NULL, c("w", "wd", "wd2", "ww", "wwd", "wwd2",
                                                     "wwd3", "wwd4")))
  for (start in seq(1L, importance_draws, by = chunk)) {
    beta <- proposal$draw(min(chunk, importance_draws - start + 1L))
    lw <- log_joint(beta, X, y, link) - proposal$log_density(beta)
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
       log_evidence_error = stats::sd(weight) / (mean(weight) * sqrt(importance_draws)),
       effective_draws = sum(weight)^2 / sum(weight^2),
       pareto_k = unname(suppressWarnings(
         loo::pareto_k_values(loo::psis(log_weights, r_eff = 1)))))
}

# MCMC ---------------------------------------------------------------------------------------

# Posterior draws from MCMCpack, one row per kept draw.
mcmc_draws <- function(X, y, link, start, seed) {
  arguments <- list(formula = y ~ X - 1, data = list(y = y, X = X), burnin = burn_in,
                    mcmc = mcmc_iterations, thin = mcmc_thin, b0 = 0, B0 = 1 / prior_var,
                    beta.start = start, seed = seed)
  sampler <- if (link == "probit") {
    MCMCpack::MCMCprobit
  } else {
    arguments$tune <- 2.38 / sqrt(ncol(X))
    MCMCpack::MCMClogit
  }
  unclass(as.matrix(do.call(sampler, arguments)))
}

# Means and sds of the draws with batch-means errors: the spread of the batch estimates over
# the square root of the number of batches.
batch_means <- function(draws) {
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

# The runs --------------------------------------------------------------------------------------

elapsed_since <- function(started) round(proc.time()[["elapsed"]] - started, 1)

reference_run <- function(data_sets, name, link, seed) {
  X <- data_sets[[name]]$X
  y <- data_sets[[name]]$y
  mode <- posterior_mode(X, y, link)
  started <- proc.time()[["elapsed"]]
  chain <- mcmc_draws(X, y, link, mode$mode, seed)
  mcmc <- batch_means(chain)
  mcmc_seconds <- elapsed_since(started)
  started <- proc.time()[["elapsed"]]
  set.seed(seed)
  importance <- importance_reference(X, y, link, colMeans(chain), stats::cov(chain))
  importance_seconds <- elapsed_since(started)
  if (importance$pareto_k >= 0.5) {
    stop(sprintf(paste("%s, %s: Pareto k of the importance weights is %.2f; the MCMC moments",
                       "are too far from the posterior's, run the chain longer"),
                 name, link, importance$pareto_k), call. = FALSE)
  }
  coefficients <- data.frame(
    term = colnames(X), mean = importance$mean, sd = importance$sd,
    mean_mcse = importance$mean_error, sd_mcse = importance$sd_error,
    mcmc_mean = mcmc$mean, mcmc_sd = mcmc$sd,
    mcmc_mean_mcse = mcmc$mean_error, mcmc_sd_mcse = mcmc$sd_error, row.names = NULL)
  evidence <- data.frame(
    n = nrow(X), p = ncol(X), log_evidence = importance$log_evidence,
    log_evidence_mcse = importance$log_evidence_error, laplace = laplace_log_evidence(X, y, link, mode),
    pareto_k = importance$pareto_k, importance_draws = importance_draws,
    effective_draws = round(importance$effective_draws),
    mcmc_iterations = mcmc_iterations, mcmc_thin = mcmc_thin,
    mcmc_min_effective_draws = round(mcmc$min_effective_draws),
    mcmc_seconds = mcmc_seconds, importance_seconds = importance_seconds, seed = seed)
  list(coefficients = coefficients, evidence = evidence)
}

# Seven significant digits: well below the Monte Carlo errors, and the files stay small.
format_numbers <- function(frame) {
  doubles <- vapply(frame, is.double, logical(1))
  frame[doubles] <- lapply(frame[doubles], signif, digits = 7)
  frame
}

# The differences between the importance and the MCMC estimates over their joint Monte Carlo
# errors: close to standard normal when both estimates and their errors are right.
standardised_differences <- function(coefficients) {
  with(coefficients, data.frame(
    mean_z = (mean - mcmc_mean) / sqrt(mean_mcse^2 + mcmc_mean_mcse^2),
    sd_z = (sd - mcmc_sd) / sqrt(sd_mcse^2 + mcmc_sd_mcse^2)))
}

data_sets <- benchmark_data_sets()
runs <- expand.grid(link = c("probit", "logit"), data = names(data_sets),
                    stringsAsFactors = FALSE)[c("data", "link")]
coefficients <- list()
evidence <- list()
for (k in seq_len(nrow(runs))) {
  run <- reference_run(data_sets, runs$data[k], runs$link[k], first_seed + k)
  coefficients[[k]] <- cbind(runs[k, ], run$coefficients, row.names = NULL)
  largest <- vapply(standardised_differences(run$coefficients), function(z) max(abs(z)), 1)
  evidence[[k]] <- cbind(runs[k, ], run$evidence, t(largest), row.names = NULL)
  message(sprintf("%s, %s: %.0f s", runs$data[k], runs$link[k],
                  run$evidence$mcmc_seconds + run$evidence$importance_seconds))
}
coefficients <- do.call(rbind, coefficients)
evidence <- do.call(rbind, evidence)

directory <- file.path("bench", "reference")
utils::write.csv(format_numbers(coefficients), file.path(directory, "coefficients.csv"), row.names = FALSE)
utils::write.csv(format_numbers(evidence), file.path(directory, "log_evidence.csv"), row.names = FALSE)
options(width = 200)
print(format_numbers(evidence[c("data", "link", "log_evidence", "log_evidence_mcse", "laplace",
                                  "pareto_k", "effective_draws", "importance_seconds",
                                  "mcmc_min_effective_draws", "mcmc_seconds", "mean_z",
                                  "sd_z")]), digits = 4, row.names = FALSE)
z <- standardised_differences(coefficients)
cat(sprintf(paste("\nTotal %.1f minutes. Over the %d coefficients the standardised differences",
                  "between the importance and MCMC estimates have sd %.2f (means) and %.2f (sds),",
                  "1 if the errors are right\n"),
            sum(evidence$mcmc_seconds + evidence$importance_seconds) / 60, nrow(z),
            stats::sd(z$mean_z), stats::sd(z$sd_z)))
