# Peak resident memory of one ep_glm_fit() call beyond what the process held before it, in MB.
# Run by bench.R in a fresh process with a fixed malloc mmap threshold, so that every large
# block is mapped when allocated and unmapped when freed and the high-water mark sees it.
# Usage: Rscript bench/peak_memory.R n p link schedule threads moments   (Linux only)
args <- commandArgs(trailingOnly = TRUE)
n <- as.numeric(args[1])
p <- as.numeric(args[2])
source(file.path("bench", "common.R"))
d <- simulate(n, p)
invisible(loadNamespace("TAVRIN"))
cat(peak_memory_mb(ep_fit(d, args[3], args[4], as.integer(args[5]), args[6])), "\n")
