# Reference posteriors precise enough to judge the importance correction of bench/importance.R
# (corrected means within 0.006 posterior sd, sds within 1.5%), computed without TAVRIN: the
# posterior means and sds of the coefficients, each with its Monte Carlo standard error, and
# where the cross-check gives it the log marginal likelihood with its error. The prior is
# N(0, 25) independently on every coefficient of the design, the intercept included.
#
# Data: Ionosphere, Pima and biopsy (bench/reference/data_sets.R; both links), Sonar (mlbench;
# 208 x 61, separable, so that the prior alone bounds the posterior in some directions) and the
# simulated nearly separated set of bench/importance.R (200 x 20, drawn here as it draws it);
# the last two with the logit link only.
#
# Method: Hamiltonian Monte Carlo on the exact log posterior with its analytic gradient.
# Importance sampling from a t around the posterior is the cheaper estimate where it works, but
# on Sonar its effective sample size is below 1% of the draws (Pareto k 0.58 to 0.79 for 5 to
# 30 df and scales 1 to 1.7 times the posterior covariance) and on Ionosphere 3 to 11%;
# random-walk Metropolis needs of the order of p times more draws than HMC for the same error.
# Because the log posterior is concave, HMC with a dense metric mixes in a few transitions on
# all these posteriors, the skewed ones included.
# - 1000 chains run as the columns of one matrix, so that each leapfrog step is two matrix
#   products. They start from the Laplace approximation at the posterior mode (BFGS on the
#   exact log posterior, started at zero).
# - Warm-up in two stages of `warm_up` transitions: the first with the Laplace covariance as the
#   metric, the second with the covariance of the first stage's second half (75,000 draws).
#   In both the step size is tuned to a mean acceptance probability of 0.8. A chain whose
#   acceptance averaged below 0.2 over a stage's second half is restarted from another chain's
#   state (see warm_up_run()).
# - Each transition draws its integration time uniformly from 0.9 to 1.7 times pi / 2 in units
#   of the whitened posterior's sd, the same for all chains. Past pi / 2, the successive draws
#   of a nearly Gaussian posterior are negatively correlated. In a pilot on Ionosphere this
#   raised the effective sample size of the means from 0.62 to 1.04 per draw at 27% more
#   leapfrog steps; the sds' fell from 0.76 to 0.32 per draw, which their goal allows.
# - Sampling with the step size fixed, 250 transitions at a time, until every mean's error is
#   below 0.0009 posterior sd and every sd's below 0.27% (at most 4000 transitions). The
#   chains are independent, so the errors are the spread of the chain-wise means (and, by the
#   delta method, of the chain-wise second moments) over sqrt(1000). This needs no
#   autocorrelation model, and 1000 chains estimate it to about 2%.
#
# Cross-check by a second method on fresh random numbers: importance sampling from a
# multivariate t (5 df) whose location and scale matrix are the HMC mean and covariance,
# 2 million draws, with the delta-method errors of monte_carlo.R. Those errors hold when the
# weights have finite variance, checked by Pareto k < 0.5, and the same weights give the log
# marginal likelihood. Where k >= 0.5 (Sonar), random-walk Metropolis on the log posterior of
# monte_carlo.R, with no gradient: 1000 chains of 5,000 + 20,000 iterations, started from the
# Gaussian of the HMC moments, with errors as for HMC. MCMCpack's MCMClogit cannot serve there:
# it builds its proposal from the maximum-likelihood fit, which does not exist on separable data,
# and accepted no move. The script prints the standardised differences between the two methods,
# close to standard normal when both estimates and their errors are right, and those between
# these references and bench/reference/coefficients.csv.
#
# Results (precise_runs.csv): every mean's error is at most 0.00088 posterior sd and every sd's
# at most 0.19% (Sonar 0.00085 sd and 0.10%), after 750 (Pima, biopsy probit) to 1500 (Sonar,
# the separated set) transitions of the 1000 chains; 2.4 to 6.6 leapfrog steps a transition,
# mean acceptance 0.78 to 0.81, no chain's below 0.75, one chain restarted on the separated set
# and one on biopsy logit. Over the 185 coefficients the standardised differences from the
# cross-check have sd 1.10 (means) and 0.99 (sds), the largest 3.66 and 3.85. The largest
# two for means are Sonar's adjacent bands V23 and V24 (-3.54 and 3.66; posterior correlation
# -0.72): in a second HMC run (seed 779) they moved by 0.15 and 0.20
# of their joint error, and a second Metropolis run (seed 780) differs from the HMC means by
# 1.32 and -1.08, so the excursion is the first Metropolis run's. Against that second run the
# Sonar differences have mean square 1.12 and largest 2.61. The largest for sds are
# Ionosphere probit V15 (3.85) and biopsy logit V7 (3.36). A second HMC run of biopsy (seeds
# 777 and 778) put V7's sd 0.80 (logit) and 0.72 (probit) joint errors from the importance
# estimates. The importance weights' Pareto k is -0.23 to 0.37 where they serve (Sonar 0.61).
# Against bench/reference/coefficients.csv the differences have sd 0.64 to 1.39 per run for
# the means and 0.63 to 1.16 for the sds (Ionosphere logit 1.05 and 0.72, largest 2.26 and
# 1.76; probit 1.26 and 1.16, largest 2.76 and 2.21).
#
# Writes bench/reference/precise_coefficients.csv (one row per data set, link and coefficient:
# the HMC estimates with their errors, then the cross-check's as check_*),
# bench/reference/precise_log_evidence.csv (the runs whose check is importance sampling) and
# bench/reference/precise_runs.csv (per run: the sampler's settings and diagnostics, the largest
# errors, times, seeds and the largest standardised differences). Run k (in the order of
# `runs` below) uses the seed 20261500 + k for HMC and 20261600 + k for its cross-check.
#
# Usage, from the repository root (needs mlbench and loo; three processes, 12 minutes, 35 CPU
# minutes):
#   Rscript bench/reference/precise_reference.R

