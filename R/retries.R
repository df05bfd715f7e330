# The engine runs of a fit: the schedules and dampings tried in turn, and the checks that decide
# whether a run's result can be handed to a user.

# Runs the engine. With schedule "auto" the parallel schedule is tried first when there are at
# least as many rows as coefficients (it was the faster on the benchmarks) and the sequential
# one otherwise, and the other schedule is tried when the first fails. An undamped run that
# fails or does not converge is then tried again with damping 0.5 and 0.25 and proportionally
# more sweeps. The first attempt that converges is returned, with its place among the attempts
# and what the ones before it gave in its control (attempt, attempts, tried). When none
# converges, the fit is an error that lists them, except when there was a single attempt (a
# schedule and a damping below 1 given), whose unconverged result is returned for ep_glm_fit()
# to warn about. Running out of memory is an error at once; the memory each attempt needs is
# checked before it (check_problem_size(), with extra_square_matrices p x p matrices that the
# engine holds beside its own). prior_sites names the family and degrees of freedom of each
# coefficient's prior site, or none.
run_with_retries <- function(x, offset, response, prior_var, link, moments, control,
                             prior_sites = list(family = character(0), df = numeric(0)),
                             extra_square_matrices = 0) {
  check_linear_predictor_offsets(offset, control$threads)
  map <- if (!is.null(control$column_scale)) {
    list(centre = control$column_centre, scale = control$column_scale)
  }
  checked_run(rows_in_memory(x, offset, response, link, moments, extra_square_matrices, map,
                             control$threads),
              prior_var, control, prior_sites)
}

# The attempts of a fit of `rows` and the checks of their result: a Student-t prior site may
# have a negative precision, which can leave the cavity of a row improper where few rows
# determine its coefficient; the attempts are then made again with those precisions floored,
# as a Laplace site's are. Then with_separation_check().
checked_run <- function(rows, prior_var, control, prior_sites) {
  run_attempts <- function(floor_prior_tails) {
    attempts_of_fit(rows, prior_var, c(control, list(floor_prior_tails = floor_prior_tails)),
                    prior_sites)
  }
  run <- NULL
  if (any(prior_sites$family == "student_t")) {
    run <- tryCatch(run_attempts(FALSE), error = function(e) e)
    # rows on workers that failed cannot be fitted again
    if (inherits(run, "ep_shards_spent")) stop(run)
    if (inherits(run, "error")) run <- NULL
    if (!is.null(run) && !is.null(improper_row_cavities(run$posterior, rows))) run <- NULL
  }
  if (is.null(run)) run <- run_attempts(TRUE)
  with_separation_check(run, rows, prior_var, prior_sites)
}

# How the engine runs and the checks of their results reach the rows of a fit, here held in
# this process as the engine's design x; rows_on_shards() gives the same for rows held by the
# workers of a cluster. Its elements:
#   n, p, names, moments; response (for the sequential schedule's limit on counts, or NULL);
#   engine(attempt, prior_var, prior_sites): the engine's posterior of one attempt;
#   improper_cavities(posterior): the number of rows whose cavity is improper;
#   site_share(posterior, columns): sum_i tau_i x_ij^2 for the coefficients `columns`;
#   signed_count, signed_rows(): the rows with successes and the negated rows with failures
#     (asked for when they number at most p), aliasing(): a QR decomposition of x with R's
#     column pivoting, and logistic(beta, derivatives): logistic_sums() of the signed rows.
# With a column map (the engine reads x_ij as (x_ij - centre_j) * scale_j, see engine_problem())
# the checks see the engine's rows: a row's cavity through the covariance M V M' of x's own
# coefficients, for x M the engine's design, and the other checks, which run on few coefficients
# or rarely, through the columns they need mapped. The signed rows are counted on `threads`
# threads.
rows_in_memory <- function(x, offset, response, link, moments, extra_square_matrices,
                           map = NULL, threads = 1L) {
  signed <- NULL
  engine_design <- function(columns = seq_len(ncol(x))) {
    if (is.null(map)) return(x[, columns, drop = FALSE])
    mapped_design(x[, columns, drop = FALSE], map$centre[columns], map$scale[columns])
  }
  list(
    n = nrow(x), p = ncol(x), names = coefficient_names(x), moments = moments,
    response = response,
    engine = function(attempt, prior_var, prior_sites) {
      check_problem_size(x, attempt$schedule, attempt$threads, extra_square_matrices)
      .Call(tavrin_fit, x, offset, as.double(response$successes), as.double(response$failures),
            prior_var, link, moments, attempt$schedule, attempt, prior_sites$family,
            as.double(prior_sites$df))
    },
    improper_cavities = function(posterior) {
      V <- posterior$V
      if (!is.null(map)) {
        # M = D - e_1 w' with D = diag(scale), w = centre * scale (centres need an intercept
        # in the first column): M V M' in O(p^2)
        w <- map$centre * map$scale
        Vw <- drop(V %*% w)
        u <- Vw * map$scale
        V <- V * tcrossprod(map$scale)
        V[, 1L] <- V[, 1L] - u
        V[1L, ] <- V[1L, ] - u
        V[1L, 1L] <- V[1L, 1L] + sum(w * Vw)
      }
      improper_cavity_count(x, V, posterior$site_precision)
    },
    site_share = function(posterior, columns) {
      row_precision_share(engine_design(columns), posterior$site_precision, seq_along(columns))
    },
    signed_count = signed_row_count(response, threads),
    signed_rows = function() signed_rows(engine_design(), response),
    aliasing = function() qr(engine_design()),
    logistic = function(beta, derivatives) {
      if (is.null(signed)) signed <<- signed_rows(engine_design(), response)
      logistic_sums(signed, beta, derivatives)
    })
}

