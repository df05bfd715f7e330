# Speed and memory of ep_glm_fit() beside glm.fit() and fastglm().
#
# For each (n, p), link and moments of a grid: the median time of whole ep_glm_fit() calls with
# the sequential schedule and with the parallel schedule on 1, 2 and 4 threads, of glm.fit()
# and of fastglm() (Cholesky, method = 2) with the same link, all interleaved repeat by repeat
# in this R process; the ratio of the single-threaded parallel fit to fastglm, the speed-up of 4
# threads over 1; the sweeps of each schedule; and the peak memory of the parallel fit beyond the
# caller's data (measured in a fresh process). Writes bench/results.csv and bench/scaling.png
# (time against n and against p).
#
# Usage, from the repository root after `make install`:
#   Rscript bench/bench.R          # the full grid (n up to 1e6, p up to 1000): about 15 minutes
#   Rscript bench/bench.R quick    # a short grid
library(TAVRIN)
quick <- identical(commandArgs(trailingOnly = TRUE)[1], "quick")
source(file.path("bench", "common.R"))

have_fastglm <- requireNamespace("fastglm", quietly = TRUE)
if (!have_fastglm) message("fastglm is not installed: its column is left empty")

peak_extra_mb <- function(n, p, link, schedule, threads, moments) {
  if (!file.exists("/proc/self/status")) return(NA_real_)
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(file.path("bench", "peak_memory.R"), n, p, link, schedule, threads, moments),
                 env = "MALLOC_MMAP_THRESHOLD_=65536", stdout = TRUE)
  as.numeric(out[length(out)])
}

time_point <- function(n, p, link, moments, repeats, with_ml) {
  d <- simulate(n, p)
  ep <- function(schedule, threads) function() ep_fit(d, link, schedule, threads, moments)
  methods <- list(sequential = ep("sequential", 1L), parallel_1 = ep("parallel", 1L),
                  parallel_2 = ep("parallel", 2L), parallel_4 = ep("parallel", 4L))
  if (with_ml) {
    methods$glm <- function() suppressWarnings(glm.fit(d$X, d$y, family = binomial(link)))
    if (have_fastglm) {
      methods$fastglm <- function() {
        fastglm::fastglm(d$X, d$y, family = binomial(link), method = 2L)
      }
    }
  }
  seconds <- matrix(NA_real_, repeats, length(methods), dimnames = list(NULL, names(methods)))
  for (r in seq_len(repeats)) {
    for (k in names(methods)) {
      seconds[r, k] <- system.time(methods[[k]](), gcFirst = FALSE)[["elapsed"]]
    }
  }
  median_of <- function(k) if (k %in% colnames(seconds)) stats::median(seconds[, k]) else NA_real_
  out <- data.frame(link = link, moments = moments, n = n, p = p,
                    seq_s = median_of("sequential"), par1_s = median_of("parallel_1"),
                    par2_s = median_of("parallel_2"), par4_s = median_of("parallel_4"),
                    glm_s = median_of("glm"), fastglm_s = median_of("fastglm"))
  out$par1_vs_fastglm <- out$par1_s / out$fastglm_s
  out$speedup_4 <- out$par1_s / out$par4_s
  out$seq_sweeps <- ep_fit(d, link, "sequential", 1L, moments)$sweeps
  out$par_sweeps <- ep_fit(d, link, "parallel", 1L, moments)$sweeps
  out$peak1_mb <- peak_extra_mb(n, p, link, "parallel", 1L, moments)
  out$peak4_mb <- peak_extra_mb(n, p, link, "parallel", 4L, moments)
  out$x_mb <- 8 * n * p / 2^20
  out$pp_mb <- 8 * p^2 / 2^20  # one p x p matrix
  out
}

sizes <- if (quick) {
  data.frame(n = c(5000, 1e5, 2500), p = c(100, 10, 300))
} else {
  data.frame(n = c(5000, 5000, 1e6, 2500), p = c(100, 300, 10, 1000))
}
targets <- merge(sizes, data.frame(link = c("probit", "logit"), moments = "exact"))
moments <- merge(sizes[sizes$p == 10 | sizes$p == 300, ],
                 data.frame(link = c("probit", "logit"), moments = "closed_form"))
if (quick) {
  by_n <- data.frame(n = c(1e4, 1e5), p = 10)
  by_p <- data.frame(n = 2000, p = c(50, 200, 500))
} else {
  by_n <- data.frame(n = 10^(3:6), p = 10)
  by_p <- data.frame(n = 2500, p = c(50, 100, 200, 500, 1000))
}
scaling <- rbind(cbind(by_n, link = "probit", moments = "exact", set = "n"),
                 cbind(by_p, link = "probit", moments = "exact", set = "p"))
grid <- rbind(cbind(targets, set = "target"), cbind(moments, set = "moments"), scaling)

rows <- list()
for (k in seq_len(nrow(grid))) {
  g <- grid[k, ]
  cost <- g$n * g$p^2
  repeats <- if (cost < 1e9) 5 else if (cost < 2e9) 3 else 1
  row <- time_point(g$n, g$p, g$link, g$moments, repeats, with_ml = g$set != "moments")
  rows[[k]] <- cbind(set = g$set, row)
  print(rows[[k]][, -1], row.names = FALSE, digits = 3)
}
results <- do.call(rbind, rows)
utils::write.csv(results, file.path("bench", "results.csv"), row.names = FALSE)

cat("\nEP fits beside glm.fit and fastglm (median seconds; peak memory of the parallel fit",
    "beyond the caller's data):\n")
shown <- results
seconds <- grep("_s$|_vs_|speedup", names(shown))
shown[seconds] <- lapply(shown[seconds], signif, 3)
megabytes <- grep("_mb$", names(shown))
shown[megabytes] <- lapply(shown[megabytes], round, 1)
print(shown[, -1], row.names = FALSE)

grDevices::png(file.path("bench", "scaling.png"), width = 1000, height = 450)
op <- graphics::par(mfrow = c(1, 2))
columns <- c("seq_s", "par1_s", "par4_s", "glm_s", "fastglm_s")
labels <- c("EP sequential", "EP parallel, 1 thread", "EP parallel, 4 threads", "glm.fit",
            "fastglm (Cholesky)")
styles <- list(pch = c(19, 17, 2, 1, 0), lty = c(1, 1, 2, 3, 3))
for (set in c("n", "p")) {
  r <- results[results$set == set, ]
  x <- r[[set]]
  graphics::matplot(x, as.matrix(r[columns]), log = "xy", type = "b", col = 1,
                    pch = styles$pch, lty = styles$lty, xlab = set, ylab = "seconds",
                    main = if (set == "n") "Time against n (p = 10, probit)"
                           else sprintf("Time against p (n = %d, probit)", r$n[1]))
  graphics::legend("topleft", labels, pch = styles$pch, lty = styles$lty, bty = "n")
}
graphics::par(op)
invisible(grDevices::dev.off())
cat("\nWrote bench/results.csv and bench/scaling.png\n")
