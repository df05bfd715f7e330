# S3 methods for "ep_glm" fits.

#' @rdname ep_glm-methods
#' @export
print.ep_glm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  if (!is.null(x$call)) cat("\nCall:  ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat("\nPosterior means (", x$link, " link, prior ", prior_description(x), "):\n", sep = "")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  cat("\nLog marginal likelihood (EP):", format(x$log_marginal_likelihood, digits = digits + 3L),
      "  Observations:", x$nobs, "\n")
  cat(convergence_report(x), "\n\n", sep = "")
  invisible(x)
}

# The prior in a few words: the prior objects as given, or for the Gaussian shorthand one
# normal distribution for all coefficients or a pointer to prior_mean and prior_var.
prior_description <- function(fit) {
  given <- fit$prior$given
  if (!is.null(given)) {
    slopes <- if (is.null(given$prior_intercept)) "" else " on the slopes"
    return(paste0(describe_prior(given$prior), slopes,
                  if (!is.null(given$prior_intercept)) {
                    intercept <- given$prior_intercept
                    intercept$autoscale <- FALSE
                    paste0("; intercept ", describe_prior(intercept),
                           " at the centre of the data")
                  }))
  }
  mean <- fit$prior_mean %||% 0
  var <- fit$prior_var
  if (all(mean == mean[1]) && all(var == var[1])) {
    sprintf("N(%s, %s) on every coefficient", format(mean[1]), format(var[1]))
  } else {
    "independent normal, a mean and variance per coefficient (see $prior_mean and $prior_var)"
  }
}

# How the iteration ended, as glm reports its iterations, and which attempt of the retries
# (R/retries.R) the fit is, with what the attempts before it gave.
convergence_report <- function(fit) {
  if (is.null(fit$sweeps)) return("")
  damping <- if (!is.null(fit$control) && fit$control$damping < 1) {
    sprintf(", damping %g", fit$control$damping)
  } else {
    ""
  }
  report <- sprintf("EP %s after %d sweep%s (relative change %.2g, tolerance %.2g%s)",
                    if (fit$converged) "converged" else "did NOT converge", fit$sweeps,
                    if (fit$sweeps == 1L) "" else "s", fit$rel_change, fit$control$tolerance,
                    damping)
  attempt <- fit$control$attempt %||% 1L
  if (attempt == 1L) return(report)
  paste0(report, sprintf("\nby attempt %d of %d, the %s schedule with damping %g, after:\n",
                         attempt, fit$control$attempts, fit$control$schedule, fit$control$damping),
         paste0("  ", fit$control$tried, collapse = "\n"))
}

#' Summarise an EP fit
#'
#' The posterior mean, posterior standard deviation and a central credible interval for each
#' coefficient, with the log marginal likelihood.
#'
#' @param object an `"ep_glm"` fit.
#' @param level the probability of the credible intervals.
#' @param x a `"summary.ep_glm"` object.
#' @param digits the number of significant digits to print.
#' @param ... not used.
#' @return `summary()` returns an object of class `"summary.ep_glm"` whose `coefficients` is
#'   the matrix printed; `print()` returns its argument invisibly.
#' @examples
#' data(Pima.tr, package = "MASS")
#' fit <- ep_glm(type ~ scale(glu) + scale(bmi), data = Pima.tr, family = "logit")
#' summary(fit, level = 0.9)
#' @export
summary.ep_glm <- function(object, level = 0.95, ...) {
  intervals <- confint(object, level = level)
  table <- cbind("Mean" = object$coefficients, "SD" = sqrt(diag(object$vcov)), intervals)
  structure(list(call = object$call, coefficients = table, level = level, link = object$link,
                 prior = prior_description(object), nobs = object$nobs,
                 log_marginal_likelihood = object$log_marginal_likelihood,
                 moments = object$moments, convergence = convergence_report(object)),
            class = "summary.ep_glm")
}

