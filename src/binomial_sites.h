// Sites of binomial observations under the links of the user layer: row i has, on its linear
// predictor f, the likelihood F(f + o_i)^a_i (1 - F(f + o_i))^b_i, with the offset o_i and
// weighted counts a_i (successes) and b_i (failures); a 0/1 response with weight 1 is (1, 0) or
// (0, 1). The probit, logit and cloglog links have log-concave F and 1 - F, so their site
// precisions are never negative; the cauchit link's F is not log-concave.
#ifndef TAVRIN_BINOMIAL_SITES_H
#define TAVRIN_BINOMIAL_SITES_H

#include <armadillo>
#include <array>
#include <cmath>
#include <limits>

#include "ep_control.h"
#include "logistic_series.h"
#include "site_models.h"
#include "tilted_quadrature.h"

namespace tavrin {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// log F and log(1 - F) of each link with their derivatives. The links whose F is symmetric
// (1 - F(f) = F(-f)) say so: a single failure is then a success of -f, with the closed forms
// of the single positive outcome.
// curvature_bound is sup |(log F)''| where it also bounds the higher derivatives of log F and
// log(1 - F) (for Gauss-Hermite, see tilted_quadrature.h), NaN otherwise.
struct ProbitLink {
  static constexpr bool symmetric = true;
  static constexpr double curvature_bound = kNaN;
  static SiteUpdate positive(double m, double s) { return ExactProbit::update(m, s); }
  static double log_cdf(double f) { return normal_tail(f).log_cdf; }
  static Derivatives log_cdf_derivatives(double f) {
    const NormalTail n = normal_tail(f);
    return {n.log_cdf, n.lambda, -n.lambda * n.lambda_plus_z, kNaN, kNaN, kNaN, kNaN};
  }
};

struct LogitLink {
  static constexpr bool symmetric = true;
  static constexpr double curvature_bound = LogisticLogLikelihood::kLogisticCurvatureBound;
  // Small cavity variances take the series in s (logistic_series.h), the rest the mode and
  // quadrature of ExactLogit; a cavity with no variance carries no tilt.
  static SiteUpdate positive(double m, double s) {
    const int orders = (s > 0.0) ? logistic_series::orders_for(s) : 0;
    return orders ? logistic_series_update(m, s, orders) : ExactLogit::update(m, s);
  }
  static double log_cdf(double f) { return LogisticLogLikelihood::log_sigma(f); }
  static Derivatives log_cdf_derivatives(double f) {
    return LogisticLogLikelihood::log_sigma_derivatives(f);
  }
};

// F(f) = 1 - exp(-exp(f)): log(1 - F) = -exp(f), and with w = exp(f),
// (log F)' = w / expm1(w) and (log F)'' = w (expm1(w) - w e^w) / expm1(w)^2. Far in the lower
// tail log F is f - w/2 to double precision, and far in the upper one F is 1. The third to
// sixth derivatives, which the Laplace expansion of a tilted distribution with a small cavity
// variance needs, are in higher_derivatives().
struct CloglogLink {
  static constexpr bool symmetric = false;
  static constexpr double curvature_bound = kNaN;
  static SiteUpdate positive(double, double) { return {kNaN, kNaN, kNaN}; }
  static double log_cdf(double f) {
    const double w = std::exp(f);
    return (w < 1e-8) ? f - 0.5 * w : std::log(-std::expm1(-w));
  }
  static Derivatives log_cdf_derivatives(double f) {
    const double w = std::exp(f);
    double d1, d2;
    if (w > 745.0) {
      d1 = d2 = 0.0;  // w e^-w underflows
    } else if (w > 40.0) {
      const double tail = w * std::exp(-w);
      d1 = tail;
      d2 = tail * (1.0 - w);
    } else if (w < 1e-8) {
      d1 = 1.0 - 0.5 * w;
      d2 = -0.5 * w;
    } else {
      const double e = std::expm1(w);
      d1 = w / e;
      d2 = w * expm1_minus_w_exp_w(w) / (e * e);
    }
    const std::array<double, 4> higher = higher_derivatives(w);
    return {log_cdf(f), d1, d2, higher[0], higher[1], higher[2], higher[3]};
  }
  static double log_complement(double f) { return -std::exp(f); }
  static Derivatives log_complement_derivatives(double f) {
    const double w = std::exp(f);
    return {-w, -w, -w, -w, -w, -w, -w};
  }

