// The EP frame shared by the probit and logit engines.
//
// The posterior approximation is held in precision form (Q, h) and in moment form
// (Sigma, mu) at once. Each observation's site is replaced by moment matching against its
// link, and both forms are kept current by rank-one updates, so that nothing is inverted or
// factorised inside a sweep. Sigma and Q are symmetric: only their upper triangles are
// updated, and Sigma is mirrored where a full matrix is needed.
//
// This header knows Armadillo, Boost.Math (through the site models) and the standard library
// only; the R glue includes it after RcppArmadillo.h, which configures Armadillo for R.
#ifndef TAVRIN_EP_ENGINE_H
#define TAVRIN_EP_ENGINE_H

#include <armadillo>
#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "binomial_sites.h"
#include "ep_control.h"
#include "log_det.h"
#include "matrix_size.h"
#include "responses.h"
#include "symmetric_kernels.h"

namespace tavrin {

// Sites has update(i, cav_mean, cav_var), the undamped new parameters of site i.
template <class Sites>
class EPEngine {
 public:
  arma::mat m;  // posterior mean, p x 1
  arma::mat V;  // posterior covariance, p x p
  double Z;     // approximate log marginal likelihood

  // Tolerance, sweep limit and hooks; the damping is the call operator's argument.
  EPControl control;
  Sites sites;
  int sweeps = 0;           // sweeps run by the last call
  bool converged = false;   // whether its last relative change was within the tolerance
  double rel_change = 0.0;  // of the last sweep
  arma::vec tau, nu;        // the sites of the last call, on the sign-adjusted rows
  arma::vec log_norm;       // the log normaliser of each site's last tilted distribution

  // X is n x p; column 0 of Y marks each row a negative (0) or a positive outcome. Both are
  // taken by value: the rows of the copy of X are negated for negative outcomes.
  void operator()(arma::mat X, arma::mat Y, double damping, double v) {
    const arma::uword n = X.n_rows;
    const arma::uword p = X.n_cols;

    check_response_rows(Y, n);
    for (arma::uword i = 0; i < n; ++i) {
      if (Y(i, 0) == 0.0) X.row(i) *= -1.0;
    }

    check_matrix_size(double(p), double(p));
    arma::mat Q = scaled_identity(p, 1.0 / v);
    tau.zeros(n);
    nu.zeros(n);
    log_norm.zeros(n);
    arma::vec mu(p, arma::fill::zeros), h(p, arma::fill::zeros);
    arma::mat Sigma = scaled_identity(p, v);
    arma::vec h_old = h;
    // Receives the cavity covariance of a site, which becomes Sigma once the site is updated,
    // and the copy of Sigma factorised for its determinant.
    arma::mat scratch(p, p);

    // Sigma_x holds Sigma x_i for the observation about to be updated; each update computes
    // it for the next observation on the way.
    arma::vec x(p), x_next(p), h_cav(p), mu_cav(p), cavity_x(p), Sigma_x(p), Sigma_x_next(p);
    if (n > 0) {
      copy_row(X, 0, x);
      symmetric_times(Sigma, x.memptr(), Sigma_x.memptr());
    }
    const arma::uword check_every = std::max<arma::uword>(1, (arma::uword(1) << 22) / (p * p + 1));

    sweeps = 0;
    rel_change = 0.0;
    do {
      Z = 0.0;
      for (arma::uword i = 0; i < n; ++i) {
        if (control.check_interrupt && i % check_every == check_every - 1) {
          control.check_interrupt();
        }
        copy_row(X, (i + 1 < n) ? i + 1 : 0, x_next);
        const double tau_i = tau(i);
        const double nu_i = nu(i);

        h_cav = h - nu_i * x;
        const double one_minus_s = 1 - tau_i * arma::dot(x, Sigma_x);
        // A site with no precision yet (all of them in the first sweep) leaves the cavity
        // equal to Sigma, element for element, as long as (b b') has no overflow: the cavity
        // products are then mu and Sigma_x themselves.
        const bool sigma_is_cavity =
            tau_i == 0.0 && one_minus_s == 1.0 && square_is_finite(Sigma_x);
        if (!sigma_is_cavity) {
          cavity_pass(Sigma, tau_i, one_minus_s, Sigma_x.memptr(), h_cav.memptr(), x.memptr(),
                      scratch, mu_cav.memptr(), cavity_x.memptr());
        }
        const arma::vec& cav_mu = sigma_is_cavity ? mu : mu_cav;
        const arma::vec& cav_x = sigma_is_cavity ? Sigma_x : cavity_x;
        const double cav_mean = arma::dot(cav_mu, x);
        const double cav_var = arma::dot(cav_x, x);

        if (!(cav_var > -1.0) || cav_var == 0.0) {
          // A zero cavity variance (an all-zero row) carries no information about the
          // coefficients: the site stays as it is and only its constant likelihood counts.
          if (cav_var == 0.0) {
            log_norm(i) = sites.update(i, cav_mean, cav_var).log_norm;
            Z = log_norm(i) + Z;
          }
          symmetric_times(Sigma, x_next.memptr(), Sigma_x_next.memptr());
        } else {
          const SiteUpdate site = sites.update(i, cav_mean, cav_var);
          log_norm(i) = site.log_norm;
          const double tau_new = site.tau * damping + tau_i * (1 - damping);
          const double nu_new = (1 - damping) * nu_i + site.nu * damping;
          tau(i) = tau_new;
          nu(i) = nu_new;

          h = h_cav + nu_new * x;
          const double d = (1 / tau_new) + cav_var;  // x' cavity x is cav_var
          update_pass(sigma_is_cavity ? Sigma : scratch, Q, tau_i, tau_new, d, cav_x.memptr(),
                      x.memptr(), h.memptr(), x_next.memptr(), mu.memptr(), Sigma_x_next.memptr());
          if (!sigma_is_cavity) Sigma.swap(scratch);
          Z = site_term(cav_mean, cav_var, tau_new, nu_new, site.log_norm) + Z;
        }
        x.swap(x_next);
        Sigma_x.swap(Sigma_x_next);
      }

      const double delta_h = arma::norm(h - h_old, 2);
      const double norm_h = arma::norm(h, 2), norm_h_old = arma::norm(h_old, 2);
      double scale_h = (0.001 > norm_h) ? 0.001 : norm_h;
      if (!(scale_h > norm_h_old)) scale_h = norm_h_old;
      h_old = h;
      Z = global_term(Sigma, Q, mu, v, scratch, control.check_interrupt) + Z;
      ++sweeps;
      rel_change = delta_h / scale_h;
      if (control.change_per_damping) rel_change = rel_change / damping;
      if (control.on_sweep) control.on_sweep(sweeps, rel_change, Z);
    } while ((rel_change > control.tolerance || sweeps < control.min_sweeps) &&
             sweeps < control.max_sweeps);
    converged = rel_change <= control.tolerance && sweeps >= control.min_sweeps;

    mirror_upper(Sigma);
    m = std::move(mu);
    V = std::move(Sigma);
  }