#' @rdname summary.ep_glm
#' @export
print.summary.ep_glm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  if (!is.null(x$call)) cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat("\nGaussian posterior approximation by Expectation Propagation\n")
  cat("Link: ", x$link, ", ", site_model(x$link, x$moments %||% "exact")$label, "    Prior: ",
      x$prior, "\n", sep = "")
  cat("\nPosterior mean, standard deviation and ", format(100 * x$level),
      "% credible interval:\n", sep = "")
  stats::printCoefmat(x$coefficients, digits = digits, has.Pvalue = FALSE,
                      cs.ind = seq_len(ncol(x$coefficients)), tst.ind = integer())
  cat("\nLog marginal likelihood (EP):", format(x$log_marginal_likelihood, digits = digits + 3L),
      "\nObservations:", x$nobs, "\n")
  cat(x$convergence, "\n\n", sep = "")
  invisible(x)
}

#' Extract parts of an EP fit
#'
#' The printed form and the accessors of an `"ep_glm"` fit, as for [glm()] fits.
#'
#' @param object,x an `"ep_glm"` fit.
#' @param digits the number of significant digits to print.
#' @param ... not used.
#' @return `print()` returns its argument invisibly; `coef()` the posterior means of the coefficients; `vcov()` their posterior
#'   covariance matrix; `fitted()` the posterior predictive probability of a positive outcome
#'   for each observation; `nobs()` the number of observations; `formula()` and `terms()`
#'   the model's formula and terms (formula fits only); `model.matrix()` the design matrix.
#' @seealso [ep_glm()], [summary.ep_glm()], [confint.ep_glm()], [predict.ep_glm()].
#' @examples
#' data(Pima.tr, package = "MASS")
#' fit <- ep_glm(type ~ scale(glu) + scale(bmi), data = Pima.tr)
#' fit
#' coef(fit)
#' sqrt(diag(vcov(fit)))
#' head(fitted(fit))
#' nobs(fit)
#' formula(fit)
#' head(model.matrix(fit))
#' @name ep_glm-methods
NULL

#' @rdname ep_glm-methods
#' @export
coef.ep_glm <- function(object, ...) object$coefficients

#' @rdname ep_glm-methods
#' @export
vcov.ep_glm <- function(object, ...) object$vcov

#' @rdname ep_glm-methods
#' @export
nobs.ep_glm <- function(object, ...) object$nobs

#' @rdname ep_glm-methods
#' @export
fitted.ep_glm <- function(object, ...) stats::napredict(object$na.action, object$fitted.values)

#' @rdname ep_glm-methods
#' @export
formula.ep_glm <- function(x, ...) {
  if (is.null(x$formula)) stop("this fit was made from a design matrix and has no formula", call. = FALSE)
  x$formula
}

#' @rdname ep_glm-methods
#' @export
terms.ep_glm <- function(x, ...) {
  if (is.null(x$terms)) stop("this fit was made from a design matrix and has no terms", call. = FALSE)
  x$terms
}

#' @rdname ep_glm-methods
#' @export
model.matrix.ep_glm <- function(object, ...) {
  if (!is.null(object[["x"]])) return(object[["x"]])
  if (is.null(object$model)) {
    stop("this fit keeps neither its design (x = TRUE) nor its model frame (model = TRUE)",
         call. = FALSE)
  }
  stats::model.matrix(object$terms, object$model, contrasts.arg = object$contrasts)
}

#' Credible intervals for the coefficients of an EP fit
#'
#' Central intervals of the Gaussian posterior approximation: the posterior mean plus and
#' minus the normal quantile times the posterior standard deviation.
#'
#' @param object an `"ep_glm"` fit.
#' @param parm the coefficients, by name or position; all by default.
#' @param level the posterior probability of each interval.
#' @param ... not used.
#' @return A matrix with one row per coefficient and columns for the lower and upper limits,
#'   labelled with their probabilities as [confint()] labels them.
#' @examples
#' data(Pima.tr, package = "MASS")
#' fit <- ep_glm(type ~ scale(glu) + scale(bmi), data = Pima.tr)
#' confint(fit)
#' @export
confint.ep_glm <- function(object, parm, level = 0.95, ...) {
  level <- check_level(level)
  mean <- object$coefficients
  index <- seq_along(mean)
  if (!missing(parm)) {
    index <- if (is.character(parm)) match(parm, names(mean)) else index[parm]
  }
  if (anyNA(index)) stop("'parm' names coefficients that the fit does not have", call. = FALSE)
  sd <- sqrt(diag(object$vcov))[index]
  mean <- mean[index]
  probs <- c((1 - level) / 2, (1 + level) / 2)
  intervals <- cbind(mean + stats::qnorm(probs[1]) * sd, mean + stats::qnorm(probs[2]) * sd)
  dimnames(intervals) <- list(names(mean), paste(format(100 * probs, trim = TRUE,
                                                        scientific = FALSE, digits = 3), "%"))
  intervals
}

