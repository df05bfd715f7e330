# Reference posteriors for bench/prior_accuracy.R: logistic regression with heavy-tailed and
# non-smooth priors, computed without TAVRIN. The prior is the same independent density on
# every coefficient of the design matrix, the intercept included (location 0, no centring, no
# rescaling):
#   cauchy(2.5)        dt(b / 2.5, 1) / 2.5
#   student_t(3, 2.5)  dt(b / 2.5, 3) / 2.5
#   student_t(7, 2.5)  dt(b / 2.5, 7) / 2.5
#   laplace(2.5)       exp(-|b| / 2.5) / 5
#   laplace(1)         exp(-|b|) / 2
# Laplace is run at both scales: 2.5 is the default scale of the priors, under which the kink at
# zero carries little of the posterior; 1 (prior sd 1.4 on a standardised predictor, the scale
# of a shrinkage prior) puts it where the posteriors of the small coefficients have most of
# their mass, which is the harder case for a Gaussian approximation.
#
# Data: the three benchmark sets of bench/reference/data_sets.R (Pima, biopsy, Ionosphere, an
# intercept and standardised predictors) and its nearly separated simulated set, where one
# observation keeps the data from complete separation, so that the posterior of the first slope
# is long-tailed towards large values and its tail is the prior's.
#
# Method: importance sampling made adaptive, from the mixture proposal of tail_mixture() below
# (a multivariate t with 5 degrees of freedom for the bulk, a multivariate Cauchy and a Cauchy
# along the principal axis for the tails). The first proposal is centred at the posterior mode
# (BFGS on the exact log posterior) with the inverse of the likelihood's Hessian plus the
# prior's curvature where it is positive as its scale matrix; each round of `adaptation_draws`
# draws then moves the proposal towards the Pareto-smoothed weighted mean and covariance, until
# the Pareto k of the weights is below 0.5 and the location moves by less than 0.06 posterior sd
# (2 rounds on Pima, biopsy and the simulated set, 5 to 9 on Ionosphere). The final estimate
# uses fresh draws, as many as give about `target_effective_draws` effective draws at the
# last round's efficiency (1 to 4 million); the script stops if their Pareto k is 0.5 or more
# (the delta-method errors need weights of finite variance). The errors of the saved means are
# at most 0.0037 posterior sd, of the sds 0.78%, of the log marginal likelihoods 0.0027.
#
# One caveat: under Cauchy priors the posterior of Ionosphere's intercept and V1 coefficient
# falls as s^-4 along the quasi-separation ray (see tail_mixture()), so its fourth moment is
# infinite and the error of an sd there (0.13 on 16.95) is nominal: no Monte Carlo estimate of
# that sd converges at the square-root rate. Three more runs of 4 million draws (seeds 11 to 13)
# gave 16.82, 16.90 and 17.20, within 1.5% of the saved value; every other coefficient's
# posterior has a finite fourth moment.
#
# Cross-check: for the runs in `mcmc_runs`, a random-walk Metropolis chain of 2 million
# iterations (metropolis_run(), started at the importance mean), with batch-means errors over
# 50 batches; the script prints the standardised differences between the two estimates, which
# are close to standard normal when both are right. (MCMCpack's MCMClogit with the prior as
# user.prior.density took its proposal from its own mode and Hessian and accepted almost no
# moves under Cauchy priors on the skewed posteriors.) Over the 88 coefficients of the five
# cross-checked runs the differences have sd 1.05 for the means and 1.03 for the sds, the
# largest 2.45 and 2.61.
#
# Writes bench/reference/prior_coefficients.csv (one row per data set, prior and coefficient:
# the importance estimates with their errors and, for the cross-checked runs, the MCMC ones)
# and bench/reference/prior_log_evidence.csv (one row per data set and prior: the log marginal
# likelihood and its error, the Pareto k, effective draws, adaptation rounds, seeds and times).
# Importance run k (in the order of the table `runs` below) uses the seed 20261300 + k; the
# MCMC run of the same data and prior uses 20261400 + k.
#
# Usage, from the repository root (needs mlbench and loo; three processes, about 5 minutes, 14
# CPU minutes):
#   Rscript bench/prior_reference.R
source(file.path("bench", "reference", "data_sets.R"))
source(file.path("bench", "reference", "monte_carlo.R"))

