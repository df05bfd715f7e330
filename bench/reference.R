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
source(file.path("bench", "reference", "monte_carlo.R"))

prior_var <- 25
mcmc_iterations <- 1000000L
mcmc_thin <- 10L
burn_in <- 10000L
batches <- 50L
importance_draws <- 1000000L
proposal_df <- 5
first_seed <- 20261222L

# Exact log posterior and mode ---------------------------------------------------------------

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

# The runs --------------------------------------------------------------------------------------

elapsed_since <- function(started) round(proc.time()[["elapsed"]] - started, 1)

reference_run <- function(data_sets, name, link, seed) {
  X <- data_sets[[name]]$X
  y <- data_sets[[name]]$y
  mode <- posterior_mode(X, y, link)
  started <- proc.time()[["elapsed"]]
  chain <- mcmc_draws(X, y, link, mode$mode, seed)
  mcmc <- batch_means(chain, batches)
  mcmc_seconds <- elapsed_since(started)
  started <- proc.time()[["elapsed"]]
  set.seed(seed)
  location <- colMeans(chain)
  importance <- importance_reference(function(beta) log_joint(beta, X, y, link),
                                     t_distribution(location, stats::cov(chain), proposal_df),
                                     location, importance_draws)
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