source(file.path("bench", "reference", "data_sets.R"))
source(file.path("bench", "reference", "monte_carlo.R"))

prior_var <- 25
chains <- 1000L
warm_up <- c(first = 150L, second = 150L)
block <- 250L
max_iterations <- 4000L
target_error <- c(mean = 0.0009, sd = 0.0027)
target_acceptance <- 0.8
integration_time <- c(0.9, 1.7) * pi / 2
check_draws <- 2000000L
metropolis_iterations <- c(burn_in = 5000L, kept = 20000L)
proposal_df <- 5
first_seed <- 20261500L
first_check_seed <- 20261600L
cores <- 3L

# The exact log posterior -----------------------------------------------------------------------

# The log likelihood at the linear predictors eta (one column per draw) summed over the
# observations, and its derivative with respect to eta.
likelihood_of <- function(eta, y, link) {
  sign <- 2 * y - 1
  z <- sign * eta
  if (link == "probit") {
    log_cdf <- stats::pnorm(z, log.p = TRUE)
    derivative <- sign * exp(stats::dnorm(z, log = TRUE) - log_cdf)
  } else {
    log_cdf <- stats::plogis(z, log.p = TRUE)
    derivative <- sign * stats::plogis(-z)
  }
  list(log = colSums(log_cdf), derivative = derivative)
}

# The log likelihood plus the normalised log prior at each column of beta.
log_joint <- function(beta, X, y, link) {
  colSums(log_likelihood_terms(X %*% beta, y, link)) +
    colSums(stats::dnorm(beta, sd = sqrt(prior_var), log = TRUE))
}

# The posterior mode by BFGS from zero, and the inverse of the Hessian there.
posterior_mode <- function(X, y, link) {
  value <- function(beta) -log_joint(as.matrix(beta), X, y, link)
  gradient <- function(beta) {
    -drop(crossprod(X, likelihood_of(X %*% beta, y, link)$derivative)) + beta / prior_var
  }
  fit <- stats::optim(numeric(ncol(X)), value, gradient, method = "BFGS", hessian = TRUE,
                      control = list(maxit = 10000L, reltol = 1e-14))
  if (fit$convergence != 0L) stop("BFGS did not converge", call. = FALSE)
  list(mode = fit$par, covariance = solve(fit$hessian))
}

# Hamiltonian Monte Carlo -------------------------------------------------------------------------

