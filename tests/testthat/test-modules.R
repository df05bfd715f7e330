boot_module <- function(name) {
  .Call(getNativeSymbolInfo(paste0("_rcpp_module_boot_", name), "TAVRIN"))
}

test_that("each module registers one function with the documented properties", {
  for (name in c("EPprobitCxx", "EPlogitCxx")) {
    xp <- boot_module(name)
    expect_identical(.Call(Rcpp:::Module__functions_names, xp), name)
    expect_identical(unname(.Call(Rcpp:::Module__functions_arity, xp)), 3L)
    info <- .Call(Rcpp:::Module__get_function, xp, name)
    expect_false(info[[2]]) # returns a value
    expect_identical(info[[3]], "") # docstring
    expect_identical(info[[4]],
                     sprintf("Rcpp::List %s(arma::Mat<double>, arma::Mat<double>, double)", name))
    expect_null(info[[5]]) # no formal argument names
    expect_identical(info[[6]], 3L)

    module <- Rcpp::Module(name, PACKAGE = "TAVRIN", mustStart = TRUE)
    fun <- eval(call("$", module, as.name(name)))
    expect_identical(fun@docstring, "")
    expect_identical(names(formals(fun)), "...")
  }
})

test_that("booting a module again returns the same module, unchanged", {
  for (name in c("EPprobitCxx", "EPlogitCxx")) {
    first <- boot_module(name)
    second <- boot_module(name)
    expect_identical(first, second) # external pointers compare by address
    expect_identical(.Call(Rcpp:::Module__functions_names, second), name)
    expect_identical(.Call(Rcpp:::Module__get_function, second, name)[[4]],
                     .Call(Rcpp:::Module__get_function, first, name)[[4]])
  }
})

test_that("the module functions read through Rcpp::Module() are the engines", {
  d <- simulate_binary(30, 2, seed = 10)
  probit <- Rcpp::Module("EPprobitCxx", PACKAGE = "TAVRIN", mustStart = TRUE)
  logit <- Rcpp::Module("EPlogitCxx", PACKAGE = "TAVRIN", mustStart = TRUE)
  expect_identical(probit$EPprobitCxx(d$X, d$Y, 2), EPprobitCxx(d$X, d$Y, 2))
  expect_identical(logit$EPlogitCxx(d$X, d$Y, 2), EPlogitCxx(d$X, d$Y, 2))
})

test_that("the shared library exports the boot and init symbols", {
  nm <- Sys.which("nm")
  skip_if(nm == "", "nm is not available")
  symbols <- system2(nm, c("-D", "--defined-only", shQuote(getLoadedDLLs()[["TAVRIN"]][["path"]])),
                     stdout = TRUE)
  for (name in c("EPprobitCxx", "EPlogitCxx")) {
    expect_true(any(grepl(paste0(" _rcpp_module_boot_", name, "$"), symbols)))
    expect_true(any(grepl(paste0("_rcpp_module_", name, "_init"), symbols)))
  }
})

test_that("each entry function is published as a C-callable routine", {
  skip_on_cran()
  dir <- tempfile("callable")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  src <- file.path(dir, "callable.c")
  writeLines(c(
    "#include <Rinternals.h>",
    "#include <R_ext/Rdynload.h>",
    "SEXP has_callable(SEXP pkg, SEXP name) {",
    "  return Rf_ScalarLogical(R_GetCCallable(CHAR(STRING_ELT(pkg, 0)),",
    "                                         CHAR(STRING_ELT(name, 0))) != NULL);",
    "}"
  ), src)
  built <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", shQuote(src)),
                   stdout = FALSE, stderr = FALSE)
  skip_if(built != 0, "no C compiler")
  dll <- dyn.load(file.path(dir, paste0("callable", .Platform$dynlib.ext)))
  on.exit(dyn.unload(dll[["path"]]), add = TRUE)
  for (name in c("EPprobitCxx", "EPlogitCxx")) {
    expect_true(.Call(dll$has_callable, paste0("Rcpp_module_", name), name))
  }
})

test_that("the exported engines refuse a call without all three arguments", {
  X <- diag(2)
  Y <- matrix(1, 2)
  expect_error(EPprobitCxx(X, Y), "EPprobitCxx\\(\\) needs all three arguments")
  expect_error(EPlogitCxx(X), "EPlogitCxx\\(\\) needs all three arguments")
  expect_error(EPprobitCxx(), "needs all three arguments")
  expect_error(EPlogitCxx(X, Y, 1, 2), "unused argument")
  expect_named(EPprobitCxx(v = 1, Y = Y, X = X), c("m", "V", "Z"))
})
