// The .Call entry of the log-likelihood of coefficient draws (draw_likelihood.h).
//
// GCC keeps a select between two floating-point values out of vector code while a comparison
// may raise a floating-point exception; R does not trap those, and without them the
// branch-free link functions (vector_math.h) vectorise at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-trapping-math")
#endif
#include "r_boundary.h"  // RcppArmadillo.h first: it configures Armadillo for R

#include <stdexcept>
#include <string>

#include "binomial_sites.h"
#include "draw_likelihood.h"

namespace {

// The block kernels, compiled for AVX-512 and for AVX2 with FMA (Haswell) besides the
// baseline where GCC can choose among them at load time (x86-64 Linux); the portable build
// elsewhere. The fused multiply-adds of the first two change the last bits of a result, not its
// accuracy.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define TAVRIN_INSTRUCTION_SETS __attribute__((target_clones("avx512f", "arch=haswell", "default")))
#else
#define TAVRIN_INSTRUCTION_SETS
#endif

#define TAVRIN_DRAW_KERNEL(name, Link)                                                        \
  TAVRIN_INSTRUCTION_SETS void name(const tavrin::DrawRows& rows, const arma::mat& beta,      \
                                    arma::uword begin, arma::uword end, arma::uword first,    \
                                    arma::uword last, double* out) {                          \
    tavrin::add_draw_log_likelihood<Link>(rows, beta, begin, end, first, last, out);         \
  }

TAVRIN_DRAW_KERNEL(probit_draws, tavrin::ProbitLink)
TAVRIN_DRAW_KERNEL(logit_draws, tavrin::LogitLink)
TAVRIN_DRAW_KERNEL(cloglog_draws, tavrin::CloglogLink)
TAVRIN_DRAW_KERNEL(cauchit_draws, tavrin::CauchitLink)

// The links by the names of the R side's families.
tavrin::DrawBlockKernel find_link(SEXP link) {
  const std::string name = Rcpp::as<std::string>(link);
  if (name == "probit") return &probit_draws;
  if (name == "logit") return &logit_draws;
  if (name == "cloglog") return &cloglog_draws;
  if (name == "cauchit") return &cauchit_draws;
  throw std::invalid_argument("no likelihood for link \"" + name + "\"");
}

SEXP draw_log_likelihood(SEXP x, SEXP offset, SEXP successes, SEXP failures, SEXP beta,
                         SEXP link, SEXP threads) {
  const tavrin::DrawBlockKernel kernel = find_link(link);
  const arma::mat X(REAL(x), arma::uword(Rf_nrows(x)), arma::uword(Rf_ncols(x)), false, true);
  const arma::mat draws(REAL(beta), arma::uword(Rf_nrows(beta)), arma::uword(Rf_ncols(beta)),
                        false, true);
  const tavrin::DrawRows rows{X, REAL(offset), REAL(successes), REAL(failures)};
  const arma::vec result =
      tavrin::draw_log_likelihood(rows, draws.t(), unsigned(Rf_asInteger(threads)), kernel);
  return tavrin::result_list({{"log_likelihood", result}});
}


}  // namespace

// Called from R with a double matrix x (n x p), three double vectors of its rows (offsets,
// successes, failures), a double matrix of draws (S x p), a link name and a thread count, all
// checked by the caller.
extern "C" SEXP tavrin_draw_log_likelihood(SEXP x, SEXP offset, SEXP successes, SEXP failures,
                                           SEXP beta, SEXP link, SEXP threads) {
  return tavrin::guarded([&] {
    return draw_log_likelihood(x, offset, successes, failures, beta, link, threads);
  });
}
