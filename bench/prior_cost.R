# Cost of heavy-tailed priors: the median time of whole ep_glm_fit() calls with Student-t
# (3 df), Cauchy and Laplace priors against the same fit with the Gaussian prior normal(), all
# with location 0, scale 2.5 and autoscale = FALSE on every coefficient, on one thread, for both
# links and both schedules, at n = 5000, p = 100 and n = 1e6, p = 10 (the probit-model designs
# of bench/common.R). The fits of one size are interleaved repetition by repetition, so that
# drifts of the machine fall on all of them alike. `ratio` is the median time over the Gaussian
# fit's on the same link and schedule (target: at most 1.3 for Student-t); the sweeps say how
# much of a difference is more iterations rather than dearer ones. A prior that a schedule
# refuses is reported with the message.
#
# Writes bench/prior_cost.csv and prints a table for the README.
#
# Usage, from the repository root after `R CMD INSTALL .` (about 5 minutes):
#   Rscript bench/prior_cost.R
library(TAVRIN)
options(width = 160)
source(file.path("bench", "common.R"))

sizes <- data.frame(n = c(5000, 1e6), p = c(100, 10), repetitions = c(21L, 7L))
priors <- list(
  "normal(2.5)" = normal(0, 2.5, autoscale = FALSE),
  "student_t(3, 2.5)" = student_t(3, 0, 2.5, autoscale = FALSE),
  "cauchy(2.5)" = cauchy(0, 2.5, autoscale = FALSE),
  "laplace(2.5)" = laplace(0, 2.5, autoscale = FALSE)
)
links <- c("probit", "logit")
schedules <- c("sequential", "parallel")

fit_with <- function(d, link, schedule, prior) {
  suppressWarnings(ep_glm_fit(d$X, d$y, family = link, prior = prior,
                              control = ep_control(schedule = schedule, threads = 1L,
                                                   max_sweeps = 100)))
}

cost_of_size <- function(n, p, repetitions) {
  d <- simulate(n, p)
  cases <- expand.grid(prior = names(priors), schedule = schedules, link = links,
                       stringsAsFactors = FALSE)[c("link", "schedule", "prior")]
  # One fit of each case first: its sweeps and convergence, or the message of a refusal.
  first <- lapply(seq_len(nrow(cases)), function(k) {
    tryCatch(fit_with(d, cases$link[k], cases$schedule[k], priors[[cases$prior[k]]]),
             error = function(e) conditionMessage(e))
  })
  refused <- vapply(first, is.character, logical(1))
  seconds <- matrix(NA_real_, repetitions, nrow(cases))
  for (r in seq_len(repetitions)) {
    for (k in which(!refused)) {
      seconds[r, k] <- system.time(
        fit_with(d, cases$link[k], cases$schedule[k], priors[[cases$prior[k]]]),
        gcFirst = FALSE)[["elapsed"]]
    }
  }
  cases$n <- n
  cases$p <- p
  cases$seconds <- apply(seconds, 2L, stats::median)
  gaussian <- match(paste(cases$link, cases$schedule, "normal(2.5)"),
                    paste(cases$link, cases$schedule, cases$prior))
  cases$ratio <- cases$seconds / cases$seconds[gaussian]
  cases$sweeps <- vapply(first, function(fit) if (is.character(fit)) NA_integer_
                         else as.integer(fit$sweeps), integer(1))
  cases$converged <- vapply(first, function(fit) if (is.character(fit)) NA
                            else isTRUE(fit$converged), logical(1))
  cases$refused <- vapply(first, function(fit) if (is.character(fit)) fit else "", character(1))
  cases
}

cost <- do.call(rbind, Map(cost_of_size, sizes$n, sizes$p, sizes$repetitions))
utils::write.csv(cost, file.path("bench", "prior_cost.csv"), row.names = FALSE)

# One row per link, schedule and size: the Gaussian fit's time, the other priors' ratios to it
# and the sweeps of each, in the order of `priors`.
wide <- function(cost) {
  groups <- split(cost, paste(cost$n, cost$link, cost$schedule), drop = TRUE)
  rows <- lapply(groups, function(group) {
    group <- group[match(names(priors), group$prior), ]
    ratios <- stats::setNames(as.list(formatC(group$ratio[-1], 2, format = "f")),
                              paste0("x_", sub("\\(.*", "", group$prior[-1])))
    data.frame(link = group$link[1], schedule = group$schedule[1],
               n = formatC(group$n[1], format = "d"), p = group$p[1],
               normal_s = formatC(group$seconds[1], 3, format = "f"), ratios,
               sweeps = paste(group$sweeps, collapse = "/"), check.names = FALSE)
  })
  shown <- do.call(rbind, rows)
  shown[order(-as.numeric(shown$p), shown$link == "logit", shown$schedule), ]
}

cat("Median time of ep_glm_fit() with normal(0, 2.5) on one thread (`normal_s`) and the ratios of",
    "the other priors' times to it on the same link and schedule (target for Student-t: at most",
    "1.3); sweeps in the order", paste(names(priors), collapse = ", "), "\n")
cat("```\n")
print(wide(cost), row.names = FALSE)
cat("```\n")
if (any(nzchar(cost$refused))) {
  cat("\nRefused:\n")
  refusals <- unique(cost[nzchar(cost$refused), c("schedule", "prior", "refused")])
  for (k in seq_len(nrow(refusals))) {
    cat(sprintf("- %s, %s: %s\n", refusals$schedule[k], refusals$prior[k], refusals$refused[k]))
  }
}
