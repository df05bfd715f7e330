# Accuracy of ep_glm_fit() with heavy-tailed and Laplace priors against the reference posteriors
# of bench/prior_reference.R (adaptive importance sampling, cross-checked by random-walk
# Metropolis), logit link, on Pima, biopsy, Ionosphere and the nearly separated simulated set
# of bench/reference/data_sets.R. The prior is the same density on every column of the design
# matrix, the intercept included, with location 0 and autoscale = FALSE, which is what the
# references integrate.
#
# For each fit: the largest error of a posterior mean in reference posterior sds (`mean_err`),
# beside the reference's largest Monte Carlo error of a mean in the same units (`ref_mcse`);
# the range of the ratios of EP's posterior sds to the reference sds (`sd_ratio`); the error of
# the EP log marginal likelihood (`log_ev_err`, EP minus reference) beside the reference's error
# (`ev_mcse`); the mean time of a fit in milliseconds (`ms`) and its ratio to the time of the
# fit with normal(0, 2.5) on every coefficient (`vs_normal`, which counts the extra sweeps that
# a heavy tail costs on these data), the schedule that gave the fit ("auto" falls back to the
# other one when the first does not converge), its sweeps and whether it converged, and
# `tail_warning`, the coefficients that the fit's warning names as lying in the tail of their
# Student-t prior (where EP's Gaussian cannot carry the posterior). The targets are means
# within 0.02 posterior sd, sds within 6% and the log marginal likelihood within 0.2; `missed`
# names the targets a fit misses. A fit that stops with an error is reported with its message.
#
# Writes bench/prior_accuracy.csv and bench/prior_correction.csv and prints the tables in a form
# for the README.
#
# Usage, from the repository root after `R CMD INSTALL .` (about a minute):
#   Rscript bench/prior_accuracy.R
library(TAVRIN)
options(width = 160)
source(file.path("bench", "common.R"))
source(file.path("bench", "reference", "data_sets.R"))

targets <- c(mean = 0.02, sd = 0.06, log_evidence = 0.2)
timing_repetitions <- 50L

# The priors by the labels of the reference files.
priors <- list(
  "cauchy(2.5)" = cauchy(0, 2.5, autoscale = FALSE),
  "student_t(3, 2.5)" = student_t(3, 0, 2.5, autoscale = FALSE),
  "student_t(7, 2.5)" = student_t(7, 0, 2.5, autoscale = FALSE),
  "laplace(2.5)" = laplace(0, 2.5, autoscale = FALSE),
  "laplace(1)" = laplace(0, 1, autoscale = FALSE)
)

reference <- utils::read.csv(file.path("bench", "reference", "prior_coefficients.csv"))
reference_evidence <- utils::read.csv(file.path("bench", "reference", "prior_log_evidence.csv"))
data_sets <- c(benchmark_data_sets(), list(nearly_separated = nearly_separated_data_set()))

reference_for <- function(data, prior) {
  rows <- reference[reference$data == data & reference$prior == prior, ]
  if (!identical(rows$term, colnames(data_sets[[data]]$X))) {
    stop("the reference for ", data, " (", prior, ") does not match its design matrix; ",
         "run bench/prior_reference.R again", call. = FALSE)
  }
  rows
}

# The fit and the mean elapsed time of 50 repeated fits (one fit takes milliseconds, about the
# resolution of the clock); a fit that does not converge keeps its warning out of the output,
# as the table reports convergence.
timed_fit <- function(X, y, prior) {
  invisible(gc())
  started <- proc.time()[["elapsed"]]
  for (repetition in seq_len(timing_repetitions)) {
    fit <- suppressWarnings(ep_glm_fit(X, y, family = "logit", prior = prior))
  }
  list(fit = fit, seconds = (proc.time()[["elapsed"]] - started) / timing_repetitions)
}

# The coefficients named by the warning that a posterior lies in a Student-t prior's tail.
tail_warning <- function(X, y, prior) {
  named <- ""
  withCallingHandlers(ep_glm_fit(X, y, family = "logit", prior = prior), warning = function(w) {
    message <- conditionMessage(w)
    if (grepl("lies in the tail of its Student-t prior", message)) {
      named <<- gsub(", ", ",", sub("^the posterior of (.*) lies in the tail.*$", "\\1", message))
    }
    invokeRestart("muffleWarning")
  })
  named
}

gaussian_seconds <- function(data) {
  timed_fit(data_sets[[data]]$X, data_sets[[data]]$y, normal(0, 2.5, autoscale = FALSE))$seconds
}