# The posterior in the coordinates z of beta = centre + t(root) z, where crossprod(root) is
# the metric (an estimate of the posterior covariance), so that the sampler sees a target of
# roughly unit covariance. All chains are the columns of one matrix.
whitened_posterior <- function(X, y, link, centre, covariance) {
  root <- chol(covariance)
  X_root <- X %*% t(root)
  offset <- drop(X %*% centre)
  prior_shift <- drop(root %*% centre) / prior_var
  prior_metric <- tcrossprod(root) / prior_var
  beta_of <- function(z) centre + crossprod(root, z)
  list(
    root = root, centre = centre, beta_of = beta_of,
    # the log posterior (up to a constant) and its gradient at each column of z
    evaluate = function(z) {
      likelihood <- likelihood_of(offset + X_root %*% z, y, link)
      beta <- beta_of(z)
      list(log = likelihood$log - colSums(beta^2) / (2 * prior_var),
           gradient = crossprod(X_root, likelihood$derivative) - prior_shift -
             prior_metric %*% z)
    },
    z_of = function(beta) backsolve(root, beta - centre, transpose = TRUE)
  )
}

# One transition of every chain: fresh momenta, a leapfrog trajectory of `steps` steps of size
# `step_size` (shared by the chains, drawn afresh each transition), and the Metropolis choice
# chain by chain. Returns the new states with their log posteriors and gradients, and the
# acceptance probabilities.
hmc_transition <- function(target, state, step_size, steps) {
  momentum <- matrix(stats::rnorm(length(state$z)), nrow(state$z))
  start_energy <- -state$log + colSums(momentum^2) / 2
  z <- state$z
  gradient <- state$gradient
  momentum <- momentum + step_size / 2 * gradient
  for (step in seq_len(steps)) {
    z <- z + step_size * momentum
    proposal <- target$evaluate(z)
    gradient <- proposal$gradient
    momentum <- momentum + (if (step < steps) step_size else step_size / 2) * gradient
  }
  energy <- -proposal$log + colSums(momentum^2) / 2
  acceptance <- exp(pmin(0, start_energy - energy))
  acceptance[is.na(acceptance)] <- 0
  accepted <- stats::runif(length(acceptance)) < acceptance
  state$z[, accepted] <- z[, accepted]
  state$log[accepted] <- proposal$log[accepted]
  state$gradient[, accepted] <- gradient[, accepted]
  list(state = state, acceptance = acceptance)
}

# The number of leapfrog steps of one transition: the integration time drawn uniformly from
# `integration_time` (in units of the whitened posterior's sd), over the step size.
leapfrog_steps <- function(step_size) {
  max(1L, ceiling(stats::runif(1, integration_time[1], integration_time[2]) / step_size))
}

# Warm-up in the whitened coordinates of the given metric: the step size is moved on the log
# scale by the gap between the chains' mean acceptance probability and the target, with a gain
# that shrinks as 1 / sqrt(iteration). Returns the states in beta and the last step size.
warm_up_run <- function(target, beta, step_size, iterations) {
  z <- target$z_of(beta)
  state <- c(list(z = z), target$evaluate(z))
  kept <- list()
  acceptance <- 0
  for (iteration in seq_len(iterations)) {
    moved <- hmc_transition(target, state, step_size, leapfrog_steps(step_size))
    state <- moved$state
    step_size <- step_size * exp(2 * (mean(moved$acceptance) - target_acceptance) /
                                   sqrt(iteration))
    if (iteration > iterations / 2) {
      kept[[length(kept) + 1L]] <- target$beta_of(state$z)
      acceptance <- acceptance + moved$acceptance
    }
  }
  beta <- target$beta_of(state$z)
  # A chain that has wandered where the posterior is far more curved than the metric says
  # (on the nearly separated set: small coefficients, where every fitted probability is near
  # 1/2, with a log posterior 37 below the typical) can be stuck there, every trajectory
  # diverging; it carries no posterior mass, and restarts from another chain's state.
  stuck <- which(acceptance / length(kept) < 0.2)
  if (length(stuck) > 0L) {
    beta[, stuck] <- beta[, sample(setdiff(seq_len(ncol(beta)), stuck), length(stuck),
                                   replace = TRUE)]
  }
  kept <- do.call(cbind, kept)
  list(beta = beta, step_size = step_size, restarted = length(stuck),
       mean = rowMeans(kept), covariance = stats::cov(t(kept)))
}

