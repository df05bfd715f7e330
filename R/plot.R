#' Plot an EP fit
#'
#' `which = "coefficients"` draws the posterior mean of each coefficient with its central
#' credible interval. `which = "effect"` draws the posterior predictive probability of a
#' positive outcome against one predictor, with the credible band of the probability
#' (see [predict.ep_glm()]) and a rug of the predictor's observed values, for a formula fit.
#'
#' In an effect plot the chosen predictor runs over its observed range (or over its levels,
#' for a factor, a character or a logical variable) while the other predictors are held at
#' the values given in `at`, or else at typical values of `data`: numeric variables at their
#' mean, factors, characters and logicals at their most frequent value, both weighted by the
#' fit's prior weights (the frequencies of a table of counts, the trials of a count response)
#' when `data` are the fit's own. The values held are written above the plot. A 0/1 indicator
#' kept numeric is therefore held at the proportion of ones; make it a factor to hold it at
#' its most frequent level, or give its value in `at`.
#'
#' The graphical parameters `col`, `lwd` and `lty` style the line (or the points and
#' intervals of a factor) and, for `col`, a light shade of it the band; `pch` the points;
#' the others, such as `main`, `xlim` or `ylim`, go to the frame drawn by [plot()].
#'
#' @param x an `"ep_glm"` fit.
#' @param which `"coefficients"` or `"effect"`.
#' @param parm the coefficients to show, by name or position; all by default.
#' @param level the posterior probability of the intervals and bands.
#' @param variable for `which = "effect"`, the name of the predictor to vary: a variable of
#'   the model's formula, such as `"age"` in `low ~ scale(age) + smoke`.
#' @param data for `which = "effect"`, the data holding the model's variables; by default
#'   the model frame when it holds them, or else the `data` of the call that made the fit.
#' @param at for `which = "effect"`, a named list of values at which to hold other
#'   predictors, such as `list(smoke = 1)`; the predictors it does not name are held at
#'   their typical values.
#' @param grid_points for `which = "effect"` with a numeric predictor, the number of points
#'   at which the probability is computed.
#' @param rug for `which = "effect"` with a numeric predictor, whether to draw a rug of its
#'   values in `data`.
#' @param ... graphical parameters, as described above.
#' @return Invisibly, a data frame with what is drawn: for `"coefficients"` the columns
#'   `term`, `estimate`, `lower` and `upper`; for `"effect"` the grid of predictor values
#'   with the columns `fit`, `lwr` and `upr` of [predict.ep_glm()].
#' @examples
#' data(birthwt, package = "MASS")
#' birthwt$race <- factor(birthwt$race, labels = c("white", "black", "other"))
#' fit <- ep_glm(low ~ scale(age) + scale(lwt) + race + smoke, data = birthwt)
#' plot(fit, parm = -1, level = 0.9)
#' plot(fit, which = "effect", variable = "lwt", col = "darkred", lwd = 3)
#' plot(fit, which = "effect", variable = "race", at = list(smoke = 1))
#'
#' # a table of counts: the others are held at the most frequent class of the people
#' titanic <- as.data.frame(Titanic)
#' survival <- ep_glm(Survived ~ Class + Sex + Age, data = titanic, weights = Freq)
#' plot(survival, which = "effect", variable = "Sex")
#' @export
plot.ep_glm <- function(x, which = c("coefficients", "effect"), parm = NULL, level = 0.95,
                        variable = NULL, data = NULL, at = NULL, grid_points = 100,
                        rug = TRUE, ...) {
  which <- match.arg(which)
  switch(which,
         coefficients = plot_coefficients(x, parm, level, ...),
         effect = plot_effect(x, variable, data, at, level, grid_points, rug, ...))
}

plot_coefficients <- function(fit, parm, level, ...) {
  style <- split_style(list(...))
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
                  ylab = ""), style$frame)
  graphics::axis(2L, at = height, labels = terms, las = 1L)
  graphics::abline(v = 0, lty = 3L, col = "grey50")
  draw_intervals(drawn$estimate, drawn$lower, drawn$upper, height, style, horizontal = TRUE)
  invisible(drawn)
}

plot_effect <- function(fit, variable, data, at, level, grid_points, rug, ...) {
  style <- split_style(list(...))
  if (is.null(fit$terms)) {
    stop("an effect plot needs a formula fit; this fit was made from a design matrix",
         call. = FALSE)
  }
  predictors <- all.vars(stats::delete.response(fit$terms))
  if (!is.character(variable) || length(variable) != 1L || !variable %in% predictors) {
    stop("'variable' must name one of the model's predictors: ",
         paste(predictors, collapse = ", "), call. = FALSE)
  }
  own_data <- is.null(data)
  data <- effect_data(fit, predictors, data)
  weights <- if (own_data) data_weights(fit, data) else rep(1, nrow(data))
  held <- held_values(data[predictors], weights, at, variable)
  grid <- reference_grid(data[predictors], held, variable, grid_points)
  band <- predict(fit, grid, type = "response", interval = "credible", level = level)
  drawn <- cbind(grid, band, row.names = NULL)

  values <- grid[[variable]]
  labels <- list(xlab = variable, ylab = paste("Probability of", positive_outcome(fit)))
  if (is.numeric(values)) {
    plot_frame(c(list(x = range(values), y = range(band)), labels), style$frame)
    graphics::polygon(c(values, rev(values)), c(band[, "lwr"], rev(band[, "upr"])),
                      col = style$band, border = NA)
    do.call(graphics::lines, c(list(values, band[, "fit"]), style$line))
    if (isTRUE(rug)) graphics::rug(data[[variable]], col = "grey40")
  } else {
    position <- seq_along(values)
    plot_frame(c(list(x = c(0.5, length(values) + 0.5), y = range(band), xaxt = "n"),
                 labels), style$frame)
    graphics::axis(1L, at = position, labels = as.character(values))
    draw_intervals(band[, "fit"], band[, "lwr"], band[, "upr"], position, style,
                   horizontal = FALSE)
  }
  others <- held[setdiff(names(held), variable)]
  if (length(others) > 0L) {
    graphics::mtext(paste("Held at:", describe_held(others)), side = 3L, line = 0.3,
                    cex = 0.8)
  }
  invisible(drawn)
}

