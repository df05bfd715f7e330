// What every EP schedule shares: the settings of a run, its report, and what a site model
// hands back to the frame.
#ifndef TAVRIN_EP_CONTROL_H
#define TAVRIN_EP_CONTROL_H

#include <armadillo>
#include <functional>

namespace tavrin {

// The new site parameters, undamped, that moment matching gives for one cavity, with the log of
// the tilted normaliser.
struct SiteUpdate {
  double tau;       // site precision
  double nu;        // site shift (precision times location)
  double log_norm;  // log of the integral of likelihood times cavity
};

struct EPControl {
  double tolerance = 1e-4;  // stop when the relative change of the shift vector is at most this
  int max_sweeps = 10;
  double damping = 1.0;     // weight of the new site parameters
  unsigned threads = 1;     // worker threads of the parallel schedule
  // Called from the calling thread every few million floating-point operations and before
  // each sweep's factorisation; it may throw to abandon the run.
  std::function<void()> check_interrupt;
  // Called at the end of every sweep with the sweep number (from 1), rel_change and Z.
  std::function<void(int, double, double)> on_sweep;
};

struct EPResult {
  arma::mat m;  // posterior mean, p x 1
  arma::mat V;  // posterior covariance, p x p
  double Z = 0.0;  // approximate log marginal likelihood
  int sweeps = 0;
  bool converged = false;
  double rel_change = 0.0;  // of the last sweep
};

}  // namespace tavrin

#endif