#' Predictions from an EP fit
#'
#' The posterior mean of the linear predictor, or the posterior predictive probability of a
#' positive outcome, for the observations of the fit or for new data, optionally with
#' central credible intervals.
#'
#' Under the Gaussian posterior the linear predictor of a row x is N(m, s^2) with m = x'mean
#' and s^2 = x'Vx. The predictive probability is the integral of the inverse link against
#' that normal distribution: \eqn{\Phi(m / \sqrt{1 + s^2})}{pnorm(m / sqrt(1 + s^2))} for the probit link; for the
#' logit and cloglog links computed by quadrature, except for a logit fit with
#' `moments = "closed_form"`, which uses the probit approximation
#' `plogis(m / sqrt(1 + pi * s^2 / 8))` (within about 0.02 of the integral).
#'
#' The credible limits are exact under the Gaussian posterior, not sampled: for
#' `type = "link"` the normal quantiles \eqn{m \pm z s}{m -/+ z s}, and for `type = "response"` the same
#' quantiles through the inverse link (`object$family$linkinv`), which are the quantiles of
#' the probability because the inverse link is increasing. The `fit` column of a
#' `"response"` prediction is the posterior mean of the probability, which need not be the
#' midpoint of its interval.
#'
#' @param object an `"ep_glm"` fit.
#' @param newdata a data frame for a formula fit, or a design matrix with the fit's columns
#'   for a fit made by [ep_glm_fit()]; when omitted or `NULL`, the observations of the fit. A
#'   row with a missing or infinite predictor or offset is predicted as `NA`, as by
#'   [predict.glm()]; no rows give empty predictions.
#' @param type `"link"` for the linear predictor, `"response"` for the probability.
#' @param se.fit whether to return standard errors as well.
#' @param interval `"none"`, or `"credible"` for central credible intervals.
#' @param level the posterior probability of the credible intervals.
#' @param ... not used.
#' @return A vector of predictions or, with `interval = "credible"`, a matrix with columns
#'   `fit`, `lwr` and `upr`, as [stats::predict.lm()] returns them. With `se.fit = TRUE`, a
#'   list with that `fit` and `se.fit`: the posterior standard deviation of the linear
#'   predictor for `"link"`, and its first-order (delta-method) transformation to the
#'   probability scale for `"response"`.
#' @seealso [posterior_epred()][draw_coefficients] for joint draws of the predictions of several rows.
#' @examples
#' data(Pima.tr, package = "MASS")
#' data(Pima.te, package = "MASS")
#' fit <- ep_glm(type ~ glu + bmi, data = Pima.tr, prior_var = 100)
#' head(predict(fit, Pima.te, type = "response"))
#' head(predict(fit, Pima.te, type = "response", interval = "credible", level = 0.9))
#' head(predict(fit, Pima.te, se.fit = TRUE)$se.fit)
#' @export
predict.ep_glm <- function(object, newdata = NULL, type = c("link", "response"),
                           se.fit = FALSE, interval = c("none", "credible"), level = 0.95,
                           ...) {
  type <- match.arg(type)
  interval <- match.arg(interval)
  rows <- prediction_rows(object, newdata)
  # rows with a missing (or infinite) predictor or offset predict NA, as predict.glm()'s do
  known <- rowSums(!is.finite(rows$x)) == 0 & is.finite(rows$offset)
  moments <- linear_predictor_moments(object, rows$x[known, , drop = FALSE])
  mean <- sd <- stats::setNames(rep(NA_real_, length(known)), rownames(rows$x))
  mean[known] <- moments$mean + rows$offset[known]
  sd[known] <- moments$sd
  if (type == "link") {
    fit <- mean
    se <- sd
  } else {
    fit <- se <- mean
    fit[known] <- predictive_probability(object, mean[known], sd[known])
    if (any(known)) se[known] <- object$family$mu.eta(mean[known]) * sd[known]
  }
  if (interval == "credible") {
    half_width <- stats::qnorm((1 + check_level(level)) / 2) * sd
    limits <- cbind(lwr = mean - half_width, upr = mean + half_width)
    if (type == "response" && length(limits)) limits[] <- object$family$linkinv(limits)
    fit <- cbind(fit = fit, limits)
  }
  if (is.null(newdata)) {
    fit <- stats::napredict(object$na.action, fit)
    se <- stats::napredict(object$na.action, se)
  }
  if (se.fit) list(fit = fit, se.fit = se) else fit
}

