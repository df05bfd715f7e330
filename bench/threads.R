# The whole ep_glm_fit() call on 1, 2, 4 and 8 threads, beside the engine alone.
#
# For (n, p) = (1e6, 10) and (2500, 1000), probit and logit with exact moments and the parallel
# schedule: the median seconds of whole calls with the Gaussian shorthand prior_var = 25 (as
# bench.R times them) and with the autoscaled default normal() prior (intercept at the centre
# of the data), and of the engine's own routine on the same problem, interleaved repeat by
# repeat; the speed-up of each over one thread, and the seconds of the call spent outside the
# engine. The machine's load average is printed beside the table: the figures are only as good
# as the idle cores.
#
# Beside them, the machine's own ceiling: k copies of the one-thread call run at once in forked
# processes, each timed alone. A core runs faster while few are busy (turbo clocks, shared
# caches), so that even work with nothing serial in it gains at most k * (one call alone) /
# (one call among k) on k threads: `ceiling` is that figure, and `of_ceiling` the call's
# speed-up as a share of it. The copies are forks (parallel::mcparallel): Linux or macOS.
#
# Usage, from the repository root after installing the package:
#   Rscript bench/threads.R            # both designs, 5 repeats (about 6 minutes)
#   Rscript bench/threads.R quick      # (1e6, 10) only, 3 repeats
library(TAVRIN)
quick <- identical(commandArgs(trailingOnly = TRUE)[1], "quick")
source(file.path("bench", "common.R"))
tavrin <- asNamespace("TAVRIN")

designs <- if (quick) list(c(1e6, 10)) else list(c(1e6, 10), c(2500, 1000))
repeats <- if (quick) 3L else 5L
thread_counts <- c(1L, 2L, 4L, 8L)

elapsed <- function(f) {
  start <- proc.time()[["elapsed"]]
  f()
  proc.time()[["elapsed"]] - start
}

# The mean of the seconds that each of `copies` forked processes, started together, takes for f().
elapsed_among <- function(f, copies) {
  jobs <- lapply(seq_len(copies), function(k) parallel::mcparallel(elapsed(f)))
  mean(unlist(parallel::mccollect(jobs)))
}

rows <- list()
for (design in designs) {
  n <- design[1]
  p <- design[2]
  d <- simulate(n, p)
  response <- tavrin$binomial_response(d$y)
  offset <- numeric(n)
  for (link in c("probit", "logit")) {
    methods <- list()
    for (threads in thread_counts) {
      control <- ep_control(schedule = "parallel", threads = threads)
      engine_control <- tavrin$resolve_control(control, tavrin$site_model(link, "exact"))
      methods[[paste("call", threads)]] <- local({
        control <- control
        function() ep_glm_fit(d$X, d$y, family = link, prior_var = 25, control = control)
      })
      methods[[paste("autoscaled", threads)]] <- local({
        control <- control
        function() ep_glm_fit(d$X, d$y, family = link, prior_intercept = normal(),
                              control = control)
      })
      methods[[paste("among", threads)]] <- local({
        threads <- threads
        function() elapsed_among(methods[["call 1"]], threads)
      })
      methods[[paste("engine", threads)]] <- local({
        engine_control <- engine_control
        function() {
          .Call(tavrin$tavrin_fit, d$X, offset, response$successes, response$failures, 25,
                link, "exact", "parallel", engine_control, character(0), numeric(0))
        }
      })
    }
    for (f in methods) f()  # warm up
    times <- matrix(NA_real_, repeats, length(methods), dimnames = list(NULL, names(methods)))
    for (r in seq_len(repeats)) {
      for (m in names(methods)) {
        # the copies' own mean time, not the forks' and collection's
        times[r, m] <- if (startsWith(m, "among")) methods[[m]]() else elapsed(methods[[m]])
      }
    }
    median_of <- function(what, threads) stats::median(times[, paste(what, threads)])
    for (threads in thread_counts) {
      call <- median_of("call", threads)
      engine <- median_of("engine", threads)
      autoscaled <- median_of("autoscaled", threads)
      ceiling <- threads * median_of("call", 1) / median_of("among", threads)
      rows[[length(rows) + 1L]] <- data.frame(
        n = n, p = p, link = link, threads = threads, call_s = call, engine_s = engine,
        outside_s = call - engine, call_speedup = median_of("call", 1) / call,
        engine_speedup = median_of("engine", 1) / engine, ceiling = ceiling,
        of_ceiling = median_of("call", 1) / call / ceiling, autoscaled_s = autoscaled,
        autoscaled_speedup = median_of("autoscaled", 1) / autoscaled)
    }
  }
}
table <- do.call(rbind, rows)
shown <- table
seconds <- c("call_s", "engine_s", "outside_s", "autoscaled_s")
speedups <- c("call_speedup", "engine_speedup", "ceiling", "of_ceiling", "autoscaled_speedup")
shown[seconds] <- lapply(shown[seconds], function(x) formatC(x, 3, format = "f"))
shown[speedups] <- lapply(shown[speedups], function(x) formatC(x, 2, format = "f"))
shown$n <- format(shown$n, scientific = TRUE)
cat("```\n")
print(shown, row.names = FALSE)
cat("```\n")
cat("load average before and after:", system("uptime", intern = TRUE), "\n")
