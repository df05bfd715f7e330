#' @keywords internal
#' @useDynLib TAVRIN, .registration = TRUE
#' @importFrom Rcpp Module
"_PACKAGE"
