// Priors on single coefficients as EP sites.
//
// The engines work on standardised coefficients d_j = (theta_j - location_j) / scale_j, with
// the base prior N(0, 1) on each. A coefficient whose standardised prior density pi is not that
// normal gets the site r(d) = pi(d) / N(d; 0, 1) on its coordinate, so that base times site is
// pi. EP matches r against the cavity N(m, s) of d_j, which includes the base: the tilted
// distribution r(d) N(d; m, s) is a constant times pi(d) N(d; m0, s0), where N(m0, s0) is the
// cavity without the base, of precision a = 1/s - 1 and mean m0 = (m / s) / a. Its moments come
// from adaptive Gauss-Kronrod quadrature in t = (d - m0) / sqrt(s0), split at the prior's peak
// (the kink of the Laplace density), where pi can be much narrower than the cavity.
//
// The densities are heavy-tailed (Student-t) or not smooth (Laplace). Where the posterior sits
// in the tail of a Student-t prior, its log density is convex there, the tilted variance
// exceeds the cavity's s0 and EP gives the prior's approximation a negative precision. That
// precision is kept (a fixed floor on it made the posteriors of Ionosphere's quasi-separated
// intercept and slope 0.19 sd off under a Student-t prior with 3 df, against 0.05 without),
// limited only so that the coefficient's posterior precision stays at least kCavityShare of
// its cavity's, a + precision >= kCavityShare a: a change of one site on its unit row then
// keeps the joint posterior positive definite. Whether the rows' cavities stay proper depends
// on the rows; a fit that ends with one improper is run again by the caller with every prior
// site floored (floor_tails): each then keeps the base and itself together at a precision of at
// least kPriorPrecisionFloor (never wider than 10 prior scales), matching the tilted mean at
// that precision. The Laplace density is log-concave, so its exact precision is never
// negative; it keeps the floor, which only guards the flat limit.
// Where a = 1/s - 1 <= 0 the data and the other sites leave the
// coefficient undetermined beyond its base: the tilted distribution of a heavy-tailed prior is
// then improper, the site is left flat and its normaliser is NaN, so that a fit that ends that
// way is refused.
//
// This header knows the standard library only.
#ifndef TAVRIN_PRIOR_SITES_H
#define TAVRIN_PRIOR_SITES_H

#include <armadillo>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ep_control.h"
#include "tilted_quadrature.h"

namespace tavrin {

namespace prior_detail {

constexpr double kLogSqrt2Pi = 0.91893853320467274;
constexpr double kLog2 = 0.69314718055994531;
constexpr double kLogPi = 1.1447298858494002;
// The least precision of a prior's approximation, in units of the base's (see above).
constexpr double kPriorPrecisionFloor = 0.01;
// The least share of its cavity's precision that a coefficient's posterior keeps when its prior
// site's precision is negative (see above).
constexpr double kCavityShare = 0.5;
// The tilted integrand is below exp(-84) of its peak beyond 13 cavity sds: the prior density
// is bounded by its value at the peak.
constexpr double kReach = 13.0;

// Each density as a kernel and the log of its normalising constant, so that quadrature
// evaluates the kernel only.
inline double normal_kernel(double x, double) { return -0.5 * x * x; }
inline double normal_slope(double x, double) { return -x; }
inline double normal_normaliser(double) { return -kLogSqrt2Pi; }

inline double student_t_kernel(double x, double df) {
  return -0.5 * (df + 1.0) * std::log1p(x * x / df);
}
inline double student_t_slope(double x, double df) { return -(df + 1.0) * x / (df + x * x); }
inline double student_t_normaliser(double df) {
  return std::lgamma(0.5 * (df + 1.0)) - std::lgamma(0.5 * df) - 0.5 * (std::log(df) + kLogPi);
}

inline double laplace_kernel(double x, double) { return -std::fabs(x); }
inline double laplace_slope(double x, double) { return (x > 0.0) ? -1.0 : ((x < 0.0) ? 1.0 : 0.0); }
inline double laplace_normaliser(double) { return -kLog2; }

// The log density of `count` values x_i under the family on (x - centre) / width, added to
// total[i], and its slope in x_i, written to slope[i]: the kernel and its slope inlined into
// one loop per coefficient.
template <double (*Kernel)(double, double), double (*Slope)(double, double),
          double (*Normaliser)(double)>
void add_log_densities(const double* x, std::size_t count, double centre, double width,
                       double df, double* total, double* slope) {
  const double constant = Normaliser(df) - std::log(width);
  for (std::size_t i = 0; i < count; ++i) {
    const double z = (x[i] - centre) / width;
    total[i] += Kernel(z, df) + constant;
    slope[i] = Slope(z, df) / width;
  }
}

}  // namespace prior_detail

// One row per prior family of standardised coefficients: the log density, as kernel plus
// normaliser (with its degrees of freedom where it has them), the kernel's slope, the log
// density and slope of a column of draws in one loop, whether the family is the base itself,
// whose site is exactly flat, and whether its log density is concave, so that its
// approximation's precision is never negative. The R side names the same families.
struct PriorFamily {
  const char* name;
  double (*log_kernel)(double x, double df);
  double (*log_kernel_slope)(double x, double df);
  double (*log_normaliser)(double df);
  void (*add_log_densities)(const double* x, std::size_t count, double centre, double width,
                            double df, double* total, double* slope);
  bool is_base;
  bool log_concave;