# The rows of x with successes, and those with failures negated: the likelihood falls along a
# direction d of the coefficients unless a'd >= 0 for each of them.
signed_rows <- function(x, response) {
  rbind(x[response$successes > 0, , drop = FALSE], -x[response$failures > 0, , drop = FALSE])
}

signed_row_count <- function(response, threads = 1L) {
  positive <- function(counts) {
    .Call(tavrin_count_values, as.double(counts), -Inf, 0, Inf, threads)$outside
  }
  positive(response$successes) + positive(response$failures)
}

# The attempts of checked_run(), without its checks of the result.
attempts_of_fit <- function(rows, prior_var, control, prior_sites) {
  attempts <- retry_plan(control, rows$n, rows$p, rows$response)
  tried <- character()
  unconverged <- NULL
  for (k in seq_len(nrow(attempts))) {
    attempt <- control
    attempt$preferred <- NULL
    attempt$schedule <- attempts$schedule[k]
    attempt$damping <- attempts$damping[k]
    attempt$max_sweeps <- scaled_sweeps(control$max_sweeps, control$damping / attempt$damping)
    # An undamped attempt with others after it stops when it stalls (see stall_sweeps).
    if (attempt$damping == 1 && k < nrow(attempts)) attempt$stall_sweeps <- stall_sweeps
    if (k > 1L && control$trace) {
      message("Trying again with the ", attempt$schedule, " schedule, damping ", attempt$damping,
              " and at most ", attempt$max_sweeps, " sweeps")
    }
    posterior <- tryCatch(rows$engine(attempt, prior_var, prior_sites),
                          `C++Error` = function(e) e)
    if (inherits(posterior, "std::bad_alloc")) {
      stop(sprintf(paste("not enough memory for a fit with %s observations and %s coefficients",
                         "by the %s schedule: the engine could not allocate its matrices"),
                   count(rows$n), count(rows$p), attempt$schedule), call. = FALSE)
    }
    problem <- if (inherits(posterior, "error")) conditionMessage(posterior) else posterior_problem(posterior)
    description <- sprintf("%s schedule, damping %g, at most %d sweep%s", attempt$schedule,
                           attempt$damping, attempt$max_sweeps,
                           if (attempt$max_sweeps == 1L) "" else "s")
    attempt$stall_sweeps <- attempt$floor_prior_tails <- NULL  # the engine's own
    attempt$attempt <- k
    attempt$attempts <- nrow(attempts)
    attempt$tried <- tried
    if (is.null(problem)) {
      run <- list(posterior = posterior, control = attempt)
      if (posterior$converged == 1) return(run)
      unconverged <- run
      problem <- sprintf("did not converge (relative change %.3g)", posterior$rel_change)
    } else {
      unconverged <- NULL
    }
    tried <- c(tried, paste0(description, ": ", problem))
  }
  if (nrow(attempts) == 1L && !is.null(unconverged)) {
    return(unconverged)
  }
  stop("EP failed for this model; ", if (nrow(attempts) > 1L) "every attempt failed:\n" else "",
       paste0("  ", tried, collapse = "\n"), "\n",
       if (rows$moments == "closed_form") "Try the exact moments (moments = \"exact\"), " else "Try ",
       "predictors on a common scale (scale()), a smaller 'prior_var', more sweeps ",
       "('max_sweeps') or a schedule and damping of your own in ep_control().", call. = FALSE)
}

# The sweeps without a new lowest relative change after which an undamped attempt that has
# others after it is abandoned. The undamped parallel schedule on a nearly separated set under
# Student-t and Cauchy priors reached its lowest change at sweep 13 or 14 and then cycled
# between two states until its 100th sweep; converging fits reach a new low every sweep or two.
stall_sweeps <- 10L

# Why the rows' cavities at the end of a run with negative prior-site precisions cannot be
# trusted, or NULL: the cavity precision of row i, 1 / (x_i' V x_i) - tau_i, must be positive.
# (Its cost, one product per row, is 1 to 3% of the fits of bench/prior_cost.R.)
improper_row_cavities <- function(posterior, rows) {
  bad <- rows$improper_cavities(posterior)
  if (bad > 0) sprintf("the cavities of %d rows are improper", bad) else NULL
}

