# Failures in the middle of a call: R errors and interrupts that leave the engines' C++ frames,
# which must free what they hold on the way out, and the factorisation and checks that make
# such failures possible at any time.

vcells_mb <- function() {
  gc()
  gc()["Vcells", "used"] * 8 / 2^20
}

test_that("an R error while the arguments are coerced frees the copies already made", {
  # Y is coerced first, 1.6 MB of doubles; then the complex X warns, and the warning leaves
  # the call as an error (warn = 2) or through an exiting handler
  big_y <- matrix(TRUE, 2e5, 1)
  as_error <- function(engine) {
    old <- options(warn = 2)
    on.exit(options(old))
    tryCatch(engine(matrix(1i), big_y, 1), error = function(e) e)
  }
  to_handler <- function(engine) {
    tryCatch(engine(matrix(1i), big_y, 1), warning = function(w) w)
  }
  cases <- list(list(as_error, "simpleError"), list(to_handler, "simpleWarning"))
  for (case in cases) {
    for (engine in list(EPprobitCxx, EPlogitCxx)) {
      condition <- case[[1]](engine)
      expect_s3_class(condition, case[[2]], exact = FALSE)
      expect_false(inherits(condition, "C++Error"))
      expect_match(conditionMessage(condition), "imaginary parts discarded")
      before <- vcells_mb()
      for (i in 1:20) case[[1]](engine)
      expect_lt(vcells_mb() - before, 2) # 32 MB if the copies were kept
    }
  }
})

test_that("a time limit during a fit is R's time-limit error, and the session goes on", {
  skip_on_cran() # a few hundred MB
  small <- simulate_binary(50, 3, seed = 2)
  first <- EPprobitCxx(small$X, small$Y, 4)
  long <- simulate_binary(2e5, 60, seed = 3) # a fit of a few seconds
  within_limit <- function(expr, seconds) {
    setTimeLimit(elapsed = seconds, transient = TRUE)
    on.exit(setTimeLimit(elapsed = Inf))
    tryCatch(expr, error = function(e) e)
  }
  r_own <- within_limit(repeat Sys.sleep(0.01), 0.1)
  for (engine in list(EPprobitCxx, EPlogitCxx)) {
    condition <- within_limit(engine(long$X, long$Y, 1), 0.2)
    expect_identical(class(condition), class(r_own))
    expect_identical(conditionMessage(condition), conditionMessage(r_own))
  }
  expect_identical(EPprobitCxx(small$X, small$Y, 4), first)
})

# The package's own headers, compiled once into a small harness (harness-failures.cpp).
harness <- header_harness("harness-failures.cpp", "log_det.h")

test_that("the blocked LU gives log |det| of the symmetric matrix in the upper triangle", {
  skip_on_cran()
  h <- harness()
  set.seed(4)
  symmetric <- function(p) {
    A <- matrix(rnorm(p * p), p)
    A + t(A)
  }
  with_zero <- function(S, k) {
    S[k, ] <- 0
    S[, k] <- 0
    S
  }
  # sizes around the panel width (64) and the tile (256)
  cases <- list(matrix(0, 0, 0), matrix(-2), diag(c(1, 0, 2)), symmetric(63), symmetric(64),
                symmetric(65), symmetric(300), crossprod(symmetric(600)) / 600 + diag(600),
                with_zero(symmetric(100), 70), 1e-200 * symmetric(70), 1e200 * symmetric(70))
  for (S in cases) {
    expected <- as.numeric(determinant(S, logarithm = TRUE)$modulus)
    expect_equal(h$lu_log_det(S, -1), expected, tolerance = 1e-12)
    garbled <- S
    garbled[lower.tri(S)] <- NaN # the lower triangle is not read
    expect_equal(h$lu_log_det(garbled, 1e9), expected, tolerance = 1e-12)
  }
})

test_that("an exception from the LU's check abandons the factorisation", {
  skip_on_cran()
  h <- harness()
  S <- diag(600)
  for (checks in c(0, 3, 20)) expect_error(h$lu_log_det(S, checks), "stopped")
})

test_that("check_response_rows fails exactly where Armadillo's bounds check does", {
  skip_on_cran()
  h <- harness()
  shapes <- expand.grid(rows = 0:3, cols = 0:2, n = 0:4)
  for (k in seq_len(nrow(shapes))) {
    Y <- matrix(1, shapes$rows[k], shapes$cols[k])
    expect_identical(h$response_failure(Y, shapes$n[k], FALSE),
                     h$response_failure(Y, shapes$n[k], TRUE))
  }
  expect_identical(h$response_failure(matrix(1, 3, 1), 4, FALSE)[2],
                   "Mat::operator(): index out of bounds")
})
