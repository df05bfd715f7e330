# Set-up and checks from a fresh clone. Each target installs the CRAN packages it needs that are
# missing (into R's first library) before it runs, and no others:
#   make demo   the package and its demo: the Imports and LinkingTo of DESCRIPTION (Rcpp,
#               RcppArmadillo, BH) and MASS (recommended, so normally there already)
#   make install  the same with the vignette built (knitr, markdown), from a tarball
#   make test   the installed package and the packages the tests use
#   make bench  the installed package and the peers of the benchmarks
#   make check  R CMD check of the tarball, with every suggested package
R ?= R
RSCRIPT ?= Rscript
VERSION = $(shell sed -n 's/^Version: *//p' DESCRIPTION)
CORE_DEPS = --package MASS
VIGNETTE_DEPS = knitr markdown
TEST_DEPS = testthat generics loo posterior rstantools emmeans marginaleffects mirai
BENCH_DEPS = fastglm MCMCpack coda mlbench loo
CHECK_DEPS = $(CORE_DEPS) $(VIGNETTE_DEPS) $(TEST_DEPS) $(BENCH_DEPS)
DEBIAN_LIB = $(CURDIR)/.debian-lib
BUILD_DIR = $(CURDIR)/.build

.PHONY: deps install install-code demo test check test-debian bench

deps:
	$(RSCRIPT) tools/install-deps.R $(CHECK_DEPS)

# The package without its vignette: what the demo needs.
install-code:
	$(RSCRIPT) tools/install-deps.R $(CORE_DEPS)
	$(R) CMD INSTALL --preclean .

# The package from a tarball built by R CMD build, so that vignette("TAVRIN") is installed.
install:
	$(RSCRIPT) tools/install-deps.R $(CORE_DEPS) $(VIGNETTE_DEPS)
	rm -rf $(BUILD_DIR) && mkdir $(BUILD_DIR)
	cd $(BUILD_DIR) && $(R) CMD build --no-manual $(CURDIR)
	$(R) CMD INSTALL $(BUILD_DIR)/TAVRIN_$(VERSION).tar.gz

demo: install-code
	$(RSCRIPT) -e 'demo("pima", package = "TAVRIN", ask = FALSE)'

test: install
	$(RSCRIPT) tools/install-deps.R $(TEST_DEPS)
	$(RSCRIPT) tools/run-tests.R

# R CMD check of the built tarball, as CRAN would run it (without the PDF manual).
check: deps
	rm -rf .check && mkdir .check
	cd .check && $(R) CMD build .. && $(R) CMD check --no-manual TAVRIN_*.tar.gz
	! grep -E "^Status: .*(ERROR|WARNING|NOTE)" .check/TAVRIN.Rcheck/00check.log

# The test suite built against Debian stable's r-cran-rcpp, r-cran-rcpparmadillo and r-cran-bh
# (with the system Boost) instead of the CRAN releases; needs root for apt-get.
test-debian:
	$(RSCRIPT) tools/install-deps.R $(TEST_DEPS)
	tools/debian-lib.sh $(DEBIAN_LIB)
	R_LIBS=$(DEBIAN_LIB) $(R) CMD INSTALL --preclean -l $(DEBIAN_LIB) .
	R_LIBS=$(DEBIAN_LIB) $(RSCRIPT) tools/run-tests.R

bench: install
	$(RSCRIPT) tools/install-deps.R $(BENCH_DEPS)
	$(RSCRIPT) bench/bench.R
