// What every EP schedule shares: the settings of a run, its report, what a site model hands
// back to the frame, and the sites of one site model for every row.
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

// The sites of one site model for every row, as the engines' direct interface has them: each
// row a positive outcome of its sign-adjusted design row. Site has
// `static SiteUpdate update(double cav_mean, double cav_var)`.
template <class Site>
struct PlainSites {
  SiteUpdate update(arma::uword, double cav_mean, double cav_var) const {
    return Site::update(cav_mean, cav_var);
  }
};

// The sites of a fit behind a function pointer, so that one compiled engine serves every site
// model; the sites object must outlive it.
struct SiteModel {
  const void* sites;
  SiteUpdate (*call)(const void* sites, arma::uword i, double cav_mean, double cav_var);
  SiteUpdate update(arma::uword i, double cav_mean, double cav_var) const {
    return call(sites, i, cav_mean, cav_var);
  }
};

template <class Sites>
SiteModel erase_sites(const Sites& sites) {
  return {&sites, [](const void* object, arma::uword i, double cav_mean, double cav_var) {
            return static_cast<const Sites*>(object)->update(i, cav_mean, cav_var);
          }};
}

struct EPControl {
  double tolerance = 1e-4;  // stop when the relative change of the shift vector is at most this
  int max_sweeps = 10;
  // The sequential schedule's test: at least this many sweeps, and the relative change divided
  // by the damping (a damped sweep moves the sites only part of the way) when it is set.
  int min_sweeps = 1;
  bool change_per_damping = false;
  double damping = 1.0;     // weight of the new site parameters
  unsigned threads = 1;     // worker threads of the parallel schedule
  // Called from the calling thread every few million floating-point operations, also within
  // the factorisations; it may throw to abandon the run.
  std::function<void()> check_interrupt;
  // Called at the end of every sweep with the sweep number (from 1), rel_change and Z.
  std::function<void(int, double, double)> on_sweep;
  // Called from the calling thread as a stage of the run begins, with its name.
  std::function<void(const char*)> on_stage;
};

struct EPResult {
  arma::mat m;  // posterior mean, p x 1
  arma::mat V;  // posterior covariance, p x p
  double Z = 0.0;  // approximate log marginal likelihood
  int sweeps = 0;
  bool converged = false;
  double rel_change = 0.0;  // of the last sweep
  // The rows' sites on x_i'theta: precisions and shifts, and the log of the integral of each
  // row's likelihood against the cavity of its last update (its leave-one-out predictive
  // density at the fixed point).
  arma::vec site_precision, site_shift, site_log_norm;
};

}  // namespace tavrin

#endif