  double log_density(double x, double df) const { return log_kernel(x, df) + log_normaliser(df); }
};

constexpr PriorFamily kPriorFamilies[] = {
    {"normal", &prior_detail::normal_kernel, &prior_detail::normal_slope,
     &prior_detail::normal_normaliser,
     &prior_detail::add_log_densities<&prior_detail::normal_kernel, &prior_detail::normal_slope,
                                      &prior_detail::normal_normaliser>,
     true, true},
    {"student_t", &prior_detail::student_t_kernel, &prior_detail::student_t_slope,
     &prior_detail::student_t_normaliser,
     &prior_detail::add_log_densities<&prior_detail::student_t_kernel,
                                      &prior_detail::student_t_slope,
                                      &prior_detail::student_t_normaliser>,
     false, false},
    {"laplace", &prior_detail::laplace_kernel, &prior_detail::laplace_slope,
     &prior_detail::laplace_normaliser,
     &prior_detail::add_log_densities<&prior_detail::laplace_kernel, &prior_detail::laplace_slope,
                                      &prior_detail::laplace_normaliser>,
     false, true},
};

// The family of that name.
inline const PriorFamily& find_prior_family(const std::string& name) {
  for (const PriorFamily& family : kPriorFamilies) {
    if (name == family.name) return family;
  }
  throw std::invalid_argument("no prior family \"" + name + "\"");
}

// The priors of a fit's coefficients, for their log density at draws: the family, degrees of
// freedom, location and scale of each coefficient, and the intercept (intercept < p), whose
// prior is on the coefficient of the centred predictors, beta_k + beta . centre.
struct CoefficientPriors {
  std::vector<const PriorFamily*> family;
  std::vector<double> df, location, scale;
  arma::uword intercept;
  arma::vec centre;
};

// The log prior density of each row of beta (S x p), in total (S), and its gradient in the
// coefficients, in slope (S x p); the intercept's slope reaches every coefficient through the
// centre.
inline void coefficient_log_prior(const CoefficientPriors& priors, const arma::mat& beta,
                                  arma::vec& total, arma::mat& slope) {
  const arma::uword S = beta.n_rows, p = beta.n_cols;
  total.zeros(S);
  slope.set_size(S, p);
  arma::vec centred;
  for (arma::uword j = 0; j < p; ++j) {
    const double* column = beta.colptr(j);
    if (j == priors.intercept) {
      centred = beta.col(j) + beta * priors.centre;
      column = centred.memptr();
    }
    priors.family[j]->add_log_densities(column, S, priors.location[j], priors.scale[j],
                                        priors.df[j], total.memptr(), slope.colptr(j));
  }
  if (priors.intercept < p) {
    const arma::vec intercept_slope = slope.col(priors.intercept);
    for (arma::uword j = 0; j < p; ++j) slope.col(j) += priors.centre(j) * intercept_slope;
  }
}

// The undamped update of the site r = pi / N(0, 1) from the cavity N(m, s) of one standardised
// coefficient; floor_tails floors a Student-t site as a Laplace one.
inline SiteUpdate prior_site_update(const PriorFamily& family, double df, double m, double s,
                                    bool floor_tails = false) {
  if (family.is_base) return {0.0, 0.0, 0.0};
  const double a = 1.0 / s - 1.0;
  if (!(a > 0.0) || !std::isfinite(a) || !std::isfinite(m)) {
    return {0.0, 0.0, std::numeric_limits<double>::quiet_NaN()};
  }
  const double s0 = 1.0 / a, sd = std::sqrt(s0), m0 = (m / s) / a;
  const auto log_pi = [&](double t) { return family.log_kernel(m0 + sd * t, df); };
  // The prior's peak in units of t, where the integrand may be narrow or have a kink.
  const double peak = -m0 / sd;
  const bool split = peak > -prior_detail::kReach && peak < prior_detail::kReach;
  double reference = -std::numeric_limits<double>::infinity();
  for (double t = -prior_detail::kReach; t <= prior_detail::kReach; t += 0.5) {
    reference = std::max(reference, log_pi(t) - 0.5 * t * t);
  }
  if (split) reference = std::max(reference, log_pi(peak) - 0.5 * peak * peak);
  const auto moments = [&](double t) {
    const double g = std::exp(log_pi(t) - 0.5 * t * t - reference);
    return std::array<double, 3>{g, t * g, (t * t - 1.0) * g};
  };
  std::array<double, 3> I{0.0, 0.0, 0.0};
  const auto add = [&](double lo, double hi) {
    const std::array<double, 3> part = adaptive_kronrod<3>(moments, lo, hi, 8, 1e-12);
    for (int c = 0; c < 3; ++c) I[c] += part[c];
  };
  if (split) {
    add(-prior_detail::kReach, peak);
    add(peak, prior_detail::kReach);
  } else {
    add(-prior_detail::kReach, prior_detail::kReach);
  }
  const double mean_t = I[1] / I[0];
  const double delta = I[2] / I[0] - mean_t * mean_t;  // tilted variance / s0 - 1
  // The natural parameters of pi's approximation relative to a flat base, bounded below; the
  // site on top of the base is these less the base's (1, 0). With the precision at its bound,
  // the shift keeps the tilted mean: (b + shift) / (a + precision) = m0 + sd mean_t.
  double precision = -delta / (s0 * (1.0 + delta));
  double shift = (sd * mean_t - m0 * delta) / (s0 * (1.0 + delta));
  const double least = (family.log_concave || floor_tails)
                           ? prior_detail::kPriorPrecisionFloor
                           : -(1.0 - prior_detail::kCavityShare) * a;
  if (!(precision >= least)) {
    precision = least;
    shift = (a + precision) * (m0 + sd * mean_t) - a * m0;
  }
  // log of the integral of r N(m, s): N(d; m, s) / N(d; 0, 1) is
  // sqrt(2 pi / (1 - s)) exp(m^2 / (2 (1 - s))) N(d; m0, s0), with 1 - s = s a.
  const double one_minus_s = s * a;
  const double log_norm = prior_detail::kLogSqrt2Pi - 0.5 * std::log(one_minus_s) +
                          0.5 * m * m / one_minus_s + family.log_normaliser(df) + reference +
                          std::log(I[0]) - prior_detail::kLogSqrt2Pi;
  return {precision - 1.0, shift, log_norm};
}

// The prior sites of a fit, one per coefficient, each with its family and degrees of freedom;
// floor_tails floors the precisions of the Student-t sites too (see above).
struct PriorSites {
  std::vector<const PriorFamily*> family;
  std::vector<double> df;
  bool floor_tails = false;

  arma::uword size() const { return arma::uword(family.size()); }
  bool any() const {
    for (const PriorFamily* f : family) {
      if (!f->is_base) return true;
    }
    return false;
  }
  SiteUpdate update(arma::uword j, double cav_mean, double cav_var) const {
    return prior_site_update(*family[j], df[j], cav_mean, cav_var, floor_tails);
  }
};

// The sites of the rows of a fit followed by its prior sites: sites n, ..., n + p - 1 are the
// prior sites of coefficients 0, ..., p - 1, on the unit rows e_j. The rows' sites are reached
// through their function pointer, so that this is compiled once for every site model.
struct RowAndPriorSites {
  SiteModel rows;
  arma::uword n;
  const PriorSites& prior;

  SiteUpdate update(arma::uword i, double cav_mean, double cav_var) const {
    return (i < n) ? rows.update(i, cav_mean, cav_var) : prior.update(i - n, cav_mean, cav_var);
  }
};

}  // namespace tavrin

#endif
