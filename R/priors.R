# Priors on the coefficients.

# The normalised log prior density of each row of beta (draws x coefficients, on the scale of
# the fit's coefficients).
log_prior_density <- function(fit, beta) {
  p <- ncol(beta)
  prior_mean <- rep_len(fit[["prior_mean"]] %||% 0, p)
  prior_sd <- sqrt(rep_len(fit$prior_var, p))
  colSums(stats::dnorm(t(beta), prior_mean, prior_sd, log = TRUE))
}
