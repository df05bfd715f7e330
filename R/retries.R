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
  check_linear_predictor_offsets(offset)
  attempts <- retry_plan(control, nrow(x), ncol(x), response)
  tried <- character()
  unconverged <- NULL
  for (k in seq_len(nrow(attempts))) {
    attempt <- control
    attempt$preferred <- NULL
    attempt$schedule <- attempts$schedule[k]
    attempt$damping <- attempts$damping[k]
    attempt$max_sweeps <- scaled_sweeps(control$max_sweeps, control$damping / attempt$damping)
    if (k > 1L && control$trace) {
      message("Trying again with the ", attempt$schedule, " schedule, damping ", attempt$damping,
              " and at most ", attempt$max_sweeps, " sweeps")
    }
    check_problem_size(x, attempt$schedule, control$threads, extra_square_matrices)
    posterior <- tryCatch(
      .Call(tavrin_fit, x, offset, as.double(response$successes), as.double(response$failures),
            prior_var, link, moments, attempt$schedule, attempt, prior_sites$family,
            as.double(prior_sites$df)),
      `C++Error` = function(e) e)
    if (inherits(posterior, "std::bad_alloc")) {
      stop(sprintf(paste("not enough memory for a fit with %s observations and %s coefficients",
                         "by the %s schedule: the engine could not allocate its matrices"),
                   count(nrow(x)), count(ncol(x)), attempt$schedule), call. = FALSE)
    }
    problem <- if (inherits(posterior, "error")) conditionMessage(posterior) else posterior_problem(posterior)
    description <- sprintf("%s schedule, damping %g, at most %d sweep%s", attempt$schedule,
                           attempt$damping, attempt$max_sweeps,
                           if (attempt$max_sweeps == 1L) "" else "s")
    attempt$attempt <- k
    attempt$attempts <- nrow(attempts)
    attempt$tried <- tried
    if (is.null(problem)) {
      run <- list(posterior = posterior, control = attempt)
      if (posterior$converged == 1) return(with_separation_check(run, x, response, prior_var, prior_sites))
      unconverged <- run
      problem <- sprintf("did not converge (relative change %.3g)", posterior$rel_change)
    } else {
      unconverged <- NULL
    }
    tried <- c(tried, paste0(description, ": ", problem))
  }
  if (nrow(attempts) == 1L && !is.null(unconverged)) {
    return(with_separation_check(unconverged, x, response, prior_var, prior_sites))
  }
  stop("EP failed for this model; ", if (nrow(attempts) > 1L) "every attempt failed:\n" else "",
       paste0("  ", tried, collapse = "\n"), "\n",
       if (moments == "closed_form") "Try the exact moments (moments = \"exact\"), " else "Try ",
       "predictors on a common scale (scale()), a smaller 'prior_var', more sweeps ",
       "('max_sweeps') or a schedule and damping of your own in ep_control().", call. = FALSE)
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
  plan <- data.frame(schedule = schedules, damping = control$damping, stringsAsFactors = FALSE)
  if (control$damping == 1) {
    plan <- rbind(plan, data.frame(schedule = schedules[1], damping = c(0.5, 0.25),
                                   stringsAsFactors = FALSE))
  }
  plan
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
check_linear_predictor_offsets <- function(offset) {
  if (.Call(tavrin_count_non_finite, offset, 1L)$count == 0) return(invisible())
  bad <- which(!is.finite(offset))
  stop(sprintf(paste("the offset plus the prior means' part of the linear predictor, 'offset'",
                     "+ x %%*%% prior_mean, overflows at row%s %s; rescale the predictors or",
                     "the offset"),
               if (length(bad) > 1L) "s" else "", paste(utils::head(bad, 5L), collapse = ", ")),
       call. = FALSE)
}