# The design and offset of new rows. For a formula fit the offset comes from the formula's
# offset() terms and the call's 'offset' argument, both evaluated in newdata, as predict.glm()
# takes them.
new_design <- function(object, newdata) {
  if (is.null(object$terms)) {
    x <- as.matrix(newdata)
    if (!is.numeric(x) && !is.logical(x)) {
      stop("'newdata' must be a numeric matrix; found ", describe(newdata), call. = FALSE)
    }
    storage.mode(x) <- "double"
    if (ncol(x) != length(object$coefficients)) {
      stop("'newdata' has ", ncol(x), " columns but the fit has ",
           length(object$coefficients), " coefficients", call. = FALSE)
    }
    return(list(x = x, offset = numeric(nrow(x))))
  }
  tt <- stats::delete.response(object$terms)
  mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = object$xlevels)
  x <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
  offset <- numeric(nrow(x))
  if (!is.null(stats::model.offset(mf))) offset <- offset + stats::model.offset(mf)
  if (!is.null(object$call$offset)) {
    offset <- offset + eval(object$call$offset, newdata, environment(object$terms))
    if (length(offset) != nrow(x)) {
      stop(sprintf(paste("the fit's 'offset' argument gives %d values in 'newdata', which has",
                         "%d rows; give the offset as a variable of the data"),
                   length(offset), nrow(x)), call. = FALSE)
    }
  }
  list(x = x, offset = offset)
}

#' Log marginal likelihood and Bayes factors of EP fits
#'
#' `log_marginal_likelihood()` returns the EP approximation of the log of the probability of
#' the responses under the model, with the coefficients integrated over their prior.
#' `bayes_factor()` compares two fits of the same responses: the ratio of their marginal
#' likelihoods, evidence for the first model over the second. Given more fits, it returns a
#' table with each fit's log evidence, its Bayes factor against the best fit and its
#' posterior probability when all models have the same prior probability.
#'
#' A Bayes factor depends on the prior variance of the coefficients that the models do not
#' share: as `prior_var` grows, the evidence of a model falls by about half the log of
#' `prior_var` for each coefficient, so a model with more coefficients is penalised more and
#' more (Lindley's paradox), while the posterior hardly moves. Report Bayes factors with the
#' prior they were computed under, and check how they change with it, as the example does.
#'
#' @param object an `"ep_glm"` fit.
#' @param evidence which log marginal likelihoods `bayes_factor()` compares: EP's
#'   (`"ep"`), or the importance-sampling estimates of [importance_correction()]
#'   (`"importance"`), taken from a corrected fit given in place of a fit, or computed at the
#'   defaults of [importance_correction()] for a fit. The result says which it used.
#' @param x an `"ep_bayes_factor"` object.
#' @param ... for `bayes_factor()`, two or more `"ep_glm"` fits of the same responses (the
#'   models may differ in link, predictors or prior), or results of [importance_correction()]
#'   of such fits, named or not: the names, or else the arguments as written, label the
#'   models; for `print()`, not used.
#' @return `log_marginal_likelihood()` a number; `bayes_factor()` of two fits an object of
#'   class `"ep_bayes_factor"`, a list with `log_bayes_factor`, `bayes_factor`, the models'
#'   `labels` and their descriptions `models` (formula, link and priors); of more fits a data
#'   frame with columns `name`, `model`, `log_evidence`, `log_bf_vs_best`, `bf_vs_best` and
#'   `posterior_probability`. Both carry the `evidence` used (an element of the list, an
#'   attribute of the data frame).
#' @examples
#' data(Pima.tr, package = "MASS")
#' probit <- ep_glm(type ~ scale(glu) + scale(bmi), data = Pima.tr)
#' logit <- update(probit, family = "logit")
#' log_marginal_likelihood(probit)
#' bayes_factor(probit, logit)
#' bayes_factor(probit = probit, logit = logit, cloglog = update(probit, family = "cloglog"))
#'
#' # sensitivity of a Bayes factor for bmi to the prior variance
#' sapply(c(1, 25, 400), function(v) {
#'   with_bmi <- ep_glm(type ~ scale(glu) + scale(bmi), data = Pima.tr, prior_var = v)
#'   without <- ep_glm(type ~ scale(glu), data = Pima.tr, prior_var = v)
#'   bayes_factor(with_bmi, without)$log_bayes_factor
#' })
#' @export
log_marginal_likelihood <- function(object) {
  check_fit(object, "object")
  object$log_marginal_likelihood
}

