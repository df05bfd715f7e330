#' Bayesian probit and logit regression by Expectation Propagation
#'
#' `ep_glm()` fits a binary regression with a probit or logit link and independent Gaussian
#' priors N(0, `prior_var`) on all coefficients, intercept included, and approximates the
#' posterior by a Gaussian through Expectation Propagation. The design is built as [glm()]
#' builds it (factors, interactions, `subset`, `na.action`); `ep_glm_fit()` is the same fit on
#' a design matrix and a response vector.
#'
#' The default `prior_var = 25` (a prior standard deviation of 5) is the usual benchmark for
#' predictors standardised to mean 0 and standard deviation 1: on that scale it says that no
#' coefficient is likely to exceed 10 in absolute value, which is weak for a binary response.
#' The prior does not adapt to the units of the predictors: for a predictor measured in large
#' units (an income in dollars, say) the same variance is far stronger, and for one in small
#' units far weaker, so standardise the predictors with [scale()] or choose `prior_var` on
#' their scale. As `prior_var` grows the posterior mean approaches `glm()`'s estimate when the
#' data are plentiful.
#'
#' @param formula a model formula with a binary response, as for [glm()].
#' @param data an optional data frame with the variables of the formula.
#' @param family the link: `binomial(link = "probit")` (the default),
#'   `binomial(link = "logit")`, `binomial` (logit), or the link name `"probit"` or `"logit"`.
#' @param prior_var the prior variance of every coefficient, a single positive number.
#' @param subset an optional vector selecting the observations to use.
#' @param na.action what to do with missing values; by default `getOption("na.action")`.
#' @param contrasts an optional list of contrasts for factors, as for [model.matrix()].
#' @param ... not used; any argument given here is an error, so that a misspelled argument
#'   is not silently ignored.
#' @param x a numeric design matrix, one row per observation (include a column of ones for an
#'   intercept).
#' @param y the response: 0/1 numbers, logicals, or a factor with two levels of which the
#'   first is the failure; a one-column matrix is accepted.
#'
#' @return An object of class `"ep_glm"`: a list with `coefficients` (the posterior means),
#'   `vcov` (the posterior covariance), `log_marginal_likelihood`, `linear.predictors`,
#'   `fitted.values` (posterior predictive probabilities), `y`, `x`, `link`, `family`,
#'   `prior_var` and `nobs`; formula fits also carry `call`, `formula`, `terms`, `model`,
#'   `xlevels`, `contrasts` and `na.action`. Methods exist for [print()], [summary()],
#'   [coef()], [vcov()], [confint()], [predict()], [fitted()], [nobs()], [formula()],
#'   [model.matrix()] and [terms()].
#'
#' @seealso [log_marginal_likelihood()] and [bayes_factor()] to compare models;
#'   [EPprobitCxx()] for the engines' direct interface.
#' @examples
#' data(Pima.tr, package = "MASS")
#' fit <- ep_glm(type ~ scale(glu) + scale(bmi) + scale(age), data = Pima.tr)
#' fit
#' summary(fit)
#'
#' # the same fit from a design matrix
#' x <- model.matrix(fit)
#' coef(ep_glm_fit(x, Pima.tr$type, family = "probit"))
#' @export
ep_glm <- function(formula, data, family = binomial(link = "probit"), prior_var = 25,
                   subset, na.action, contrasts = NULL, ...) {
  mf <- match.call(expand.dots = FALSE)
  if (length(mf$...) > 0L) {
    given <- names(mf$...)
    if (is.null(given)) given <- character(length(mf$...))
    stop("unused argument(s): ", paste(ifelse(given == "", "<unnamed>", given), collapse = ", "),
         call. = FALSE)
  }
  link <- link_from_family(family)
  call <- match.call()
  mf <- mf[c(1L, match(c("formula", "data", "subset", "na.action"), names(mf), 0L))]
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())
  mt <- attr(mf, "terms")
  y <- model.response(mf)
  if (is.null(y)) stop("'formula' must have a response on its left-hand side", call. = FALSE)
  x <- model.matrix(mt, mf, contrasts)

  fit <- ep_glm_fit(x, y, family = link, prior_var = prior_var)
  fit$call <- call
  fit$formula <- formula(mt)
  fit$terms <- mt
  fit$model <- mf
  fit$xlevels <- .getXlevels(mt, mf)
  fit$contrasts <- attr(x, "contrasts")
  fit$na.action <- attr(mf, "na.action")
  fit
}

#' @rdname ep_glm
#' @export
ep_glm_fit <- function(x, y, family = "probit", prior_var = 25) {
  link <- link_from_family(family)
  prior_var <- check_prior_var(prior_var)
  y <- binary_response(y)
  x <- check_design(x, length(y))
  engine <- switch(link, probit = EPprobitCxx, logit = EPlogitCxx)
  posterior <- engine(x, matrix(y), prior_var)

  names <- coefficient_names(x)
  coefficients <- stats::setNames(drop(posterior$m), names)
  covariance <- posterior$V
  dimnames(covariance) <- list(names, names)
  fit <- list(coefficients = coefficients, vcov = covariance,
              log_marginal_likelihood = posterior$Z, y = y, x = x, link = link,
              family = stats::binomial(link), prior_var = prior_var, nobs = length(y))
  class(fit) <- "ep_glm"
  moments <- linear_predictor_moments(fit, x)
  fit$linear.predictors <- moments$mean
  fit$fitted.values <- predictive_probability(link, moments$mean, moments$sd)
  fit
}

# Posterior mean and standard deviation of the linear predictor x %*% beta, row by row.
linear_predictor_moments <- function(object, x) {
  mean <- drop(x %*% object$coefficients)
  sd <- sqrt(pmax(rowSums((x %*% object$vcov) * x), 0))
  names(mean) <- names(sd) <- rownames(x)
  list(mean = mean, sd = sd)
}

# Posterior predictive probability of a positive outcome when the linear predictor is
# N(mean, sd^2). Exact for probit; for logit the probit approximation of the logistic-normal
# integral, sigma(mean / sqrt(1 + pi sd^2 / 8)).
predictive_probability <- function(link, mean, sd) {
  switch(link,
         probit = stats::pnorm(mean / sqrt(1 + sd^2)),
         logit = stats::plogis(mean / sqrt(1 + pi * sd^2 / 8)))
}
