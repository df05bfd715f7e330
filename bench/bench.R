# Speed and memory of the EP engines beside glm.fit().
#
# For each (n, p) of a grid and each link: the median time of a whole EPprobitCxx/EPlogitCxx
# call and of glm.fit() with the same link, the two interleaved in this R process; their ratio;
# the number of EP sweeps; and the call's peak memory beyond the caller's data, in copies of X
# and in MB. Writes bench/results.csv and bench/scaling.png (time against n and against p).
#
# Usage, from the repository root after `make install`:
#   Rscript bench/bench.R          # the full grid (n up to 1e6, p up to 2000): about 15 minutes
#   Rscript bench/bench.R quick    # the two comparison points and a short grid
library(TAVRIN)
quick <- identical(commandArgs(trailingOnly = TRUE)[1], "quick")

# The sweep count is not part of the engines' result; read it from the engine class itself.
Rcpp::sourceCpp(code = sprintf('
// [[Rcpp::depends(RcppArmadillo, BH)]]
#include <RcppArmadillo.h>
#include "%s"
// [[Rcpp::export]]
int ep_sweeps(arma::mat X, arma::mat Y, double v, bool probit) {
  if (probit) { tavrin::EPprobit e; e(X, Y, 1.0, v); return e.sweeps; }
  tavrin::EPlogit e; e(X, Y, 1.0, v); return e.sweeps;
}', normalizePath(file.path("src", "ep_engine.h"))))

source(file.path("bench", "common.R"))

peak_extra_mb <- function(n, p, link) {
  if (!file.exists("/proc/self/status")) return(NA_real_)
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(file.path("bench", "peak_memory.R"), n, p, link),
                 env = "MALLOC_MMAP_THRESHOLD_=65536", stdout = TRUE)
  as.numeric(out[length(out)])
}

time_point <- function(n, p, link, repeats, with_glm) {
  d <- simulate(n, p)
  engine <- if (link == "probit") EPprobitCxx else EPlogitCxx
  ep <- ml <- numeric()
  for (r in seq_len(repeats)) {
    ep <- c(ep, system.time(engine(d$X, d$Y, 25), gcFirst = FALSE)[["elapsed"]])
    if (with_glm) {
      ml <- c(ml, system.time(suppressWarnings(glm.fit(d$X, d$y, family = binomial(link))),
                              gcFirst = FALSE)[["elapsed"]])
    }
  }
  x_mb <- 8 * n * p / 2^20
  peak <- peak_extra_mb(n, p, link)
  data.frame(link = link, n = n, p = p, ep_s = median(ep),
             glm_s = if (with_glm) median(ml) else NA_real_,
             ratio = if (with_glm) median(ep) / median(ml) else NA_real_,
             sweeps = ep_sweeps(d$X, d$Y, 25, link == "probit"),
             peak_mb = peak, x_mb = x_mb,
             # one copy of X, three p x p working matrices, the result's p x p matrix and
             # three n-vectors (the copy of Y and the site parameters)
             budget_mb = x_mb + 8 * (4 * p^2 + 3 * n) / 2^20)
}

targets <- expand.grid(n = 5000, p = c(100, 300), link = c("probit", "logit"),
                       stringsAsFactors = FALSE)
if (quick) {
  by_n <- data.frame(n = c(1e4, 1e5), p = 10, link = "probit")
  by_p <- data.frame(n = 2000, p = c(50, 200, 500), link = "probit")
} else {
  by_n <- data.frame(n = 10^(3:6), p = 10, link = "probit")
  by_p <- data.frame(n = 2500, p = c(50, 100, 200, 500, 1000, 2000), link = "probit")
}
grid <- rbind(cbind(targets, set = "target"), cbind(by_n, set = "n"), cbind(by_p, set = "p"))

rows <- list()
for (k in seq_len(nrow(grid))) {
  g <- grid[k, ]
  cost <- g$n * g$p^2
  repeats <- if (cost < 1e9) 5 else if (cost < 2e10) 3 else 1
  with_glm <- g$p <= 1000
  row <- time_point(g$n, g$p, g$link, repeats, with_glm)
  rows[[k]] <- cbind(set = g$set, row)
  print(rows[[k]][, c("link", "n", "p", "ep_s", "glm_s", "ratio", "sweeps", "peak_mb",
                      "budget_mb")], row.names = FALSE)
}
results <- do.call(rbind, rows)
utils::write.csv(results, file.path("bench", "results.csv"), row.names = FALSE)

cat("\nEP against glm.fit (median seconds; peak memory beyond the caller's data):\n")
shown <- results
shown[, c("ep_s", "glm_s", "ratio")] <- lapply(shown[, c("ep_s", "glm_s", "ratio")], signif, 3)
shown[, c("peak_mb", "x_mb", "budget_mb")] <- lapply(shown[, c("peak_mb", "x_mb", "budget_mb")],
                                                    round, 1)
print(shown[, -1], row.names = FALSE)

grDevices::png(file.path("bench", "scaling.png"), width = 1000, height = 450)
op <- graphics::par(mfrow = c(1, 2))
for (set in c("n", "p")) {
  r <- results[results$set == set, ]
  x <- r[[set]]
  graphics::plot(x, r$ep_s, log = "xy", type = "b", pch = 19, xlab = set, ylab = "seconds",
                 ylim = range(c(r$ep_s, r$glm_s), na.rm = TRUE),
                 main = if (set == "n") "Time against n (p = 10, probit)"
                        else sprintf("Time against p (n = %d, probit)", r$n[1]))
  graphics::lines(x, r$glm_s, type = "b", pch = 1, lty = 2)
  slope <- if (set == "n") 1 else 2
  graphics::lines(x, r$ep_s[nrow(r)] * (x / x[nrow(r)])^slope, col = "grey50", lty = 3)
  graphics::legend("topleft", c("EP", "glm.fit", sprintf("slope %d", slope)),
                   lty = c(1, 2, 3), pch = c(19, 1, NA), col = c(1, 1, "grey50"), bty = "n")
}
graphics::par(op)
invisible(grDevices::dev.off())
cat("\nWrote bench/results.csv and bench/scaling.png\n")
