# The memory estimate of the size check against the measured peak of ep_glm_fit() calls.
#
# For each (n, p, threads, schedule) of a grid, a fresh R process fits a simulated probit model
# with two damped sweeps (the peak is reached in the first sweep and in the covariance at the
# end, so more sweeps would not change it) under a fixed malloc mmap threshold, so that every
# large block is mapped when allocated and unmapped when freed, and reports the high-water mark
# of its resident memory beyond what it held before the call; beside it the estimate that
# ep_glm_fit() checks against the available memory. The target: within 20% at p = 3000
# on 1 and 8 threads.
#
# Usage, from the repository root after installing the package (Linux only):
#   Rscript bench/memory_estimate.R            # n = 4000, p = 3000 on 1 and 8 threads
#   Rscript bench/memory_estimate.R quick      # n = 2000, p = 1000
# Set TAVRIN_BENCH_CPUS (for example "0-2") to pin the fits to those cores with taskset, so that
# eight threads can be measured on a shared machine without taking eight cores.
args <- commandArgs(trailingOnly = TRUE)

if (identical(args[1], "child")) {
  n <- as.numeric(args[2])
  p <- as.numeric(args[3])
  threads <- as.integer(args[4])
  schedule <- args[5]
  source(file.path("bench", "common.R"))
  d <- simulate(n, p)
  invisible(loadNamespace("TAVRIN"))
  control <- TAVRIN::ep_control(schedule = schedule, threads = threads, max_sweeps = 2,
                                damping = 0.5)
  # as ep_glm_fit() checks it: the default prior is scaled to the columns, which the parallel
  # schedule (the first where n >= p) reads through a column map with its factor packed for them
  estimate <- TAVRIN:::memory_needed(n, p, schedule, threads,
                                     extra_square_matrices = if (n >= p) 0.5 else 0)
  peak <- peak_memory_mb(suppressWarnings(TAVRIN::ep_glm_fit(d$X, d$y, family = "probit",
                                                             control = control)))
  cat(peak, estimate / 2^20, "\n")
  quit(save = "no")
}

grid <- if (identical(args[1], "quick")) {
  expand.grid(n = 2000, p = 1000, threads = c(1, 8), schedule = c("parallel", "sequential"),
              stringsAsFactors = FALSE)
} else {
  rbind(expand.grid(n = 4000, p = 3000, threads = c(1, 8), schedule = "parallel",
                    stringsAsFactors = FALSE),
        data.frame(n = 4000, p = 3000, threads = 1, schedule = "sequential"))
}
cpus <- Sys.getenv("TAVRIN_BENCH_CPUS")
rscript <- file.path(R.home("bin"), "Rscript")
rows <- lapply(seq_len(nrow(grid)), function(k) {
  g <- grid[k, ]
  child <- c("bench/memory_estimate.R", "child", g$n, g$p, g$threads, g$schedule)
  command <- if (nzchar(cpus)) "taskset" else rscript
  command_args <- if (nzchar(cpus)) c("-c", cpus, rscript, child) else child
  out <- system2(command, command_args, env = "MALLOC_MMAP_THRESHOLD_=65536", stdout = TRUE)
  values <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
  data.frame(g, peak_mb = round(values[1]), estimate_mb = round(values[2]),
             estimate_over_peak = round(values[2] / values[1], 3))
})
print(do.call(rbind, rows), row.names = FALSE)
