# Runs the test suite against the installed package and ends with one summary line,
# "N passed, N failed, N skipped"; exits with status 1 when a test failed or errored.
library(testthat)
Sys.setenv(NOT_CRAN = "true")
results <- as.data.frame(test_dir("tests/testthat", package = "TAVRIN", load_package = "installed",
                                  reporter = "summary", stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("\ntestthat: %d passed, %d failed, %d skipped\n",
            sum(results$passed), failed, sum(results$skipped)))
if (failed > 0) quit(status = 1)
