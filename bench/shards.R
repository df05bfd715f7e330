# Sharded fits on a local PSOCK cluster against the parallel schedule of one process on the same
# rows in the same row blocks: time per fit and per sweep, speed-up with the number of workers,
# bytes moved per sweep, and the calling process's peak memory.
# Usage: Rscript bench/shards.R [n] [p] [workers...]      (defaults: 2e6 50 1 2 4; Linux)
# Each worker simulates its own shard (a logit model, the rows never pass through this
# process); the one-process fit simulates the same rows and runs with as many threads as there
# are workers. The results are appended to bench/shards.csv.
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[1]) else 2e6
p <- if (length(args) >= 2) as.integer(args[2]) else 50L
worker_counts <- if (length(args) >= 3) as.integer(args[-(1:2)]) else c(1L, 2L, 4L)
shard_count <- max(worker_counts)
library(TAVRIN)

# Shard k of n rows cut into shard_count consecutive parts, from its own seed, column by column
# so that the design is the only large allocation (the same draws as one rnorm() of all the
# predictors, which fills the columns in turn).
simulate_shard <- function(k, n, p, shards) {
  rows <- diff(round(seq(0, n, length.out = shards + 1)))[k]
  beta <- local({ set.seed(1); rnorm(p) })
  set.seed(1000 + k)
  x <- matrix(1, rows, p)
  eta <- rep(beta[1], rows)
  for (j in seq_len(p)[-1]) {
    x[, j] <- rnorm(rows) / sqrt(p)
    eta <- eta + x[, j] * beta[j]
  }
  list(x = x, y = as.numeric(runif(rows) < plogis(eta)))
}

peak_mb <- function() {
  line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
resident_mb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

control <- ep_control(schedule = "parallel")
traced <- ep_control(schedule = "parallel", trace = TRUE)
shard_task <- utils::getFromNamespace("shard_task", "TAVRIN")
sweep_task <- utils::getFromNamespace("sweep_task", "TAVRIN")
# The doubles of the factor as the sweeps read it: strips of 6 columns, each as long as its last
# column.
packed_size <- function(p) {
  starts <- seq(0, p - 1, by = 6)
  sum((starts + 6) * 6)
}
# Seconds per EP sweep from the trace's elapsed times (the start and the Newton passes before
# the first sweep are left out).
sweep_seconds <- function(trace) {
  elapsed <- as.numeric(sub(".* ([0-9.]+) s$", "\\1", grep("^EP sweep", trace, value = TRUE)))
  diff(range(elapsed)) / (length(elapsed) - 1)
}
results <- list()
invisible(gc())
cat("5", file = "/proc/self/clear_refs")
before <- resident_mb()
for (workers in worker_counts) {
  cl <- parallel::makePSOCKcluster(workers)
  parallel::clusterCall(cl, function(paths) invisible(.libPaths(paths)), .libPaths())
  load <- local({
    n <- n; p <- p; shards <- shard_count; simulate_shard <- simulate_shard
    function(k) simulate_shard(k, n, p, shards)
  })
  shards <- ep_shards(cl, load, seq_len(shard_count))
  fit_time <- system.time(trace <- utils::capture.output(
    sharded <- ep_glm_fit(shards, prior_var = 25, control = traced)))
  # what one sweep sends: the call with the mean and the packed factor to each worker, and each
  # shard's partial sums back
  call <- list(fun = shard_task, args = list(shards$state$id, sweep_task, "ep", 1, numeric(p),
                                             numeric(packed_size(p))))
  broadcast <- length(serialize(call, NULL))
  gathered <- length(serialize(list(cross = numeric(p * (p + 1) / 2), h = numeric(p), z = 0),
                               NULL))
  worker_peak <- unlist(parallel::clusterCall(cl, function() {
    line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }))
  parallel::stopCluster(cl)
  results[[length(results) + 1]] <- data.frame(
    n = n, p = p, engine = "shards", workers = workers, shards = shard_count,
    fit_s = fit_time[["elapsed"]], sweeps = sharded$sweeps, sweep_s = sweep_seconds(trace),
    bytes_per_sweep = workers * broadcast + shard_count * gathered,
    caller_peak_mb = peak_mb() - before, worker_peak_mb = max(worker_peak),
    same_bits = NA)
  print(results[[length(results)]])
}
shard_fits <- results

# The parallel schedule of one process on the same rows and row blocks, where they fit.
x <- matrix(0, n, p)
y <- numeric(n)
start <- 0
for (k in seq_len(shard_count)) {
  part <- simulate_shard(k, n, p, shard_count)
  rows <- start + seq_len(nrow(part$x))
  x[rows, ] <- part$x
  y[rows] <- part$y
  start <- start + nrow(part$x)
  rm(part)
  invisible(gc())
}
for (threads in worker_counts) {
  in_blocks <- ep_control(schedule = "parallel", threads = threads, trace = TRUE)
  in_blocks$blocks <- as.double(diff(round(seq(0, n, length.out = shard_count + 1))))
  fit_time <- system.time(trace <- utils::capture.output(
    one <- ep_glm_fit(x, y, prior_var = 25, control = in_blocks)))
  results[[length(results) + 1]] <- data.frame(
    n = n, p = p, engine = "one process", workers = threads, shards = shard_count,
    fit_s = fit_time[["elapsed"]], sweeps = one$sweeps, sweep_s = sweep_seconds(trace),
    bytes_per_sweep = 0,
    caller_peak_mb = peak_mb() - before, worker_peak_mb = NA,
    same_bits = identical(one$coefficients, sharded$coefficients) &&
      identical(one$vcov, sharded$vcov))
  print(results[[length(results)]])
}
table <- do.call(rbind, results)
table$speed_up <- ave(table$fit_s, table$engine, FUN = function(t) t[1] / t)
print(table, digits = 4)
out <- file.path("bench", "shards.csv")
utils::write.table(table, out, sep = ",", row.names = FALSE, append = file.exists(out),
                   col.names = !file.exists(out))
