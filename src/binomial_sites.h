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
  // Small cavity variances take the series in s, moderate ones the trapezoidal rule on fixed
  // nodes (logistic_series.h), the rest the mode and quadrature of ExactLogit; a cavity with
  // no variance carries no tilt.
  static SiteUpdate positive(double m, double s) {
    if (!(s > 0.0)) return ExactLogit::update(m, s);
    const int orders = logistic_series::orders_for(s);
    if (orders) return logistic_series_update(m, s, orders);
    return (s <= logistic_trapezoid::kLargestVariance) ? logistic_trapezoid_update(m, s)
                                                        : ExactLogit::update(m, s);
  }
  static double log_cdf(double f) { return LogisticLogLikelihood::log_sigma(f); }
  static Derivatives log_cdf_derivatives(double f) {
    return LogisticLogLikelihood::log_sigma_derivatives(f);
  }
};

// F(f) = 1 - exp(-exp(f)): log(1 - F) = -exp(f), and with w = exp(f) and e = expm1(w),
// log F = log(e) - w (for w > 1, log1p(-1 / (1 + e)), which keeps tiny values),
// (log F)' = w / e and (log F)'' = (w / e)(1 - w (1 + 1/e)), where e may overflow to Inf. Far
// in the lower tail log F is f - w/2 to double precision. The third to sixth derivatives,
// which the Laplace expansion of a tilted distribution with a small cavity variance needs, are
// in higher_derivatives(). One exp, one expm1 and one log serve them all.
struct CloglogLink {
  static constexpr bool symmetric = false;
  static constexpr double curvature_bound = kNaN;
  static double log_cdf(double f) {
    const double w = std::exp(f);
    return (w < 1e-8) ? f - 0.5 * w : log_cdf_of(w, std::expm1(w));
  }

  // A single success or failure with a small cavity variance: log Z, alpha and beta to second
  // order in s, from the series at the cavity mean that tools/cloglog_series.py derives, where
  // its third-order remainder is below 1e-10 in each (bounded as in logistic_series.h; for a
  // success through maxima over f taken on a fine grid): for a success wherever s <= 2.0e-4,
  // for a failure where s^3 B(w) <= 1e-10. A success also keeps to
  // 1e-3 <= w <= 7, where beta stays within 6e-10 of itself (measured): below, beta (about w/2)
  // loses its relative precision to the cancellation of r_1^2 - r_2; above, the terms grow with
  // s w^2 while beta falls like w^2 e^-w. False elsewhere.
  static bool single_outcome(double m, double s, double a, double b, SiteUpdate& out) {
    if (!(s > 0.0 && s <= 2.0e-4)) return false;
    const double w = std::exp(m);
    if (a == 0.0 && b == 1.0) {
      // B(w), in ascending powers of w: the largest of the bounds of the three quantities,
      // coefficient by coefficient, for s <= 2e-4.
      constexpr double kFailureBound[9] = {0.0, 0.020835416770836807, 2.9594543846119752,
                                           29.605975918875796, 83.889063239609499,
                                           105.40766145503383, 68.621575395022219,
                                           22.963062106290188, 3.1320923671347072};
      double bound = 0.0;
      for (int j = 8; j >= 0; --j) bound = bound * w + kFailureBound[j];
      if (!(s * s * s * bound <= 1e-10)) return false;
      // L = -w: r_j are the Touchard polynomials of -w, and the series' coefficients reduce to
      // these polynomials in w.
      const double log_norm = -w + s * w * ((w - 1.0) * 0.5 + s * (-0.125 + w * (0.75 - 0.5 * w)));
      const double alpha = -w + s * w * (w - 0.5 + s * (-0.125 + w * (1.5 - 1.5 * w)));
      const double beta = w + s * w * (0.5 - 2.0 * w + s * (0.125 + w * (-3.0 + 4.5 * w)));
      out = site_update_from_derivatives(m, s, log_norm, alpha, beta);
      return true;
    }
    if (a != 1.0 || b != 0.0 || !(w >= 1e-3 && w <= 7.0)) return false;
    // exp L = F: r_j = F^(j) / F = r U_j(w), r = 1 / expm1(w),
    // U_j = sum_i S(j, i) (-1)^(i+1) w^i.
    const double e = std::expm1(w);
    const double r = 1.0 / e;
    const double r1 = r * w;
    const double r2 = r * w * (1.0 - w);
    const double r3 = r * w * (1.0 + w * (-3.0 + w));
    const double r4 = r * w * (1.0 + w * (-7.0 + w * (6.0 - w)));
    const double r5 = r * w * (1.0 + w * (-15.0 + w * (25.0 + w * (-10.0 + w))));
    const double r6 = r * w * (1.0 + w * (-31.0 + w * (90.0 + w * (-65.0 + w * (15.0 - w)))));
    const double log_norm = log_cdf_of(w, e) + s * (0.5 * r2 - 0.125 * s * (r2 * r2 - r4));
    const double alpha =
        r1 + s * (-0.5 * (r1 * r2 - r3) +
                  0.125 * s * (2.0 * r1 * r2 * r2 - r1 * r4 - 2.0 * r2 * r3 + r5));
    const double beta =
        r1 * r1 - r2 +
        s * (-0.5 * (2.0 * r1 * r1 * r2 - 2.0 * r1 * r3 - r2 * r2 + r4) +
             0.125 * s *
                 (6.0 * r1 * r1 * r2 * r2 - 2.0 * r1 * r1 * r4 - 8.0 * r1 * r2 * r3 +
                  2.0 * r1 * r5 - 2.0 * r2 * r2 * r2 + 3.0 * r2 * r4 + 2.0 * r3 * r3 - r6));
    out = site_update_from_derivatives(m, s, log_norm, alpha, beta);
    return true;
  }
  static Derivatives log_cdf_derivatives(double f) {
    const double w = std::exp(f);
    if (w < 1e-8) {
      const std::array<double, 4> higher = higher_derivatives(w, 0.0);
      return {f - 0.5 * w, 1.0 - 0.5 * w, -0.5 * w, higher[0], higher[1], higher[2], higher[3]};
    }
    const double e = std::expm1(w);
    double d1 = 0.0, d2 = 0.0;  // w e^-w underflows beyond w = 745
    if (w <= 745.0) {
      d1 = w / e;
      d2 = (w > 0.1) ? d1 * (1.0 - w * (1.0 + 1.0 / e)) : w * expm1_minus_w_exp_w(w) / (e * e);
    }
    const std::array<double, 4> higher = higher_derivatives(w, e);
    return {log_cdf_of(w, e), d1, d2, higher[0], higher[1], higher[2], higher[3]};
  }
  static double log_complement(double f) { return -std::exp(f); }
  static Derivatives log_complement_derivatives(double f) {
    const double w = std::exp(f);
    return {-w, -w, -w, -w, -w, -w, -w};
  }

