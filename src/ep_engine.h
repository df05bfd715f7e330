// The EP frame shared by the probit and logit engines.
//
// The posterior approximation is held in precision form (Q, h) and in moment form
// (Sigma, mu) at once. Each observation's site is replaced by moment matching against its
// link, and both forms are kept current by rank-one updates, so that nothing is inverted or
// factorised inside a sweep. Sigma and Q are symmetric: only their upper triangles are
// updated during a sweep, and the lower triangles are filled in where a full matrix is read.
//
// This header knows Armadillo and the standard library only; the R glue includes it after
// RcppArmadillo.h, which configures Armadillo for R.
#ifndef TAVRIN_EP_ENGINE_H
#define TAVRIN_EP_ENGINE_H

#include <armadillo>
#include <cmath>
#include <utility>

#include "matrix_size.h"
#include "site_models.h"

namespace tavrin {

// out = S x for symmetric S, reading its upper triangle. out[k] is first written at column k
// and then completed by the later columns, so each element is summed in ascending index
// order; the fused passes of EPEngine accumulate in the same way.
inline void symmetric_times(const arma::mat& S, const double* x, double* out) {
  const arma::uword p = S.n_rows;
  for (arma::uword k = 0; k < p; ++k) {
    const double* col = S.colptr(k);
    const double x_k = x[k];
    double below = 0.0;
    for (arma::uword j = 0; j < k; ++j) {
      out[j] += col[j] * x_k;
      below += col[j] * x[j];
    }
    out[k] = below + col[k] * x_k;
  }
}

inline void mirror_upper(arma::mat& S) { S = arma::symmatu(S); }

template <class Site>
class EPEngine {
 public:
  arma::mat m;  // posterior mean, p x 1
  arma::mat V;  // posterior covariance, p x p
  double Z;     // approximate log marginal likelihood

