# Installs, from the repositories R is configured with, whichever of the given packages are
# missing from the library paths in force, with their own dependencies. The argument
# --package stands for what the package itself needs to be installed: the Depends, Imports
# and LinkingTo of ./DESCRIPTION. The number of parallel builds is the environment variable
# NCPUS, or else one less than the number of cores.
#
# Some current CRAN releases need a newer R than this one: MatrixModels (needed by quantreg and
# so by MCMCpack) wants a Matrix newer than R 4.2's recommended one. For those, the last
# release from CRAN's archive that builds here is installed first.
archived_fallbacks <- c(MatrixModels = "0.5-1")

# fs (which testthat needs) builds against the system's libuv unless asked to build the copy it
# bundles, which needs nothing installed.
if (Sys.getenv("USE_BUNDLED_LIBUV") == "") Sys.setenv(USE_BUNDLED_LIBUV = "1")

# The packages of the Depends, Imports and LinkingTo fields of a DESCRIPTION file, without R
# itself and the packages that come with it.
package_requirements <- function(description) {
  fields <- read.dcf(description, fields = c("Depends", "Imports", "LinkingTo"))
  entries <- trimws(unlist(strsplit(fields[!is.na(fields)], ",")))
  names <- sub("[[:space:]]*\\(.*$", "", entries)
  base <- rownames(installed.packages(priority = "base"))
  setdiff(names[names != ""], c("R", base))
}

packages <- commandArgs(trailingOnly = TRUE)
if ("--package" %in% packages) {
  packages <- union(setdiff(packages, "--package"), package_requirements("DESCRIPTION"))
}
library_path <- .libPaths()[1]
cores <- as.integer(Sys.getenv("NCPUS", max(1L, parallel::detectCores() - 1L)))
installed <- function() rownames(installed.packages())
missing <- setdiff(packages, installed())
if (length(missing) > 0) {
  repos <- getOption("repos")["CRAN"]
  if (is.na(repos) || identical(unname(repos), "@CRAN@")) {
    stop("no CRAN mirror is configured: set options(repos = ...) in your Rprofile", call. = FALSE)
  }
  install.packages(missing, lib = library_path, Ncpus = cores)
  still_missing <- setdiff(missing, installed())
  if (length(still_missing) > 0) {
    for (name in setdiff(names(archived_fallbacks), installed())) {
      tarball <- sprintf("%s/src/contrib/Archive/%s/%s_%s.tar.gz", sub("/$", "", repos), name,
                         name, archived_fallbacks[[name]])
      message("Installing ", name, " ", archived_fallbacks[[name]], " from CRAN's archive")
      install.packages(tarball, lib = library_path, repos = NULL, type = "source")
    }
    install.packages(still_missing, lib = library_path, Ncpus = cores)
  }
  still_missing <- setdiff(missing, installed())
  if (length(still_missing) > 0) {
    stop("could not install: ", paste(still_missing, collapse = ", "), call. = FALSE)
  }
}
