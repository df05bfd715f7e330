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
