#' Prior distributions for the coefficients
#'
#' `normal()`, `student_t()`, `cauchy()` and `laplace()` describe independent priors on the
#' coefficients of [ep_glm()] and [ep_glm_fit()], through their arguments `prior` (every
#' coefficient but the intercept) and `prior_intercept`.
#'
#' @section Scales and autoscaling: `location` and `scale` are one number for every coefficient
#'   the prior applies to, or one per coefficient, in their order or named after them (a named
#'   vector must name each of those coefficients once). `scale = NULL` means 2.5. With
#'   `autoscale = TRUE`, the default, the scale of each coefficient is divided by the standard
#'   deviation of its column of the design, so that the prior says how much a change of one
#'   standard deviation of the predictor may move the linear predictor, whatever the units:
#'   rescaling a predictor rescales its prior with it, and fits, predictions and marginal
#'   likelihoods do not change. Every column is scaled as it stands in the design: a factor's
#'   indicator columns, interaction columns and [poly()] columns by their own standard
#'   deviations. The standard deviations are weighted by the prior weights times the numbers of
#'   trials, so that a table of counts gets the prior of the same data expanded to one row per
#'   trial. A constant column other than the intercept has no standard deviation and keeps the
#'   scale as given; once the predictors are centred it is zero, and its coefficient is
#'   determined by its prior alone. The intercept's scale is never autoscaled: on the scale of
#'   the linear predictor its units are already those of the link. [prior_summary()][prior_summary.ep_glm] reports
#'   the scales as given and as used.
#'
#' @section The intercept: In [ep_glm()], `prior_intercept` is the prior of the intercept of
#'   the model written with centred predictors, the linear predictor at the weighted mean of
#'   every column of the design. The fit is run on the centred design and reported on the
#'   original scale: coefficients, covariance, predictions and draws are those of the model as
#'   written. Centring is a change of variables with unit Jacobian, so the marginal likelihood
#'   is that of the model with this prior. Shifting a predictor (a temperature in Celsius or
#'   in Kelvin) then changes only the uncentred intercept.
#'
#' @section Families and defaults: The default prior of both `prior` and `prior_intercept` is
#'   `normal(0, 2.5)`, autoscaled: on the logit scale a change of one standard deviation of a
#'   predictor then moves the log odds by less than 5 with prior probability 0.95, weak for a
#'   binary response, and an intercept at the centre of the data below 5 in absolute value
#'   (probabilities between 0.007 and 0.993). A normal prior is part of EP's Gaussian
#'   approximation itself and costs nothing. The heavy-tailed priors, `student_t()` (`df`
#'   degrees of freedom; 3 to 7 are common choices), `cauchy()` (the Student-t with 1 degree of
#'   freedom) and `laplace()` (double exponential, density \eqn{\exp(-|b - location| /
#'   scale) / (2 scale)}{exp(-|b - location| / scale) / (2 scale)}), shrink small coefficients
#'   as a normal prior does but leave large ones nearly alone; each coefficient with one is an
#'   EP site of its own, whose tilted moments are found by quadrature. They are not the
#'   default because EP matches means and variances: under a Cauchy prior a coefficient that
#'   the data do not bound on one side (a separated predictor) has a posterior without a mean,
#'   which no Gaussian approximation can give; such a fit is refused. Where the data leave a
#'   coefficient in the tail of its Student-t or Cauchy prior (a quasi-separation, or a slope
#'   that one observation keeps finite), its exact posterior keeps that heavy tail and EP's
#'   Gaussian is too narrow there: the fit warns, naming the coefficients whose posterior sd is
#'   at least 0.75 prior scales where the prior's approximation has a negative precision, and
#'   [importance_correction()] reweights draws from the fit towards the exact posterior.
#'   Heavy-tailed priors need `moments = "exact"`.
#'
#' @param location the prior locations (means of `normal()`, centres of the others).
#' @param scale the prior scales: standard deviations of `normal()`, scales of the others;
#'   `NULL` for 2.5.
#' @param autoscale whether the scales are divided by the standard deviations of the columns.
#' @param df the degrees of freedom of `student_t()`, positive numbers.
#' @return An object of class `"ep_prior"`.
#' @seealso [prior_summary()][prior_summary.ep_glm] for the priors of a fit.
#' @examples
#' data(birthwt, package = "MASS")
#' fit <- ep_glm(low ~ smoke + lwt, data = birthwt, family = "logit",
#'               prior = student_t(df = 3, scale = 2.5))
#' prior_summary(fit)
#' # the same model with the mother's weight in kilograms: the same evidence
#' birthwt$lwt_kg <- birthwt$lwt * 0.4536
#' log_marginal_likelihood(update(fit, . ~ smoke + lwt_kg))
#' log_marginal_likelihood(fit)
#' @name priors
NULL

