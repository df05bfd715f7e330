# Peak resident memory of one ep_glm_fit() call beyond what the process held before it, in MB.
# Run by bench.R in a fresh process with a fixed malloc mmap threshold, so that every large
# block is mapped when allocated and unmapped when freed and the high-water mark sees it.
# Usage: Rscript bench/peak_memory.R n p link schedule threads moments   (Linux only)
args <- commandArgs(trailingOnly = TRUE)
n <- as.numeric(args[1])
p <- as.numeric(args[2])
source(file.path("bench", "common.R"))
d <- simulate(n, p)
read_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
loadNamespace("TAVRIN")
invisible(gc())
cat("5", file = "/proc/self/clear_refs") # resets the high-water mark to the current size
before <- read_kb("VmRSS")
fit <- ep_fit(d, args[3], args[4], as.integer(args[5]), args[6])
cat((read_kb("VmHWM") - before) / 1024, "\n")
