# Installs, from the repositories R is configured with, whichever of the given packages are
# missing from the library paths in force.
packages <- commandArgs(trailingOnly = TRUE)
missing <- setdiff(packages, rownames(installed.packages()))
if (length(missing) > 0) {
  if (identical(unname(getOption("repos")["CRAN"]), "@CRAN@")) {
    stop("no CRAN mirror is configured: set options(repos = ...) in your Rprofile", call. = FALSE)
  }
  install.packages(missing, lib = .libPaths()[1], Ncpus = max(1L, parallel::detectCores() - 1L))
  still_missing <- setdiff(missing, rownames(installed.packages()))
  if (length(still_missing) > 0) {
    stop("could not install: ", paste(still_missing, collapse = ", "), call. = FALSE)
  }
}