link <- "logit"
target_effective_draws <- 150000L
importance_draws <- c(min = 1000000L, max = 4000000L)
adaptation_draws <- 100000L
max_adaptation_rounds <- 20L
proposal_df <- 5
mcmc_iterations <- 2000000L
mcmc_thin <- 10L
burn_in <- 20000L
batches <- 50L
first_seed <- 20261300L
first_mcmc_seed <- 20261400L
cores <- 3L

priors <- data.frame(prior = c("cauchy(2.5)", "student_t(3, 2.5)", "student_t(7, 2.5)",
                               "laplace(2.5)", "laplace(1)"),
                     family = c("student_t", "student_t", "student_t", "laplace", "laplace"),
                     df = c(1, 3, 7, NA, NA), scale = c(2.5, 2.5, 2.5, 2.5, 1))
mcmc_runs <- data.frame(data = c("nearly_separated", "nearly_separated", "ionosphere",
                                 "ionosphere", "biopsy"),
                        prior = c("cauchy(2.5)", "laplace(1)", "student_t(3, 2.5)",
                                  "laplace(1)", "cauchy(2.5)"))

# The prior ------------------------------------------------------------------------------------

# The normalised log prior density at each column of beta.
log_prior <- function(beta, prior) {
  beta <- as.matrix(beta)
  if (prior$family == "student_t") {
    colSums(stats::dt(beta / prior$scale, prior$df, log = TRUE)) - nrow(beta) * log(prior$scale)
  } else {
    -colSums(abs(beta)) / prior$scale - nrow(beta) * log(2 * prior$scale)
  }
}

# The gradient of the log prior density (for Laplace, the gradient away from zero) and minus its
# second derivative, the prior's curvature, which is negative in the t's tails.
prior_gradient <- function(beta, prior) {
  if (prior$family == "student_t") {
    -(prior$df + 1) * beta / (prior$df * prior$scale^2 + beta^2)
  } else {
    -sign(beta) / prior$scale
  }
}
prior_curvature <- function(beta, prior) {
  if (prior$family == "student_t") {
    spread <- prior$df * prior$scale^2
    (prior$df + 1) * (spread - beta^2) / (spread + beta^2)^2
  } else {
    numeric(length(beta))
  }
}

log_posterior <- function(beta, X, y, prior) {
  colSums(log_likelihood_terms(X %*% beta, y, link)) + log_prior(beta, prior)
}

# The first proposal ---------------------------------------------------------------------------

# The posterior mode by BFGS, and as scale matrix the inverse of the logit likelihood's Hessian
# plus the prior's curvature where it is positive (zero for Laplace): a start for the
# adaptation, which does not need the mode to be exact, nor to exist in the smooth sense.
first_proposal <- function(X, y, prior) {
  objective <- function(beta) -log_posterior(beta, X, y, prior)
  gradient <- function(beta) {
    -(drop(crossprod(X, y - stats::plogis(drop(X %*% beta)))) + prior_gradient(beta, prior))
  }
  mode <- stats::optim(numeric(ncol(X)), objective, gradient, method = "BFGS",
                       control = list(maxit = 5000L, reltol = 1e-12))$par
  probability <- stats::plogis(drop(X %*% mode))
  precision <- crossprod(X, probability * (1 - probability) * X) +
    diag(pmax(prior_curvature(mode, prior), 0), ncol(X))
  list(location = mode, scale = solve(precision))
}

# The proposal ---------------------------------------------------------------------------------

