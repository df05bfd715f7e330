# Hamiltonian Monte Carlo on the exact posterior, the sampler of importance_correction() for
# posteriors too far from EP's for importance weights (method = "hmc", or "auto" when the first
# importance draws have an effective sample size below 20% of their number).
#
# `chains` chains run as the rows of one matrix, each started at a draw of EP's Gaussian, so at
# about the posterior already. EP's covariance V is the inverse mass matrix: momenta are
# r ~ N(0, V^-1) and a leapfrog step moves the positions by step * V r, so that along EP's
# principal axes, where the posterior is close to a standard normal once whitened, one step
# size fits all of them. Each iteration makes an orbit of `steps` leapfrog steps with the step
# size jittered by +-20% (hamiltonian.h). In the first `tuning` iterations (not kept) the orbit
# starts at the current state and its end is accepted or not, as in plain Hamiltonian Monte
# Carlo, and the step size moves towards a mean acceptance probability of 0.8; in the kept ones
# the current state sits at a uniform place in the orbit, and the moments are taken from the
# orbit's weighted averages (on Ionosphere the means' Monte Carlo errors were 0.0019-0.0022 sd
# against 0.0024-0.0028 from the states of plain Hamiltonian Monte Carlo). The chains are
# independent, so that the Monte Carlo errors are those of means over chains of each chain's
# averages, whatever the autocorrelation within a chain. With `adaptive`, kept iterations are
# added in rounds until the errors meet the target of error_shortfall() or `iterations` are
# kept; otherwise `iterations` are kept.
# The kept states are returned in the order of the iterations (`beta`, a row per chain), with
# their effective sample size (`ess`) and unnormalised log posterior densities
# (`log_posterior`, a row per iteration). One compiled call makes up to 8 iterations of all
# chains, with R's random numbers drawn in the order of R's own rnorm(), runif() and
# sample.int() calls for each iteration, and adds the kept orbits' averages to the running
# sums: with a call per iteration Sonar's sampler spent 0.45-0.57 s outside the compiled calls
# (R's normal draws, allocations and garbage collector), with 8 iterations a call 0.13-0.28 s.
hmc_sample <- function(fit, chains, iterations, tolerance, adaptive, likelihood, threads,
                       reporter, steps = 4L, tuning = 10L) {
  centre <- fit$coefficients
  V <- fit$vcov
  p <- length(centre)
  root <- tryCatch(chol(V), error = function(e) {
    stop("the posterior covariance of the fit is not positive definite", call. = FALSE)
  })
  # rows xi R^-T of standard normal rows xi have covariance V^-1 (V = R'R)
  momentum_root <- backsolve(root, diag(p))
  rows <- list(likelihood$x, likelihood$offset, likelihood$successes, likelihood$failures)
  storage.mode(rows[[1L]]) <- "double"
  priors <- prior_arguments(fit)
  storage.mode(V) <- "double"
  position <- row_products(matrix(stats::rnorm(chains * p), chains), t(root)) +
    rep(centre, each = chains)
  start <- log_posterior(fit, position, likelihood, threads, gradient = TRUE)
  state <- list(position = position, value = start$value, gradient = start$gradient,
                scaled_gradient = row_products(start$gradient, V))
  step_size <- 0.9 * p^(-1 / 4)
  zero <- matrix(0, chains, p)
  sums <- list(d = zero, d2 = zero, h = zero, dh = zero)
  beta <- matrix(0, chains * iterations, p, dimnames = list(NULL, names(centre)))
  kept <- 0L
  kept_values <- list()
  acceptance <- numeric(0)
  wanted <- if (adaptive) min(20L, iterations) else iterations
  warmed <- 0L
  repeat {
    warming_up <- warmed < tuning
    # up to 8 iterations a call, between which progress is reported
    count <- min(8L, if (warming_up) tuning - warmed else wanted - kept)
    run <- .Call(tavrin_hmc_iterations, rows, priors, fit$link, as.integer(threads), V,
                 momentum_root, state, c(step_size, steps, count, warming_up, centre), sums)
    state <- run[c("position", "value", "gradient", "scaled_gradient")]
    reporter$advance(count, "iterations of the sampler")
    if (warming_up) {
      warmed <- warmed + count
      step_size <- run$step_size
      next
    }
    acceptance <- c(acceptance, run$rates)
    sums <- run[c("d", "d2", "h", "dh")]
    beta[kept * chains + seq_len(count * chains), ] <- run$positions
    kept <- kept + count
    kept_values[[length(kept_values) + 1L]] <- run$values
    if (kept < wanted) next
    estimates <- chain_moments(sums, kept, fit)
    if (!adaptive || kept >= iterations || target_reached(estimates, tolerance)) break
    wanted <- min(iterations, as.integer(ceiling(
      draws_to_add(estimates, tolerance, kept * chains) / chains)) + kept)
  }
  if (kept < iterations) beta <- beta[seq_len(kept * chains), , drop = FALSE]
  list(beta = beta, ess = draws_effective_size(beta, chains),
       log_posterior = do.call(rbind, kept_values), estimates = estimates,
       acceptance = mean(acceptance), step_size = step_size,
       chains = chains, iterations = kept, steps = steps, tuning = tuning)
}