# Sampling with the step size fixed, a block of transitions at a time, until the Monte Carlo
# errors of every mean and sd are below `target_error` (in posterior sds) or `max_iterations`
# is reached. Each chain keeps its own sums of the draws and of their squares about the
# centre; since the chains are independent, the errors are the spread of the chain-wise
# estimates over sqrt(chains), the sd's by the delta method.
sampling_run <- function(target, beta, step_size) {
  z <- target$z_of(beta)
  state <- c(list(z = z), target$evaluate(z))
  p <- nrow(z)
  first <- second <- matrix(0, p, ncol(z))
  cross <- matrix(0, p, p)
  iterations <- 0L
  acceptance <- 0
  steps <- 0
  repeat {
    for (iteration in seq_len(block)) {
      count <- leapfrog_steps(step_size)
      moved <- hmc_transition(target, state, step_size, count)
      state <- moved$state
      acceptance <- acceptance + moved$acceptance
      steps <- steps + count
      deviation <- crossprod(target$root, state$z)
      first <- first + deviation
      second <- second + deviation^2
      cross <- cross + tcrossprod(deviation)
    }
    iterations <- iterations + block
    estimate <- chain_estimates(first / iterations, second / iterations, target$centre)
    worst <- c(mean = max(estimate$mean_mcse / estimate$sd),
               sd = max(estimate$sd_mcse / estimate$sd))
    if (all(worst < target_error) || iterations >= max_iterations) break
  }
  draws <- iterations * ncol(z)
  centred_mean <- rowSums(first) / draws
  c(estimate, list(covariance = cross / draws - tcrossprod(centred_mean), iterations = iterations,
                   acceptance = mean(acceptance) / iterations,
                   min_chain_acceptance = min(acceptance) / iterations,
                   mean_steps = steps / iterations))
}

# The pooled mean and sd from the chains' mean deviations `first` and mean squared deviations
# `second` about `centre` (one column per chain, equal lengths), with their errors.
chain_estimates <- function(first, second, centre) {
  count <- ncol(first)
  mean <- rowMeans(first)
  variance <- rowMeans(second) - mean^2
  influence <- second - 2 * mean * first
  list(mean = centre + mean, sd = sqrt(variance),
       mean_mcse = apply(first, 1L, stats::sd) / sqrt(count),
       sd_mcse = apply(influence, 1L, stats::sd) / sqrt(count) / (2 * sqrt(variance)))
}

hmc_run <- function(X, y, link, seed) {
  started <- proc.time()[["elapsed"]]
  set.seed(seed)
  mode <- posterior_mode(X, y, link)
  # start the chains from the Laplace approximation
  beta <- mode$mode + crossprod(chol(mode$covariance),
                                matrix(stats::rnorm(ncol(X) * chains), ncol(X)))
  first <- warm_up_run(whitened_posterior(X, y, link, mode$mode, mode$covariance), beta,
                       0.5, warm_up[["first"]])
  target <- whitened_posterior(X, y, link, first$mean, first$covariance)
  second <- warm_up_run(target, first$beta, first$step_size, warm_up[["second"]])
  sampled <- sampling_run(target, second$beta, second$step_size)
  c(sampled, list(step_size = second$step_size, restarted = first$restarted + second$restarted,
                  seconds = round(proc.time()[["elapsed"]] - started, 1)))
}

# The cross-check ------------------------------------------------------------------------------

# Random-walk Metropolis on the log posterior of monte_carlo.R (no gradient), `chains` chains
# as the columns of one matrix, started from the Gaussian of the HMC moments, with the
# Gaussian proposal of that covariance scaled by 2.38 / sqrt(p), the optimal scale for a
# Gaussian target. The errors are those of chain_estimates(), as for HMC.
metropolis_run <- function(X, y, link, hmc) {
  p <- ncol(X)
  root <- chol(hmc$covariance)
  beta <- hmc$mean + crossprod(root, matrix(stats::rnorm(p * chains), p))
  log_target <- log_joint(beta, X, y, link)
  first <- second <- matrix(0, p, chains)
  accepted <- 0
  for (iteration in seq_len(metropolis_iterations[["burn_in"]] + metropolis_iterations[["kept"]])) {
    proposal <- beta + 2.38 / sqrt(p) * crossprod(root, matrix(stats::rnorm(p * chains), p))
    log_proposal <- log_joint(proposal, X, y, link)
    move <- log(stats::runif(chains)) < log_proposal - log_target
    beta[, move] <- proposal[, move]
    log_target[move] <- log_proposal[move]
    if (iteration > metropolis_iterations[["burn_in"]]) {
      deviation <- beta - hmc$mean
      first <- first + deviation
      second <- second + deviation^2
      accepted <- accepted + mean(move)
    }
  }
  estimate <- chain_estimates(first / metropolis_iterations[["kept"]],
                              second / metropolis_iterations[["kept"]], hmc$mean)
  list(mean = estimate$mean, sd = estimate$sd, mean_error = estimate$mean_mcse,
       sd_error = estimate$sd_mcse, acceptance = accepted / metropolis_iterations[["kept"]],
       effective_draws = min((estimate$sd / estimate$mean_mcse)^2))
}