 private:
  // expm1(w) - w e^w = sum over k >= 2 of (1 - k) w^k / k!, summed directly for small w.
  static double expm1_minus_w_exp_w(double w) {
    if (w > 0.1) return std::expm1(w) - w * std::exp(w);
    double term = w, sum = 0.0;
    for (int k = 2; k <= 12; ++k) {
      term *= w / k;
      sum += (1 - k) * term;
    }
    return sum;
  }

  // The third to sixth derivatives of log F in f. For w < 1/2 from the series
  // log F = f + sum_m c_m w^m, whose d^k/df^k is sum_m c_m m^k w^m, with
  // log((1 - e^-w) / w) = -w/2 + sum_k B_2k w^2k / (2k (2k)!) (Bernoulli numbers; the terms
  // beyond w^12 are below 1e-16 there). Otherwise from d^k/df^k = sum_i S(k, i) w^i d^i/dw^i
  // (S the Stirling numbers of the second kind) and the derivatives h_i of
  // h(w) = log(1 - e^-w): h_1 = r = 1 / expm1(w), h_2 = -r (1 + r), h_3 = r (1 + r) (1 + 2 r)
  // and so on, polynomials in r with terms of one sign, which do not cancel as the series'
  // terms would for large w.
  static std::array<double, 4> higher_derivatives(double w) {
    if (w < 0.5) {
      constexpr int kTerms = 7;
      constexpr double power[kTerms] = {1, 2, 4, 6, 8, 10, 12};
      constexpr double coefficient[kTerms] = {-0.5,
                                              1.0 / 24,
                                              -1.0 / 2880,
                                              1.0 / 181440,
                                              -1.0 / 9676800,
                                              1.0 / 479001600,
                                              -691.0 / 15692092416000.0};
      std::array<double, 4> out{};
      const double w2 = w * w;
      double w_power = w;  // w^power[m]
      for (int m = 0; m < kTerms; ++m) {
        if (m > 0) w_power = (m == 1) ? w2 : w_power * w2;
        const double term = coefficient[m] * w_power;
        double weight = power[m] * power[m];
        for (int k = 0; k < 4; ++k) {
          weight *= power[m];
          out[k] += weight * term;
        }
      }
      return out;
    }
    const double r = 1.0 / std::expm1(w);  // 0 where expm1 overflows
    const double h1 = r;
    const double h2 = -r * (1.0 + r);
    const double h3 = r * (1.0 + r * (3.0 + r * 2.0));
    const double h4 = -r * (1.0 + r * (7.0 + r * (12.0 + r * 6.0)));
    const double h5 = r * (1.0 + r * (15.0 + r * (50.0 + r * (60.0 + r * 24.0))));
    const double h6 =
        -r * (1.0 + r * (31.0 + r * (180.0 + r * (390.0 + r * (360.0 + r * 120.0)))));
    const double w2 = w * w, w4 = w2 * w2;
    const double t1 = w * h1, t2 = w2 * h2, t3 = w2 * w * h3;
    const double t4 = w4 * h4, t5 = w4 * w * h5, t6 = w4 * w2 * h6;
    return {t1 + 3.0 * t2 + t3, t1 + 7.0 * t2 + 6.0 * t3 + t4,
            t1 + 15.0 * t2 + 25.0 * t3 + 10.0 * t4 + t5,
            t1 + 31.0 * t2 + 90.0 * t3 + 65.0 * t4 + 15.0 * t5 + t6};
  }
};

// F(f) = 1/2 + atan(f)/pi is the distribution function of Z1/|Z2| for independent standard
// normals, so F(f) = E Phi(f U) with U = |Z2| half-normal. The tilted normaliser and moments of
// a single outcome are then half-normal averages over u of the probit link Phi(u f)'s closed
// forms, by adaptive quadrature in u; F is not log-concave, so a site precision can be
// negative. Counts other than single outcomes are not served (the R side refuses them).
struct CauchitLink {
  static constexpr bool symmetric = true;
  static constexpr double curvature_bound = kNaN;
  static SiteUpdate positive(double m, double s) {
    // With w = 1 + s u^2 and z = u m / sqrt(w): the probit-link normaliser Phi(z), its
    // d/dm log, a = u lambda / sqrt(w), and its -d2/dm2 log, b = u^2 lambda (lambda + z) / w.
    const auto at = [m, s](double u) {
      const double w = 1.0 + s * u * u, sqrt_w = std::sqrt(w);
      const NormalTail n = normal_tail(u * m / sqrt_w);
      const double weight = 2.0 * kInvSqrt2Pi * std::exp(n.log_cdf - 0.5 * u * u);
      const double a = u * n.lambda / sqrt_w;
      const double b = u * u * n.lambda * n.lambda_plus_z / w;
      return std::array<double, 4>{weight, weight * a, weight * a * a, weight * b};
    };
    // The half-normal density is below 1e-20 of its peak beyond u = 9.7.
    const std::array<double, 4> I = adaptive_kronrod<4>(at, 0.0, 9.7, 4, 1e-13);
    const double alpha = I[1] / I[0];                                 // d log Z / dm
    const double beta = I[3] / I[0] - (I[2] / I[0] - alpha * alpha);  // -d2 log Z / dm2
    const double var_ratio = 1.0 - s * beta;                          // tilted variance / s
    return {beta / var_ratio, (alpha + m * beta) / var_ratio, std::log(I[0])};
  }
  static double log_cdf(double f) {
    return (f < 0.0) ? std::log(std::atan(-1.0 / f) / M_PI) : std::log1p(-std::atan2(1.0, f) / M_PI);
  }
  static Derivatives log_cdf_derivatives(double f) {
    const double value = log_cdf(f);
    const double d1 = 1.0 / (M_PI * (1.0 + f * f) * std::exp(value));
    return {value, d1, -2.0 * f / (1.0 + f * f) * d1 - d1 * d1, kNaN, kNaN, kNaN, kNaN};
  }
};

// log(1 - F) of a symmetric link is log F(-f).
template <class Link, bool = Link::symmetric>
struct Complement {
  static double value(double f) { return Link::log_cdf(-f); }
  static Derivatives derivatives(double f) {
    const Derivatives d = Link::log_cdf_derivatives(-f);
    return {d.value, -d.d1, d.d2, -d.d3, d.d4, -d.d5, d.d6};
  }
};

template <class Link>
struct Complement<Link, false> {
  static double value(double f) { return Link::log_complement(f); }
  static Derivatives derivatives(double f) { return Link::log_complement_derivatives(f); }
};

// a log F(f) + b log(1 - F(f)).
template <class Link>
struct BinomialLogLikelihood {
  double a, b;

