// The parallel EP schedule run directly, with site models and interrupt checks that the user
// layer cannot arrange. test-parallel.R compiles it with @SRC@ replaced by the path of the
// package's src directory.
// [[Rcpp::depends(RcppArmadillo)]]
#include <RcppArmadillo.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "@SRC@/parallel_engine.h"

namespace {

// The probit site in closed form, from the standard normal written out here.
struct Probit {
  static tavrin::SiteUpdate update(double m, double s) {
    const double z = m / std::sqrt(1 + s);
    const double Phi = 0.5 * std::erfc(-z / std::sqrt(2.0));
    const double phi = std::exp(-0.5 * z * z) / std::sqrt(2 * M_PI);
    const double lambda = phi / Phi;
    const double alpha = lambda / std::sqrt(1 + s), beta = lambda * (lambda + z) / (1 + s);
    return {beta / (1 - s * beta), (alpha + m * beta) / (1 - s * beta), std::log(Phi)};
  }
};

// A site of negative precision, which no prior of the tests outweighs.
struct Repelling {
  static tavrin::SiteUpdate update(double, double) { return {-50.0, 0.0, 0.0}; }
};

}  // namespace

// The fit of the probit (or, for model "repelling", the repelling) sites with the given
// settings; the check for an interrupt throws at its call number checks + 1 (never when checks
// is negative). Returns the result with the number of checks made and the sweep numbers,
// relative changes and Z that the engine reported after each sweep.
// [[Rcpp::export]]
Rcpp::List parallel_fit(const arma::mat& X, const arma::vec& positive, double v, int threads,
                        double damping, double tolerance, int max_sweeps, double checks,
                        std::string model) {
  tavrin::EPControl control;
  control.threads = unsigned(threads);
  control.damping = damping;
  control.tolerance = tolerance;
  control.max_sweeps = max_sweeps;
  double calls = 0;
  if (checks >= 0) {
    control.check_interrupt = [&] {
      if (++calls > checks) throw std::runtime_error("interrupted");
    };
  }
  std::vector<double> trace_sweep, trace_change, trace_Z;
  control.on_sweep = [&](int sweep, double change, double Z) {
    trace_sweep.push_back(sweep);
    trace_change.push_back(change);
    trace_Z.push_back(Z);
  };
  const tavrin::EPResult r = model == "repelling"
                                 ? tavrin::parallel_ep<Repelling>(X, positive, v, control)
                                 : tavrin::parallel_ep<Probit>(X, positive, v, control);
  return Rcpp::List::create(
      Rcpp::Named("m") = r.m, Rcpp::Named("V") = r.V, Rcpp::Named("Z") = r.Z,
      Rcpp::Named("sweeps") = r.sweeps, Rcpp::Named("converged") = r.converged,
      Rcpp::Named("rel_change") = r.rel_change, Rcpp::Named("checks") = calls,
      Rcpp::Named("trace") = Rcpp::DataFrame::create(Rcpp::Named("sweep") = trace_sweep,
                                                     Rcpp::Named("change") = trace_change,
                                                     Rcpp::Named("Z") = trace_Z));
}

// x_i'm and x_i'V x_i for every row, by the blocked kernels.
// [[Rcpp::export]]
Rcpp::List row_moments(const arma::mat& X, const arma::vec& m, const arma::mat& V) {
  arma::vec mean, var;
  tavrin::blocks::row_moments(X, m, V, mean, var);
  return Rcpp::List::create(Rcpp::Named("mean") = mean, Rcpp::Named("var") = var);
}

// Runs `call` with the kernels of `lanes` doubles (2, 4 or 8) in scope; returns NULL where
// this processor or compiler has none of that width.
#if TAVRIN_FMA_DISPATCH
#define BY_LANES(lanes, call)                                                               \
  if (lanes == 2) { using namespace tavrin::blocks::two_lanes; call; }                      \
  else if (lanes == 4 && tavrin::blocks::have_fma()) {                                      \
    using namespace tavrin::blocks::four_lanes; call; }                                     \
  else if (lanes == 8 && tavrin::blocks::have_avx512()) {                                   \
    using namespace tavrin::blocks::eight_lanes; call; }                                    \
  else return R_NilValue
#else
#define BY_LANES(lanes, call)                                                               \
  if (lanes == 2) { using namespace tavrin::blocks::two_lanes; call; }                      \
  else return R_NilValue
#endif

// The upper triangle of X'diag(w)X by the weighted cross product (lower triangle 0).
// [[Rcpp::export]]
SEXP lanes_weighted_cross(const arma::mat& X, const arma::vec& w, int lanes) {
  arma::mat C(X.n_cols, X.n_cols, arma::fill::zeros);
  BY_LANES(lanes, {
    std::vector<double> scratch(weighted_cross_scratch(X.n_cols));
    weighted_cross(X.memptr(), X.n_rows, X.n_rows, X.n_cols, w.memptr(), scratch.data(),
                   C.memptr());
  });
  return Rcpp::wrap(C);
}

// C(i, j) + factor sum_r A(r, i) B(r, j) for j in [j_begin, j_end), i in [i_begin, j] (counted
// from 0), by the packed cross product; C elsewhere unchanged.
// [[Rcpp::export]]
SEXP lanes_cross_packed(const arma::mat& A, const arma::mat& B, arma::mat C, int i_begin,
                        int j_begin, int j_end, double factor, int lanes) {
  const arma::uword rows = A.n_rows;
  BY_LANES(lanes, {
    std::vector<double> left(packed_size(rows, j_end - i_begin, kPanelA));
    std::vector<double> right(packed_size(rows, j_end - j_begin, kPanelB));
    pack_panels(A.memptr(), rows, rows, i_begin, j_end, kPanelA, left.data());
    pack_panels(B.memptr(), rows, rows, j_begin, j_end, kPanelB, right.data());
    cross_packed(left.data(), i_begin, right.data(), j_begin, rows, i_begin, j_begin, j_end,
                 factor, C.memptr(), C.n_rows);
  });
  return Rcpp::wrap(C);
}

// The upper Cholesky factor of the symmetric positive definite A (upper triangle read; the
// lower triangle returned as given) on the given number of threads.
// [[Rcpp::export]]
arma::mat cholesky_upper(arma::mat A, int threads) {
  tavrin::parallel_detail::WorkerPool pool{unsigned(threads)};
  tavrin::parallel_detail::cholesky_upper(A, pool, nullptr);
  return A;
}
