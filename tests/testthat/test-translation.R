# The translation of failures that the engines' arguments cannot provoke from R: the probit
# site model's Boost domain error takes overflowing intermediate values, and exhausted memory,
# a foreign exception or an interrupt at a chosen moment cannot be arranged. A small harness,
# harness-boundary.cpp, compiles the package's own boundary code and raises each of them
# through it.
test_that("exceptions from inside the engines become the documented conditions", {
  skip_on_cran()
  src <- normalizePath(file.path("..", "..", "src"), mustWork = FALSE)
  skip_if_not(file.exists(file.path(src, "r_boundary.cpp")), "package sources not available")
  code <- gsub("@SRC@", src, readLines(test_path("harness-boundary.cpp")), fixed = TRUE)
  Rcpp::sourceCpp(code = paste(code, collapse = "\n"), env = environment())

  domain <- paste0("Error in function boost::math::cdf(const normal_distribution<double>&, ",
                   "double): Random variate x is nan, but must be finite!")
  cases <- list(
    list("domain", domain, paste0("boost::exception_detail::clone_impl<boost::exception_detail::",
                                  "error_info_injector<std::domain_error> >"), character()),
    list("bad_alloc", "std::bad_alloc", "std::bad_alloc",
         c("", "error: arma::memory::acquire(): out of memory")),
    list("out_of_range", "Mat::operator(): index out of bounds", "std::logic_error",
         c("", "error: Mat::operator(): index out of bounds")),
    list("runtime", "something else", "std::runtime_error", character())
  )
  for (case in cases) {
    printed <- capture.output(condition <- tryCatch(fail_with(case[[1]]), error = function(e) e))
    expect_identical(class(condition), c(case[[3]], "C++Error", "error", "condition"))
    expect_identical(sub("-nan", "nan", conditionMessage(condition)), case[[2]])
    expect_named(unclass(condition), c("message", "call", "cppstack"))
    expect_null(condition$cppstack)
    expect_identical(printed, case[[4]])
  }
  # R's own conditions, and the interrupt, reach R unchanged
  own <- tryCatch(fail_with("r_condition"), error = function(e) e)
  expect_identical(class(own), c("own", "error", "condition"))
  expect_identical(conditionMessage(own), "raised in R")
  expect_s3_class(tryCatch(fail_with("interrupt"), interrupt = function(i) i), "interrupt")
  unknown <- tryCatch(fail_with("unknown"), error = function(e) e)
  expect_false(inherits(unknown, "C++Error"))
  expect_identical(conditionMessage(unknown), "c++ exception (unknown reason)")
})