# Importance sampling from a multivariate t (5 degrees of freedom) whose location and scale
# matrix are the HMC mean and covariance, with fresh draws; where its Pareto k is 0.5 or more
# (the delta-method errors need weights of finite variance), random-walk Metropolis instead.
check_run <- function(X, y, link, hmc, seed) {
  started <- proc.time()[["elapsed"]]
  set.seed(seed)
  importance <- importance_reference(function(beta) log_joint(beta, X, y, link),
                                     t_distribution(hmc$mean, hmc$covariance, proposal_df),
                                     hmc$mean, check_draws)
  check <- if (importance$pareto_k < 0.5) {
    c(importance, method = "importance", draws = check_draws)
  } else {
    c(metropolis_run(X, y, link, hmc), method = "metropolis", pareto_k = importance$pareto_k,
      draws = chains * metropolis_iterations[["kept"]])
  }
  c(check, seconds = round(proc.time()[["elapsed"]] - started, 1))
}

# The runs ----------------------------------------------------------------------------------------

sonar <- get(utils::data("Sonar", package = "mlbench", envir = environment()))
# bench/importance.R's simulated nearly separated set, drawn as it draws it
set.seed(20261224)
separated <- local({
  n <- 200
  p <- 20
  X <- cbind("(Intercept)" = 1,
             matrix(stats::rnorm(n * (p - 1)), n, dimnames = list(NULL, paste0("x", 1:(p - 1)))))
  eta <- drop(X %*% c(0.5, stats::rnorm(p - 1, sd = 1.6)))
  list(X = X, y = as.numeric(stats::runif(n) < stats::plogis(eta)))
})
data_sets <- c(benchmark_data_sets(),
               list(sonar = design(standardised(sonar[paste0("V", 1:60)]), sonar$Class, "M"),
                    separated = separated))
# the longest runs first, so that the three processes finish together
runs <- data.frame(data = c("sonar", "ionosphere", "ionosphere", "separated", "biopsy", "biopsy",
                            "pima", "pima"),
                   link = c("logit", "probit", "logit", "logit", "probit", "logit", "probit",
                            "logit"))

started <- proc.time()[["elapsed"]]
results <- parallel::mclapply(seq_len(nrow(runs)), function(k) {
  X <- data_sets[[runs$data[k]]]$X
  y <- data_sets[[runs$data[k]]]$y
  hmc <- hmc_run(X, y, runs$link[k], first_seed + k)
  list(hmc = hmc, check = check_run(X, y, runs$link[k], hmc, first_check_seed + k))
}, mc.cores = cores, mc.preschedule = FALSE)
failed <- vapply(results, inherits, logical(1), "try-error")
if (any(failed)) stop(results[[which(failed)[1]]], call. = FALSE)
wall_minutes <- (proc.time()[["elapsed"]] - started) / 60

# Differences over their joint Monte Carlo errors.
z_scores <- function(estimate, error, other, other_error) {
  (estimate - other) / sqrt(error^2 + other_error^2)
}

