# Ctrl-C during a long fit: the process interrupts itself one second into a fit that would run
# for much longer, and reports how long the interrupt took to be honoured, whether memory
# came back, and that the next fit works. Usage: Rscript bench/interrupt.R
library(TAVRIN)
set.seed(1)
n <- 20000
p <- 400
X <- cbind(1, matrix(rnorm(n * (p - 1)), n) / sqrt(p))
Y <- matrix(as.numeric(runif(n) < pnorm(drop(X %*% rnorm(p)))))

rss_mb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

rss <- numeric()
for (round in 1:5) {
  invisible(gc())
  rss[round] <- rss_mb()
  system(sprintf("sleep 1 && kill -INT %d", Sys.getpid()), wait = FALSE)
  start <- Sys.time()
  caught <- tryCatch({
    EPprobitCxx(X, Y, 25)
    NA
  }, interrupt = function(condition) Sys.time())
  if (is.na(caught)) stop("the fit finished before the interrupt arrived")
  cat(sprintf("round %d: interrupted %.3f s after the signal; resident memory %.1f MB\n",
              round, as.numeric(difftime(caught, start, units = "secs")) - 1, rss[round]))
}
small <- EPprobitCxx(X[1:200, 1:5], Y[1:200, , drop = FALSE], 25)
cat(sprintf("after the interrupts: a new fit returns Z = %.4f; memory grew by %.1f MB over %d rounds\n",
            small$Z, rss[length(rss)] - rss[1], length(rss)))
