# The engines' direct interface: the functions of the two Rcpp modules, booted when the
# package is loaded.
.engines <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  .engines$probit <- Rcpp::Module("EPprobitCxx", PACKAGE = pkgname, mustStart = TRUE)
  .engines$logit <- Rcpp::Module("EPlogitCxx", PACKAGE = pkgname, mustStart = TRUE)
  add_marginaleffects_class()
}

# A module function reads exactly three arguments; calling it with fewer would read past them.
check_engine_arguments <- function(name, missing_x, missing_y, missing_v) {
  if (missing_x || missing_y || missing_v) {
    stop(name, "() needs all three arguments: X, Y and v", call. = FALSE)
  }
}

#' EP engines: direct interface
#'
#' Run the Expectation Propagation iteration for Bayesian probit or logit regression with the
#' prior N(0, v I) on a design matrix. These are the package's low-level engines, called by
#' [ep_glm()] and [ep_glm_fit()]; they check nothing beyond what the conversion of their
#' arguments requires.
#'
#' Each observation is a row of `X`; a response of exactly 0 marks a negative outcome and any
#' other value a positive one. The iteration sweeps the observations in order and stops when
#' the relative change of the shift vector falls to 0.001 (probit) or 0.01 (logit), or after 10
#' sweeps. An observation whose row of `X` is all zero carries no information about the
#' coefficients and only adds its constant likelihood, log 0.5, to `Z`.
#'
#' Failures are R errors of class `"C++Error"`, whose first class names the kind of failure;
#' for example `"Rcpp::not_a_matrix"` when `X` or `Y` has no two-element `dim`.
#'
#' @param X numeric (or logical, integer, complex, raw) matrix, n x p: the design.
#' @param Y matrix whose first column holds the n responses; extra rows and columns are ignored.
#' @param v the prior variance of every coefficient, a single number.
#' @return A list with elements `m` (p x 1 matrix, posterior mean), `V` (p x p matrix,
#'   posterior covariance) and `Z` (the approximate log marginal likelihood).
#' @examples
#' data(Pima.tr, package = "MASS")
#' X <- cbind(1, scale(Pima.tr[, c("glu", "bmi", "age")]))
#' Y <- matrix(as.numeric(Pima.tr$type == "Yes"))
#' fit <- EPprobitCxx(X, Y, 25)
#' drop(fit$m)
#' fit$Z
#' EPlogitCxx(X, Y, 25)$Z
#' @export
EPprobitCxx <- function(X, Y, v) {
  check_engine_arguments("EPprobitCxx", missing(X), missing(Y), missing(v))
  .engines$probit$EPprobitCxx(X, Y, v)
}

#' @rdname EPprobitCxx
#' @export
EPlogitCxx <- function(X, Y, v) {
  check_engine_arguments("EPlogitCxx", missing(X), missing(Y), missing(v))
  .engines$logit$EPlogitCxx(X, Y, v)
}
