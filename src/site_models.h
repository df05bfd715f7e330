// Site models of the EP engines: from the cavity distribution N(cav_mean, cav_var) of one
// observation's linear predictor to the moments of the tilted distribution.
//
// Both links use one closed form for the tilted normaliser, A = G(z) with
// z = cav_mean / sqrt(w) and w = 1 + c_w * cav_var, and take the tilted mean and variance from
// the derivatives of log A. For probit G = Phi, c_w = 1 and A is exact; for logit G is the
// logistic function and c_w = pi/8, the usual probit approximation of the logistic integral.
#ifndef TAVRIN_SITE_MODELS_H
#define TAVRIN_SITE_MODELS_H

#include <cmath>
#include <boost/math/distributions/normal.hpp>

namespace tavrin {

struct TiltedMoments {
  double mean;
  double var;
  double norm;  // tilted normaliser G(z), clamped
};

// Derivative step shared by both links. G is clamped so that the divisions below and the
// logarithm taken for the marginal likelihood stay finite; g is used as computed. c_b is
// -c_w / 2, the factor that the derivative of z with respect to cav_var brings.
inline TiltedMoments tilted_moments(double cav_mean, double cav_var, double w, double sqrt_w,
                                    double z, double G, double g, double c_b) {
  if (1e-07 > G) {
    G = 1e-07;
  } else if (G > 0.9999999) {
    G = 0.9999999;
  }
  const double a = g / sqrt_w;
  const double beta = ((a * a) / (G * G)) - ((((g * c_b) * z) / w) * 2) / G;
  TiltedMoments out;
  out.var = cav_var - (beta * cav_var) * cav_var;
  out.mean = ((a * cav_var) / G) + cav_mean;
  out.norm = G;
  return out;
}

// Probit link. boost::math::cdf throws std::domain_error for a NaN z.
struct ProbitSite {
  static constexpr double tolerance = 0.001;

  static TiltedMoments moments(double cav_mean, double cav_var) {
    const double w = 1.0 + cav_var;
    const double sqrt_w = std::sqrt(w);
    const double z = cav_mean / sqrt_w;
    const boost::math::normal_distribution<double> standard_normal(0.0, 1.0);
    const double G = boost::math::cdf(standard_normal, z);
    const double g = boost::math::pdf(standard_normal, z);
    return tilted_moments(cav_mean, cav_var, w, sqrt_w, z, G, g, -0.5);
  }
};

// Logit link. Distribution function and density share one exp(-z); non-finite values pass
// through IEEE arithmetic without an error.
struct LogitSite {
  static constexpr double tolerance = 0.01;

  static TiltedMoments moments(double cav_mean, double cav_var) {
    const double w = cav_var * 0.39269908169872414 + 1.0;  // 1 + (pi/8) cav_var
    const double sqrt_w = std::sqrt(w);
    const double z = cav_mean / sqrt_w;
    const double e = std::exp(-z);
    const double G = 1.0 / (e + 1.0);
    const double g = e / ((e + 1.0) * (e + 1.0));
    return tilted_moments(cav_mean, cav_var, w, sqrt_w, z, G, g, -0.19634954084936207);
  }
};

}  // namespace tavrin

#endif
