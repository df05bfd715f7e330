# Posterior moments and log marginal likelihood by brute-force integration on a grid, for models
# of one or two coefficients: an independent reference for EP on small problems.
# log_density(theta) takes a matrix of coefficient vectors (one per row) and returns the log
# likelihood plus the normalised log prior density of each.
grid_posterior <- function(log_density, p, limit = 40, points = if (p == 1) 200001 else 801) {
  axis <- seq(-limit, limit, length.out = points)
  theta <- as.matrix(expand.grid(rep(list(axis), p)))
  log_value <- log_density(theta)
  top <- max(log_value)
  weight <- exp(log_value - top)
  cell <- (axis[2] - axis[1])^p
  mass <- sum(weight) * cell
  mean <- colSums(weight * theta) * cell / mass
  centred <- theta - rep(mean, each = nrow(theta))
  list(mean = unname(mean), sd = unname(sqrt(colSums(weight * centred^2) * cell / mass)),
       log_evidence = top + log(mass))
}

# log F(eta)^successes (1 - F(eta))^failures summed over rows, for each column of eta.
binomial_log_likelihood <- function(eta, successes, failures, link) {
  F <- switch(link, logit = stats::plogis, probit = stats::pnorm)
  colSums(successes * F(eta, log.p = TRUE) + failures * F(-eta, log.p = TRUE))
}
