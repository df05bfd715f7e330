# Ctrl-C during a long fit: the process interrupts itself during fits that would run for much
# longer, and reports how long each interrupt took to be honoured, whether memory came back,
# and that the next fit works. Two fits: a long sweep over the data (n = 20000, p = 400), and
# a wide design (p = 3000) whose time goes into the O(p^3) factorisation at the end of each
# sweep. Usage: Rscript bench/interrupt.R
library(TAVRIN)

rss_mb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# Sends SIGINT to this process `after` seconds into fit(), and returns how long after the
# signal the interrupt reached R.
interrupt_delay <- function(fit, after) {
  system(sprintf("sleep %.2f && kill -INT %d", after, Sys.getpid()), wait = FALSE)
  start <- Sys.time()
  caught <- tryCatch({
    fit()
    NA
  }, interrupt = function(condition) Sys.time())
  if (is.na(caught)) stop("the fit finished before the interrupt arrived")
  as.numeric(difftime(caught, start, units = "secs")) - after
}

simulate <- function(n, p) {
  X <- cbind(1, matrix(rnorm(n * (p - 1)), n) / sqrt(p))
  list(X = X, Y = matrix(as.numeric(runif(n) < pnorm(drop(X %*% rnorm(p))))))
}

set.seed(1)
long <- simulate(20000, 400)
wide <- simulate(10, 3000) # a sweep of well under a second, then 4 s of factorisation
rounds <- list(
  list(data = long, after = 1),
  list(data = wide, after = 1), list(data = wide, after = 1.7), list(data = wide, after = 2.4),
  list(data = wide, after = 3.1), list(data = long, after = 1)
)
rss <- numeric()
for (k in seq_along(rounds)) {
  invisible(gc())
  rss[k] <- rss_mb()
  d <- rounds[[k]]$data
  delay <- interrupt_delay(function() EPprobitCxx(d$X, d$Y, 25), rounds[[k]]$after)
  cat(sprintf("round %d (n = %d, p = %d, signal at %.1f s): interrupted %.3f s after the signal; resident memory %.1f MB\n",
              k, nrow(d$X), ncol(d$X), rounds[[k]]$after, delay, rss[k]))
}
small <- EPprobitCxx(long$X[1:200, 1:5], long$Y[1:200, , drop = FALSE], 25)
cat(sprintf("after the interrupts: a new fit returns Z = %.4f; memory grew by %.1f MB over %d rounds\n",
            small$Z, rss[length(rss)] - rss[1], length(rss)))