# The caller's graphical parameters: those of the line, points and intervals, the band's
# colour (a light shade of the line's), and the rest for the frame.
split_style <- function(parameters) {
  line_names <- c("col", "lwd", "lty")
  line <- utils::modifyList(list(col = "black", lwd = 2), parameters[intersect(names(parameters), line_names)])
  band <- if (is.null(parameters$col)) "grey85" else grDevices::adjustcolor(line$col, alpha.f = 0.25)
  list(line = line, band = band, pch = parameters$pch %||% 19L,
       frame = parameters[setdiff(names(parameters), c(line_names, "pch"))])
}

# Points at the estimates and segments between the limits, at the given positions.
draw_intervals <- function(estimate, lower, upper, position, style, horizontal) {
  if (horizontal) {
    do.call(graphics::segments, c(list(lower, position, upper, position), style$line))
    graphics::points(estimate, position, pch = style$pch, col = style$line$col)
  } else {
    do.call(graphics::segments, c(list(position, lower, position, upper), style$line))
    graphics::points(position, estimate, pch = style$pch, col = style$line$col)
  }
}

# An empty plot with the given defaults, which the caller's graphical parameters override.
plot_frame <- function(defaults, parameters) {
  do.call(graphics::plot, utils::modifyList(c(defaults, type = "n"), parameters))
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

# The prior weights of the rows of the fit's own data: the model frame's, or those of the rows of
# the call's data that the model frame kept (0 for the others).
data_weights <- function(fit, data) {
  weights <- fit$prior.weights %||% rep(1, length(fit$fitted.values))
  if (is.null(fit$model)) return(rep(1, nrow(data)))
  position <- match(row.names(data), row.names(fit$model))
  if (all(is.na(position))) return(rep(1, nrow(data)))
  ifelse(is.na(position), 0, weights[position])
}

# The value of each predictor other than the varying one: given in `at`, or typical.
held_values <- function(data, weights, at, variable) {
  if (!is.null(at) && (!is.list(at) || is.null(names(at)) || any(names(at) == ""))) {
    stop("'at' must be a named list of predictor values, such as list(smoke = 1)",
         call. = FALSE)
  }
  unknown <- setdiff(names(at), setdiff(names(data), variable))
  if (length(unknown) > 0L) {
    stop("'at' names ", paste(unknown, collapse = ", "), ", which ",
         if (length(unknown) == 1L) "is" else "are", " not among the other predictors: ",
         paste(setdiff(names(data), variable), collapse = ", "), call. = FALSE)
  }
  held <- lapply(data, typical_value, weights = weights)
  for (name in names(at)) {
    value <- at[[name]]
    if (length(value) != 1L) {
      stop("'at' must give one value for ", name, call. = FALSE)
    }
    if (is.factor(data[[name]])) {
      if (!as.character(value) %in% levels(data[[name]])) {
        stop("'at' gives ", name, " = ", value, ", which is not one of its levels: ",
             paste(levels(data[[name]]), collapse = ", "), call. = FALSE)
      }
      value <- factor(as.character(value), levels = levels(data[[name]]))
    }
    held[[name]] <- value
  }
  held
}

# One row per value of the varying predictor, the others at their held values.
reference_grid <- function(data, held, variable, grid_points) {
  grid <- as.data.frame(held, stringsAsFactors = FALSE, optional = TRUE)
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

# The weighted mean of a numeric variable, the most frequent value (by weight) of the others.
typical_value <- function(values, weights) {
  present <- !is.na(values) & weights > 0
  if (is.numeric(values)) return(stats::weighted.mean(values[present], weights[present]))
  totals <- tapply(weights[present], as.character(values[present]), sum)
  most_frequent <- names(totals)[which.max(totals)]
  if (is.factor(values)) return(factor(most_frequent, levels = levels(values)))
  if (is.logical(values)) return(as.logical(most_frequent))
  most_frequent
}

describe_held <- function(held) {
  shown <- vapply(held, function(value) {
    if (is.numeric(value)) format(value, digits = 3) else as.character(value)
  }, character(1))
  paste(names(held), shown, sep = " = ", collapse = ", ")
}

# The event whose probability is modelled, for the axis label.
positive_outcome <- function(fit) {
  response <- fit$model[[1L]]
  name <- names(fit$model)[1L]
  if (is.matrix(response)) return("a success")
  if (is.factor(response)) paste0(name, " = ", levels(response)[2L]) else paste(name, "= 1")
}