accuracy_row <- function(data, prior) {
  X <- data_sets[[data]]$X
  exact <- reference_for(data, prior)
  evidence <- reference_evidence[reference_evidence$data == data &
                                   reference_evidence$prior == prior, ]
  row <- data.frame(data = data, n = nrow(X), p = ncol(X), prior = prior,
                    mean_err = NA_real_, ref_mcse = max(exact$mean_mcse / exact$sd),
                    sd_ratio_min = NA_real_, sd_ratio_max = NA_real_, log_ev_err = NA_real_,
                    ev_mcse = evidence$log_evidence_mcse, ms = NA_real_,
                    vs_normal = NA_real_, schedule = NA_character_, sweeps = NA_integer_,
                    converged = NA, tail_warning = "", missed = "")
  timed <- tryCatch(timed_fit(X, data_sets[[data]]$y, priors[[prior]]),
                    error = function(e) conditionMessage(e))
  if (is.character(timed)) {
    row$missed <- paste("error:", timed)
    return(row)
  }
  fit <- timed$fit
  row$tail_warning <- tail_warning(X, data_sets[[data]]$y, priors[[prior]])
  ratios <- range(sqrt(diag(fit$vcov)) / exact$sd)
  row$mean_err <- max(abs(fit$coefficients - exact$mean) / exact$sd)
  row$sd_ratio_min <- ratios[1]
  row$sd_ratio_max <- ratios[2]
  row$log_ev_err <- fit$log_marginal_likelihood - evidence$log_evidence
  row$ms <- 1000 * timed$seconds
  row$vs_normal <- timed$seconds / gaussian_time[[data]]
  row$schedule <- fit$control$schedule
  row$sweeps <- fit$sweeps
  row$converged <- fit$converged
  row$missed <- missed_targets(row$mean_err, ratios, row$log_ev_err, targets)
  row
}

runs <- expand.grid(prior = names(priors), data = names(data_sets), stringsAsFactors = FALSE)
gaussian_time <- vapply(names(data_sets), gaussian_seconds, numeric(1))
accuracy <- do.call(rbind, Map(accuracy_row, runs$data, runs$prior))
utils::write.csv(accuracy, file.path("bench", "prior_accuracy.csv"), row.names = FALSE)

cat(sprintf(paste("EP (logit, schedule \"auto\") against the reference posteriors; targets:",
                  "means within %g sd, sds within %g%%, log marginal likelihood within %g\n"),
            targets[["mean"]], 100 * targets[["sd"]], targets[["log_evidence"]]))
print_for_readme(accuracy, decimals = c(ms = 1, vs_normal = 2))

# The importance correction of the same fits at its defaults (seeds 1 and 2), against the same
# references: its largest mean error, sd ratios, log evidence error, Pareto k, the method that
# made the draws, the draws it took and its seconds (the EP fits of its proposal included).
correction_row <- function(data, prior, seed) {
  X <- data_sets[[data]]$X
  exact <- reference_for(data, prior)
  evidence <- reference_evidence[reference_evidence$data == data &
                                   reference_evidence$prior == prior, ]
  fit <- suppressWarnings(ep_glm_fit(X, data_sets[[data]]$y, family = "logit",
                                     prior = priors[[prior]]))
  started <- proc.time()[["elapsed"]]
  corrected <- suppressWarnings(importance_correction(fit, seed = seed, progress = FALSE))
  seconds <- proc.time()[["elapsed"]] - started
  ratios <- range(corrected$estimates[, "SD"] / exact$sd)
  row <- data.frame(data = data, prior = prior, seed = seed,
                    mean_err = max(abs(corrected$estimates[, "Mean"] - exact$mean) / exact$sd),
                    sd_ratio_min = ratios[1], sd_ratio_max = ratios[2],
                    log_ev_err = corrected$log_evidence - evidence$log_evidence,
                    pareto_k = corrected$pareto_k, method = corrected$method,
                    draws = length(corrected$weights),
                    s = seconds, missed = "")
  row$missed <- missed_targets(row$mean_err, ratios, row$log_ev_err, targets)
  row
}
if (requireNamespace("loo", quietly = TRUE)) {
  seeded <- merge(runs, data.frame(seed = 1:2))
  correction <- do.call(rbind, Map(correction_row, seeded$data, seeded$prior, seeded$seed))
  correction <- correction[order(match(correction$data, names(data_sets)),
                                 match(correction$prior, names(priors)), correction$seed), ]
  utils::write.csv(correction, file.path("bench", "prior_correction.csv"), row.names = FALSE)
  cat("\nThe importance correction of the same fits (importance_correction(fit, seed = 1 or 2)):\n")
  print_for_readme(correction, decimals = c(s = 1))
}