# A mixture of three components with the same location and scale matrix: a multivariate t with
# `proposal_df` degrees of freedom for the bulk (80% of the draws); a multivariate Cauchy (10%),
# which bounds the weights wherever the posterior's tails are lighter than its own; and (10%)
# a univariate Cauchy along the principal axis of the largest variance times the t on the
# orthogonal complement. The last is for quasi-separation: on Ionosphere the 38 rows with
# V1 = 0 are all "bad", so the likelihood tends to a constant along b0 -> -Inf, b_V1 -> +Inf
# with b0 + b_V1 fixed, and under Cauchy priors the posterior decays only as s^-4 along that
# ray, with the other coefficients staying put. An elliptical t spreads all coordinates with s
# and so has far lighter tails there (its density falls as s^-(df + p)), which leaves the
# weights of the variance with infinite variance. The axis is the leading eigenvector with its
# components below 0.05 in size set to zero, which makes it the ray (1, -1, 0, ...) / sqrt(2)
# exactly on Ionosphere, where the eigenvector is within 0.011 of it in every component.
tail_mixture <- function(location, scale, shares = c(bulk = 0.8, cauchy = 0.1, axis = 0.1)) {
  p <- length(location)
  bulk <- t_distribution(location, scale, proposal_df)
  cauchy <- t_distribution(location, scale, 1)
  axis <- eigen(scale, symmetric = TRUE)$vectors[, 1]
  axis[abs(axis) < 0.05] <- 0
  axis <- axis / sqrt(sum(axis^2))
  rotation <- qr.Q(qr(axis), complete = TRUE)
  rotation[, 1] <- axis
  axis_scale <- sqrt(drop(crossprod(axis, scale %*% axis)))
  complement <- rotation[, -1, drop = FALSE]
  across <- t_distribution(numeric(p - 1L), crossprod(complement, scale %*% complement),
                           proposal_df)
  log_axis_density <- function(beta) {
    offset <- beta - location
    stats::dcauchy(drop(crossprod(axis, offset)), scale = axis_scale, log = TRUE) +
      across$log_density(crossprod(complement, offset))
  }
  list(
    draw = function(count) {
      component <- sample.int(3L, count, replace = TRUE, prob = shares)
      draws <- matrix(0, p, count)
      draws[, component == 1L] <- bulk$draw(sum(component == 1L))
      draws[, component == 2L] <- cauchy$draw(sum(component == 2L))
      on_axis <- sum(component == 3L)
      draws[, component == 3L] <- location +
        axis %o% stats::rcauchy(on_axis, scale = axis_scale) +
        complement %*% across$draw(on_axis)
      draws
    },
    log_density = function(beta) {
      parts <- rbind(bulk$log_density(beta), cauchy$log_density(beta),
                     log_axis_density(beta)) + log(shares)
      largest <- apply(parts, 2L, max)
      largest + log(colSums(exp(parts - rep(largest, each = 3L))))
    }
  )
}

# Adaptation -----------------------------------------------------------------------------------

# Rounds of importance sampling, each moving the proposal towards the Pareto-smoothed weighted
# mean and covariance of its draws. The new moments are shrunk towards the old ones in
# proportion to 10 p over the effective sample size, so that a first proposal far from the
# posterior (the mode of Ionosphere is up to 1.8 posterior sd from its mean, and its first
# weights have an effective sample size of a few dozen) cannot collapse the covariance.
adapt_proposal <- function(X, y, prior, proposal) {
  p <- ncol(X)
  for (round in seq_len(max_adaptation_rounds)) {
    mixture <- tail_mixture(proposal$location, proposal$scale)
    beta <- mixture$draw(adaptation_draws)
    log_weights <- log_posterior(beta, X, y, prior) - mixture$log_density(beta)
    smoothed <- suppressWarnings(loo::psis(log_weights, r_eff = 1))
    weight <- stats::weights(smoothed, log = FALSE, normalize = TRUE)
    effective <- 1 / sum(weight^2)
    location <- drop(beta %*% weight)
    covariance <- tcrossprod((beta - location) * rep(sqrt(weight), each = p))
    moved <- max(abs(location - proposal$location) / sqrt(diag(covariance)))
    keep <- effective / (effective + 10 * p)
    proposal <- list(location = keep * location + (1 - keep) * proposal$location,
                     scale = keep * covariance + (1 - keep) * proposal$scale)
    k <- unname(loo::pareto_k_values(smoothed))
    if (k < 0.5 && moved < 0.06) break
  }
  c(proposal, rounds = round, adaptation_k = k, efficiency = effective / adaptation_draws)
}

# One reference ---------------------------------------------------------------------------------

elapsed_since <- function(started) round(proc.time()[["elapsed"]] - started, 1)

