#' Plot an EP fit
#'
#' `which = "coefficients"` draws the posterior mean of each coefficient with its central
#' credible interval. `which = "effect"` draws the posterior predictive probability of a
#' positive outcome against one predictor, with the credible band of the probability
#' (see [predict.ep_glm()]), for a formula fit.
#'
#' In an effect plot the chosen predictor runs over its observed range (or over its levels,
#' for a factor, a character or a logical variable) while the other predictors are held at
#' typical values of `data`: numeric variables at their mean, factors, characters and
#' logicals at their most frequent value. A 0/1 indicator kept numeric is therefore held at
#' the proportion of ones; make it a factor to hold it at its most frequent level.
#'
#' @param x an `"ep_glm"` fit.
#' @param which `"coefficients"` or `"effect"`.
#' @param parm the coefficients to show, by name or position; all by default.
#' @param level the posterior probability of the intervals and bands.
#' @param variable for `which = "effect"`, the name of the predictor to vary: a variable of
#'   the model's formula, such as `"age"` in `low ~ scale(age) + smoke`.
#' @param data for `which = "effect"`, the data holding the model's variables; by default
#'   the model frame when it holds them, or else the `data` of the call that made the fit.
#' @param grid_points for `which = "effect"` with a numeric predictor, the number of points
#'   at which the probability is computed.
#' @param ... graphical parameters passed to [plot()], such as `main` or `xlim`.
#' @return Invisibly, a data frame with what is drawn: for `"coefficients"` the columns
#'   `term`, `estimate`, `lower` and `upper`; for `"effect"` the grid of predictor values
#'   with the columns `fit`, `lwr` and `upr` of [predict.ep_glm()].
#' @examples
#' data(birthwt, package = "MASS")
#' birthwt$race <- factor(birthwt$race, labels = c("white", "black", "other"))
#' fit <- ep_glm(low ~ scale(age) + scale(lwt) + race + smoke, data = birthwt,
#'               family = "logit")
#' plot(fit, parm = -1, level = 0.9)
#' plot(fit, which = "effect", variable = "lwt")
#' plot(fit, which = "effect", variable = "race")
#' @export
plot.ep_glm <- function(x, which = c("coefficients", "effect"), parm = NULL, level = 0.95,
                        variable = NULL, data = NULL, grid_points = 100, ...) {
  which <- match.arg(which)
  switch(which,
         coefficients = plot_coefficients(x, parm, level, ...),
         effect = plot_effect(x, variable, data, level, grid_points, ...))
}

plot_coefficients <- function(fit, parm, level, ...) {
  intervals <- if (is.null(parm)) confint(fit, level = level) else confint(fit, parm, level = level)
  terms <- rownames(intervals)
  drawn <- data.frame(term = terms, estimate = unname(fit$coefficients[terms]),
                      lower = intervals[, 1L], upper = intervals[, 2L], row.names = NULL)
  height <- rev(seq_along(terms))
  margins <- graphics::par(mar = c(5, 1 + max(4, 0.6 * max(nchar(terms))), 3, 1))
  on.exit(graphics::par(margins))
  plot_frame(list(x = range(intervals), y = c(0.5, length(terms) + 0.5), yaxt = "n",
                  xlab = sprintf("Posterior mean and %s%% credible interval",
                                 format(100 * level)),
                  ylab = ""), ...)
  graphics::axis(2L, at = height, labels = terms, las = 1L)
  graphics::abline(v = 0, lty = 3L, col = "grey50")
  graphics::segments(drawn$lower, height, drawn$upper, height, lwd = 2)
  graphics::points(drawn$estimate, height, pch = 19L)
  invisible(drawn)
}

plot_effect <- function(fit, variable, data, level, grid_points, ...) {
  if (is.null(fit$terms)) {
    stop("an effect plot needs a formula fit; this fit was made from a design matrix",
         call. = FALSE)
  }
  predictors <- all.vars(stats::delete.response(fit$terms))
  if (!is.character(variable) || length(variable) != 1L || !variable %in% predictors) {
    stop("'variable' must name one of the model's predictors: ",
         paste(predictors, collapse = ", "), call. = FALSE)
  }
  data <- effect_data(fit, predictors, data)
  grid <- reference_grid(data[predictors], variable, grid_points)
  band <- predict(fit, grid, type = "response", interval = "credible", level = level)
  drawn <- cbind(grid, band, row.names = NULL)

  values <- grid[[variable]]
  labels <- list(xlab = variable, ylab = paste("Probability of", positive_outcome(fit)))
  if (is.numeric(values)) {
    plot_frame(c(list(x = range(values), y = range(band)), labels), ...)
    graphics::polygon(c(values, rev(values)), c(band[, "lwr"], rev(band[, "upr"])),
                      col = "grey85", border = NA)
    graphics::lines(values, band[, "fit"], lwd = 2)
  } else {
    position <- seq_along(values)
    plot_frame(c(list(x = c(0.5, length(values) + 0.5), y = range(band), xaxt = "n"),
                 labels), ...)
    graphics::axis(1L, at = position, labels = as.character(values))
    graphics::segments(position, band[, "lwr"], position, band[, "upr"], lwd = 2)
    graphics::points(position, band[, "fit"], pch = 19L)
  }
  invisible(drawn)
}

# An empty plot with the given defaults, which the caller's graphical parameters override.
plot_frame <- function(defaults, ...) {
  do.call(graphics::plot, utils::modifyList(c(defaults, type = "n"), list(...)))
}

# The data holding the predictors: given, the model frame when its columns are the
# variables themselves, or the data of the fit's call.
effect_data <- function(fit, predictors, data) {
  if (is.null(data)) {
    data <- if (all(predictors %in% names(fit$model))) {
      fit$model
    } else {
      tryCatch(eval(fit$call$data, environment(fit$terms)), error = function(e) NULL)
    }
  }
  if (!is.data.frame(data) || !all(predictors %in% names(data))) {
    stop("the model's predictors (", paste(predictors, collapse = ", "), ") were not found; ",
         "pass the data of the fit as 'data'", call. = FALSE)
  }
  data
}

# One row per value of the varying predictor, the others at their typical values.
reference_grid <- function(data, variable, grid_points) {
  grid <- as.data.frame(lapply(data, typical_value), stringsAsFactors = FALSE)
  values <- data[[variable]]
  varying <- if (is.numeric(values)) {
    seq(min(values, na.rm = TRUE), max(values, na.rm = TRUE), length.out = grid_points)
  } else if (is.factor(values)) {
    factor(levels(values), levels = levels(values))
  } else {
    sort(unique(values[!is.na(values)]))
  }
  grid <- grid[rep(1L, length(varying)), , drop = FALSE]
  grid[[variable]] <- varying
  row.names(grid) <- NULL
  grid
}

typical_value <- function(values) {
  if (is.numeric(values)) return(mean(values, na.rm = TRUE))
  counts <- table(values)
  most_frequent <- names(counts)[which.max(counts)]
  if (is.factor(values)) return(factor(most_frequent, levels = levels(values)))
  if (is.logical(values)) return(as.logical(most_frequent))
  most_frequent
}

# The event whose probability is modelled, for the axis label.
positive_outcome <- function(fit) {
  response <- fit$model[[1L]]
  name <- names(fit$model)[1L]
  if (is.matrix(response)) return("a success")
  if (is.factor(response)) paste0(name, " = ", levels(response)[2L]) else paste(name, "= 1")
}