  // X is n x p; column 0 of Y marks each row a negative (0) or a positive outcome. Both are
  // taken by value: the rows of the copy of X are negated for negative outcomes.
  void operator()(arma::mat X, arma::mat Y, double damping, double v) {
    const arma::uword n = X.n_rows;
    const arma::uword p = X.n_cols;

    for (arma::uword i = 0; i < n; ++i) {
      if (Y(i, 0) == 0.0) X.row(i) *= -1.0;
    }

    check_matrix_size(double(p), double(p));
    arma::mat Q = scaled_identity(p, 1.0 / v);
    arma::vec tau(n, arma::fill::zeros), nu(n, arma::fill::zeros);
    arma::vec mu(p, arma::fill::zeros), h(p, arma::fill::zeros);
    arma::mat Sigma = scaled_identity(p, v);
    arma::vec h_old = h;

    // Per-observation vectors. Sigma_x holds Sigma x_i for the observation about to be
    // updated; the update of one observation computes it for the next on the way.
    arma::vec x(p), x_next(p), h_cav(p), mu_cav(p), Sigma_cav_x(p), Sigma_x(p), Sigma_x_next(p);
    if (n > 0) {
      copy_row(X, 0, x);
      symmetric_times(Sigma, x.memptr(), Sigma_x.memptr());
    }

    int sweeps = 0;
    double rel_change = 0.0;
    do {
      Z = 0.0;
      for (arma::uword i = 0; i < n; ++i) {
        const arma::uword i_next = (i + 1 < n) ? i + 1 : 0;
        copy_row(X, i_next, x_next);
        const double tau_i = tau(i);
        const double nu_i = nu(i);

        h_cav = h - nu_i * x;
        // Sherman-Morrison: Sigma_cav = Sigma + tau_i (Sigma x)(Sigma x)' / (1 - tau_i x'Sigma x),
        // used on the fly for mu_cav = Sigma_cav h_cav and Sigma_cav x without storing it.
        const double one_minus_s = 1 - tau_i * arma::dot(x, Sigma_x);
        cavity_products(Sigma, tau_i, one_minus_s, Sigma_x, h_cav, x, mu_cav, Sigma_cav_x);
        const double cav_mean = arma::dot(mu_cav, x);
        const double cav_var = arma::dot(Sigma_cav_x, x);

        if (!(cav_var > -1.0) || cav_var == 0.0) {
          // A zero cavity variance (an all-zero row) carries no information about the
          // coefficients: the site stays as it is and only its constant likelihood counts.
          if (cav_var == 0.0) Z = std::log(Site::moments(cav_mean, cav_var).norm) + Z;
          symmetric_times(Sigma, x_next.memptr(), Sigma_x_next.memptr());
        } else {
          const TiltedMoments tilted = Site::moments(cav_mean, cav_var);
          const double tau_new =
              ((1 / tilted.var) - (1 / cav_var)) * damping + tau_i * (1 - damping);
          const double nu_new = (1 - damping) * nu_i +
                                ((tilted.mean / tilted.var) - (cav_mean / cav_var)) * damping;
          tau(i) = tau_new;
          nu(i) = nu_new;

          h = h_cav + nu_new * x;
          const double d = (1 / tau_new) + cav_var;
          site_update(Sigma, Q, tau_i, one_minus_s, Sigma_x, tau_new, d, Sigma_cav_x, x, h,
                      x_next, mu, Sigma_x_next);
          Z = site_term(cav_mean, cav_var, tau_new, nu_new, tilted.norm) + Z;
        }
        x.swap(x_next);
        Sigma_x.swap(Sigma_x_next);
      }

      const double delta_h = arma::norm(h - h_old, 2);
      double scale_h = (0.001 > arma::norm(h, 2)) ? 0.001 : arma::norm(h, 2);
      const double norm_h_old = arma::norm(h_old, 2);
      if (!(scale_h > norm_h_old)) scale_h = norm_h_old;
      h_old = h;
      mirror_upper(Sigma);
      mirror_upper(Q);
      Z = global_term(Sigma, Q, mu, v, p) + Z;
      ++sweeps;
      rel_change = delta_h / scale_h;
    } while (rel_change > Site::tolerance && sweeps <= 9);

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

  // Sigma_cav element (j, k), computed identically wherever it is needed.
  static double cavity_element(double sigma_jk, double tau_i, double b_j, double b_k,
                               double one_minus_s) {
    return ((tau_i * (b_j * b_k)) / one_minus_s) + sigma_jk;
  }

  // mu_cav = Sigma_cav h_cav and Sigma_cav_x = Sigma_cav x, reading the upper triangle of Sigma.
  static void cavity_products(const arma::mat& Sigma, double tau_i, double one_minus_s,
                              const arma::vec& Sigma_x, const arma::vec& h_cav,
                              const arma::vec& x, arma::vec& mu_cav, arma::vec& Sigma_cav_x) {
    const arma::uword p = Sigma.n_rows;
    const double* b = Sigma_x.memptr();
    const double* hc = h_cav.memptr();
    const double* xv = x.memptr();
    double* out_mu = mu_cav.memptr();
    double* out_sx = Sigma_cav_x.memptr();
    for (arma::uword k = 0; k < p; ++k) {
      const double* col = Sigma.colptr(k);
      const double b_k = b[k], hc_k = hc[k], x_k = xv[k];
      double below_mu = 0.0, below_sx = 0.0;
      for (arma::uword j = 0; j < k; ++j) {
        const double c = cavity_element(col[j], tau_i, b[j], b_k, one_minus_s);
        out_mu[j] += c * hc_k;
        below_mu += c * hc[j];
        out_sx[j] += c * x_k;
        below_sx += c * xv[j];
      }
      const double c = cavity_element(col[k], tau_i, b_k, b_k, one_minus_s);
      out_mu[k] = below_mu + c * hc_k;
      out_sx[k] = below_sx + c * x_k;
    }
  }

  // The new site's rank-one updates of the upper triangles:
  //   Sigma = Sigma_cav - (Sigma_cav x)(Sigma_cav x)' / d,  d = 1/tau_new + x'Sigma_cav x,
  //   Q     = tau_new x x' + (Q - tau_i x x'),
  // with mu = Sigma h and Sigma_x_next = Sigma x_next accumulated from the new elements.
  static void site_update(arma::mat& Sigma, arma::mat& Q, double tau_i, double one_minus_s,
                          const arma::vec& Sigma_x, double tau_new, double d,
                          const arma::vec& Sigma_cav_x, const arma::vec& x, const arma::vec& h,
                          const arma::vec& x_next, arma::vec& mu, arma::vec& Sigma_x_next) {
    const arma::uword p = Sigma.n_rows;
    const double* b = Sigma_x.memptr();
    const double* bc = Sigma_cav_x.memptr();
    const double* xv = x.memptr();
    const double* hv = h.memptr();
    const double* xn = x_next.memptr();
    double* out_mu = mu.memptr();
    double* out_sx = Sigma_x_next.memptr();
    for (arma::uword k = 0; k < p; ++k) {
      double* col = Sigma.colptr(k);
      double* q_col = Q.colptr(k);
      const double b_k = b[k], bc_k = bc[k], x_k = xv[k], h_k = hv[k], xn_k = xn[k];
      double below_mu = 0.0, below_sx = 0.0;
      for (arma::uword j = 0; j <= k; ++j) {
        const double c = cavity_element(col[j], tau_i, b[j], b_k, one_minus_s);
        const double s = c - ((bc[j] * bc_k) / d);
        col[j] = s;
        const double xx = xv[j] * x_k;
        q_col[j] = (tau_new * xx) + (q_col[j] - tau_i * xx);
        if (j < k) {
          out_mu[j] += s * h_k;
          below_mu += s * hv[j];
          out_sx[j] += s * xn_k;
          below_sx += s * xn[j];
        } else {
          out_mu[k] = below_mu + s * h_k;
          out_sx[k] = below_sx + s * xn_k;
        }
      }
    }
  }

  // log C_i of the site approximation C_i exp(-tau f^2 / 2 + nu f): the cavity times it
  // integrates to tilt_norm.
  static double site_term(double c, double s, double t, double u, double P) {
    const double E = 1 / s + t;
    const double D = c / s + u;
    const double a = std::log(P);
    const double b = std::log(s * E);
    return ((0.5 * c) * c / s + a) - (0.5 * D) * D / E + 0.5 * b;
  }

  // log of the integral of the prior times the unscaled site approximations.
  static double global_term(const arma::mat& Sigma, const arma::mat& Q, const arma::vec& mu,
                            double v, arma::uword p) {
    double L = 0.0, sign = 0.0;
    if (p > 0) arma::log_det(L, sign, Sigma);
    const double l = std::log(v);
    const double q = arma::as_scalar(0.5 * (mu.t() * Q) * mu);
    return (0.5 * L - (double(p) * 0.5) * l) + q;
  }
};

using EPprobit = EPEngine<ProbitSite>;
using EPlogit = EPEngine<LogitSite>;

}  // namespace tavrin

#endif