#' @rdname priors
#' @export
normal <- function(location = 0, scale = NULL, autoscale = TRUE) {
  new_prior("normal", "normal", 1, location, scale, autoscale)
}

#' @rdname priors
#' @export
student_t <- function(df = 1, location = 0, scale = NULL, autoscale = TRUE) {
  new_prior("student_t", "student_t", df, location, scale, autoscale)
}

#' @rdname priors
#' @export
cauchy <- function(location = 0, scale = NULL, autoscale = TRUE) {
  new_prior("cauchy", "student_t", 1, location, scale, autoscale)
}

#' @rdname priors
#' @export
laplace <- function(location = 0, scale = NULL, autoscale = TRUE) {
  new_prior("laplace", "laplace", 1, location, scale, autoscale)
}

# A prior object: its name as the user wrote it, the engine's family of standardised
# coefficients, and its parameters, checked here so that a mistake is reported where it is made.
new_prior <- function(name, family, df, location, scale, autoscale) {
  caller <- paste0(name, "()")
  if (!is.numeric(location) || length(location) == 0L || !all(is.finite(location))) {
    stop(sprintf("'location' of %s must be finite numbers", caller), call. = FALSE)
  }
  if (is.null(scale)) scale <- 2.5
  if (!is.numeric(scale) || length(scale) == 0L || !all(is.finite(scale)) || any(scale <= 0)) {
    stop(sprintf("'scale' of %s must be positive finite numbers", caller), call. = FALSE)
  }
  if (!is.numeric(df) || length(df) == 0L || !all(is.finite(df)) || any(df <= 0)) {
    stop(sprintf("'df' of %s must be positive finite numbers", caller), call. = FALSE)
  }
  if (!is.logical(autoscale) || length(autoscale) != 1L || is.na(autoscale)) {
    stop(sprintf("'autoscale' of %s must be TRUE or FALSE", caller), call. = FALSE)
  }
  structure(list(name = name, family = family, df = df, location = location, scale = scale,
                 autoscale = autoscale), class = "ep_prior")
}

#' @export
print.ep_prior <- function(x, ...) {
  cat(describe_prior(x), "\n", sep = "")
  invisible(x)
}

# "student_t(df = 3, 0, 2.5), autoscaled" and the like, with vectors shown as such.
describe_prior <- function(prior) {
  values <- function(v) {
    if (length(v) == 1L) return(format(v))
    shown <- format(utils::head(v, 4L))
    paste0("c(", paste(shown, collapse = ", "), if (length(v) > 4L) ", ..." else "", ")")
  }
  df <- if (prior$name == "student_t") paste0("df = ", values(prior$df), ", ") else ""
  sprintf("%s(%s%s, %s)%s", prior$name, df, values(prior$location), values(prior$scale),
          if (prior$autoscale) ", autoscaled" else "")
}

check_prior <- function(prior, what) {
  if (!inherits(prior, "ep_prior")) {
    stop(sprintf("'%s' must be a prior made by normal(), student_t(), cauchy() or laplace(); found %s",
                 what, describe(prior)), call. = FALSE)
  }
  prior
}

# One value per coefficient of `names`: a single value for all, one per coefficient in their
# order, or a vector named after each of them once.
per_coefficient <- function(value, names, what) {
  p <- length(names)
  if (!is.null(names(value))) {
    if (length(value) != p || !setequal(names(value), names) || anyDuplicated(names(value))) {
      stop(sprintf("the names of %s must be those of the coefficients it applies to, each once: %s",
                   what, paste(names, collapse = ", ")), call. = FALSE)
    }
    return(stats::setNames(as.double(value[names]), names))
  }
  if (!(length(value) %in% c(1L, p))) {
    stop(sprintf("%s must have 1 or %d (one per coefficient: %s) elements; found %d", what, p,
                 paste(names, collapse = ", "), length(value)), call. = FALSE)
  }
  stats::setNames(rep_len(as.double(value), p), names)
}

