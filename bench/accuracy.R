# Accuracy of the EP posterior of ep_glm_fit() against the reference posteriors of
# bench/reference.R (importance sampling checked against long MCMC runs) on three data sets
# that R packages ship, for both links and both site moments, with the prior N(0, 25 I) on an
# intercept and standardised predictors.
#
# For each fit: the largest error of a posterior mean in reference posterior sds (`mean_err`),
# the range of the ratios of EP's posterior sds to the reference sds (`sd_ratio`), the error of
# the EP log marginal likelihood (`log_ev_err`, EP minus reference) beside the reference's
# Monte Carlo error (`mcse`), the mean time of a fit in milliseconds (`ms`), the sweeps and
# whether the iteration converged. The targets are means within 0.02 posterior sd, sds
# within 6% and the log marginal likelihood within 0.2; `missed` names the targets a fit misses.
# The importance-weighted correction is compared with these references by bench/importance.R;
# the fits and their correction under Cauchy, Student-t and Laplace priors, with a nearly
# separated set beside these three, by bench/prior_accuracy.R.
#
# Writes bench/accuracy.csv and prints the table in a form for the README.
#
# Usage, from the repository root after `R CMD INSTALL .` (under a minute):
#   Rscript bench/accuracy.R
library(TAVRIN)
options(width = 120)
source(file.path("bench", "common.R"))
source(file.path("bench", "reference", "data_sets.R"))

prior_var <- 25
targets <- c(mean = 0.02, sd = 0.06, log_evidence = 0.2)
timing_repetitions <- 20L

reference <- utils::read.csv(file.path("bench", "reference", "coefficients.csv"))
reference_evidence <- utils::read.csv(file.path("bench", "reference", "log_evidence.csv"))
data_sets <- benchmark_data_sets()

reference_for <- function(data, link) {
  rows <- reference[reference$data == data & reference$link == link, ]
  if (!identical(rows$term, colnames(data_sets[[data]]$X))) {
    stop("the reference for ", data, " (", link, ") does not match its design matrix; ",
         "run bench/reference.R again", call. = FALSE)
  }
  rows
}

# The fit and the mean elapsed time of repeated fits (one fit takes milliseconds, about the
# resolution of the clock); a fit that does not converge keeps its warning out of the output,
# as the table reports convergence.
timed_fit <- function(X, y, link, moments) {
  fit_once <- function() {
    suppressWarnings(ep_glm_fit(X, y, family = link, prior_var = prior_var, moments = moments))
  }
  started <- proc.time()[["elapsed"]]
  for (repetition in seq_len(timing_repetitions)) fit <- fit_once()
  list(fit = fit, seconds = (proc.time()[["elapsed"]] - started) / timing_repetitions)
}

mean_error <- function(estimate, exact) max(abs(estimate - exact$mean) / exact$sd)
sd_ratio_range <- function(estimate, exact) range(estimate / exact$sd)

accuracy_row <- function(data, link, moments) {
  X <- data_sets[[data]]$X
  exact <- reference_for(data, link)
  evidence <- reference_evidence[reference_evidence$data == data & reference_evidence$link == link, ]
  timed <- tryCatch(timed_fit(X, data_sets[[data]]$y, link, moments),
                    error = function(e) conditionMessage(e))
  if (is.character(timed)) {
    # a fit that cannot be trusted is an error; the table says so
    return(data.frame(data = data, n = nrow(X), p = ncol(X), link = link, moments = moments,
                      mean_err = NA_real_, sd_ratio_min = NA_real_, sd_ratio_max = NA_real_,
                      log_ev_err = NA_real_, mcse = evidence$log_evidence_mcse, ms = NA_real_,
                      sweeps = NA_integer_, converged = FALSE, missed = "error: EP failed"))
  }
  fit <- timed$fit
  ratios <- sd_ratio_range(sqrt(diag(fit$vcov)), exact)
  row <- data.frame(data = data, n = nrow(X), p = ncol(X), link = link, moments = moments,
                    mean_err = mean_error(fit$coefficients, exact),
                    sd_ratio_min = ratios[1], sd_ratio_max = ratios[2],
                    log_ev_err = fit$log_marginal_likelihood - evidence$log_evidence,
                    mcse = evidence$log_evidence_mcse, ms = 1000 * timed$seconds,
                    sweeps = fit$sweeps, converged = fit$converged)
  row$missed <- missed_targets(row$mean_err, ratios, row$log_ev_err, targets)
  row
}

runs <- expand.grid(moments = c("exact", "closed_form"), link = c("probit", "logit"),
                    data = names(data_sets), stringsAsFactors = FALSE)
accuracy <- do.call(rbind, Map(accuracy_row, runs$data, runs$link, runs$moments))
utils::write.csv(accuracy, file.path("bench", "accuracy.csv"), row.names = FALSE)

cat(sprintf(paste("EP against the reference posteriors (prior N(0, %g)); targets: means within",
                  "%g sd, sds within %g%%, log marginal likelihood within %g\n"),
            prior_var, targets[["mean"]], 100 * targets[["sd"]], targets[["log_evidence"]]))
cat(sprintf(paste("The reference's Monte Carlo errors are at most %.4f posterior sd for a mean",
                  "and %.2f%% for an sd\n"),
            max(reference$mean_mcse / reference$sd), 100 * max(reference$sd_mcse / reference$sd)))
print_for_readme(accuracy)

