library(testthat)
library(TAVRIN)

test_check("TAVRIN")