 private:
  static double log_cdf_of(double w, double e) {
    return (w > 1.0) ? std::log1p(-1.0 / (1.0 + e)) : std::log(e) - w;
  }

  // expm1(w) - w e^w = sum over k >= 2 of (1 - k) w^k / k!, for w <= 0.1.
  static double expm1_minus_w_exp_w(double w) {
    double term = w, sum = 0.0;
    for (int k = 2; k <= 12; ++k) {
      term *= w / k;
      sum += (1 - k) * term;
    }
    return sum;
  }

  // The third to sixth derivatives of log F in f, with e = expm1(w). For w < 1/2 from the series
  // log F = f + sum_m c_m w^m, whose d^k/df^k is sum_m c_m m^k w^m, with
  // log((1 - e^-w) / w) = -w/2 + sum_k B_2k w^2k / (2k (2k)!) (Bernoulli numbers; the terms
  // beyond w^12 are below 1e-16 there). Otherwise from d^k/df^k = sum_i S(k, i) w^i d^i/dw^i
  // (S the Stirling numbers of the second kind) and the derivatives h_i of
  // h(w) = log(1 - e^-w): h_1 = r = 1 / expm1(w), h_2 = -r (1 + r), h_3 = r (1 + r) (1 + 2 r)
  // and so on, polynomials in r with terms of one sign, which do not cancel as the series'
  // terms would for large w.
  static std::array<double, 4> higher_derivatives(double w, double e) {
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
    const double r = 1.0 / e;  // 0 where expm1 overflows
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

// The closed forms of single outcomes: for a symmetric link its positive(), a failure being a
// success of -f; otherwise the link's single_outcome(), where it serves. True when one applies.
template <class Link, bool = Link::symmetric>
struct SingleOutcome {
  static bool update(double m, double s, double a, double b, SiteUpdate& out) {
    if (a == 1.0 && b == 0.0) {
      out = Link::positive(m, s);
      return true;
    }
    if (a == 0.0 && b == 1.0) {
      const SiteUpdate u = Link::positive(-m, s);
      out = {u.tau, -u.nu, u.log_norm};
      return true;
    }
    return false;
  }
};

template <class Link>
struct SingleOutcome<Link, false> {
  static bool update(double m, double s, double a, double b, SiteUpdate& out) {
    return Link::single_outcome(m, s, a, b, out);
  }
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

// The site update of one binomial row, with no offset: the closed forms or series of single
// outcomes where they serve, quadrature otherwise.
template <class Link>
SiteUpdate binomial_update(double m, double s, double a, double b) {
  if (a == 0.0 && b == 0.0) return {0.0, 0.0, 0.0};
  // A non-finite cavity or count has no tilted distribution; its NaN site fails the fit.
  if (!std::isfinite(m) || !std::isfinite(s) || !(s >= 0.0) || !std::isfinite(a + b)) {
    return {kNaN, kNaN, kNaN};
  }
  SiteUpdate single;
  if (SingleOutcome<Link>::update(m, s, a, b, single)) return single;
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
