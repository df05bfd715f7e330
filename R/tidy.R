#' Tidy tables of an EP fit
#'
#' Methods for the `tidy()`, `glance()` and `augment()` generics of the generics package
#' (and so of broom), with broom's arguments and column names as it has them for [glm()]
#' fits. They are registered when the generics package is loaded, for example by
#' `library(broom)`. An argument that these methods do not know is an error rather than
#' ignored.
#'
#' With `exponentiate = TRUE`, the estimate is the exponential of the posterior mean, which
#' under the Gaussian posterior is the posterior median of the odds ratio (logit link) or
#' hazard ratio (cloglog link), and the credible limits are the exponentials of the limits of
#' the coefficient, exact because the exponential is increasing; `std.error` stays the
#' posterior standard deviation of the coefficient, as broom leaves it.
#'
#' @param x an `"ep_glm"` fit.
#' @param conf.int whether to add central credible intervals, `conf.low` and `conf.high`.
#' @param conf.level the posterior probability of the credible intervals.
#' @param exponentiate whether to report `exp()` of the coefficients and their limits: odds
#'   ratios for the logit link, hazard ratios for the cloglog link (an error for the probit
#'   and cauchit links, whose coefficients have no such reading).
#' @param data the data to augment: by default the model frame of a formula fit, or the
#'   design matrix of a fit made by [ep_glm_fit()].
#' @param newdata new data to augment with predictions instead of `data`.
#' @param type.predict `"link"` (the default, as broom has it) for the posterior mean of the
#'   linear predictor, `"response"` for the posterior predictive probability.
#' @param type.residuals `"deviance"` (the default) or `"pearson"`, as [residuals.ep_glm()]
#'   computes them.
#' @param se_fit whether to add `.se.fit`, the standard error of `.fitted` (see
#'   [predict.ep_glm()]).
#' @param interval `"none"`, or `"credible"` to add credible limits `.lower` and `.upper`
#'   at `conf.level` (see [predict.ep_glm()]).
#' @param ... not used; any argument given here is an error.
#' @return A data frame. `tidy()`: one row per coefficient with `term`, `estimate` (the
#'   posterior mean), `std.error` (the posterior standard deviation) and, with
#'   `conf.int = TRUE`, `conf.low` and `conf.high`. `glance()`: one row with `nobs`,
#'   `log_evidence` (the EP log marginal likelihood, see [log_marginal_likelihood()]),
#'   `sweeps` (the number of EP sweeps) and `converged` (whether the iteration met its
#'   tolerance, see [ep_control()]). `augment()`: the data with `.fitted`, `.se.fit` when
#'   asked for, the limits when asked for and, for the fit's own observations, `.resid`.
#' @examples
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   data(birthwt, package = "MASS")
#'   fit <- ep_glm(low ~ smoke + scale(age) + scale(lwt), data = birthwt)
#'   generics::tidy(fit, conf.int = TRUE)
#'   generics::tidy(fit, exponentiate = TRUE, conf.int = TRUE, conf.level = 0.9)
#'   generics::glance(fit)
#'   head(generics::augment(fit, type.predict = "response", type.residuals = "pearson"))
#'   generics::augment(fit, newdata = birthwt[1:3, ], se_fit = TRUE, interval = "credible")
#' }
#' @name tidy.ep_glm
#' @exportS3Method generics::tidy
tidy.ep_glm <- function(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE, ...) {
  refuse_unused(...)
  check_flag(conf.int, "conf.int")
  check_flag(exponentiate, "exponentiate")
  conf.level <- check_conf_level(conf.level)
  if (exponentiate && !x$link %in% c("logit", "cloglog")) {
    stop("'exponentiate = TRUE' gives odds ratios for the logit link and hazard ratios for ",
         "the cloglog link; the coefficients of this fit's ", x$link, " link have no such ",
         "reading", call. = FALSE)
  }
  scale <- if (exponentiate) exp else identity
  table <- data.frame(term = names(x$coefficients), estimate = scale(unname(x$coefficients)),
                      std.error = sqrt(unname(diag(x$vcov))), stringsAsFactors = FALSE)
  if (conf.int) {
    limits <- scale(unname(confint(x, level = conf.level)))
    table$conf.low <- limits[, 1L]
    table$conf.high <- limits[, 2L]
  }
  table
}

#' @rdname tidy.ep_glm
#' @exportS3Method generics::glance
glance.ep_glm <- function(x, ...) {
  refuse_unused(...)
  data.frame(nobs = x$nobs, log_evidence = x$log_marginal_likelihood, sweeps = x$sweeps,
             converged = x$converged)
}

#' @rdname tidy.ep_glm
#' @exportS3Method generics::augment
augment.ep_glm <- function(x, data = NULL, newdata = NULL, type.predict = c("link", "response"),
                           type.residuals = c("deviance", "pearson"), se_fit = FALSE,
                           interval = c("none", "credible"), conf.level = 0.95, ...) {
  refuse_unused(...)
  type.predict <- match.arg(type.predict)
  type.residuals <- match.arg(type.residuals)
  interval <- match.arg(interval)
  check_flag(se_fit, "se_fit")
  conf.level <- check_conf_level(conf.level)
  own_rows <- is.null(newdata)
  augmented <- as.data.frame(if (own_rows) data %||% x[["model"]] %||% x[["x"]] else newdata)
  predictions <- predict(x, if (!own_rows) newdata, type = type.predict, se.fit = TRUE,
                         interval = interval, level = conf.level)
  fit <- as.matrix(predictions$fit)
  columns <- list(.fitted = fit[, 1L], .se.fit = if (se_fit) predictions$se.fit,
                  .lower = if (interval == "credible") fit[, "lwr"],
                  .upper = if (interval == "credible") fit[, "upr"],
                  .resid = if (own_rows) stats::residuals(x, type = type.residuals))
  columns <- Filter(Negate(is.null), columns)
  for (name in names(columns)) {
    augmented[[name]] <- unname(rows_of(columns[[name]], nrow(augmented), x))
  }
  augmented
}

# The values of the fit's rows for data with n rows: padded with NA for the rows that
# na.exclude dropped, or not, whichever the data have.
rows_of <- function(values, n, fit) {
  if (length(values) == n) return(values)
  dropped <- fit$na.action
  if (!is.null(dropped) && length(values) - length(dropped) == n) return(values[-dropped])
  stop("'data' has ", n, " rows but the fit has ", length(fit$fitted.values), " observations",
       call. = FALSE)
}

check_flag <- function(value, name) {
  if (!isTRUE(value) && !isFALSE(value)) {
    stop("'", name, "' must be TRUE or FALSE", call. = FALSE)
  }
}

check_conf_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1)) {
    stop("'conf.level' must be a single number between 0 and 1", call. = FALSE)
  }
  level
}
