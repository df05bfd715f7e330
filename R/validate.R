# Argument checks of the user layer. Each error names the argument and says what was found.

# The link of a binomial family object, a family function or a name, as glm() takes them:
# "binomial" is the logit link.
link_from_family <- function(family) {
  if (is.function(family)) family <- family()
  if (inherits(family, "family")) {
    if (!identical(family$family, "binomial")) {
      stop("'family' must be binomial; found family \"", family$family, "\"", call. = FALSE)
    }
    family <- family$link
  }
  if (identical(family, "binomial")) family <- "logit"
  supported <- names(site_model_table)
  if (!is.character(family) || length(family) != 1L || !family %in% supported) {
    found <- if (is.character(family)) paste0("\"", family, "\"", collapse = ", ") else describe(family)
    stop("'family' must be binomial() with link ", paste0("\"", supported, "\"", collapse = ", "),
         ", or one of those names; found ", found, call. = FALSE)
  }
  family
}

# A prior mean or variance for each of the p coefficients: one number for all, or one per
# coefficient, named after the coefficients or in their order.
prior_vector <- function(value, names, what, positive) {
  p <- length(names)
  ok <- is.numeric(value) && all(is.finite(value)) && (!positive || all(value > 0))
  kind <- if (positive) "positive finite numbers" else "finite numbers"
  if (!ok || !(length(value) %in% c(1L, p))) {
    stop(sprintf("'%s' must be one or %d (one per coefficient) %s", what, p, kind), call. = FALSE)
  }
  per_coefficient(value, names, sprintf("'%s'", what))
}

# The response as glm() takes it for a binomial family: 0/1 numbers, logicals or a two-level
# factor (first level the failure); a two-column matrix of successes and failures; or
# proportions, with the numbers of trials as weights. Returns the proportions y, the prior
# weights as glm() reports them, and the weighted counts of successes and failures that are the
# powers of each row's likelihood.
binomial_response <- function(y, weights = NULL) {
  n <- NROW(y)
  if (!is.null(weights)) {
    if (!is.numeric(weights) || length(weights) != n || !all(is.finite(weights)) ||
        any(weights < 0)) {
      stop(sprintf("'weights' must be %d non-negative finite numbers, one per observation", n),
           call. = FALSE)
    }
    weights <- as.double(weights)
  } else {
    weights <- rep(1, n)
  }
  if (is.matrix(y) && ncol(y) == 2L) {
    if (!is.numeric(y) || !all(is.finite(y)) || any(y < 0)) {
      stop("a two-column response must hold non-negative counts of successes and failures",
           call. = FALSE)
    }
    trials <- y[, 1] + y[, 2]
    proportion <- ifelse(trials > 0, y[, 1] / pmax(trials, 1e-300), 0)
    return(list(y = proportion, prior.weights = weights * trials,
                successes = weights * y[, 1], failures = weights * y[, 2]))
  }
  if (is.matrix(y)) {
    if (ncol(y) != 1L) {
      stop("'y' must be a vector, a one-column matrix or a two-column matrix of successes and ",
           "failures; found ", ncol(y), " columns", call. = FALSE)
    }
    y <- y[, 1L]
  }
  if (anyNA(y)) stop("'y' contains ", sum(is.na(y)), " missing value(s)", call. = FALSE)
  if (is.factor(y)) {
    if (nlevels(y) != 2L) {
      stop("a factor response must have exactly two levels; found ", nlevels(y), ": ",
           paste(levels(y), collapse = ", "), call. = FALSE)
    }
    y <- as.double(unclass(y) == 2L)
  } else if (is.logical(y)) {
    y <- as.double(y)
  } else if (!is.numeric(y) || any(y < 0 | y > 1)) {
    found <- if (is.numeric(y)) paste(utils::head(sort(unique(y[y < 0 | y > 1])), 5), collapse = ", ") else describe(y)
    stop("'y' must be 0/1, logical, a two-level factor, a matrix of successes and failures, ",
         "or proportions between 0 and 1 with the trials as 'weights'; found ", found, call. = FALSE)
  }
  y <- as.double(y)
  list(y = y, prior.weights = weights, successes = weights * y, failures = weights * (1 - y))
}