 private:
  // The identity with every element multiplied by k, so that a non-finite k also reaches the
  // off-diagonal (0 * Inf is NaN).
  static arma::mat scaled_identity(arma::uword p, double k) {
    arma::mat out(p, p);
    out.fill(0.0 * k);
    out.diag().fill(1.0 * k);
    return out;
  }

  static void copy_row(const arma::mat& X, arma::uword i, arma::vec& row) {
    const arma::uword n = X.n_rows;
    const double* src = X.memptr() + i;
    double* dst = row.memptr();
    for (arma::uword j = 0; j < X.n_cols; ++j) dst[j] = src[j * n];
  }

  // Whether every product b_j b_k is finite.
  static bool square_is_finite(const arma::vec& b) {
    const double largest = b.n_elem ? arma::abs(b).max() : 0.0;
    return std::isfinite(largest * largest);
  }

  static void mirror_upper(arma::mat& S) {
    for (arma::uword k = 0; k < S.n_cols; ++k) {
      for (arma::uword j = 0; j < k; ++j) S(k, j) = S(j, k);
    }
  }

  // log C_i of the site approximation C_i exp(-tau f^2 / 2 + nu f): the cavity times it
  // integrates to the tilted normaliser, whose log is log_norm.
  static double site_term(double c, double s, double t, double u, double log_norm) {
    const double E = 1 / s + t;
    const double D = c / s + u;
    const double a = log_norm;
    const double b = std::log(s * E);
    return ((0.5 * c) * c / s + a) - (0.5 * D) * D / E + 0.5 * b;
  }

  // log of the integral of the prior times the unscaled site approximations.
  static double global_term(const arma::mat& Sigma, const arma::mat& Q, const arma::vec& mu,
                            double v, arma::mat& work,
                            const std::function<void()>& check_interrupt) {
    const arma::uword p = Sigma.n_rows;
    const double L = log_abs_det(Sigma, work, check_interrupt);
    const double l = std::log(v);
    arma::vec Q_mu(p);
    symmetric_times(Q, mu.memptr(), Q_mu.memptr());
    const double q = arma::dot(0.5 * Q_mu, mu);
    return (0.5 * L - (double(p) * 0.5) * l) + q;
  }
};

using EPprobit = EPEngine<PlainSites<ClosedFormProbit>>;
using EPlogit = EPEngine<PlainSites<ClosedFormLogit>>;

}  // namespace tavrin

#endif
