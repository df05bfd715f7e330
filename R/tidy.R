#' Tidy tables of an EP fit
#'
#' Methods for the `tidy()`, `glance()` and `augment()` generics of the generics package
#' (and so of broom), with broom's column names. They are registered when the generics
#' package is loaded, for example by `library(broom)`.
#'
#' @param x an `"ep_glm"` fit.
#' @param conf.int whether to add central credible intervals, `conf.low` and `conf.high`.
#' @param conf.level the posterior probability of the credible intervals.
#' @param data the data to augment: by default the model frame of a formula fit, or the
#'   design matrix of a fit made by [ep_glm_fit()].
#' @param newdata new data to augment with predictions instead of `data`.
#' @param type.predict `"response"` for the posterior predictive probability, `"link"` for
#'   the posterior mean of the linear predictor.
#' @param interval `"none"`, or `"credible"` to add credible limits `.lower` and `.upper`
#'   at `conf.level` (see [predict.ep_glm()]).
#' @param ... not used.
#' @return A data frame. `tidy()`: one row per coefficient with `term`, `estimate` (the
#'   posterior mean), `std.error` (the posterior standard deviation) and, with
#'   `conf.int = TRUE`, `conf.low` and `conf.high`. `glance()`: one row with `nobs`,
#'   `log_evidence` (the EP log marginal likelihood, see [log_marginal_likelihood()]),
#'   `sweeps` (the number of EP sweeps) and `converged` (whether the iteration met its
#'   tolerance, see [ep_control()]). `augment()`: the data
#'   with `.fitted` and `.se.fit` as [predict.ep_glm()] computes them.
#' @examples
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   data(birthwt, package = "MASS")
#'   fit <- ep_glm(low ~ smoke + scale(age) + scale(lwt), data = birthwt, family = "logit")
#'   generics::tidy(fit, conf.int = TRUE)
#'   generics::glance(fit)
#'   head(generics::augment(fit, interval = "credible"))
#' }
#' @name tidy.ep_glm
#' @exportS3Method generics::tidy
tidy.ep_glm <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  table <- data.frame(term = names(x$coefficients), estimate = unname(x$coefficients),
                      std.error = sqrt(unname(diag(x$vcov))), stringsAsFactors = FALSE)
  if (conf.int) {
    limits <- unname(confint(x, level = conf.level))
    table$conf.low <- limits[, 1L]
    table$conf.high <- limits[, 2L]
  }
  table
}

#' @rdname tidy.ep_glm
#' @exportS3Method generics::glance
glance.ep_glm <- function(x, ...) {
  data.frame(nobs = x$nobs, log_evidence = x$log_marginal_likelihood, sweeps = x$sweeps,
             converged = x$converged)
}

#' @rdname tidy.ep_glm
#' @exportS3Method generics::augment
augment.ep_glm <- function(x, data = NULL, newdata = NULL,
                           type.predict = c("response", "link"),
                           interval = c("none", "credible"), conf.level = 0.95, ...) {
  type.predict <- match.arg(type.predict)
  interval <- match.arg(interval)
  if (is.null(newdata)) {
    augmented <- as.data.frame(data %||% x[["model"]] %||% x[["x"]])
    if (nrow(augmented) != x$nobs) {
      stop("'data' has ", nrow(augmented), " rows but the fit has ", x$nobs,
           " observations", call. = FALSE)
    }
    predictions <- predict(x, type = type.predict, se.fit = TRUE, interval = interval,
                           level = conf.level)
  } else {
    augmented <- as.data.frame(newdata)
    predictions <- predict(x, newdata, type = type.predict, se.fit = TRUE,
                           interval = interval, level = conf.level)
  }
  fit <- as.matrix(predictions$fit)
  augmented$.fitted <- unname(fit[, 1L])
  augmented$.se.fit <- unname(predictions$se.fit)
  if (interval == "credible") {
    augmented$.lower <- unname(fit[, "lwr"])
    augmented$.upper <- unname(fit[, "upr"])
  }
  augmented
}
