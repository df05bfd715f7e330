# The methods that make an "ep_glm" fit behave like a binomial "glm" fit.

#' glm-style accessors of an EP fit
#'
#' Residuals, deviance, weights and family of an `"ep_glm"` fit, as [glm()] fits have them.
#' They are evaluated at the posterior predictive probabilities `fitted(object)`, the
#' probability of a success with the coefficients integrated over their Gaussian posterior,
#' not at a maximum-likelihood estimate: the deviance is that of the predictive
#' probabilities, and `df.residual()` is the number of observations with non-zero weight less
#' the number of coefficients, as for glm, although the prior makes the effective number of
#' parameters smaller.
#'
#' EP gives an approximation of the marginal likelihood (the evidence), not a maximised
#' likelihood, so there is no `logLik()` and no AIC: `logLik()` is an error that points to
#' [log_marginal_likelihood()].
#'
#' @param object an `"ep_glm"` fit.
#' @param type for `residuals()`, `"deviance"` (the default), `"pearson"` or `"response"`;
#'   for `weights()`, `"prior"` (the only kind an EP fit has).
#' @param ... not used.
#' @return `residuals()` a vector with one element per observation (padded with `NA` for
#'   observations dropped by `na.exclude`); `deviance()` a number; `df.residual()` a number;
#'   `weights()` the prior weights (for a response of successes and failures, the numbers of
#'   trials); `family()` the binomial family object.
#' @examples
#' data(birthwt, package = "MASS")
#' fit <- ep_glm(low ~ scale(age) + scale(lwt) + smoke, data = birthwt, family = "logit")
#' head(residuals(fit))
#' head(residuals(fit, "pearson"))
#' deviance(fit)
#' df.residual(fit)
#' family(fit)
#' @name ep_glm-glm-methods
NULL

#' @rdname ep_glm-glm-methods
#' @export
residuals.ep_glm <- function(object, type = c("deviance", "pearson", "response"), ...) {
  type <- match.arg(type)
  if (is.null(object$y)) stop("this fit was made with y = FALSE and keeps no responses", call. = FALSE)
  y <- object$y
  mu <- object$fitted.values
  w <- object$prior.weights %||% rep(1, length(y))
  residual <- switch(type,
    response = y - mu,
    pearson = (y - mu) * sqrt(w) / sqrt(mu * (1 - mu)),
    deviance = sign(y - mu) * sqrt(pmax(object$family$dev.resids(y, mu, w), 0)))
  stats::naresid(object$na.action, residual)
}

#' @rdname ep_glm-glm-methods
#' @export
deviance.ep_glm <- function(object, ...) object$deviance

#' @rdname ep_glm-glm-methods
#' @export
df.residual.ep_glm <- function(object, ...) object$df.residual

#' @rdname ep_glm-glm-methods
#' @export
weights.ep_glm <- function(object, type = "prior", ...) {
  type <- match.arg(type)
  stats::naresid(object$na.action, object$prior.weights)
}

#' @rdname ep_glm-glm-methods
#' @export
family.ep_glm <- function(object, ...) object$family

#' @rdname ep_glm-glm-methods
#' @export
logLik.ep_glm <- function(object, ...) {
  stop("an EP fit has no maximised likelihood: log_marginal_likelihood() gives its log ",
       "evidence (the likelihood integrated over the prior), and bayes_factor() compares fits",
       call. = FALSE)
}