check_design <- function(x, n) {
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    stop("'x' must be a numeric matrix; found ", describe(x), call. = FALSE)
  }
  if (nrow(x) != n) {
    stop("'x' has ", nrow(x), " rows but 'y' has ", n, " elements", call. = FALSE)
  }
  if (!all(is.finite(x))) {
    stop("'x' must be finite; found ", sum(!is.finite(x)), " missing or infinite value(s)",
         call. = FALSE)
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# Names of the coefficients: the columns' names, with "x<j>" for a missing or blank one, made
# unique as make.unique() does.
coefficient_names <- function(x) {
  names <- colnames(x)
  if (is.null(names)) names <- character(ncol(x))
  blank <- is.na(names) | names == ""
  names[blank] <- paste0("x", seq_len(ncol(x)))[blank]
  make.unique(names)
}

describe <- function(x) {
  if (is.matrix(x)) return(paste("a", typeof(x), "matrix"))
  if (is.atomic(x) && is.null(attr(x, "class"))) return(paste("a", typeof(x), "vector"))
  paste("an object of class", class(x)[1])
}

# Refuses a fit whose matrices the engines cannot hold, saying what it needs: the engine's copy
# of the design and its p x p matrices (covariance, precision, a scratch copy and the result).
check_problem_size <- function(x, schedule) {
  n <- as.double(nrow(x))
  p <- as.double(ncol(x))
  copies_of_x <- if (schedule == "sequential") 1 else 0
  needed <- 8 * (copies_of_x * n * p + 5 * p * p + 6 * n)
  largest_matrix <- max(copies_of_x * n * p, p * p)
  element_limit <- 2^32 - 1
  if (largest_matrix > element_limit) {
    stop(sprintf(paste("a fit with %s observations and %s coefficients needs matrices of %s",
                       "elements (%s in all), more than the %s elements the engine's 32-bit",
                       "index can count; reduce the number of coefficients"),
                 count(n), count(p), count(largest_matrix), format_bytes(needed),
                 count(element_limit)), call. = FALSE)
  }
  available <- available_memory()
  if (!is.na(available) && needed > available) {
    stop(sprintf(paste("a fit with %s observations and %s coefficients needs %s of memory",
                       "for the engine's copy of the design and its %s x %s matrices, but only",
                       "%s are available"),
                 count(n), count(p), format_bytes(needed), count(p), count(p),
                 format_bytes(available)),
         call. = FALSE)
  }
  invisible(needed)
}

# Memory the system can still give this process, in bytes; NA where it cannot be read.
available_memory <- function() {
  if (!file.exists("/proc/meminfo")) return(NA_real_)
  lines <- readLines("/proc/meminfo", warn = FALSE)
  line <- grep("^MemAvailable:", lines, value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  as.double(gsub("[^0-9]", "", line)) * 1024
}

count <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)

format_bytes <- function(bytes) {
  units <- c("bytes", "KB", "MB", "GB", "TB")
  power <- max(0, min(length(units) - 1, floor(log(max(bytes, 1), 1024))))
  sprintf("%.1f %s", bytes / 1024^power, units[power + 1])
}

# Refuses designs and prior variances that the engine cannot fit in double precision. A row of
# squared norm above 1e150 overflows its cavity variance and would be skipped. The rank-one
# updates that shrink the prior covariance v I lose digits as v grows: on designs of 60 rows and
# 4 to 10 columns the posterior means stay exact to 1e-5 sd up to prior_var * max |x_i|^2 of
# 1e22 to 1e33, depending on the design, and lose every digit beyond (from 1e24 in the worst
# case seen); the limit of 1e20 keeps a margin below that.
check_numeric_range <- function(x, prior_var) {
  squared_norms <- drop(.Call(tavrin_row_norms, x)$squared_norms)
  too_large <- which(!(squared_norms <= 1e150))
  if (length(too_large) > 0L) {
    shown <- utils::head(too_large, 5L)
    stop(sprintf("row%s %s of 'x' %s too large for double precision (sum of squares above 1e150)%s; rescale the predictors",
                 if (length(too_large) > 1L) "s" else "", paste(shown, collapse = ", "),
                 if (length(too_large) > 1L) "are" else "is",
                 if (length(too_large) > length(shown)) sprintf(" and %d more", length(too_large) - length(shown)) else ""),
         call. = FALSE)
  }
  largest <- if (length(squared_norms)) max(squared_norms) else 0
  if (prior_var * largest > 1e20) {
    stop(sprintf(paste("'prior_var' = %g is too large for this design: the largest prior variance",
                       "the engine can fit accurately is 1e20 / max |x_i|^2 = %.3g"),
                 prior_var, 1e20 / largest), call. = FALSE)
  }
  invisible(x)
}
