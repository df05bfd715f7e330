# A loader for a harness of the package's own headers compiled with Rcpp::sourceCpp: `file` is
# the harness in this folder, whose "@SRC@" stands for the package's src/, and `header` a header
# it needs (the tests skip where the sources are not beside the installed tests). The harness is
# compiled on the first call and kept.
header_harness <- function(file, header) {
  compiled <- NULL
  function() {
    src <- normalizePath(file.path("..", "..", "src"), mustWork = FALSE)
    skip_if_not(file.exists(file.path(src, header)), "package sources not available")
    if (is.null(compiled)) {
      compiled <<- new.env()
      code <- gsub("@SRC@", src, readLines(test_path(file)), fixed = TRUE)
      Rcpp::sourceCpp(code = paste(code, collapse = "\n"), env = compiled)
    }
    compiled
  }
}
