#!/usr/bin/env bash
# Makes a library that holds Debian's builds of Rcpp, RcppArmadillo and BH and nothing else, so
# that R_LIBS=<dir> puts them ahead of any CRAN copies.
set -euo pipefail
lib=$1
packages=(r-cran-rcpp r-cran-rcpparmadillo r-cran-bh)
if ! dpkg -s "${packages[@]}" >/dev/null 2>&1; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${packages[@]}"
fi
mkdir -p "$lib"
for p in Rcpp RcppArmadillo BH; do
  ln -sfn "/usr/lib/R/site-library/$p" "$lib/$p"
done