importance_run <- function(X, y, prior, seed) {
  started <- proc.time()[["elapsed"]]
  set.seed(seed)
  proposal <- adapt_proposal(X, y, prior, first_proposal(X, y, prior))
  draws <- as.integer(min(max(ceiling(target_effective_draws / proposal$efficiency / 1e5) * 1e5,
                              importance_draws[["min"]]), importance_draws[["max"]]))
  estimate <- importance_reference(function(beta) log_posterior(beta, X, y, prior),
                                   tail_mixture(proposal$location, proposal$scale),
                                   proposal$location, draws)
  c(estimate, list(covariance = proposal$scale), draws = draws, rounds = proposal$rounds,
    adaptation_k = proposal$adaptation_k, seconds = elapsed_since(started))
}

# Random-walk Metropolis on the exact log posterior with the Gaussian proposal scaled by
# 2.38 / sqrt(p), the optimal scale for a Gaussian target, from the covariance that the
# importance run estimated (which sets only the chain's efficiency, not what it converges to).
# The steps of the linear predictor are made a block of iterations at a time.
metropolis_run <- function(X, y, prior, start, covariance, seed, block = 10000L) {
  started <- proc.time()[["elapsed"]]
  set.seed(seed)
  p <- ncol(X)
  root <- chol(covariance * 2.38^2 / p)
  log_target <- function(eta, beta) {
    sum(log_likelihood_terms(eta, y, link)) + log_prior(beta, prior)
  }
  beta <- start
  eta <- drop(X %*% beta)
  current <- log_target(eta, beta)
  total <- burn_in + mcmc_iterations
  kept <- matrix(0, mcmc_iterations %/% mcmc_thin, p, dimnames = list(NULL, colnames(X)))
  accepted <- 0
  for (first in seq(1L, total, by = block)) {
    count <- min(block, total - first + 1L)
    steps <- matrix(stats::rnorm(count * p), count) %*% root
    eta_steps <- X %*% t(steps)
    thresholds <- log(stats::runif(count))
    for (i in seq_len(count)) {
      proposed_eta <- eta + eta_steps[, i]
      proposed_beta <- beta + steps[i, ]
      proposed <- log_target(proposed_eta, proposed_beta)
      if (thresholds[i] < proposed - current) {
        beta <- proposed_beta
        eta <- proposed_eta
        current <- proposed
        accepted <- accepted + 1
      }
      iteration <- first + i - 1L - burn_in
      if (iteration > 0L && iteration %% mcmc_thin == 0L) kept[iteration %/% mcmc_thin, ] <- beta
    }
  }
  c(batch_means(kept, batches), acceptance = accepted / total, seconds = elapsed_since(started))
}

# The runs ----------------------------------------------------------------------------------------

data_sets <- c(benchmark_data_sets(), list(nearly_separated = nearly_separated_data_set()))
runs <- expand.grid(prior = priors$prior, data = names(data_sets),
                    stringsAsFactors = FALSE)[c("data", "prior")]
runs$seed <- first_seed + seq_len(nrow(runs))
prior_of <- function(label) as.list(priors[priors$prior == label, ])

importance <- parallel::mclapply(seq_len(nrow(runs)), function(k) {
  d <- data_sets[[runs$data[k]]]
  importance_run(d$X, d$y, prior_of(runs$prior[k]), runs$seed[k])
}, mc.cores = cores, mc.preschedule = FALSE)
failed <- vapply(importance, inherits, logical(1), "try-error")
if (any(failed)) stop(importance[[which(failed)[1]]], call. = FALSE)

checked <- match(paste(mcmc_runs$data, mcmc_runs$prior), paste(runs$data, runs$prior))
mcmc <- parallel::mclapply(checked, function(k) {
  d <- data_sets[[runs$data[k]]]
  metropolis_run(d$X, d$y, prior_of(runs$prior[k]), importance[[k]]$mean,
                 importance[[k]]$covariance, first_mcmc_seed + k)
}, mc.cores = cores, mc.preschedule = FALSE)
failed <- vapply(mcmc, inherits, logical(1), "try-error")
if (any(failed)) stop(mcmc[[which(failed)[1]]], call. = FALSE)

