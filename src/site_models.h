// Site models of the EP engines: from the cavity distribution N(cav_mean, cav_var) of one
// observation's linear predictor to the new site parameters, by matching the moments of the
// tilted distribution, likelihood(f) N(f; cav_mean, cav_var).
//
// Two families live here. The closed forms take A = G(z), z = cav_mean / sqrt(w),
// w = 1 + c_w cav_var, as the tilted normaliser and read the moments off the derivatives of
// log A, with G clamped into [1e-07, 0.9999999]; for logit A is the probit approximation of the
// logistic integral. The exact models compute the moments of the tilted distribution itself,
// with no clamp and the normaliser in log space.
#ifndef TAVRIN_SITE_MODELS_H
#define TAVRIN_SITE_MODELS_H

#include <algorithm>
#include <cmath>
#include <boost/math/distributions/normal.hpp>

#include "ep_control.h"
#include "tilted_quadrature.h"

namespace tavrin {

constexpr double kPiOver8 = 0.39269908169872414;         // c_w of the logit closed form
constexpr double kMinusPiOver16 = -0.19634954084936207;  // -c_w / 2 for logit
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kLogSqrt2Pi = 0.91893853320467274;
constexpr double kInvSqrt2Pi = 0.3989422804014327;

// ---- Closed forms -------------------------------------------------------------------------

// Derivative step shared by both closed forms. G is clamped so that the divisions below and
// the logarithm taken for the marginal likelihood stay finite; g is used as computed. c_b is
// -c_w / 2, the factor that the derivative of z with respect to cav_var brings.
inline SiteUpdate closed_form_update(double cav_mean, double cav_var, double w, double sqrt_w,
                                     double z, double G, double g, double c_b) {
  if (1e-07 > G) {
    G = 1e-07;
  } else if (G > 0.9999999) {
    G = 0.9999999;
  }
  const double a = g / sqrt_w;
  const double beta = ((a * a) / (G * G)) - ((((g * c_b) * z) / w) * 2) / G;
  const double tilt_var = cav_var - (beta * cav_var) * cav_var;
  const double tilt_mean = ((a * cav_var) / G) + cav_mean;
  return {(1 / tilt_var) - (1 / cav_var), (tilt_mean / tilt_var) - (cav_mean / cav_var),
          std::log(G)};
}

// Probit link. boost::math::cdf throws std::domain_error for a NaN z.
struct ClosedFormProbit {
  static SiteUpdate update(double cav_mean, double cav_var) {
    const double w = 1.0 + cav_var;
    const double sqrt_w = std::sqrt(w);
    const double z = cav_mean / sqrt_w;
    const boost::math::normal_distribution<double> standard_normal(0.0, 1.0);
    const double G = boost::math::cdf(standard_normal, z);
    const double g = boost::math::pdf(standard_normal, z);
    return closed_form_update(cav_mean, cav_var, w, sqrt_w, z, G, g, -0.5);
  }
};

// Logit link. Distribution function and density share one exp(-z); non-finite values pass
// through IEEE arithmetic without an error.
struct ClosedFormLogit {
  static SiteUpdate update(double cav_mean, double cav_var) {
    const double w = cav_var * kPiOver8 + 1.0;
    const double sqrt_w = std::sqrt(w);
    const double z = cav_mean / sqrt_w;
    const double e = std::exp(-z);
    const double G = 1.0 / (e + 1.0);
    const double g = e / ((e + 1.0) * (e + 1.0));
    return closed_form_update(cav_mean, cav_var, w, sqrt_w, z, G, g, kMinusPiOver16);
  }
};

// ---- Exact models -------------------------------------------------------------------------

// Stable pieces of the standard normal at z: log Phi(z), lambda = phi(z) / Phi(z), and the two
// combinations 1 + z (lambda + z) and 1 - lambda (lambda + z), which cancel badly when formed
// from lambda in the lower tail.
struct NormalTail {
  double log_cdf;
  double lambda;
  double lambda_plus_z;
  double one_plus_z_lz;    // 1 + z (lambda + z) > 0
  double one_minus_l_lz;   // 1 - lambda (lambda + z) > 0
};

inline NormalTail normal_tail(double z) {
  NormalTail out;
  if (std::isnan(z)) {
    // Every piece is NaN; the term count of the continued fraction below is not defined.
    out.log_cdf = out.lambda = out.lambda_plus_z = out.one_plus_z_lz = out.one_minus_l_lz = z;
    return out;
  }
  if (z > -5.0) {
    const double cdf = 0.5 * std::erfc(-z / kSqrt2);
    out.log_cdf = (z > 0.0) ? std::log1p(-0.5 * std::erfc(z / kSqrt2)) : std::log(cdf);
    out.lambda = kInvSqrt2Pi * std::exp(-0.5 * z * z) / cdf;
    out.lambda_plus_z = out.lambda + z;
    out.one_plus_z_lz = 1.0 + z * out.lambda_plus_z;
    out.one_minus_l_lz = 1.0 - out.lambda * out.lambda_plus_z;
    return out;
  }
  // Lower tail, x = -z >= 5: the continued fraction of the Mills ratio,
  //   lambda = x + 1/t,  t = x + 2/u,  u = x + 3/(x + 4/(x + ...)),
  // evaluated from the back; 42 terms reach double precision at x = 5, fewer further out (x is
  // at least 5 here, so the count is between 10 and 42).
  const double x = -z;
  const int terms = 10 + int(std::min(32.0, 800.0 / (x * x)));
  double u = x;
  for (int k = terms; k >= 3; --k) u = x + k / u;
  const double t = x + 2.0 / u;
  const double r = 1.0 / t;  // lambda + z
  out.lambda = x + r;
  out.lambda_plus_z = r;
  out.one_plus_z_lz = (2.0 / u) / t;  // 1 - x r = (t - x) / t
  out.one_minus_l_lz = out.one_plus_z_lz - r * r;
  out.log_cdf = -0.5 * z * z - kLogSqrt2Pi - std::log(out.lambda);
  return out;
}

// Probit link, exact: the tilted normaliser is Phi(z) with w = 1 + cav_var. With
// k = lambda (lambda + z) the site precision is k / (1 + cav_var (1 - k)) and the site shift
// lambda sqrt(w) (1 + z (lambda + z)) / (1 + cav_var (1 - k)); both are non-negative.
struct ExactProbit {
  static SiteUpdate update(double cav_mean, double cav_var) {
    const double w = 1.0 + cav_var;
    const double sqrt_w = std::sqrt(w);
    const NormalTail n = normal_tail(cav_mean / sqrt_w);
    const double denominator = 1.0 + cav_var * n.one_minus_l_lz;
    return {n.lambda * n.lambda_plus_z / denominator,
            n.lambda * sqrt_w * n.one_plus_z_lz / denominator, n.log_cdf};
  }
};

// log sigma(f) and its first six derivatives, from one exp. With rho = sigma(f) sigma(-f) and
// k = 1 - 2 sigma(f): rho' = rho k and k' = -2 rho.
struct LogisticLogLikelihood {
  double value(double f) const { return log_sigma(f); }
  Derivatives derivatives(double f) const { return log_sigma_derivatives(f); }
  // sup |(log sigma)''| = 1/4; the higher derivatives are bounded likewise (by 0.1 and 0.125).
  double curvature_bound() const { return kLogisticCurvatureBound; }
  static constexpr double kLogisticCurvatureBound = 0.25;

