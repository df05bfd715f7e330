# The site models of the user layer, one row per link and moments, and the engine settings.

# Each row: the default tolerance and sweep limit, the posterior predictive probability of a
# positive outcome when the linear predictor is N(mean, sd^2), a label, the schedule that
# "auto" takes first when the row has one (the closed forms take the direct interface's, so as
# to reproduce it), and the link's log probabilities of a success and of a failure. The C++ side keys its own table of engines by the
# same link and moments names.
site_model_row <- function(link, tolerance, max_sweeps, label, predictive,
                           schedule = NULL) {
  log_probabilities <- list(
    probit = list(success = function(eta) stats::pnorm(eta, log.p = TRUE),
                  failure = function(eta) stats::pnorm(-eta, log.p = TRUE)),
    logit = list(success = function(eta) stats::plogis(eta, log.p = TRUE),
                 failure = function(eta) stats::plogis(-eta, log.p = TRUE)),
    cloglog = list(success = function(eta) log(-expm1(-exp(eta))),
                   failure = function(eta) -exp(eta)),
    cauchit = list(success = function(eta) stats::pcauchy(eta, log.p = TRUE),
                   failure = function(eta) stats::pcauchy(-eta, log.p = TRUE)))
  list(tolerance = tolerance, max_sweeps = max_sweeps, label = label, predictive = predictive,
       schedule = schedule, log_success = log_probabilities[[link]]$success,
       log_failure = log_probabilities[[link]]$failure)
}

exact_predictive <- function(link) {
  function(mean, sd) exp(site_log_norm(link, "exact", mean, sd^2))
}
probit_predictive <- function(mean, sd) stats::pnorm(mean / sqrt(1 + sd^2))

site_model_table <- list(
  probit = list(
    exact = site_model_row("probit", 1e-4, 100L, "exact moments", probit_predictive),
    closed_form = site_model_row("probit", 0.001, 10L, "closed-form moments of EPprobitCxx()",
                                 probit_predictive, schedule = "sequential")),
  logit = list(
    exact = site_model_row("logit", 1e-4, 100L, "exact moments", exact_predictive("logit")),
    closed_form = site_model_row("logit", 0.01, 10L, "closed-form moments of EPlogitCxx()",
                                 function(mean, sd) stats::plogis(mean / sqrt(1 + pi * sd^2 / 8)),
                                 schedule = "sequential")),
  cloglog = list(
    exact = site_model_row("cloglog", 1e-4, 100L, "exact moments", exact_predictive("cloglog"))),
  cauchit = list(
    exact = site_model_row("cauchit", 1e-4, 100L, "exact moments", exact_predictive("cauchit")))
)

site_model <- function(link, moments) site_model_table[[link]][[moments]]

# log of the integral of the link's probability of a success against N(mean, var).
site_log_norm <- function(link, moments, mean, var) {
  n <- length(mean)
  drop(.Call(tavrin_site_updates, link, moments, as.double(mean), as.double(rep_len(var, n)),
             rep(1, n), rep(0, n))$log_norm)
}

