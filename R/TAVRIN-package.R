#' @keywords internal
#' @useDynLib TAVRIN, .registration = TRUE
#' @importFrom Rcpp Module
#' @importFrom stats binomial coef confint fitted formula model.matrix model.response nobs
#'   predict terms vcov .getXlevels
"_PACKAGE"
