# Set-up and checks from a fresh clone. `make demo` and `make test` install whatever is
# missing (CRAN packages into R's first library, then the package itself) before they run.
R ?= R
RSCRIPT ?= Rscript
DEPS = Rcpp RcppArmadillo BH rstantools testthat MASS knitr markdown loo generics coda MCMCpack fastglm
DEBIAN_LIB = $(CURDIR)/.debian-lib

.PHONY: deps install demo test check test-debian bench

deps:
	$(RSCRIPT) tools/install-deps.R $(DEPS)

install: deps
	$(R) CMD INSTALL --preclean .

demo: install
	$(RSCRIPT) -e 'demo("pima", package = "TAVRIN", ask = FALSE)'

test: install
	$(RSCRIPT) tools/run-tests.R

# R CMD check of the built tarball, as CRAN would run it (without the PDF manual).
check: deps
	rm -rf .check && mkdir .check
	cd .check && $(R) CMD build .. && $(R) CMD check --no-manual TAVRIN_*.tar.gz
	! grep -E "^Status: .*(ERROR|WARNING|NOTE)" .check/TAVRIN.Rcheck/00check.log

# The test suite built against Debian stable's r-cran-rcpp, r-cran-rcpparmadillo and r-cran-bh
# (with the system Boost) instead of the CRAN releases; needs root for apt-get.
test-debian:
	tools/debian-lib.sh $(DEBIAN_LIB)
	R_LIBS=$(DEBIAN_LIB) $(R) CMD INSTALL --preclean -l $(DEBIAN_LIB) .
	R_LIBS=$(DEBIAN_LIB) $(RSCRIPT) tools/run-tests.R

bench: install
	$(RSCRIPT) bench/bench.R
