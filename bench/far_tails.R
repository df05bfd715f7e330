# Time of fits whose linear predictors reach far into the tails (offsets or prior means of
# 1e7 to 1e10) beside the same fits at ordinary values: 8 rows of counts and of 0/1 responses,
# each link, both schedules. Prints the median seconds of each group and the slowest fit.
# Usage, from the repository root after installing the package: Rscript bench/far_tails.R
library(TAVRIN)
set.seed(1)
d <- data.frame(x = rnorm(8), s = rpois(8, 3), f = rpois(8, 3), y = rbinom(8, 1, 0.5))
seconds <- function(expr) {
  start <- proc.time()[["elapsed"]]
  tryCatch(expr, error = function(e) NULL)
  proc.time()[["elapsed"]] - start
}
rows <- list()
for (link in c("probit", "logit", "cloglog")) {
  for (size in c(1, 1e7, 1e10, -1e10)) {
    for (schedule in c("parallel", "sequential")) {
      d$o <- size * c(1, -1)
      control <- ep_control(schedule = schedule)
      times <- c(
        counts_offset = seconds(ep_glm(cbind(s, f) ~ x, d, family = link, offset = o,
                                       control = control)),
        binary_prior_mean = seconds(ep_glm(y ~ x, d, family = link, prior_mean = size,
                                           control = control)),
        counts_prior_mean = seconds(ep_glm(cbind(s, f) ~ x, d, family = link,
                                           prior_mean = size, control = control)))
      rows[[length(rows) + 1L]] <- data.frame(link = link, size = size, schedule = schedule,
                                              case = names(times), seconds = times)
    }
  }
}
results <- do.call(rbind, rows)
results$tail <- ifelse(results$size == 1, "ordinary", "far tail")
print(aggregate(seconds ~ tail + link, results, median))
cat("slowest fit:", format(max(results$seconds)), "s\n")
print(results[which.max(results$seconds), ], row.names = FALSE)
