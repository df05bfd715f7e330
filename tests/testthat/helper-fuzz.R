# R values of every storage type and shape, for feeding the engines arbitrary arguments.
fuzz_values <- function() {
  list(
    NULL, NA, NaN, Inf, -Inf, 0, -0, 1, 2L, TRUE, 1e308, 5e-324, "1", 1i, as.raw(1),
    c(1, 0, 1), numeric(), character(), list(1, 0), list(),
    matrix(numeric(), 0, 2), matrix(numeric(), 3, 0), matrix(numeric(), 0, 0),
    matrix(c(1, 0, 1)), matrix(c(0, 1, NA)), matrix(c(NaN, Inf, -Inf)),
    matrix(c(1e308, -1e308, 5e-324, 1, -1, 0), 3), matrix(1:6, 3), matrix(c(TRUE, FALSE), 2, 3),
    matrix(c(1i, 2, -1i), 3), matrix(as.raw(0:5), 3), matrix("a", 3, 2), matrix(list(1), 3, 1),
    array(1, c(3, 2, 1)), array(1, 3), data.frame(a = 1:3, b = c(0, 1, 0)),
    factor(c("a", "b", "a")), structure(matrix(c(1, 0, 1)), class = "foo"),
    diag(3), matrix(rnorm(12), 3) * 1e300, matrix(rnorm(12), 3) * 1e-300,
    matrix(0, 0, 65536), sum, new.env(), quote(x), as.name("y")
  )
}

# Calls `engine` on the triple and reports "list", "error", or what else came back; fails the
# test when an argument was modified.
fuzz_call <- function(engine, X, Y, v) {
  # deep copies in fresh memory; an environment is compared with itself
  copies <- lapply(list(X, Y, v), function(a) {
    if (is.environment(a)) a else unserialize(serialize(a, NULL))
  })
  outcome <- tryCatch(
    suppressWarnings(utils::capture.output(result <- engine(X, Y, v))),
    error = function(e) "error")
  kind <- if (identical(outcome, "error")) "error" else class(result)[1]
  unchanged <- mapply(identical, list(X, Y, v), copies,
                      MoreArgs = list(ignore.environment = TRUE, ignore.bytecode = TRUE))
  list(kind = kind, unchanged = all(unchanged))
}
