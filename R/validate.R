# Argument checks of the user layer. Each error names the argument and says what was found.

# The link of a binomial family object, a family function or a link name.
link_from_family <- function(family) {
  if (is.function(family)) family <- family()
  if (inherits(family, "family")) {
    if (!identical(family$family, "binomial")) {
      stop("'family' must be binomial, with link \"probit\" or \"logit\"; found family \"",
           family$family, "\"", call. = FALSE)
    }
    family <- family$link
  }
  if (!is.character(family) || length(family) != 1L || !family %in% c("probit", "logit")) {
    found <- if (is.character(family)) paste0("\"", family, "\"", collapse = ", ") else describe(family)
    stop("'family' must be binomial(link = \"probit\"), binomial(link = \"logit\"), ",
         "\"probit\" or \"logit\"; found ", found, call. = FALSE)
  }
  family
}

check_prior_var <- function(prior_var) {
  if (!is.numeric(prior_var) || length(prior_var) != 1L || !is.finite(prior_var) ||
      prior_var <= 0) {
    stop("'prior_var' must be a single positive finite number", call. = FALSE)
  }
  as.double(prior_var)
}

# A binary response as 0/1 doubles: 0/1 numbers, logicals, or a two-level factor whose first
# level is the failure, as in glm(). A one-column matrix is read as a vector.
binary_response <- function(y) {
  if (is.matrix(y)) {
    if (ncol(y) != 1L) {
      stop("'y' must be a vector or a one-column matrix; found ", ncol(y), " columns",
           call. = FALSE)
    }
    y <- y[, 1L]
  }
  if (anyNA(y)) stop("'y' contains ", sum(is.na(y)), " missing value(s)", call. = FALSE)
  if (is.factor(y)) {
    if (nlevels(y) != 2L) {
      stop("a factor response must have exactly two levels; found ", nlevels(y), ": ",
           paste(levels(y), collapse = ", "), call. = FALSE)
    }
    return(as.double(unclass(y) == 2L))
  }
  if (is.logical(y)) return(as.double(y))
  if (!is.numeric(y) || !all(y %in% c(0, 1))) {
    found <- if (is.numeric(y)) {
      paste(utils::head(sort(unique(y[!y %in% c(0, 1)])), 5), collapse = ", ")
    } else {
      describe(y)
    }
    stop("'y' must be 0/1, logical or a two-level factor; found ", found, call. = FALSE)
  }
  as.double(y)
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

# Names of the coefficients; "x1", "x2", ... for a design without column names.
coefficient_names <- function(x) {
  if (is.null(colnames(x))) paste0("x", seq_len(ncol(x))) else colnames(x)
}

describe <- function(x) {
  if (is.matrix(x)) return(paste("a", typeof(x), "matrix"))
  if (is.atomic(x) && is.null(attr(x, "class"))) return(paste("a", typeof(x), "vector"))
  paste("an object of class", class(x)[1])
}