# The column of a design that is its intercept: the one named "(Intercept)" as model.matrix()
# names it, or else the first whose elements are all 1; NA when there is none.
intercept_column <- function(x, names) {
  named <- which(names == "(Intercept)")
  if (length(named) > 0L) return(named[1L])
  for (j in seq_len(ncol(x))) {
    if (.Call(tavrin_column_equals, x, j, 1)) return(j)  # in place: x is a double matrix
  }
  NA_integer_
}

# Weighted means and standard deviations of the columns, the weights being frequencies: with
# unit weights, colMeans() and sd().
column_moments <- function(x, weights) {
  total <- sum(weights)
  mean <- drop(crossprod(weights, x)) / total
  # column by column, so that only vectors of the rows are allocated
  centred_squares <- vapply(seq_len(ncol(x)), function(j) sum(weights * (x[, j] - mean[j])^2),
                            numeric(1))
  list(mean = mean, sd = column_spread(centred_squares, total, mean))
}

# Standard deviations from the weighted sums of squares about the means and the total weight.
column_spread <- function(centred_squares, total, mean) {
  denominator <- if (total > 1) total - 1 else total
  sd <- sqrt(centred_squares / denominator)
  # a column constant up to rounding has no spread; one beyond double precision is left as it
  # is, for the range checks to name
  sd[!is.finite(sd) | !(sd > 1e-10 * abs(mean))] <- 0
  sd
}

# The prior of a fit, coefficient by coefficient, with what the engine needs: the standardised
# family and degrees of freedom of each coefficient, its location and the scale used, and the
# centring of the columns (zero without an intercept). `prior` applies to the coefficients
# other than `intercept` (an index, or NA when the intercept, if any, takes `prior` too). The
# column moments may be given instead of x and weights, for rows that are elsewhere.
coefficient_priors <- function(prior, prior_intercept, x, names, intercept, weights,
                                moments = column_moments(x, weights)) {
  check_prior(prior, "prior")
  p <- length(names)
  slopes <- if (is.na(intercept)) seq_len(p) else seq_len(p)[-intercept]
  table <- data.frame(term = names, prior = "", family = "", df = NA_real_, location = 0,
                      given_scale = 0, scale = 0, autoscaled = FALSE, stringsAsFactors = FALSE)
  fill <- function(rows, prior, what) {
    if (length(rows) == 0L) return(table)
    wanted <- names[rows]
    table$prior[rows] <- prior$name
    table$family[rows] <- prior$family
    table$df[rows] <- per_coefficient(prior$df, wanted, sprintf("'df' of %s", what))
    table$location[rows] <- per_coefficient(prior$location, wanted, sprintf("'location' of %s", what))
    table$given_scale[rows] <- per_coefficient(prior$scale, wanted, sprintf("'scale' of %s", what))
    table$scale[rows] <- table$given_scale[rows]
    if (prior$autoscale) {
      spread <- moments$sd[rows]
      scaled <- spread > 0
      table$scale[rows[scaled]] <- table$given_scale[rows[scaled]] / spread[scaled]
      table$autoscaled[rows[scaled]] <- TRUE
    }
    table
  }
  table <- fill(slopes, prior, "'prior'")
  centre <- stats::setNames(numeric(p), names)
  if (!is.na(intercept)) {
    check_prior(prior_intercept, "prior_intercept")
    intercept_prior <- prior_intercept
    intercept_prior$autoscale <- FALSE
    table <- fill(intercept, intercept_prior, "'prior_intercept'")
    table$autoscaled[intercept] <- FALSE
    centre[slopes] <- moments$mean[slopes]
  }
  list(coefficients = table, centre = centre,
       intercept = if (is.na(intercept)) NA_character_ else names[intercept],
       given = list(prior = prior, prior_intercept = if (!is.na(intercept)) prior_intercept))
}

# Whether the Gaussian shorthand prior_var / prior_mean is given, refusing it beside prior
# objects (prior_given).
uses_shorthand <- function(prior_var, prior_mean, prior_given) {
  shorthand <- !is.null(prior_var) || !is.null(prior_mean)
  if (shorthand && prior_given) {
    stop("give either 'prior' and 'prior_intercept' or the Gaussian shorthand 'prior_var' and ",
         "'prior_mean', not both", call. = FALSE)
  }
  shorthand
}

