# Conversion of the three arguments and the conditions that report failures.

catch_condition <- function(expr) tryCatch(expr, error = function(e) e)

expect_engine_error <- function(expr, message, first_class, console = NULL) {
  printed <- NULL
  messages <- capture.output(
    printed <- capture.output(condition <- catch_condition(expr), type = "output"),
    type = "message")
  expect_s3_class(condition, "C++Error")
  expect_identical(class(condition), c(first_class, "C++Error", "error", "condition"))
  expect_identical(conditionMessage(condition), message)
  expect_named(unclass(condition), c("message", "call", "cppstack"))
  expect_null(condition$call)
  expect_null(condition$cppstack)
  expect_identical(printed, if (is.null(console)) character() else c("", paste("error:", console)))
  expect_identical(messages, character())
}

X <- cbind(1, c(-1, 0.5, 2, -0.3))
Y <- matrix(c(1, 0, 1, 0))

test_that("unusable arguments are refused with the catalogue's messages", {
  not_compatible <- "not compatible with requested type"
  cases <- list(
    list(X, Y, NULL, "expecting a single value", "Rcpp::not_compatible"),
    list(X, Y, c(1, 2), "expecting a single value", "Rcpp::not_compatible"),
    list(X, Y, numeric(), "expecting a single value", "Rcpp::not_compatible"),
    list(X, Y, "1", not_compatible, "Rcpp::not_compatible"),
    list(X, Y, list(1), not_compatible, "Rcpp::not_compatible"),
    list(X, Y, sum, not_compatible, "Rcpp::not_compatible"),
    list(X, c(1, 0, 1, 0), 1, "not a matrix", "Rcpp::not_a_matrix"),
    list(X, NULL, 1, "not a matrix", "Rcpp::not_a_matrix"),
    list(X, array(1, c(4, 1, 1)), 1, "not a matrix", "Rcpp::not_a_matrix"),
    list(X, matrix("1", 4, 1), 1, not_compatible, "Rcpp::not_compatible"),
    list(as.data.frame(X), Y, 1, "not a matrix", "Rcpp::not_a_matrix"),
    list(c("a", "b"), Y, 1, "not a matrix", "Rcpp::not_a_matrix"),
    list(matrix("a", 4, 2), Y, 1, not_compatible, "Rcpp::not_compatible"),
    list(matrix(list(1), 4, 2), Y, 1, not_compatible, "Rcpp::not_compatible"),
    # the first unusable argument in the order v, Y, X is the one reported
    list("a", "b", 1:2, "expecting a single value", "Rcpp::not_compatible"),
    list(as.data.frame(X), Y, "1", not_compatible, "Rcpp::not_compatible"),
    list(as.data.frame(X), 1:4, 1, "not a matrix", "Rcpp::not_a_matrix"),
    list(matrix("a", 4, 2), matrix("b", 4, 1), 1, not_compatible, "Rcpp::not_compatible")
  )
  for (case in cases) {
    for (engine in list(EPprobitCxx, EPlogitCxx)) {
      expect_engine_error(engine(case[[1]], case[[2]], case[[3]]), case[[4]], case[[5]])
    }
  }
})

test_that("a Y with fewer rows than X is a bounds error, announced on standard output", {
  for (engine in list(EPprobitCxx, EPlogitCxx)) {
    expect_engine_error(engine(X, Y[1:3, , drop = FALSE], 1),
                        "Mat::operator(): index out of bounds", "std::logic_error",
                        console = "Mat::operator(): index out of bounds")
    expect_engine_error(engine(X, matrix(0, 4, 0), 1),
                        "Mat::operator(): index out of bounds", "std::logic_error",
                        console = "Mat::operator(): index out of bounds")
  }
})

test_that("a design too wide for the covariance matrix is refused before any work", {
  message <- paste("Mat::init(): requested size is too large;",
                   "suggest to compile in C++11 mode or enable ARMA_64BIT_WORD")
  expect_engine_error(EPprobitCxx(matrix(0, 0, 65536), matrix(0, 0, 1), 1),
                      message, "std::logic_error", console = message)
  expect_engine_error(EPlogitCxx(matrix(0, 0, 65536), matrix(0, 0, 1), 1),
                      message, "std::logic_error", console = message)
  # 65535 columns fit
  expect_identical(dim(EPprobitCxx(matrix(0, 0, 3), matrix(0, 0, 1), 1)$V), c(3L, 3L))
})

test_that("numeric-like storage types are coerced as R coerces them", {
  ref <- EPprobitCxx(X, Y, 2)
  Xi <- matrix(c(1L, 1L, 0L, 2L, -1L, 3L), 3)
  Yl <- matrix(c(TRUE, FALSE, TRUE))
  expect_identical(EPprobitCxx(Xi, Yl, 2L), EPprobitCxx(Xi + 0, Yl + 0, 2))
  expect_identical(EPlogitCxx(Xi > 0, Yl, TRUE), EPlogitCxx((Xi > 0) + 0, Yl + 0, 1))
  expect_identical(EPprobitCxx(X + 0i, array(as.raw(Y), dim(Y)), 2), ref)
  expect_identical(EPprobitCxx(X, Y, matrix(2)), ref)
  expect_identical(EPprobitCxx(X, structure(Y, class = "anything", dimnames = list(NULL, "y")), 2),
                   ref)
  expect_warning(EPprobitCxx(X + 1i, Y, 2), "imaginary parts discarded")
})

test_that("a failure leaves nothing behind: the next call returns what a first call returns", {
  first <- EPlogitCxx(X, Y, 3)
  capture.output(catch_condition(EPlogitCxx(X, Y[1, , drop = FALSE], 3)))
  catch_condition(EPlogitCxx(X, Y, "v"))
  expect_identical(EPlogitCxx(X, Y, 3), first)
})

test_that("arbitrary R values in any position give a list or an R error, and stay unchanged", {
  values <- fuzz_values()
  set.seed(20)
  triples <- c(
    # every value in every position, beside valid other arguments
    unlist(lapply(values, function(a) list(list(a, Y, 1), list(X, a, 1), list(X, Y, a))),
           recursive = FALSE),
    replicate(300, sample(values, 3, replace = TRUE), simplify = FALSE)
  )
  for (triple in triples) {
    for (engine in list(EPprobitCxx, EPlogitCxx)) {
      outcome <- fuzz_call(engine, triple[[1]], triple[[2]], triple[[3]])
      expect_true(outcome$kind %in% c("list", "error"))
      expect_true(outcome$unchanged)
    }
  }
})
