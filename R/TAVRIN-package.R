#' @keywords internal
#' @useDynLib TAVRIN, .registration = TRUE
#' @importFrom Rcpp Module
#' @importFrom stats binomial coef confint deviance df.residual family fitted formula logLik
#'   model.matrix model.response nobs predict residuals terms vcov weights .getXlevels
"_PACKAGE"