#' @rdname log_marginal_likelihood
#' @export
bayes_factor <- function(..., evidence = c("ep", "importance")) {
  evidence <- match.arg(evidence)
  given <- list(...)
  if (length(given) < 2L) stop("bayes_factor() compares two or more fits", call. = FALSE)
  given_names <- names(given) %||% character(length(given))
  argument_names <- ifelse(given_names != "", given_names,
                           c("fit1", "fit2", paste0("..", seq_len(length(given) - 2L))))
  sources <- Map(model_evidence, given, evidence, argument_names)
  fits <- lapply(sources, `[[`, "fit")
  log_evidence <- vapply(sources, `[[`, numeric(1), "log_evidence")
  for (k in seq_along(fits)[-1]) {
    if (!same_responses(fits[[1]], fits[[k]])) {
      stop(sprintf("'%s' and '%s' must be fits of the same responses; their responses differ",
                   argument_names[1], argument_names[k]), call. = FALSE)
    }
  }
  # the models' labels: the names given, or else the arguments as written (when they were
  # written, not passed as values by do.call())
  written <- vapply(as.list(substitute(list(...)))[-1L], function(e) {
    if (is.name(e) || is.call(e)) deparse1(e, width.cutoff = 60L) else ""
  }, character(1))
  labels <- ifelse(given_names != "", given_names,
                   ifelse(written != "", written, paste("model", seq_along(fits))))
  if (length(fits) > 2L) {
    return(structure(compare_evidence(fits, labels, log_evidence), evidence = evidence))
  }
  log_bf <- log_evidence[1] - log_evidence[2]
  structure(list(log_bayes_factor = log_bf, bayes_factor = exp(log_bf), labels = labels,
                 models = vapply(fits, deparse_model, character(1)), evidence = evidence),
            class = "ep_bayes_factor")
}

# The table of several fits of the same responses: log evidence, the Bayes factor against the
# best fit and the posterior probability of each model when all have the same prior odds.
compare_evidence <- function(fits, labels, log_evidence) {
  log_bf <- log_evidence - max(log_evidence)
  data.frame(name = labels, model = vapply(fits, deparse_model, character(1)),
             log_evidence = log_evidence, log_bf_vs_best = log_bf, bf_vs_best = exp(log_bf),
             posterior_probability = exp(log_bf) / sum(exp(log_bf)), stringsAsFactors = FALSE)
}

same_responses <- function(a, b) {
  if (is.null(a$y) || is.null(b$y)) {
    stop("fits made with y = FALSE keep no responses and cannot be compared", call. = FALSE)
  }
  identical(a$y, b$y) && isTRUE(all.equal(a$prior.weights %||% 1, b$prior.weights %||% 1,
                                          tolerance = 0))
}

#' @rdname log_marginal_likelihood
#' @export
print.ep_bayes_factor <- function(x, ...) {
  labels <- x$labels %||% c("model 1", "model 2")
  cat("Bayes factor of ", labels[1], " over ", labels[2], " (",
      if (identical(x$evidence, "importance")) "importance-sampling" else "EP",
      " marginal likelihoods)\n", sep = "")
  cat("  ", labels[1], ": ", x$models[1], "\n  ", labels[2], ": ", x$models[2], "\n", sep = "")
  cat("  log Bayes factor:", format(x$log_bayes_factor, digits = 5),
      "   Bayes factor:", format(x$bayes_factor, digits = 5), "\n")
  invisible(x)
}

check_fit <- function(object, name) {
  if (!inherits(object, "ep_glm")) stop("'", name, "' must be an ep_glm fit", call. = FALSE)
}

deparse_model <- function(fit) {
  model <- if (is.null(fit$formula)) "design matrix" else deparse1(fit$formula, width.cutoff = 500L)
  sprintf("%s, %s link, prior %s", model, fit$link, prior_description(fit))
}
