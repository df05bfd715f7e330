# Shared by the benchmark scripts: a probit-model design with an intercept and p - 1
# standardised predictors scaled so that the linear predictor has standard deviation about 1.
simulate <- function(n, p, seed = 1) {
  set.seed(seed)
  X <- cbind(1, matrix(rnorm(n * (p - 1)), n) / sqrt(p))
  y <- as.numeric(runif(n) < pnorm(drop(X %*% rnorm(p))))
  list(X = X, y = y, Y = matrix(y))
}

# The EP fit that a benchmark row times: schedule, threads and moments as named there.
ep_fit <- function(d, link, schedule, threads, moments) {
  TAVRIN::ep_glm_fit(d$X, d$y, family = link, prior_var = 25, moments = moments,
                     control = TAVRIN::ep_control(schedule = schedule, threads = threads,
                                                  max_sweeps = 100))
}

# The high-water mark of the process's resident memory while `expr` is evaluated, beyond what
# it held before, in MB (Linux; run under a fixed malloc mmap threshold, so that every large
# block is mapped when allocated and unmapped when freed and the mark sees it).
peak_memory_mb <- function(expr) {
  read_kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line))
  }
  invisible(gc())
  cat("5", file = "/proc/self/clear_refs") # resets the high-water mark to the current size
  before <- read_kb("VmRSS")
  force(expr)
  (read_kb("VmHWM") - before) / 1024
}

# Accuracy tables against reference posteriors: the targets a row misses, by name, from its
# largest mean error (in reference sds), the range of its sd ratios and its log evidence error.
missed_targets <- function(mean_err, ratios, log_ev_err, targets) {
  missed <- c(mean = mean_err > targets[["mean"]], sd = max(abs(ratios - 1)) > targets[["sd"]],
              log_ev = abs(log_ev_err) > targets[["log_evidence"]])
  paste(names(missed)[missed], collapse = ",")
}

# A fixed-width table in a code block, with each range of sd ratios in one column: numbers to
# four decimals, but those named in `decimals` (e.g. c(ms = 1)).
print_for_readme <- function(table, decimals = c(ms = 1)) {
  shown <- table
  doubles <- vapply(shown, is.double, logical(1))
  shown[doubles] <- lapply(shown[doubles], function(column) formatC(column, 4, format = "f"))
  for (name in intersect(names(decimals), names(table))) {
    shown[[name]] <- formatC(table[[name]], decimals[[name]], format = "f")
  }
  shown$sd_ratio_min <- sprintf("%.3f-%.3f", table$sd_ratio_min, table$sd_ratio_max)
  names(shown)[names(shown) == "sd_ratio_min"] <- "sd_ratio"
  shown$sd_ratio_max <- NULL
  cat("```\n")
  print(shown, row.names = FALSE)
  cat("```\n")
}
