// The parallel schedule's kernels timed on their own, for bench/kernels.R, which compiles this
// file with @SRC@ replaced by the path of the package's src directory.
// [[Rcpp::depends(RcppArmadillo, BH)]]
#include <RcppArmadillo.h>

#include <chrono>

#include "@SRC@/parallel_engine.h"
#include "@SRC@/site_models.h"

namespace {

template <class F>
double best_seconds(int repeats, F f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

// Seconds of the engine's weighted cross product X'TX (upper triangle) over all rows of X.
// [[Rcpp::export]]
double time_weighted_cross(const arma::mat& X, const arma::vec& tau, int repeats) {
  arma::mat C(X.n_cols, X.n_cols);
  std::vector<double> scratch(tavrin::blocks::weighted_cross_scratch(X.n_cols));
  return best_seconds(repeats, [&] {
    C.zeros();
    tavrin::blocks::weighted_cross(X.memptr(), X.n_rows, X.n_rows, X.n_cols, tau.memptr(),
                                   scratch.data(), C.memptr());
  });
}

// Seconds of the engine's Cholesky factorisation of the symmetric positive definite A on the
// given number of threads.
// [[Rcpp::export]]
double time_cholesky(const arma::mat& A, int threads, int repeats) {
  tavrin::parallel_detail::WorkerPool pool{unsigned(threads)};
  arma::mat U;
  return best_seconds(repeats, [&] {
    U = A;
    tavrin::parallel_detail::cholesky_upper(U, pool, nullptr);
  });
}

// Seconds of a parallel probit fit (closed-form sites) of exactly `sweeps` sweeps on one
// thread.
// [[Rcpp::export]]
double time_sweeps(const arma::mat& X, const arma::vec& positive, int sweeps, int repeats) {
  tavrin::EPControl control;
  control.threads = 1;
  control.tolerance = -1.0;
  control.max_sweeps = sweeps;
  return best_seconds(repeats, [&] {
    tavrin::parallel_ep<tavrin::ClosedFormProbit>(X, positive, 25.0, control);
  });
}
