# A longer run of the boundary fuzz test: random triples of R values of every storage type and
# shape, and random small matrices with extreme elements, fed to both engines. Every call must
# return a list or raise an R error and leave its arguments unchanged. Every third call turns
# the engine's coercion warnings into errors.
# Then the user layer: random fits by ep_glm() and ep_glm_fit() of small data with extreme
# values, links, priors and controls, and every method on each fit (tests/testthat/helper-fuzz.R),
# each in a forked process under a watchdog. Each must return or raise an R error; a case that
# takes longer than the watchdog's limit (TAVRIN_FUZZ_SECONDS, default 60) is a hang, and one
# whose process dies is a crash: either fails the run.
# Usage: Rscript tools/fuzz.R [engine calls, default 20000] [user-layer cases, default 2000]
library(TAVRIN)
source(file.path("tests", "testthat", "helper-fuzz.R"))
arguments <- commandArgs(trailingOnly = TRUE)
calls <- as.integer(arguments[1])
if (is.na(calls)) calls <- 20000L
user_cases <- as.integer(arguments[2])
if (is.na(user_cases)) user_cases <- 2000L
watchdog_seconds <- as.numeric(Sys.getenv("TAVRIN_FUZZ_SECONDS", "60"))

extreme <- c(0, -0, 1, -1, 0.5, 1e308, -1e308, 5e-324, 1e-300, 1e150, Inf, -Inf, NaN, NA)
random_matrix <- function(n = sample(0:5, 1), p = sample(0:3, 1)) {
  matrix(sample(extreme, n * p, replace = TRUE), n, p)
}
values <- fuzz_values()
pick <- function() if (runif(1) < 0.5) random_matrix() else values[[sample(length(values), 1)]]
# half of the calls have the right shapes, so that extreme values reach the engines
random_triple <- function() {
  if (runif(1) < 0.5) return(list(pick(), pick(), pick()))
  X <- random_matrix()
  list(X, random_matrix(nrow(X), 1), sample(c(extreme, 1, 25, 1e-8), 1))
}

# The engine with its coercion warnings turned into R errors inside the call, as under
# options(warn = 2): the error leaves through the conversion code, which must free its copies.
strict <- function(engine) {
  function(X, Y, v) {
    withCallingHandlers(engine(X, Y, v),
                        warning = function(w) stop(conditionMessage(w), call. = FALSE))
  }
}

set.seed(as.integer(Sys.time()))
kinds <- character(calls)
for (k in seq_len(calls)) {
  engine <- if (k %% 2 == 0) EPprobitCxx else EPlogitCxx
  if (k %% 3 == 0) engine <- strict(engine)
  args <- random_triple()
  outcome <- fuzz_call(engine, args[[1]], args[[2]], args[[3]])
  if (!outcome$unchanged) stop("call ", k, " modified an argument")
  kinds[k] <- outcome$kind
}
print(table(kinds))
if (!all(kinds %in% c("list", "error"))) stop("a call returned something else")
cat("fuzz: ", calls, " engine calls, each returned a list or raised an R error\n", sep = "")

outcomes <- character(user_cases)
seeds <- sample.int(.Machine$integer.max, user_cases)
for (k in seq_len(user_cases)) {
  set.seed(seeds[k])
  outcomes[k] <- with_watchdog(fuzz_user_case(), watchdog_seconds)
  if (outcomes[k] %in% c("hang", "crash")) {
    message("user-layer case ", k, " (seed ", seeds[k], "): ", outcomes[k])
  }
}
print(table(outcomes))
failed <- sum(outcomes %in% c("hang", "crash"))
if (failed > 0) stop(failed, " user-layer cases hung or crashed")
cat("fuzz: ", user_cases, " user-layer cases, each returned or raised an R error within ",
    watchdog_seconds, " s\n", sep = "")
