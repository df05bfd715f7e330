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
# weights as glm() reports them (and unit_weights TRUE when none were given to a response of
# proportions), and the weighted counts of successes and failures that are the powers of each
# row's likelihood. With held_weights FALSE such unit weights are left out (NULL), for the caller
# to make when it needs them. Long responses are checked on `threads` threads.
binomial_response <- function(y, weights = NULL, held_weights = TRUE, threads = 1L) {
  n <- NROW(y)
  unit_weights <- is.null(weights)
  if (!is.null(weights)) {
    if (!is.numeric(weights) || length(weights) != n || !all(is.finite(weights)) ||
        any(weights < 0)) {
      stop(sprintf("'weights' must be %d non-negative finite numbers, one per observation", n),
           call. = FALSE)
    }
    weights <- as.double(weights)
  }
  if (is.matrix(y) && ncol(y) == 2L) {
    if (is.null(weights)) weights <- rep(1, n)
    if (!is.numeric(y) || !all(is.finite(y)) || any(y < 0)) {
      stop("a two-column response must hold non-negative counts of successes and failures",
           call. = FALSE)
    }
    trials <- y[, 1] + y[, 2]
    proportion <- ifelse(trials > 0, y[, 1] / pmax(trials, 1e-300), 0)
    return(checked_counts(list(y = proportion, prior.weights = weights * trials,
                               successes = weights * y[, 1], failures = weights * y[, 2])))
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
  } else if (!is.numeric(y) || outside_unit_interval(y, threads)) {
    found <- if (is.numeric(y)) paste(utils::head(sort(unique(y[y < 0 | y > 1])), 5), collapse = ", ") else describe(y)
    stop("'y' must be 0/1, logical, a two-level factor, a matrix of successes and failures, ",
         "or proportions between 0 and 1 with the trials as 'weights'; found ", found, call. = FALSE)
  }
  y <- as.double(y)
  # unit weights: the successes are y itself, and no count can overflow
  if (unit_weights) {
    return(list(y = y, prior.weights = if (held_weights) rep(1, n), successes = y,
                failures = 1 - y, unit_weights = TRUE))
  }
  checked_counts(list(y = y, prior.weights = weights, successes = weights * y,
                      failures = weights * (1 - y)))
}

# Whether some of the numbers y lie outside [0, 1]; doubles are read in place.
outside_unit_interval <- function(y, threads = 1L) {
  if (!is.double(y)) return(any(y < 0 | y > 1))
  .Call(tavrin_count_values, y, 0, 1, Inf, threads)$outside > 0
}

# Weighted counts that overflow double precision (huge weights times counts) are refused,
# naming the weights.
checked_counts <- function(response) {
  bad <- which(!is.finite(response$successes) | !is.finite(response$failures) |
                 !is.finite(response$prior.weights))
  if (length(bad) > 0L) {
    stop(sprintf(paste("the weighted counts overflow double precision at row%s %s: 'weights'",
                       "times the numbers of trials must stay below %g"),
                 if (length(bad) > 1L) "s" else "", paste(utils::head(bad, 5L), collapse = ", "),
                 .Machine$double.xmax), call. = FALSE)
  }
  response
}

# The design as doubles, refused when it is not a numeric matrix of n finite rows; the check
# reads x in place on `threads` threads.
check_design <- function(x, n, threads = 1L) {
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    stop("'x' must be a numeric matrix; found ", describe(x), call. = FALSE)
  }
  if (nrow(x) != n) {
    stop("'x' has ", nrow(x), " rows but 'y' has ", n, " elements", call. = FALSE)
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  non_finite <- .Call(tavrin_count_non_finite, x, threads)$count
  if (non_finite > 0) {
    stop("'x' must be finite; found ", non_finite, " missing or infinite value(s)",
         call. = FALSE)
  }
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

# Refuses a fit whose matrices the engines cannot hold, saying what it needs (memory_needed()).
# extra_square_matrices counts p x p matrices that the engine holds beside its own during the
# sweeps.
check_problem_size <- function(x, schedule, threads = 1L, extra_square_matrices = 0) {
  n <- as.double(nrow(x))
  p <- as.double(ncol(x))
  needed <- memory_needed(n, p, schedule, threads, extra_square_matrices)
  largest_matrix <- max(if (schedule == "sequential") n * p else 0, p * p)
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
    stop(sprintf(paste("not enough memory for a fit with %s observations and %s coefficients",
                       "by the %s schedule: it needs %s for the engine's %s x %s matrices%s,",
                       "but only %s are available"),
                 count(n), count(p), schedule, format_bytes(needed), count(p), count(p),
                 if (schedule == "sequential") " and its copy of the design" else
                   sprintf(" (%d thread%s)", as.integer(threads), if (threads == 1) "" else "s"),
                 format_bytes(available)),
         call. = FALSE)
  }
  invisible(needed)
}

