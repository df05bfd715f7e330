# GFLOP/s of the parallel schedule's kernels on one thread, beside the loaded BLAS's dsyrk and
# dgemm: the weighted cross product X'TX (n p^2 operations for its upper triangle), the
# Cholesky factorisation of Q (p^3 / 3) and one whole sweep (2 n p^2 + p^3 / 3: the
# substitution of every row through the factor, the cross product and the factorisation),
# timed as the difference of fits of 2 and 6 sweeps. Best of several repeats.
#
# Usage, from the repository root (Rcpp compiles bench/kernels.cpp with R's flags):
#   Rscript bench/kernels.R
src <- normalizePath("src")
code <- gsub("@SRC@", src, readLines(file.path("bench", "kernels.cpp")), fixed = TRUE)
Rcpp::sourceCpp(code = paste(code, collapse = "\n"))

cat("BLAS:", extSoftVersion()[["BLAS"]], "\n")
best <- function(f, repeats = 3) {
  min(vapply(seq_len(repeats), function(r) system.time(f(), gcFirst = FALSE)[["elapsed"]], 0))
}
sizes <- data.frame(n = c(5000, 5000, 2500, 10000), p = c(100, 300, 1000, 2000))
rows <- list()
for (k in seq_len(nrow(sizes))) {
  n <- sizes$n[k]
  p <- sizes$p[k]
  set.seed(k)
  X <- cbind(1, matrix(rnorm(n * (p - 1)), n) / sqrt(p))
  tau <- runif(n, 0.1, 1)
  positive <- as.numeric(runif(n) < pnorm(drop(X %*% rnorm(p))))
  Q <- crossprod(X * sqrt(tau)) + diag(p) / 25
  repeats <- if (n * p^2 > 4e9) 2 else 5
  cross <- time_weighted_cross(X, tau, repeats)
  chol_s <- time_cholesky(Q, 1L, repeats)
  sweep <- (time_sweeps(X, positive, 6L, repeats) - time_sweeps(X, positive, 2L, repeats)) / 4
  dsyrk <- if (p <= 1000) best(function() crossprod(X)) else NA_real_
  rows[[k]] <- data.frame(n = n, p = p,
                          cross_gflops = n * p^2 / cross / 1e9,
                          dsyrk_gflops = n * p * (p + 1) / dsyrk / 1e9,
                          cholesky_gflops = p^3 / 3 / chol_s / 1e9,
                          sweep_s = sweep, sweep_gflops = (2 * n * p^2 + p^3 / 3) / sweep / 1e9)
  print(rows[[k]], row.names = FALSE, digits = 3)
}
A <- matrix(rnorm(2000 * 2000), 2000)
cat(sprintf("dgemm %.1f GFLOP/s\n", 2 * 2000^3 / best(function() A %*% A) / 1e9))
# The factorisation on 1 and 4 threads (a short burst: note the machine's load beside it).
for (p in c(300, 1000, 2000)) {
  Q <- crossprod(A[, seq_len(p)]) + diag(p)
  for (threads in c(1L, 4L)) {
    seconds <- time_cholesky(Q, threads, if (p < 2000) 15L else 3L)
    cat(sprintf("Cholesky at p = %d on %d thread(s): %.2f ms, %.1f GFLOP/s\n", p, threads,
                1000 * seconds, p^3 / 3 / seconds / 1e9))
  }
}
cat("load average:", system("uptime", intern = TRUE), "\n")