coefficients <- list()
summaries <- list()
for (k in seq_len(nrow(runs))) {
  hmc <- results[[k]]$hmc
  check <- results[[k]]$check
  X <- data_sets[[runs$data[k]]]$X
  coefficients[[k]] <- data.frame(
    runs[k, ], term = colnames(X), mean = hmc$mean, sd = hmc$sd, mean_mcse = hmc$mean_mcse,
    sd_mcse = hmc$sd_mcse, check_mean = check$mean, check_sd = check$sd,
    check_mean_mcse = check$mean_error, check_sd_mcse = check$sd_error, row.names = NULL)
  mean_z <- z_scores(hmc$mean, hmc$mean_mcse, check$mean, check$mean_error)
  sd_z <- z_scores(hmc$sd, hmc$sd_mcse, check$sd, check$sd_error)
  summaries[[k]] <- data.frame(
    runs[k, ], n = nrow(X), p = ncol(X), chains = chains, iterations = hmc$iterations,
    step_size = hmc$step_size, mean_steps = hmc$mean_steps, acceptance = hmc$acceptance,
    min_chain_acceptance = hmc$min_chain_acceptance, restarted = hmc$restarted,
    max_mean_error_sd = max(hmc$mean_mcse / hmc$sd),
    max_sd_error_percent = 100 * max(hmc$sd_mcse / hmc$sd),
    min_effective_draws = min((hmc$sd / hmc$mean_mcse)^2), hmc_seconds = hmc$seconds,
    hmc_seed = first_seed + k, check_method = check$method, check_draws = check$draws,
    check_pareto_k = check$pareto_k, check_effective_draws = round(check$effective_draws),
    check_seconds = check$seconds, check_seed = first_check_seed + k,
    max_abs_mean_z = max(abs(mean_z)), max_abs_sd_z = max(abs(sd_z)),
    mean_z_sd = stats::sd(mean_z), sd_z_sd = stats::sd(sd_z), row.names = NULL)
}
coefficients <- do.call(rbind, coefficients)
summaries <- do.call(rbind, summaries)
importance_checked <- which(summaries$check_method == "importance")
evidence <- data.frame(
  runs[importance_checked, ],
  log_evidence = vapply(results[importance_checked], function(r) r$check$log_evidence, 1),
  log_evidence_mcse = vapply(results[importance_checked],
                             function(r) r$check$log_evidence_error, 1),
  summaries[importance_checked, c("check_pareto_k", "check_effective_draws", "check_draws",
                                  "check_seed")], row.names = NULL)

# Eight significant digits: well below the Monte Carlo errors.
tables <- list(precise_coefficients = coefficients, precise_log_evidence = evidence,
               precise_runs = summaries)
for (name in names(tables)) {
  doubles <- vapply(tables[[name]], is.double, logical(1))
  tables[[name]][doubles] <- lapply(tables[[name]][doubles], signif, digits = 8)
  utils::write.csv(tables[[name]], file.path("bench", "reference", paste0(name, ".csv")),
                   row.names = FALSE)
}

options(width = 220)
print(tables$precise_runs, digits = 3, row.names = FALSE)
print(tables$precise_log_evidence, digits = 8, row.names = FALSE)
z <- with(coefficients, data.frame(
  mean = z_scores(mean, mean_mcse, check_mean, check_mean_mcse),
  sd = z_scores(sd, sd_mcse, check_sd, check_sd_mcse)))
cat(sprintf(paste("\n%.1f minutes on %d processes. HMC against the cross-check over the %d",
                  "coefficients: standardised differences of sd %.2f (means) and %.2f (sds),",
                  "largest %.2f and %.2f\n"),
            wall_minutes, cores, nrow(z), stats::sd(z$mean), stats::sd(z$sd),
            max(abs(z$mean)), max(abs(z$sd))))

# Against bench/reference/coefficients.csv (importance sampling around MCMCpack's moments).
previous <- utils::read.csv(file.path("bench", "reference", "coefficients.csv"))
joined <- merge(coefficients, previous, by = c("data", "link", "term"),
                suffixes = c("", ".previous"))
joined$mean_z <- with(joined, z_scores(mean, mean_mcse, mean.previous, mean_mcse.previous))
joined$sd_z <- with(joined, z_scores(sd, sd_mcse, sd.previous, sd_mcse.previous))
cat("\nAgainst bench/reference/coefficients.csv, standardised differences\n")
print(do.call(rbind, lapply(split(joined, paste(joined$data, joined$link)), function(rows) {
  data.frame(data = rows$data[1], link = rows$link[1], coefficients = nrow(rows),
             mean_z_sd = stats::sd(rows$mean_z), max_abs_mean_z = max(abs(rows$mean_z)),
             sd_z_sd = stats::sd(rows$sd_z), max_abs_sd_z = max(abs(rows$sd_z)))
})), digits = 3, row.names = FALSE)