  static double log_sigma(double f) {
    return (f >= 0.0) ? -std::log1p(std::exp(-f)) : f - std::log1p(std::exp(f));
  }
  static Derivatives log_sigma_derivatives(double f) {
    const double e = std::exp(-std::fabs(f));
    const double p = 1.0 / (1.0 + e);                  // sigma(|f|)
    const double q = e / (1.0 + e);                    // sigma(-|f|)
    const double s = (f >= 0.0) ? p : q;               // sigma(f)
    const double density = p * q;                      // sigma(f) sigma(-f)
    const double skew = (f >= 0.0) ? (q - p) : (p - q);  // 1 - 2 sigma(f)
    Derivatives d;
    d.value = (f >= 0.0) ? -std::log1p(e) : f - std::log1p(e);
    d.d1 = 1.0 - s;
    d.d2 = -density;
    d.d3 = -density * skew;
    const double k2 = skew * skew, rho2 = density * density;
    d.d4 = -density * k2 + 2.0 * rho2;
    d.d5 = -density * k2 * skew + 8.0 * rho2 * skew;
    d.d6 = -density * k2 * k2 + 22.0 * rho2 * k2 - 16.0 * rho2 * density;
    return d;
  }
};

// Logit link, exact: moments of sigma(f) N(f; cav_mean, cav_var) by quadrature around the
// tilted mode (tilted_quadrature.h).
struct ExactLogit {
  static SiteUpdate update(double cav_mean, double cav_var) {
    return tilted_site_update(cav_mean, cav_var, LogisticLogLikelihood());
  }
};

}  // namespace tavrin

#endif