# The effective sample size of the kept states (rows iteration by iteration, `chains` to an
# iteration) for their plain means, the smallest over the coefficients: the variance of the
# states over that of the mean of the independent chains' averages.
draws_effective_size <- function(beta, chains) {
  chain <- rep(seq_len(chains), length.out = nrow(beta))
  averages <- rowsum(beta, chain, reorder = FALSE) / (nrow(beta) / chains)
  between <- apply(averages, 2L, stats::var) / chains
  # the columns' sds in one compiled pass (R's apply() of var took 0.1 s at 128,000 draws)
  spread <- design_column_moments(beta, NULL, 1L)$sd
  min(spread^2 / pmax(between, .Machine$double.xmin))
}

# The posterior means and sds from the chains' averages of their kept states' deviations d from
# EP's mean, of d^2, of h = V g and of d h (sums over `kept` iterations, a row per chain), with
# the control variates of corrected_moments() (Stein's identity: h_j and (d_j - c) h_j + V_jj
# have mean zero under the posterior), each fitted by least squares over the chains, whose
# averages are independent.
chain_moments <- function(sums, kept, fit) {
  chains <- nrow(sums$d)
  average <- lapply(sums, function(x) x / kept)
  controlled_mean <- function(x, control) {
    centred <- scale(control, scale = FALSE)
    slope <- colSums(scale(x, scale = FALSE) * centred) /
      pmax(colSums(centred^2), .Machine$double.xmin)
    terms <- x - control * rep(slope, each = chains)
    list(estimate = colMeans(terms), error = apply(terms, 2L, stats::sd) / sqrt(chains))
  }
  mean <- controlled_mean(average$d, average$h)
  m <- mean$estimate
  spread <- average$d2 - 2 * average$d * rep(m, each = chains) + rep(m^2, each = chains)
  control <- average$dh - average$h * rep(m, each = chains) + rep(diag(fit$vcov), each = chains)
  variance <- controlled_mean(spread, control)
  plain_variance <- colMeans(spread)
  sd <- sqrt(pmax(variance$estimate, .Machine$double.eps * abs(plain_variance)))
  list(mean = fit$coefficients + m, sd = sd, mean_mcse = mean$error,
       sd_mcse = variance$error / (2 * sd), mcse = max(mean$error / sd),
       ep_error = max(abs(m) / sd),
       sd_mcse_relative = max(variance$error / (2 * sd^2)),
       ep_sd_error = max(abs(sqrt(diag(fit$vcov)) / sd - 1)))
}

# r a' for a matrix of rows r (S x p) and a matrix a (q x p), in compiled blocks.
row_products <- function(r, a) {
  storage.mode(r) <- "double"
  storage.mode(a) <- "double"
  .Call(tavrin_row_products, r, a)
}

# The log marginal likelihood by bridge sampling (Meng and Wong, 1996), from draws of the
# importance proposal q with their log ratios log p~/q (`proposal_log_ratio`, p~ the
# unnormalised posterior) and the sampler's draws of the posterior with theirs
# (`posterior_log_ratio`, a row per kept iteration and a column per chain). The optimal bridge's
# fixed point
#   Z = mean_q[l / (s1 l + s2 Z)] / mean_p[1 / (s1 l + s2 Z)],  l = p~ / q,
# with s1 and s2 the shares of the posterior's effective draws and of q's, is iterated in logs.
# Unlike the importance estimate it needs q only to overlap the posterior, not to cover its
# tails. The error is that of the two means, the posterior's over the independent chains'
# averages (Fruhwirth-Schnatter, 2004).
bridge_evidence <- function(proposal_log_ratio, posterior_log_ratio) {
  chains <- ncol(posterior_log_ratio)
  n_q <- length(proposal_log_ratio)
  shift <- stats::median(c(proposal_log_ratio, posterior_log_ratio))
  l_q <- proposal_log_ratio - shift
  l_p <- c(posterior_log_ratio) - shift
  # log(s1 e^l + s2 e^r) without overflow
  log_mix <- function(l, r, s1, s2) {
    top <- pmax(log(s1) + l, log(s2) + r)
    top + log(exp(log(s1) + l - top) + exp(log(s2) + r - top))
  }
  means_of <- function(r, s1, s2) {
    numerator <- exp(l_q - log_mix(l_q, r, s1, s2))
    denominator <- exp(-log_mix(l_p, r, s1, s2))
    list(numerator = numerator, denominator = denominator,
         log_value = log(mean(numerator)) - log(mean(denominator)))
  }
  effective <- length(l_p)
  r <- 0
  for (pass in 1:2) {
    s1 <- effective / (effective + n_q)
    s2 <- n_q / (effective + n_q)
    for (iteration in 1:1000) {
      step <- means_of(r, s1, s2)
      converged <- abs(step$log_value - r) < 1e-10
      r <- step$log_value
      if (converged) break
    }
    # the posterior draws' effective number for their mean of the bridge
    chain_means <- colMeans(matrix(step$denominator, ncol = chains))
    spread <- stats::var(chain_means) / chains
    effective <- min(length(l_p), stats::var(step$denominator) / max(spread, .Machine$double.xmin))
  }
  error <- sqrt(stats::var(step$numerator) / n_q / mean(step$numerator)^2 +
                  spread / mean(step$denominator)^2)
  list(log_evidence = shift + r, log_evidence_mcse = error)
}