#' Settings of the EP iteration
#'
#' `ep_control()` collects the settings of the Expectation Propagation iteration of [ep_glm()]
#' and [ep_glm_fit()], as [glm.control()] does for [glm()].
#'
#' The iteration stops after a sweep whose change is at most `tolerance`, or after
#' `max_sweeps` sweeps; a fit that stops at the limit warns. The parallel schedule measures the
#' change of the posterior itself: the larger of the change of the mean in the new posterior's
#' metric, \eqn{\sqrt{\delta' Q \delta}}{sqrt(d' Q d)} for the change \eqn{\delta}{d} of the mean
#' and the precision \eqn{Q}{Q} (which bounds the change of every coefficient's mean in its
#' posterior standard deviations), and the largest relative change of a diagonal element of
#' \eqn{Q}{Q}. The sequential schedule measures the relative change of the shift vector,
#' \eqn{\|h - h_{old}\| / \max(0.001, \|h\|, \|h_{old}\|)}{|h - h_old| / max(0.001, |h|, |h_old|)}.
#' Both divide the change by `damping` (a damped sweep moves the sites only part of the way) and
#' run at least two sweeps, so that neither data whose site shifts stay 0 nor a tiny damping
#' pass for convergence. Undamped parallel sweeps converge at a steady rate r near the fixed
#' point (each change about r times the one before): once three changes shrink by ratios
#' within a quarter of each other and r is at most 0.3, the next sweep moves every site
#' \eqn{1/(1 - r)}{1/(1 - r)} times as far as its EP update (an extrapolation to the end of
#' the geometric series of the steps still to come), unless a plain sweep is expected to end
#' the iteration (r times the last change within `tolerance`). Such a sweep reports the change
#' of the plain update and never ends the iteration; a plain sweep after it can. It reaches
#' the same fixed point in fewer sweeps: at n = 5000 the logit from 7 and 9 sweeps to 5 and 7
#' at p = 100 and 300; on the benchmark data one sweep fewer or the same; on 202 random small
#' designs (links, priors and sizes of n = 30 to 2000, p = 2 to 40; `bench/sweeps.R`) one to
#' three fewer in 43 fits and the same in the rest (allowing ratios up to 0.5 took
#' Ionosphere's fits from 15 to 20-30 sweeps).
#' With the exact moments the defaults are `tolerance = 1e-4` and
#' `max_sweeps = 100`: on the benchmark data of `bench/accuracy.R` (Pima, biopsy and
#' Ionosphere, both links, the prior N(0, 25)) a fit stopped at `1e-4` takes 5 to 15 sweeps
#' on the parallel schedule and 4 to 8 on the sequential one, and is within 6e-5 posterior
#' standard deviations of the fit iterated to `1e-12` (sds within 1.2e-5 relative, log
#' marginal likelihood within 1e-8), far inside EP's own approximation error; the tighter fit
#' takes 2 to 6 times as many sweeps.
#' With `moments = "closed_form"` the defaults are those of [EPprobitCxx()] and [EPlogitCxx()]
#' (0.001 and 0.01, 10 sweeps), so that the fit reproduces them.
#'
#' `damping` is the weight of the new site parameters in each update: 1 replaces a site by its
#' moment-matched value, smaller values move it part of the way, which is slower but steadies
#' an iteration that oscillates. When an undamped fit fails (non-finite values, a covariance
#' that is not positive definite, or no convergence within `max_sweeps`), [ep_glm_fit()] runs it
#' again with damping 0.5 and then 0.25, with twice and four times the sweep limit, before it
#' gives up; an explicit `damping` below 1 is used as given, without retries. The first attempt
#' that converges is returned, and printing the fit says which attempt it was and what the
#' ones before it gave (`fit$control` holds its `schedule`, `damping`, `attempt` and `tried`).
#' When no attempt converges the fit is an error that lists them all, unless there was a single
#' attempt (a `schedule` and a `damping` below 1 given): its unconverged fit is returned with a
#' warning, as [glm()] warns. Running out of memory is an error at once, without retries.
#'
#' `max_sweeps` and `threads` are whole numbers from 1 to 2147483647 (R's largest integer).
#'
#' @param tolerance the convergence threshold of the relative change; `NULL` for the default of
#'   the moments used.
#' @param max_sweeps the largest number of sweeps over the data; `NULL` for the default.
#' @param damping the weight of the new site parameters, in (0, 1].
#' @param trace whether to print one line per sweep: the sweep, the relative change, the log
#'   marginal likelihood and the seconds since the call began, and "(extrapolated)" for an
#'   extrapolated sweep (see Details); before the sweeps, lines
#'   starting `"EP: "` for the model frame and the checks, and at least one a second naming the
#'   stage that runs while no sweep ends.
#' @param schedule `"sequential"` updates one site at a time with rank-one updates of the
#'   covariance; `"parallel"` updates every site from the same posterior and then rebuilds it
#'   by a Cholesky factorisation. Both reach the same fixed point (to 1e-4 posterior sd at the
#'   default tolerance on the benchmark data). `"auto"`, the default, takes the parallel
#'   schedule when there are at least as many observations as coefficients, where it was the
#'   faster on the benchmarks (`bench/bench.R`, one thread: 2.9 to 7.4 times at n = 5000,
#'   p = 100 to 300 and at n = 2500, p = 1000; 1.4 times for probit at n = 1e6, p = 10, though
#'   0.92 times for logit there, which needs more sweeps), and the sequential one otherwise, whose
#'   sweeps avoid the
#'   parallel schedule's O(p^3) factorisation; with `moments = "closed_form"` it takes the
#'   sequential schedule of [EPprobitCxx()]. When the first schedule fails, the other is tried.
#'   The sequential schedule's rank-one updates lose accuracy when a row has very many trials
#'   (its log marginal likelihood drifted by 0.03 at 1e5 trials per row and by 7 at 1e6): for
#'   fits with more than 1e4 trials (weighted successes plus failures) in a row `"auto"` and the
#'   retries take the parallel schedule only, and `"sequential"` is refused.
#' @param threads the number of threads of the parallel schedule; results are the same bits
#'   whatever the number. The default of 1 suits shared machines and CRAN; the parallel
#'   schedule ran 2.0 to 2.7 times as fast with 4 threads as with 1 at n = 1e6, p = 10 and at
#'   p = 1000, and less on small problems.
#' @return A list of class `"ep_control"`.
#' @examples
#' ep_control(tolerance = 1e-6, trace = TRUE)
#' data(Pima.tr, package = "MASS")
#' fit <- ep_glm(type ~ scale(glu) + scale(bmi), data = Pima.tr,
#'               control = ep_control(trace = TRUE))
#' @export
ep_control <- function(tolerance = NULL, max_sweeps = NULL, damping = 1, trace = FALSE,
                       schedule = c("auto", "sequential", "parallel"), threads = 1L) {
  if (!is.null(tolerance) && !is_number(tolerance, lower = 0)) {
    stop("'tolerance' must be a single positive number", call. = FALSE)
  }
  if (!is.null(max_sweeps) && !is_count(max_sweeps)) {
    stop("'max_sweeps' must be a single whole number from 1 to ", .Machine$integer.max,
         call. = FALSE)
  }
  if (!is_number(damping, lower = 0) || damping > 1) {
    stop("'damping' must be a single number in (0, 1]", call. = FALSE)
  }
  if (!is.logical(trace) || length(trace) != 1L || is.na(trace)) {
    stop("'trace' must be TRUE or FALSE", call. = FALSE)
  }
  if (!is_count(threads)) {
    stop("'threads' must be a single whole number from 1 to ", .Machine$integer.max,
         call. = FALSE)
  }
  structure(list(tolerance = tolerance, max_sweeps = max_sweeps, damping = damping,
                 trace = trace, schedule = match.arg(schedule), threads = as.integer(threads)),
            class = "ep_control")
}