coefficients <- list()
evidence <- list()
for (k in seq_len(nrow(runs))) {
  X <- data_sets[[runs$data[k]]]$X
  run <- importance[[k]]
  if (run$pareto_k >= 0.5) {
    stop(sprintf("%s, %s: Pareto k of the importance weights is %.2f", runs$data[k],
                 runs$prior[k], run$pareto_k), call. = FALSE)
  }
  chain <- if (k %in% checked) mcmc[[match(k, checked)]]
  missing <- rep(NA_real_, ncol(X))
  coefficients[[k]] <- data.frame(
    runs[k, c("data", "prior")], term = colnames(X), mean = run$mean, sd = run$sd,
    mean_mcse = run$mean_error, sd_mcse = run$sd_error,
    mcmc_mean = if (is.null(chain)) missing else chain$mean,
    mcmc_sd = if (is.null(chain)) missing else chain$sd,
    mcmc_mean_mcse = if (is.null(chain)) missing else chain$mean_error,
    mcmc_sd_mcse = if (is.null(chain)) missing else chain$sd_error, row.names = NULL)
  largest <- vapply(standardised_differences(coefficients[[k]]),
                    function(z) max(abs(z)), numeric(1))
  evidence[[k]] <- data.frame(
    runs[k, c("data", "prior")], n = nrow(X), p = ncol(X), log_evidence = run$log_evidence,
    log_evidence_mcse = run$log_evidence_error, pareto_k = run$pareto_k,
    importance_draws = run$draws, effective_draws = round(run$effective_draws),
    adaptation_rounds = run$rounds, adaptation_draws = adaptation_draws,
    importance_seconds = run$seconds, seed = runs$seed[k],
    mcmc_iterations = if (is.null(chain)) NA else mcmc_iterations,
    mcmc_min_effective_draws = if (is.null(chain)) NA else round(chain$min_effective_draws),
    mcmc_acceptance = if (is.null(chain)) NA else chain$acceptance,
    mcmc_seconds = if (is.null(chain)) NA else chain$seconds,
    mcmc_seed = if (is.null(chain)) NA else first_mcmc_seed + k,
    mean_z = largest[["mean_z"]], sd_z = largest[["sd_z"]], row.names = NULL)
}
coefficients <- do.call(rbind, coefficients)
evidence <- do.call(rbind, evidence)

# Seven significant digits: well below the Monte Carlo errors, and the files stay small.
format_numbers <- function(frame) {
  doubles <- vapply(frame, is.double, logical(1))
  frame[doubles] <- lapply(frame[doubles], signif, digits = 7)
  frame
}
directory <- file.path("bench", "reference")
utils::write.csv(format_numbers(coefficients), file.path(directory, "prior_coefficients.csv"),
                 row.names = FALSE)
utils::write.csv(format_numbers(evidence), file.path(directory, "prior_log_evidence.csv"),
                 row.names = FALSE)

options(width = 200)
print(format_numbers(evidence[c("data", "prior", "log_evidence", "log_evidence_mcse",
                                "pareto_k", "effective_draws", "adaptation_rounds",
                                "importance_seconds", "mcmc_min_effective_draws",
                                "mcmc_seconds", "mean_z", "sd_z")]), digits = 4, row.names = FALSE)
z <- stats::na.omit(standardised_differences(coefficients))
cat(sprintf(paste("\nThe importance estimates' Monte Carlo errors are at most %.4f posterior sd",
                  "for a mean, %.2f%% for an sd and %.4f for a log marginal likelihood.\n"),
            max(coefficients$mean_mcse / coefficients$sd),
            100 * max(coefficients$sd_mcse / coefficients$sd), max(evidence$log_evidence_mcse)))
cat(sprintf(paste("Over the %d cross-checked coefficients the standardised differences between",
                  "the importance and MCMC estimates have sd %.2f (means) and %.2f (sds),",
                  "largest %.2f and %.2f; 1 and about 2.5 if both are right.\n"),
            nrow(z), stats::sd(z$mean_z), stats::sd(z$sd_z), max(abs(z$mean_z)),
            max(abs(z$sd_z))))
cat(sprintf("Wall time %.1f minutes on %d processes; importance %.1f and MCMC %.1f CPU minutes.\n",
            proc.time()[["elapsed"]] / 60, cores, sum(evidence$importance_seconds) / 60,
            sum(evidence$mcmc_seconds, na.rm = TRUE) / 60))
