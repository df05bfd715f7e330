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