# The Gaussian shorthand N(prior_mean, prior_var) on each coefficient as given (25 and 0 where
# not given), in the form of coefficient_priors(), keeping the variances and means as given in
# shorthand_var and shorthand_mean.
shorthand_priors <- function(prior_var, prior_mean, names) {
  var <- prior_vector(prior_var %||% 25, names, "prior_var", positive = TRUE)
  mean <- prior_vector(prior_mean %||% 0, names, "prior_mean", positive = FALSE)
  p <- length(names)
  table <- list2DF(list(term = names, prior = rep("normal", p), family = rep("normal", p),
                        df = rep(NA_real_, p), location = unname(mean),
                        given_scale = unname(sqrt(var)), scale = unname(sqrt(var)),
                        autoscaled = logical(p)))
  attr(table, "row.names") <- names
  list(coefficients = table, centre = stats::setNames(numeric(length(names)), names),
       intercept = NA_character_, given = NULL, shorthand_var = var, shorthand_mean = mean)
}

# The normalised log prior density of each row of beta (draws x coefficients, on the scale of
# the fit's coefficients); with gradient = TRUE, a list of it (`value`) and of its gradient in
# the coefficients (`gradient`, a row per draw). The intercept's prior is on the coefficient of
# the centred predictors, beta_k + beta . centre, whose slope reaches every coefficient.
log_prior_density <- function(fit, beta, gradient = FALSE) {
  storage.mode(beta) <- "double"
  density <- .Call(tavrin_prior_log_density, beta, prior_arguments(fit))
  if (!gradient) return(drop(density$log_density))
  list(value = drop(density$log_density), gradient = density$slope)
}

# The priors of a fit's coefficients as the compiled log density takes them: family names,
# degrees of freedom (1 where a family has none), locations, scales, the intercept's position
# (0 for none) and the centre of the predictors (zeros for none).
prior_arguments <- function(fit) {
  priors <- fit$prior
  table <- priors$coefficients
  k <- if (is.na(priors$intercept)) 0L else match(priors$intercept, table$term)
  list(as.character(table$family), as.double(ifelse(is.na(table$df), 1, table$df)),
       as.double(table$location), as.double(table$scale), as.integer(k),
       if (k == 0L) numeric(nrow(table)) else as.double(priors$centre))
}

#' The priors of a fit
#'
#' `prior_summary()` lists the prior of each coefficient of an [ep_glm()] fit as given and as
#' used: the scales after autoscaling, and the centring of the predictors on which the
#' intercept's prior is placed.
#'
#' @param object an `"ep_glm"` fit.
#' @param x an `"ep_prior_summary"` object.
#' @param digits the number of significant digits to print.
#' @param ... not used.
#' @return An object of class `"ep_prior_summary"`: a list with `priors`, a data frame with one
#'   row per coefficient (`term`, `prior`, `df`, `location`, `given_scale`, `scale`,
#'   `autoscaled`), and `intercept`, the name of the coefficient whose prior sits on the
#'   centred predictors (`NA` when none does).
#' @examples
#' data(Pima.tr, package = "MASS")
#' prior_summary(ep_glm(type ~ glu + bmi, data = Pima.tr))
#' @export
prior_summary.ep_glm <- function(object, ...) {
  priors <- object$prior
  table <- priors$coefficients
  structure(list(priors = table[c("term", "prior", "df", "location", "given_scale", "scale",
                                  "autoscaled")],
                 intercept = priors$intercept,
                 shorthand = is.null(priors$given)),
            class = "ep_prior_summary")
}

#' @rdname prior_summary.ep_glm
#' @export
print.ep_prior_summary <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  table <- x$priors
  if (x$shorthand) {
    cat("Priors (the Gaussian shorthand prior_mean, prior_var: as given, not scaled or centred):\n")
  } else {
    cat("Priors (scale as given, and as used after autoscaling):\n")
  }
  shown <- data.frame(
    prior = ifelse(table$prior == "student_t", sprintf("student_t(df = %s)", format(table$df)),
                   table$prior),
    location = format(table$location, digits = digits),
    scale = format(table$given_scale, digits = digits),
    "scale used" = format(table$scale, digits = digits),
    row.names = table$term, check.names = FALSE)
  print(shown)
  if (!is.na(x$intercept)) {
    cat("The prior of ", x$intercept, " is that of the intercept at the weighted means of ",
        "the predictors (the fit is reported on the original scale).\n", sep = "")
  }
  invisible(x)
}
