# The sampler's unit of work: the log posterior and its gradient at 1,000 draws (one leapfrog
# step of importance_correction()'s 1,000 chains), on one thread, for the fits that the
# correction hands to its sampler (Ionosphere, both links; Sonar, logit) and for a design of
# one column and 25,600 rows, where the links' log-probabilities are the whole cost. Prints
# the shortest of 10 timings of 20 calls, in milliseconds a call, for the build on the library
# path; to compare two builds, alternate between them:
#   for i in 1 2 3; do for lib in /tmp/lib-a /tmp/lib-b; do
#     R_LIBS=$lib Rscript bench/sampler_gradients.R; done; done
# Needs mlbench for Sonar; under a minute.
suppressMessages(library(TAVRIN))
source(file.path("bench", "reference", "data_sets.R"))
data_sets <- benchmark_data_sets()
sonar <- get(utils::data("Sonar", package = "mlbench", envir = environment()))
data_sets$sonar <- design(standardised(sonar[paste0("V", 1:60)]), sonar$Class, "M")
set.seed(1)
n <- 25600
data_sets$one_column <- list(X = matrix(1, n, 1), y = stats::rbinom(n, 1, 0.5))

cases <- list(c("one_column", "probit"), c("one_column", "logit"), c("ionosphere", "probit"),
              c("ionosphere", "logit"), c("sonar", "logit"))
milliseconds <- c()
for (case in cases) {
  d <- data_sets[[case[1]]]
  fit <- suppressWarnings(ep_glm_fit(d$X, d$y, family = case[2], prior_var = 25))
  rows <- TAVRIN:::likelihood_rows(fit)
  beta <- draw_coefficients(fit, 1000, seed = 1)
  if (case[1] == "one_column") {
    # linear predictors spread over the links' ranges, 100 draws of 25,600 rows
    rows$x <- matrix(stats::rnorm(n, sd = 2), n, 1)
    beta <- matrix(stats::rnorm(100, 1, 0.01), 100, 1)
  }
  call <- function() TAVRIN:::log_posterior(fit, beta, rows, 1L, gradient = TRUE)
  call()
  milliseconds[paste(case, collapse = " ")] <- 1000 * min(replicate(10, {
    system.time(for (i in 1:20) call())[["elapsed"]] / 20
  }))
}
cat(format(packageVersion("TAVRIN")), sprintf("%s %.2f;", names(milliseconds), milliseconds),
    "\n")
