# A longer run of the boundary fuzz test: random triples of R values of every storage type and
# shape, and random small matrices with extreme elements, fed to both engines. Every call must
# return a list or raise an R error and leave its arguments unchanged. Every third call turns
# the engine's coercion warnings into errors.
# Usage: Rscript tools/fuzz.R [number of calls, default 20000]
library(TAVRIN)
source(file.path("tests", "testthat", "helper-fuzz.R"))
calls <- as.integer(commandArgs(trailingOnly = TRUE)[1])
if (is.na(calls)) calls <- 20000L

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
cat("fuzz: ", calls, " calls, each returned a list or raised an R error\n", sep = "")
