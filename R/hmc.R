# Hamiltonian Monte Carlo on the exact posterior, the sampler of importance_correction() for
# posteriors too far from EP's for importance weights (method = "hmc", or "auto" when the first
# importance draws have an effective sample size below 5% of their number).
#
# `chains` chains run as the rows of one matrix, each started at a draw of EP's Gaussian, so at
# about the posterior already. EP's covariance V is the inverse mass matrix: momenta are
# r ~ N(0, V^-1) and a leapfrog step moves the positions by step * V r, so that along EP's
# principal axes, where the posterior is close to a standard normal once whitened, one step
# size fits all of them. Each iteration makes `steps` leapfrog steps with the step size
# jittered by +-20%; in the first `tuning` iterations (not kept) the step size moves towards a
# mean acceptance probability of 0.8. The chains are independent, so that the Monte Carlo
# errors are those of means over chains of each chain's averages, whatever the autocorrelation
# within a chain. With `adaptive`, kept iterations are added in rounds until the errors meet
# the target of error_shortfall() or `iterations` are kept; otherwise `iterations` are kept.
hmc_sample <- function(fit, chains, iterations, tolerance, adaptive, likelihood, threads,
                       reporter, steps = 4L, tuning = 20L) {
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
  state <- log_posterior(fit, position, likelihood, threads, gradient = TRUE)
  state$position <- position
  state$scaled_gradient <- row_products(state$gradient, V)
  step_size <- 0.9 * p^(-1 / 4)
  sums <- list(d = 0, d2 = 0, h = 0, dh = 0)
  kept <- list()
  acceptance <- numeric(0)
  wanted <- if (adaptive) min(20L, iterations) else iterations
  iteration <- 0L
  repeat {
    iteration <- iteration + 1L
    standard <- matrix(stats::rnorm(chains * p), chains)
    step <- step_size * stats::runif(1, 0.8, 1.2)
    end <- .Call(tavrin_hmc_trajectory, rows, priors, fit$link, as.integer(threads), V,
                 momentum_root, position, state$gradient, standard, step, as.integer(steps))
    log_ratio <- drop(end$value) - drop(end$kinetic) - state$value + rowSums(standard^2) / 2
    log_ratio[is.na(log_ratio)] <- -Inf
    # most chains accept: the rejected ones' rows are copied back into the trajectory's end
    rejected <- which(!(log(stats::runif(chains)) < log_ratio))
    position <- end$position
    position[rejected, ] <- state$position[rejected, ]
    value <- drop(end$value)
    value[rejected] <- state$value[rejected]
    for (name in c("gradient", "scaled_gradient")) {
      end[[name]][rejected, ] <- state[[name]][rejected, ]
    }
    state <- list(position = position, value = value, gradient = end$gradient,
                  scaled_gradient = end$scaled_gradient)
    rate <- mean(exp(pmin(0, log_ratio)))
    reporter$advance(1, "iterations of the sampler")
    if (iteration <= tuning) {
      step_size <- step_size * exp((rate - 0.8) / 2)
      next
    }
    acceptance <- c(acceptance, rate)
    d <- position - rep(centre, each = chains)
    h <- state$scaled_gradient
    sums <- list(d = sums$d + d, d2 = sums$d2 + d^2, h = sums$h + h, dh = sums$dh + d * h)
    kept[[length(kept) + 1L]] <- position
    if (length(kept) < wanted) next
    estimates <- chain_moments(sums, length(kept), fit)
    if (!adaptive || length(kept) >= iterations || target_reached(estimates, tolerance)) break
    wanted <- min(iterations, as.integer(ceiling(
      draws_to_add(estimates, tolerance, length(kept) * chains) / chains)) + length(kept))
  }
  beta <- do.call(rbind, kept)
  colnames(beta) <- names(centre)
  list(beta = beta, estimates = estimates, acceptance = mean(acceptance), step_size = step_size,
       chains = chains, iterations = length(kept), steps = steps, tuning = tuning)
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
  plain_mcse <- apply(average$d, 2L, stats::sd) / sqrt(chains)
  mean <- controlled_mean(average$d, average$h)
  m <- mean$estimate
  spread <- average$d2 - 2 * average$d * rep(m, each = chains) + rep(m^2, each = chains)
  control <- average$dh - average$h * rep(m, each = chains) + rep(diag(fit$vcov), each = chains)
  variance <- controlled_mean(spread, control)
  plain_variance <- colMeans(spread)
  sd <- sqrt(pmax(variance$estimate, .Machine$double.eps * abs(plain_variance)))
  list(mean = fit$coefficients + m, sd = sd, mean_mcse = mean$error, plain_mcse = plain_mcse,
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
