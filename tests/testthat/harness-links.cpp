// The scalar log F and log(1 - F) of each link (binomial_sites.h), against which
// test-link-kernels.R checks the likelihood of draws, and the branch-free forms of
// vector_math.h as a build for the baseline instruction set compiles them (the package itself
// runs the AVX-512 or AVX2 build where the processor has one). The test compiles it with @SRC@
// replaced by the path of the package's src directory.
// [[Rcpp::depends(RcppArmadillo, BH)]]
#include <RcppArmadillo.h>

#include <string>

#include "@SRC@/binomial_sites.h"
#include "@SRC@/vector_math.h"

template <class Link>
Rcpp::NumericMatrix scalar_values(const Rcpp::NumericVector& f) {
  Rcpp::NumericMatrix out(f.size(), 2);
  for (R_xlen_t i = 0; i < f.size(); ++i) {
    out(i, 0) = Link::log_cdf(f[i]);
    out(i, 1) = tavrin::Complement<Link>::value(f[i]);
  }
  return out;
}

template <class Fast>
Rcpp::NumericMatrix baseline_values(const Rcpp::NumericVector& f) {
  Rcpp::NumericMatrix out(f.size(), 2);
  for (R_xlen_t i = 0; i < f.size(); ++i) {
    out(i, 0) = Fast::log_cdf(f[i]);
    out(i, 1) = Fast::log_complement(f[i]);
  }
  return out;
}

// [[Rcpp::export]]
Rcpp::NumericMatrix scalar_log_probabilities(Rcpp::NumericVector f, std::string link) {
  if (link == "probit") return scalar_values<tavrin::ProbitLink>(f);
  if (link == "logit") return scalar_values<tavrin::LogitLink>(f);
  if (link == "cloglog") return scalar_values<tavrin::CloglogLink>(f);
  return scalar_values<tavrin::CauchitLink>(f);
}

// [[Rcpp::export]]
Rcpp::NumericMatrix baseline_log_probabilities(Rcpp::NumericVector f, std::string link) {
  namespace v = tavrin::vector_math;
  if (link == "probit") return baseline_values<v::Probit>(f);
  if (link == "logit") return baseline_values<v::Logit>(f);
  if (link == "cloglog") return baseline_values<v::Cloglog>(f);
  return baseline_values<v::Cauchit>(f);
}