# The number of rows of x (the engine's design) whose cavity under the posterior covariance V
# and site precisions tau is improper.
improper_cavity_count <- function(x, V, tau) {
  q <- drop(.Call(tavrin_row_moments, x, numeric(ncol(x)), V)$var)
  sum(!(1 / q - drop(tau) > 0))
}

# The precisions of the prior's approximation (base and site together) on the coefficients
# `columns` at the end of a run: the diagonal of the posterior precision less the rows' share,
# sum_i tau_i x_ij^2.
prior_site_precisions <- function(posterior, rows, columns = seq_len(rows$p)) {
  diag(chol2inv(chol(posterior$V)))[columns] - rows$site_share(posterior, columns)
}

# The rows' share of the posterior precision's diagonal, sum_i tau_i x_ij^2, on the columns.
row_precision_share <- function(x, tau, columns) {
  colSums(drop(tau) * x[, columns, drop = FALSE]^2)
}

# The sweep limit of an attempt with `factor` times the damping's sweeps, within R's integers.
scaled_sweeps <- function(max_sweeps, factor) {
  as.integer(min(.Machine$integer.max, round(max_sweeps * factor)))
}

# The schedules and dampings to try, in order. Rows with more trials than the sequential
# schedule is accurate for leave it out.
retry_plan <- function(control, n, p, response = NULL) {
  schedules <- control$schedule
  sequential_ok <- is.null(response) || sequential_counts_ok(response)
  if (schedules == "auto") {
    first <- control$preferred %||% (if (n >= p || !sequential_ok) "parallel" else "sequential")
    schedules <- c(first, setdiff(c("parallel", "sequential"), first))
    if (!sequential_ok) schedules <- setdiff(schedules, "sequential")
  } else if (schedules == "sequential" && !sequential_ok) {
    stop(sprintf(paste("the sequential schedule loses accuracy with more than %s trials in a",
                       "row (this fit has %s); use schedule = \"parallel\" or \"auto\" in",
                       "ep_control()"),
                 format(largest_sequential_count), format(max_row_count(response))),
         call. = FALSE)
  }
  damping <- rep(control$damping, length(schedules))
  if (control$damping == 1) {
    schedules <- c(schedules, schedules[1], schedules[1])
    damping <- c(damping, 0.5, 0.25)
  }
  list2DF(list(schedule = schedules, damping = damping))
}

# The sequential schedule's rank-one downdates of the covariance lose digits when a site's
# precision is many orders of magnitude above the prior's: with 20 rows of logit counts its log
# marginal likelihood was 4e-4 from the parallel schedule's at 1e4 trials per row, 0.03 at 1e5
# and 7 at 1e6 (its means 0.005 posterior sd from glm's there), while the parallel schedule
# stays within 1e-6 sd of glm() in the flat-prior limit up to 1e12 trials. Beyond this many
# trials (successes plus failures, weighted) in a row the sequential schedule is not used.
largest_sequential_count <- 1e4

max_row_count <- function(response) {
  .Call(tavrin_largest_count, as.double(response$successes), as.double(response$failures))
}

sequential_counts_ok <- function(response) max_row_count(response) <= largest_sequential_count

# Why an engine's result cannot be handed to a user, or NULL when it can. A log marginal
# likelihood above 0 by no more than rounding (a separated fit can end at +1e-33) is a log
# probability of 0.
posterior_problem <- function(posterior) {
  if (!all(is.finite(posterior$m)) || !all(is.finite(posterior$V))) {
    return("the posterior mean or covariance has non-finite elements")
  }
  if (!is.finite(posterior$Z)) return("the log marginal likelihood is not finite")
  if (posterior$Z > log_evidence_rounding) {
    return(sprintf("the log marginal likelihood is %.4g, above 0, which no probability can be",
                   posterior$Z))
  }
  if (posterior$covariance_factors != 1) {
    return("the posterior covariance is not positive definite")
  }
  NULL
}

log_evidence_rounding <- 1e-8

# The engine's offsets (the offset and the prior means' share of the linear predictor) must be
# numbers: a sum that overflows would reach the site routines as an infinity.
check_linear_predictor_offsets <- function(offset, threads = 1L) {
  if (.Call(tavrin_count_non_finite, offset, threads)$count == 0) return(invisible())
  bad <- which(!is.finite(offset))
  stop(sprintf(paste("the offset plus the prior means' part of the linear predictor, 'offset'",
                     "+ x %%*%% prior_mean, overflows at row%s %s; rescale the predictors or",
                     "the offset"),
               if (length(bad) > 1L) "s" else "", paste(utils::head(bad, 5L), collapse = ", ")),
       call. = FALSE)
}

# The warning of a fit whose last attempt stopped at max_sweeps without converging.
warn_unconverged <- function(fit) {
  if (fit$converged) return(invisible())
  warning(sprintf(paste("EP did not converge: the relative change after %d sweeps is %.3g,",
                        "above the tolerance %.3g; increase 'max_sweeps' or lower 'damping'",
                        "in ep_control()"),
                  fit$sweeps, fit$rel_change, fit$control$tolerance), call. = FALSE)
}
