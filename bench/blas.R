# Single-threaded whole ep_glm_fit() calls beside fastglm's Cholesky IRLS and glm.fit() under
# whichever BLAS this R process has loaded (bench/blas.sh runs it under R's reference BLAS and
# under OpenBLAS). For each (n, p) and link, the methods are timed in turn, repeat by repeat,
# and the medians reported, with the EP sweeps, the ratio to fastglm and the BLAS's own dgemm
# and dsyrk rates (GFLOP/s, best of three). fastglm calls no BLAS, so its times do not move
# with it; glm.fit's QR does.
#
# Usage, from the repository root after `make install`:
#   Rscript bench/blas.R [label]   # writes bench/blas-<label>.csv (label "blas" by default)
library(TAVRIN)
source(file.path("bench", "common.R"))
label <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(label)) label <- "blas"
stopifnot(requireNamespace("fastglm", quietly = TRUE))

cat("BLAS:  ", extSoftVersion()[["BLAS"]], "\nLAPACK:", La_library(), "\n")
cat("OPENBLAS_NUM_THREADS =", Sys.getenv("OPENBLAS_NUM_THREADS", "(unset)"), "\n")

best_seconds <- function(f, repeats = 3) {
  min(vapply(seq_len(repeats), function(r) system.time(f(), gcFirst = FALSE)[["elapsed"]], 0))
}
set.seed(1)
A <- matrix(rnorm(2000 * 2000), 2000)
B <- matrix(rnorm(2000 * 2000), 2000)
X <- matrix(rnorm(5000 * 1000), 5000)
rates <- c(dgemm = 2 * 2000^3 / best_seconds(function() A %*% B) / 1e9,
           dsyrk = 5000 * 1000 * 1001 / best_seconds(function() crossprod(X)) / 1e9)
rm(A, B, X)
cat(sprintf("dgemm %.1f GFLOP/s (2000 x 2000 times 2000 x 2000), dsyrk %.1f GFLOP/s (X'X, X 5000 x 1000)\n",
            rates[["dgemm"]], rates[["dsyrk"]]))

time_point <- function(n, p, link, repeats) {
  d <- simulate(n, p)
  methods <- list(
    ep = function() ep_fit(d, link, "parallel", 1L, "exact"),
    fastglm = function() fastglm::fastglm(d$X, d$y, family = binomial(link), method = 2L),
    glm = function() suppressWarnings(glm.fit(d$X, d$y, family = binomial(link))))
  seconds <- matrix(NA_real_, repeats, length(methods), dimnames = list(NULL, names(methods)))
  for (r in seq_len(repeats)) {
    for (k in names(methods)) {
      seconds[r, k] <- system.time(methods[[k]](), gcFirst = FALSE)[["elapsed"]]
    }
  }
  med <- apply(seconds, 2, stats::median)
  data.frame(link = link, n = n, p = p, ep_s = med[["ep"]], fastglm_s = med[["fastglm"]],
             glm_s = med[["glm"]], ep_vs_fastglm = med[["ep"]] / med[["fastglm"]],
             ep_sweeps = ep_fit(d, link, "parallel", 1L, "exact")$sweeps)
}

sizes <- data.frame(n = c(5000, 5000, 1e6, 2500), p = c(100, 300, 10, 1000))
grid <- merge(data.frame(link = c("probit", "logit")), sizes, sort = FALSE)
rows <- list()
for (k in seq_len(nrow(grid))) {
  g <- grid[k, ]
  cost <- g$n * g$p^2
  repeats <- if (cost < 1e9) 7 else 3
  rows[[k]] <- time_point(g$n, g$p, g$link, repeats)
  print(rows[[k]], row.names = FALSE, digits = 3)
}
results <- do.call(rbind, rows)
results$dgemm_gflops <- rates[["dgemm"]]
results$dsyrk_gflops <- rates[["dsyrk"]]
utils::write.csv(results, file.path("bench", paste0("blas-", label, ".csv")), row.names = FALSE)
shown <- results[c("link", "n", "p", "ep_s", "fastglm_s", "glm_s", "ep_vs_fastglm",
                   "ep_sweeps")]
shown[4:7] <- lapply(shown[4:7], signif, 3)
cat("\n")
print(shown, row.names = FALSE)
