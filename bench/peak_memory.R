# Peak resident memory of one ep_glm_fit() call beyond what the process held before it, in MB.
# Each fit runs in a fresh process with a fixed malloc mmap threshold, so that every large
# block is mapped when allocated and unmapped when freed and the high-water mark sees it.
#
# Usage, from the repository root after installing the package (Linux only):
#   Rscript bench/peak_memory.R n p link schedule threads moments [prior]
#       one fit (as bench.R runs it); prior is "shorthand" (prior_var = 25, the default) or
#       "autoscaled" (normal() on the predictors' scale, the intercept's at the centre)
#   Rscript bench/peak_memory.R table [n] [p]
#       the table of the README: probit and logit, both priors, 4 threads, n = 1e7, p = 10 by
#       default, each peak also in units of the design's n x p doubles
args <- commandArgs(trailingOnly = TRUE)
source(file.path("bench", "common.R"))

if (identical(args[1], "table")) {
  n <- if (length(args) >= 2) as.numeric(args[2]) else 1e7
  p <- if (length(args) >= 3) as.numeric(args[3]) else 10
  grid <- expand.grid(prior = c("shorthand", "autoscaled"), link = c("probit", "logit"),
                      stringsAsFactors = FALSE)
  design_mb <- 8 * n * p / 2^20
  rows <- lapply(seq_len(nrow(grid)), function(k) {
    out <- system2(file.path(R.home("bin"), "Rscript"),
                   c(file.path("bench", "peak_memory.R"), n, p, grid$link[k], "parallel", 4,
                     "exact", grid$prior[k]),
                   env = "MALLOC_MMAP_THRESHOLD_=65536", stdout = TRUE)
    peak <- as.numeric(out[length(out)])
    data.frame(n = n, p = p, link = grid$link[k], prior = grid$prior[k], peak_mb = round(peak),
               design_mb = round(design_mb), peak_over_design = round(peak / design_mb, 2))
  })
  print(do.call(rbind, rows), row.names = FALSE)
  quit(save = "no")
}

n <- as.numeric(args[1])
p <- as.numeric(args[2])
prior <- if (length(args) >= 7) args[7] else "shorthand"
d <- simulate(n, p)
invisible(loadNamespace("TAVRIN"))
fit <- if (prior == "shorthand") {
  function() ep_fit(d, args[3], args[4], as.integer(args[5]), args[6])
} else {
  function() {
    TAVRIN::ep_glm_fit(d$X, d$y, family = args[3], prior_intercept = TAVRIN::normal(),
                       moments = args[6],
                       control = TAVRIN::ep_control(schedule = args[4],
                                                    threads = as.integer(args[5])))
  }
}
cat(peak_memory_mb(fit()), "\n")