# The control with the defaults of the site model filled in.
resolve_control <- function(control, model) {
  if (is.null(control)) control <- ep_control()
  if (!inherits(control, "ep_control")) {
    stop("'control' must be made by ep_control()", call. = FALSE)
  }
  if (control$schedule == "auto" && !is.null(model$schedule)) control$preferred <- model$schedule
  if (is.null(control$tolerance)) control$tolerance <- model$tolerance
  if (is.null(control$max_sweeps)) control$max_sweeps <- model$max_sweeps
  control
}

is_number <- function(x, lower) {
  is.numeric(x) && length(x) == 1L && is.finite(x) && x > lower
}

# A whole number that R's integers (and the engine's) can hold, at least 1.
is_count <- function(x) {
  is_number(x, lower = 0) && x == round(x) && x <= .Machine$integer.max
}

#' @rdname ep_control
#' @param x an `"ep_control"` object.
#' @param ... not used.
#' @export
print.ep_control <- function(x, ...) {
  shown <- function(value, default) {
    if (is.null(value)) paste0("default (", default, ")") else format(value)
  }
  cat("EP iteration settings\n",
      "  tolerance:  ", shown(x$tolerance, "1e-4 with the exact moments"), "\n",
      "  max_sweeps: ", shown(x$max_sweeps, "100 with the exact moments"), "\n",
      "  damping:    ", format(x$damping),
      if (x$damping == 1) " (a fit that fails is retried with damping 0.5 and 0.25)", "\n",
      "  schedule:   ", x$schedule, ", threads: ", x$threads, "\n",
      "  trace:      ", x$trace, "\n", sep = "")
  invisible(x)
}