# Bytes that one engine run of ep_glm_fit() holds at its peak beyond the caller's data, in units
# of p x p matrices M, the design's n x p and vectors of n:
#   - parallel schedule, during a sweep: the precision, its factor packed for the substitution
#     and one p x p sum of the rows' outer products, with a few rows of workspace, for each
#     thread that has a group of rows (the rows are cut into at most 8 groups of at least 64
#     rows, so that threads beyond the groups hold nothing): (2 + threads) M;
#   - sequential schedule: a copy of the design, the covariance, the precision and a scratch
#     matrix;
#   - at the end (either schedule): the covariance built and returned, its Cholesky check and
#     the fit's covariance on the coefficients' scale, with R's garbage not yet collected:
#     5.5 M as measured.
# On bench/memory_estimate.R's grid (n = 2000, p = 1000 and n = 4000, p = 3000; 1 and 8 threads)
# this is within 10% of the measured peaks.
memory_needed <- function(n, p, schedule, threads = 1, extra_square_matrices = 0) {
  n <- as.double(n)
  p <- as.double(p)
  square <- p * p
  engine <- if (schedule == "parallel") {
    group_rows <- ceiling(max(64, ceiling(n / 8)) / 32) * 32
    workspaces <- max(1, min(ceiling(n / group_rows), threads))
    (2 + workspaces + extra_square_matrices) * square + workspaces * 512 * p
  } else {
    n * p + (3 + extra_square_matrices) * square
  }
  8 * (max(engine, (5.5 + extra_square_matrices) * square) + 8 * n)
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
# case seen); the limit of 1e20 keeps a margin below that. The rows are those of x, or with a
# column map (centre and scale, one of each per column) those of the engine's design
# (x_ij - centre_j) * scale_j; they are read in place on `threads` threads.
check_numeric_range <- function(x, prior_var, threads = 1L, centre = numeric(0),
                                scale = numeric(0)) {
  norms <- .Call(tavrin_row_norm_summary, x, as.double(centre), as.double(scale), 1e150, threads)
  if (norms$too_large > 0) {
    shown <- drop(norms$first_too_large)
    stop(sprintf("row%s %s of 'x' %s too large for double precision (sum of squares above 1e150)%s; rescale the predictors",
                 if (norms$too_large > 1) "s" else "", paste(shown, collapse = ", "),
                 if (norms$too_large > 1) "are" else "is",
                 if (norms$too_large > length(shown)) sprintf(" and %d more", norms$too_large - length(shown)) else ""),
         call. = FALSE)
  }
  largest <- norms$largest
  if (prior_var * largest > 1e20) {
    stop(sprintf(paste("'prior_var' = %g is too large for this design: the largest prior variance",
                       "the engine can fit accurately is 1e20 / max |x_i|^2 = %.3g"),
                 prior_var, 1e20 / largest), call. = FALSE)
  }
  invisible(x)
}

# The coefficients whose posterior the prior alone determines: those that some direction d of
# the coefficients moves while no observation's likelihood falls along it, that is while
# x_i'd >= 0 for every row with successes and x_i'd <= 0 for every row with failures (the data
# are separated along d, and maximum likelihood diverges, as glm() warns), and those of columns
# that are linear combinations of the others. Returns their indices (none for most data).
#
# Only fits whose posterior variance of some coefficient is at least 5% of its prior variance
# are examined (along a separating direction the likelihood is a step, and the posterior
# nearly a prior cut at it: the fits of test-reliability.R keep 8% to 40% of the prior's
# variance there), so that fits the data determine cost nothing (at 1%, logit fits of
# n = 5000, p = 100 whose columns have sd 0.1 under normal(0, 2.5) on the raw coefficients,
# which keep 1.3%, took five times as long); and only those whose signed
# rows number at most 1e9 / p^2, where the search below costs about as much as the fit (at
# n = 2500, p = 1000 it took as long as the fit, 20 s). When the signed rows are linearly
# independent every coefficient is reported: some d then gives every row a positive x_i'd.
# Otherwise, along the direction d the ridge-penalised maximum of the logistic likelihood of
# the rows grows like log(1/lambda) as the penalty lambda falls, while without separation it
# converges: a coefficient is reported when its step between the penalties 1e-6 and 1e-9 (per
# row) is at least half its step between 1e-3 and 1e-6 and above 0.1 prior standard deviations
# (the rows are on the prior's scale).
prior_determined_coefficients <- function(rows, posterior, prior_var) {
  relative_var <- diag(posterior$V) / prior_var
  if (!any(relative_var > 0.05)) return(integer())
  p <- rows$p
  signed <- rows$signed_count
  if (signed * as.double(p)^2 > 1e9) return(integer())
  # more signed rows than columns are never linearly independent
  if (signed == 0 || (signed <= p && qr(t(rows$signed_rows()))$rank == signed)) {
    return(seq_len(p))
  }
  rank <- rows$aliasing()
  aliased <- if (rank$rank < p) rank$pivot[(rank$rank + 1L):p] else integer()
  lambdas <- signed * c(1e-3, 1e-6, 1e-9)
  path <- matrix(0, p, length(lambdas))
  beta <- numeric(p)
  for (k in seq_along(lambdas)) {
    path[, k] <- beta <- ridge_logistic_maximum(rows$logistic, lambdas[k], beta)
  }
  first <- abs(path[, 2] - path[, 1])
  second <- abs(path[, 3] - path[, 2])
  diverging <- which(second >= 0.5 * first & second > 0.1)
  sort(unique(c(diverging, aliased)))
}

# The maximum of sum_i log sigma(a_i'beta) - lambda |beta|^2 / 2 over beta, by Newton's method
# with a backtracking line search, from `start`; logistic(beta, derivatives) gives the sums of
# logistic_sums() over the rows a_i.
ridge_logistic_maximum <- function(logistic, lambda, start) {
  objective <- function(beta) logistic(beta, FALSE)$value - 0.5 * lambda * sum(beta^2)
  beta <- start
  value <- objective(beta)
  for (iteration in seq_len(200L)) {
    sums <- logistic(beta, TRUE)
    gradient <- sums$gradient - lambda * beta
    hessian <- sums$hessian + diag(lambda, length(beta))
    step <- tryCatch(drop(solve(hessian, gradient)), error = function(e) gradient / lambda)
    t <- 1
    repeat {
      candidate <- beta + t * step
      candidate_value <- objective(candidate)
      if (candidate_value >= value + 1e-4 * t * sum(gradient * step) || t < 1e-10) break
      t <- t / 2
    }
    beta <- candidate
    improved <- candidate_value - value
    value <- candidate_value
    if (max(abs(t * step)) <= 1e-9 * (1 + max(abs(beta))) || improved <= 1e-13 * abs(value)) break
  }
  beta
}

# Over the rows a_i of `rows`: sum_i log sigma(a_i'beta) and, with derivatives, its gradient
# and the Hessian of its negative.
logistic_sums <- function(rows, beta, derivatives) {
  eta <- drop(rows %*% beta)
  value <- sum(stats::plogis(eta, log.p = TRUE))
  if (!derivatives) return(list(value = value))
  upper <- stats::plogis(-eta)  # d log sigma(eta) / d eta
  list(value = value, gradient = drop(crossprod(rows, upper)),
       hessian = crossprod(rows * sqrt(upper * (1 - upper))))
}

# The run, after warning, as glm() does, when the data are separated or the design has columns
# that the others determine, naming the coefficients whose posterior is the prior's, and when
# posteriors lie in the tails of Student-t priors. The run keeps the names of the coefficients
# under Student-t priors that either warning names (prior_tails).
# Under a Student-t prior with at most 2 degrees of freedom (the Cauchy) such a coefficient has
# a posterior without a variance, which no Gaussian approximation can give: an error.
with_separation_check <- function(run, rows, prior_var, prior_sites) {
  determined <- prior_determined_coefficients(rows, run$posterior, prior_var)
  heavy <- prior_sites$family == "student_t" & prior_sites$df <= 2
  if (length(heavy) > 0L && any(heavy[determined])) {
    stop(sprintf(paste("the data are separated along %s (or its column is a combination of",
                       "others), so that under a Student-t prior with at most 2 degrees of",
                       "freedom (the Cauchy) its posterior has no finite variance for EP to",
                       "match; use more degrees of freedom, a normal or Laplace prior, or a",
                       "smaller scale"),
                 paste(rows$names[determined[heavy[determined]]], collapse = ", ")),
         call. = FALSE)
  }
  warn_naming(determined, rows$names, paste(
    "the likelihood does not fall along some direction of the coefficients (the data are",
    "separated, where glm() warns that fitted probabilities are numerically 0 or 1, or columns",
    "of the design are combinations of others): the prior alone determines the posterior of %s"))
  tails <- setdiff(in_prior_tails(run$posterior, rows, prior_var, prior_sites), determined)
  warn_naming(tails, rows$names,
              paste("the posterior of %s lies in the tail of its Student-t prior, where the",
                    "exact posterior keeps the prior's heavy tail and EP's Gaussian cannot",
                    "carry it: its posterior sd is too small, and its mean and the log marginal",
                    "likelihood are off; importance_correction(fit) reweights draws from the",
                    "fit towards the exact posterior"))
  # the proposal of importance_correction() needs every coefficient in a Student-t prior's
  # tail, the separated ones too
  separated_t <- if (length(prior_sites$family) > 0L) {
    determined[prior_sites$family[determined] == "student_t"]
  }
  run$prior_tails <- rows$names[sort(union(tails, separated_t))]
  run
}

# A warning whose message names the coefficients (indices into names), when there are any.
warn_naming <- function(coefficients, names, message) {
  if (length(coefficients) > 0L) {
    warning(sprintf(message, paste(names[coefficients], collapse = ", ")),
            call. = FALSE)
  }
}

# The coefficients under Student-t priors whose posterior sd is at least 0.75 prior scales and
# whose prior approximation at the fixed point has a negative precision (or the least one
# allowed, 1% of the base's, when the precisions were floored): the tilted distribution of the
# prior site is then wider than its cavity, the posterior sits where the prior's log density
# is convex, and its spread reaches into the tail. On the benchmark data sets this named
# Ionosphere's intercept and V1 (posterior sds 1.0 to 2.6 prior scales) and the nearly
# separated set's first slope (1.3 to 2.6) under Student-t 3 and 7 and Cauchy priors, where
# EP's means were 0.03 to 0.18 posterior sd off and its sds 38% to 87% of the exact ones, and
# nothing on Pima, biopsy and birthwt (sds at most 0.27 prior scales, least precision 1.03
# base precisions). A single binomial count of 30 in 40 under a Cauchy prior of scale 0.5 has
# sd 0.71 prior scales and EP's mean and sd within 0.004 sd and 4% of the exact ones; 40 in
# 42, sd 1.35 scales, is 0.05 sd and 8% off.
in_prior_tails <- function(posterior, rows, prior_var, prior_sites) {
  spread <- sqrt(diag(posterior$V) / prior_var)
  wide <- which(prior_sites$family == "student_t" & spread >= 0.75)
  if (!length(wide)) return(integer())
  wide[prior_site_precisions(posterior, rows, wide) * prior_var < 0.0101]
}