  double value(double f) const {
    return weighted(a, Link::log_cdf(f)) + weighted(b, Complement<Link>::value(f));
  }
  double curvature_bound() const { return (a + b) * Link::curvature_bound; }
  Derivatives derivatives(double f) const {
    Derivatives out = {0, 0, 0, 0, 0, 0, 0};
    if (a != 0.0) add(out, a, Link::log_cdf_derivatives(f));
    if (b != 0.0) add(out, b, Complement<Link>::derivatives(f));
    return out;
  }

 private:
  // A zero count contributes nothing, even where its log-probability is -Inf.
  static double weighted(double count, double log_probability) {
    return count == 0.0 ? 0.0 : count * log_probability;
  }
  static void add(Derivatives& out, double k, const Derivatives& d) {
    out.value += k * d.value;
    out.d1 += k * d.d1;
    out.d2 += k * d.d2;
    out.d3 += k * d.d3;
    out.d4 += k * d.d4;
    out.d5 += k * d.d5;
    out.d6 += k * d.d6;
  }
};

// The site update of one binomial row, with no offset: the closed forms for a single success
// or (for a symmetric link) a single failure, quadrature otherwise.
template <class Link>
SiteUpdate binomial_update(double m, double s, double a, double b) {
  if (a == 0.0 && b == 0.0) return {0.0, 0.0, 0.0};
  // A non-finite cavity or count has no tilted distribution; its NaN site fails the fit.
  if (!std::isfinite(m) || !std::isfinite(s) || !(s >= 0.0) || !std::isfinite(a + b)) {
    return {kNaN, kNaN, kNaN};
  }
  if (Link::symmetric && a == 1.0 && b == 0.0) return Link::positive(m, s);
  if (Link::symmetric && a == 0.0 && b == 1.0) {
    const SiteUpdate u = Link::positive(-m, s);
    return {u.tau, -u.nu, u.log_norm};
  }
  return tilted_site_update(m, s, BinomialLogLikelihood<Link>{a, b});
}

// The sites of the user layer's rows: offsets and weighted counts, one of each per row.
template <class Link>
struct BinomialSites {
  const double* offset;
  const double* successes;
  const double* failures;

  // The site is matched on f + o_i; its shift on f is then nu - tau o_i.
  SiteUpdate update(arma::uword i, double cav_mean, double cav_var) const {
    const double o = offset[i];
    SiteUpdate u = binomial_update<Link>(cav_mean + o, cav_var, successes[i], failures[i]);
    if (o != 0.0) u.nu -= u.tau * o;
    return u;
  }
};

}  // namespace tavrin

#endif
