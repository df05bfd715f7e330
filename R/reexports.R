# The generics of rstantools that the methods of TAVRIN's fits are for, exported again so that
# they work after library(TAVRIN) alone.

#' @importFrom rstantools posterior_linpred posterior_epred posterior_predict
#'   predictive_interval posterior_interval log_lik prior_summary
#' @export
rstantools::posterior_linpred

#' @export
rstantools::posterior_epred

#' @export
rstantools::posterior_predict

#' @export
rstantools::predictive_interval

#' @export
rstantools::posterior_interval

#' @export
rstantools::log_lik

#' @export
rstantools::prior_summary
