# The engine runs of a fit: the schedules and dampings tried in turn, and the checks that decide
# whether a run's result can be handed to a user.

# Runs the engine. With schedule "auto" the parallel schedule is tried first when there are at
# least as many rows as coefficients (it was the faster on the benchmarks) and the sequential
# one otherwise, and the other schedule is tried when the first fails. An undamped run that
# fails or does not converge is then tried again with damping 0.5 and 0.25 and proportionally
# more sweeps. A failure of the last try is an error.
run_with_retries <- function(x, offset, response, prior_var, link, moments, control,
                             prior_sites = list(family = character(0), df = numeric(0))) {
  attempts <- retry_plan(control, nrow(x), ncol(x))
  unconverged <- NULL
  problem <- NULL
  for (k in seq_len(nrow(attempts))) {
    tried <- control
    tried$preferred <- NULL
    tried$schedule <- attempts$schedule[k]
    tried$damping <- attempts$damping[k]
    tried$max_sweeps <- as.integer(round(control$max_sweeps * control$damping / tried$damping))
    if (k > 1L && control$trace) {
      message("Trying again with the ", tried$schedule, " schedule, damping ", tried$damping,
              " and at most ", tried$max_sweeps, " sweeps")
    }
    posterior <- tryCatch(
      .Call(tavrin_fit, x, offset, as.double(response$successes), as.double(response$failures),
            prior_var, link, moments, tried$schedule, tried, prior_sites$family,
            as.double(prior_sites$df)),
      `C++Error` = function(e) e)
    problem <- if (inherits(posterior, "error")) conditionMessage(posterior) else posterior_problem(posterior)
    if (is.null(problem)) {
      run <- list(posterior = posterior, control = tried)
      if (posterior$converged == 1) return(run)
      unconverged <- run
    }
  }
  if (!is.null(unconverged)) return(unconverged)
  stop("EP failed for this model: ", problem, ". ",
       if (nrow(attempts) > 1L) "Retries with the other schedule or with damping failed as well. ",
       if (moments == "closed_form") "Try the exact moments (moments = \"exact\"), ",
       "Try predictors on a common scale (scale()), a smaller 'prior_var', or a smaller ",
       "'damping' in ep_control().", call. = FALSE)
}

# The schedules and dampings to try, in order.
retry_plan <- function(control, n, p) {
  schedules <- control$schedule
  if (schedules == "auto") {
    first <- control$preferred %||% (if (n >= p) "parallel" else "sequential")
    schedules <- c(first, setdiff(c("parallel", "sequential"), first))
  }
  plan <- data.frame(schedule = schedules, damping = control$damping, stringsAsFactors = FALSE)
  if (control$damping == 1) {
    plan <- rbind(plan, data.frame(schedule = schedules[1], damping = c(0.5, 0.25),
                                   stringsAsFactors = FALSE))
  }
  plan
}

# Why an engine's result cannot be handed to a user, or NULL when it can.
posterior_problem <- function(posterior) {
  if (!all(is.finite(posterior$m)) || !all(is.finite(posterior$V))) {
    return("the posterior mean or covariance has non-finite elements")
  }
  if (!is.finite(posterior$Z)) return("the log marginal likelihood is not finite")
  if (posterior$Z > 0) {
    return(sprintf("the log marginal likelihood is %.4g, above 0, which no probability can be",
                   posterior$Z))
  }
  p <- nrow(posterior$V)
  if (p > 0 && inherits(try(chol(posterior$V), silent = TRUE), "try-error")) {
    return("the posterior covariance is not positive definite")
  }
  NULL
}

