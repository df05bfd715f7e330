// Moments of a tilted distribution exp(L(f)) N(f; m, s) for a concave log-likelihood L, to
// about double precision, and the EP site update they give.
//
// Everything is computed in the offset u = f - m, so that the tilted mean minus m, and with it
// the site shift, keep their relative precision when s is tiny. Around the tilted mode u* the
// variable is scaled by the Laplace width sigma = (1/s - L''(u*))^(-1/2), t = (u - u*) / sigma,
// so that g(t) = exp(l(u* + sigma t) - l(u*)), l(u) = L(m + u) - u^2 / (2 s), has its maximum 1
// at t = 0 with curvature -1 there. Four regimes:
//   - sigma small against the scale on which L changes: a Laplace expansion to sixth order in
//     sigma, whose error is below rounding; also far in a tail, where log g carries more
//     rounding than a quadrature could work with;
//   - g still close to exp(-t^2/2) (small cubic and quartic terms of log g): 16-point
//     Gauss-Hermite;
//   - otherwise the trapezoidal rule in t, which converges geometrically for such smooth,
//     fast-decaying integrands: the step is halved, reusing the nodes, until two steps agree to
//     1e-5, after which the finer one is accurate to about the square of that;
//   - when they do not (a kink much narrower than sigma, as when s is huge), adaptive
//     Gauss-Kronrod (7/15) on the same integrands.
#ifndef TAVRIN_TILTED_QUADRATURE_H
#define TAVRIN_TILTED_QUADRATURE_H

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "ep_control.h"

namespace tavrin {

// A log-likelihood and its first six derivatives at one point.
struct Derivatives {
  double value, d1, d2, d3, d4, d5, d6;
};

// Integrals of g, t g and (t^2 - 1) g over t, in units of the Laplace width.
struct ScaledMoments {
  double i0, i1, i2;

  void add(double t, double g, double weight) {
    i0 += weight * g;
    i1 += weight * t * g;
    i2 += weight * (t * t - 1.0) * g;
  }
};

namespace quadrature {

constexpr double kLogSqrt2Pi = 0.91893853320467274;
constexpr double kSqrt2Pi = 2.5066282746310002;
// log g below which the integrand is negligible: exp(-46) is about 1e-20.
constexpr double kNegligibleLog = -46.0;

// Gauss-Kronrod 7/15 on [-1, 1]: Kronrod nodes (the odd ones are Gauss nodes) and weights.
constexpr double kKronrodNodes[8] = {
    0.991455371120812639, 0.949107912342758525, 0.864864423359769073, 0.741531185599394440,
    0.586087235467691130, 0.405845151377397167, 0.207784955007898468, 0.0};
constexpr double kKronrodWeights[8] = {
    0.022935322010529225, 0.063092092629978553, 0.104790010322250184, 0.140653259715525919,
    0.169004726639267903, 0.190350578064785410, 0.204432940075298892, 0.209482141084727828};
constexpr double kGaussWeights[4] = {0.129484966168869693, 0.279705391489276668,
                                     0.381830050505118945, 0.417959183673469388};

// Gauss-Hermite with 16 nodes for the standard normal measure: the positive nodes and their
// weights (which, with the negative nodes', add up to 1).
constexpr double kHermiteNodes[8] = {
    0.38676060450055733, 1.1638291005549648, 1.9519803457163336, 2.7602450476307019,
    3.6008736241715482,  4.4929553025200111, 5.4722257059493433, 6.6308781983931286};
constexpr double kHermiteWeights[8] = {
    0.28656852123801213,    0.15833837275094967,    0.047284752354014005,
    0.0072669376011847281,  0.00052598492657390979, 1.5300032162487306e-05,
    1.3094732162868206e-07, 1.4978147231618374e-10};

}  // namespace quadrature

// Global adaptive Gauss-Kronrod (7/15) of a vector-valued f over [a, b], starting from `pieces`
// equal panels: the panel with the largest error estimate (the largest difference of its
// components between the two rules) is halved until the estimates add up to rel_tol of the
// first component's integral, or there are 2000 panels, or an estimate is not a number. The
// panels wait in a heap ordered by their estimates, and the sums are kept up to date, so that a
// split costs O(log panels) and the full 2000 panels about 30000 evaluations of f.
template <std::size_t N, class Integrand>
std::array<double, N> adaptive_kronrod(const Integrand& f, double a, double b, int pieces,
                                       double rel_tol) {
  using Sums = std::array<double, N>;
  struct Panel {
    double a, b;
    Sums kronrod;
    double error;
  };
  const auto integrate = [&f](double lo, double hi) {
    const double centre = 0.5 * (lo + hi), half = 0.5 * (hi - lo);
    Sums kronrod{}, gauss{};
    for (int j = 0; j < 8; ++j) {
      for (int side = 0; side < ((j == 7) ? 1 : 2); ++side) {
        const Sums value = f(centre + (side ? -1.0 : 1.0) * half * quadrature::kKronrodNodes[j]);
        for (std::size_t c = 0; c < N; ++c) {
          kronrod[c] += half * quadrature::kKronrodWeights[j] * value[c];
          if (j % 2 == 1) gauss[c] += half * quadrature::kGaussWeights[j / 2] * value[c];
        }
      }
    }
    double error = 0.0;
    for (std::size_t c = 0; c < N; ++c) error = std::max(error, std::fabs(kronrod[c] - gauss[c]));
    return Panel{lo, hi, kronrod, error};
  };
  const auto smaller_error = [](const Panel& x, const Panel& y) { return x.error < y.error; };
  std::vector<Panel> panels;
  Sums total{};
  double error = 0.0;
  const auto add = [&](const Panel& panel, double sign) {
    for (std::size_t c = 0; c < N; ++c) total[c] += sign * panel.kronrod[c];
    error += sign * panel.error;
  };
  for (int k = 0; k < pieces; ++k) {
    panels.push_back(integrate(a + (b - a) * k / pieces, a + (b - a) * (k + 1) / pieces));
    add(panels.back(), 1.0);
    if (!std::isfinite(panels.back().error)) return total;
  }
  std::make_heap(panels.begin(), panels.end(), smaller_error);
  while (error > rel_tol * std::fabs(total[0]) && panels.size() < 2000) {
    std::pop_heap(panels.begin(), panels.end(), smaller_error);
    const Panel split = panels.back();
    panels.pop_back();
    add(split, -1.0);
    const double middle = 0.5 * (split.a + split.b);
    for (const Panel& half : {integrate(split.a, middle), integrate(middle, split.b)}) {
      add(half, 1.0);
      if (!std::isfinite(half.error)) return total;
      panels.push_back(half);
      std::push_heap(panels.begin(), panels.end(), smaller_error);
    }
  }
  // The running sums have collected the rounding of every split: add the panels afresh.
  total = Sums{};
  for (const Panel& panel : panels) {
    for (std::size_t c = 0; c < N; ++c) total[c] += panel.kronrod[c];
  }
  return total;
}

// The tilted distribution of one site, described around its mode. LogLik has value(f),
// derivatives(f) and curvature_bound(); derivatives it cannot give beyond the second are NaN,
// and the Laplace expansion is then not used, nor Gauss-Hermite when the bound is NaN.
template <class LogLik>
class TiltedDistribution {
 public:
  TiltedDistribution(double m, double s, const LogLik& likelihood)
      : likelihood_(likelihood), m_(m), s_(s) {
    find_mode();
    const double curvature = 1.0 / s_ - at_mode_.d2;
    kappa_ = -s_ * at_mode_.d2;
    sigma_ = 1.0 / std::sqrt(curvature);
  }

  // log g(t).
  double log_g(double t) const {
    const double step = sigma_ * t;
    return likelihood_.value(m_ + mode_ + step) - at_mode_.value -
           step * (2.0 * mode_ + step) / (2.0 * s_);
  }

  SiteUpdate site_update() const {
    double log_i0, mean_t, delta;
    if ((sigma_ <= 0.05 && expansion_converged()) || rounding_of_log_g() > kLargestRounding) {
      laplace_expansion(log_i0, mean_t, delta);
    } else {
      ScaledMoments I;
      if (near_gaussian()) {
        I = gauss_hermite();
      } else if (!trapezoid(I)) {
        I = gauss_kronrod();
      }
      log_i0 = std::log(I.i0);
      mean_t = I.i1 / I.i0;
      delta = I.i2 / I.i0 - mean_t * mean_t;
    }
    // The tilted mean is m + mode + sigma mean_t and the tilted variance
    // s (1 + delta) / (1 + kappa); log-concavity makes it at most s, so kappa >= delta.
    const double alpha = (mode_ + sigma_ * mean_t) / s_;  // d log Z / d m
    const double reduction = std::max(kappa_ - delta, 0.0);
    const double var_ratio = (1.0 + delta) / (1.0 + kappa_);  // tilted variance / s
    const double beta = reduction / ((1.0 + kappa_) * s_);      // -d2 log Z / d m2
    SiteUpdate out;
    out.tau = reduction / (s_ * (1.0 + delta));
    out.nu = (alpha + m_ * beta) / var_ratio;
    out.log_norm = at_mode_.value - mode_ * mode_ / (2.0 * s_) - 0.5 * std::log1p(kappa_) -
                   quadrature::kLogSqrt2Pi + log_i0;
    return out;
  }

 private:
  // Newton's method on l'(u) = L'(m + u) - u / s, which decreases, safeguarded by bisection of
  // the bracket between 0 and s L'(m): a step that would leave the bracket, or that would not
  // halve the step before it, bisects instead (so far tails where L' grows exponentially cost
  // a few bisections rather than many unit steps). The bisection halves asinh(u), so that a
  // bracket spanning many orders of magnitude shrinks by orders of magnitude.
  void find_mode() {
    Derivatives d = likelihood_.derivatives(m_);
    double lo = 0.0, hi = std::max(-1e300, std::min(1e300, s_ * d.d1));
    if (lo > hi) std::swap(lo, hi);
    double u = s_ * d.d1 / (1.0 - s_ * d.d2);
    if (!(u >= lo && u <= hi)) u = bisect(lo, hi);
    double last_step = HUGE_VAL;
    for (int iteration = 0; iteration < 200; ++iteration) {
      d = likelihood_.derivatives(m_ + u);
      const double slope = d.d1 - u / s_;
      const double fall = d.d2 - 1.0 / s_;
      if (slope > 0.0) {
        lo = u;
      } else {
        hi = u;
      }
      const double step = -slope / fall;
      if (std::fabs(step) <= 1e-15 * std::fabs(u) + 1e-14 / std::sqrt(-fall)) {
        // u is the mode to within 1e-14 Laplace widths: keep it and its derivatives.
        mode_ = u;
        at_mode_ = d;
        return;
      }
      double next = u + step;
      if (!(next > lo && next < hi) || std::fabs(step) > 0.5 * last_step) next = bisect(lo, hi);
      last_step = std::fabs(next - u);
      u = next;
      if (!(hi > lo)) break;
    }
    mode_ = u;
    at_mode_ = likelihood_.derivatives(m_ + u);
  }

  static double bisect(double lo, double hi) {
    return std::sinh(0.5 * (std::asinh(lo) + std::asinh(hi)));
  }

  // Far in a tail, where |L| is large (a probit site at |f| = 1e8 has L near -5e15), log g(t)
  // is a difference of two values of L and carries their rounding: beyond 1e-6 no quadrature
  // can reach its usual accuracy, nor stop in a bounded time. The tails of the links are nearly
  // polynomial there (the probit's third derivative is about 2/|f|^3), so that the Laplace
  // expansion is the more accurate, with the derivatives a likelihood cannot give taken as 0.
  static constexpr double kLargestRounding = 1e-6;
  double rounding_of_log_g() const {
    return std::numeric_limits<double>::epsilon() * std::fabs(at_mode_.value);
  }

  // Whether the terms the sixth-order Laplace expansion leaves out (products such as a3^3,
  // a4^2 and a3 a5 of the scaled derivatives a_k = L^(k) sigma^k / k! at the mode) are below
  // about 1e-11: all four derivatives are known and |a3| <= 2e-4, |a4| <= 1e-5, |a5|, |a6| <=
  // 1e-5. A likelihood with bounded derivatives (the logistic) meets this wherever
  // sigma <= 0.05; one whose derivatives grow in a tail (cloglog's -exp(f)) may not.
  bool expansion_converged() const {
    const double s2 = sigma_ * sigma_, s3 = s2 * sigma_;
    const double a3 = at_mode_.d3 * s3 / 6.0, a4 = at_mode_.d4 * s2 * s2 / 24.0;
    const double a5 = at_mode_.d5 * s3 * s2 / 120.0, a6 = at_mode_.d6 * s3 * s3 / 720.0;
    return std::fabs(a3) <= 2e-4 && std::fabs(a4) <= 1e-5 && std::fabs(a5) <= 1e-5 &&
           std::fabs(a6) <= 1e-5;
  }

  // With g(t) = exp(-t^2/2 + sum_k a_k t^k), a_k = L^(k)(mode) sigma^k / k!, the Gaussian
  // moments of exp(sum) give, to O(sigma^7):
  //   log I0 = log sqrt(2 pi) + 3 a4 + 15 a6 + 7.5 a3^2,
  //   E t = 3 a3 + 15 a5 + 96 a3 a4,   E t^2 - 1 - (E t)^2 = 12 a4 + 36 a3^2 + 90 a6.
  void laplace_expansion(double& log_i0, double& mean_t, double& delta) const {
    const double s2 = sigma_ * sigma_, s3 = s2 * sigma_;
    const auto known = [](double d) { return std::isfinite(d) ? d : 0.0; };
    const double a3 = known(at_mode_.d3) * s3 / 6.0;
    const double a4 = known(at_mode_.d4) * s2 * s2 / 24.0;
    const double a5 = known(at_mode_.d5) * s3 * s2 / 120.0;
    const double a6 = known(at_mode_.d6) * s3 * s3 / 720.0;
    log_i0 = quadrature::kLogSqrt2Pi + 3.0 * a4 + 15.0 * a6 + 7.5 * a3 * a3;
    mean_t = 3.0 * a3 + 15.0 * a5 + 96.0 * a3 * a4;
    delta = 12.0 * a4 + 36.0 * a3 * a3 + 90.0 * a6;
  }

  // Whether g is close enough to exp(-t^2/2) over the nodes of 16-point Gauss-Hermite (out to
  // 6.6 Laplace widths): the likelihood states a bound on |L''| over the whole line that also
  // bounds its higher derivatives (the logistic one does; others give NaN), and sigma^2 times
  // that bound is at most that of the logistic likelihood at sigma = 0.5, where the rule was
  // measured to be accurate to 4e-13 wherever the mode lies.
  bool near_gaussian() const {
    return sigma_ * sigma_ * likelihood_.curvature_bound() <= 0.25 * 0.25;
  }

  ScaledMoments gauss_hermite() const {
    ScaledMoments I = {0.0, 0.0, 0.0};
    for (int j = 0; j < 8; ++j) {
      const double node = quadrature::kHermiteNodes[j];
      const double weight = quadrature::kSqrt2Pi * quadrature::kHermiteWeights[j];
      for (const double t : {node, -node}) I.add(t, std::exp(log_g(t) + 0.5 * t * t), weight);
    }
    return I;
  }

  // Trapezoidal sums with steps 1, 1/2, 1/4, ..., each adding the midpoints of the last, from
  // t = 0 outwards until g is negligible. Returns true with the sums of the first step that
  // agrees with the one before it to 1e-5 of the integral: the error, which falls
  // geometrically with the step, is then far below that. False when no step up to 1/16 does.
  bool trapezoid(ScaledMoments& fine) const {
    ScaledMoments coarse = {0.0, 0.0, 0.0};
    coarse.add(0.0, 1.0, 1.0);
    if (!add_nodes(coarse, 1.0, 0.0, 1.0)) return false;
    for (double step = 0.5; step >= 1.0 / 16; step *= 0.5) {
      fine = {0.5 * coarse.i0, 0.5 * coarse.i1, 0.5 * coarse.i2};
      if (!add_nodes(fine, 2.0 * step, step, step)) return false;
      const double tolerance = 1e-5 * fine.i0;
      if (std::fabs(fine.i0 - coarse.i0) <= tolerance &&
          std::fabs(fine.i1 - coarse.i1) <= tolerance &&
          std::fabs(fine.i2 - coarse.i2) <= tolerance) {
        return true;
      }
      coarse = fine;
    }
    return false;
  }

  // Adds to I, with the given weight, g at the nodes offset + k spacing for k = 0, 1, ... and
  // -offset - k spacing (k = 1, 2, ... when offset is 0), until g is negligible. False when the
  // tails run past 400 nodes.
  bool add_nodes(ScaledMoments& I, double spacing, double offset, double weight) const {
    for (int direction = -1; direction <= 1; direction += 2) {
      for (int k = (offset == 0.0) ? 1 : 0;; ++k) {
        if (k > 400) return false;
        const double t = direction * (offset + k * spacing);
        const double lg = log_g(t);
        I.add(t, std::exp(lg), weight);
        if (lg < quadrature::kNegligibleLog) break;
      }
    }
    return true;
  }

  // How far g reaches in one direction: the first 2^j with negligible g there.
  double reach(int direction) const {
    double t = 1.0;
    for (int j = 0; j < 80 && log_g(direction * t) >= quadrature::kNegligibleLog; ++j) t *= 2.0;
    return t;
  }

  // Adaptive Gauss-Kronrod over the reach of g on each side of the mode.
  ScaledMoments gauss_kronrod() const {
    const auto moments = [this](double t) {
      const double g = std::exp(log_g(t));
      return std::array<double, 3>{g, t * g, (t * t - 1.0) * g};
    };
    const std::array<double, 3> left = adaptive_kronrod<3>(moments, -reach(-1), 0.0, 4, 1e-13);
    const std::array<double, 3> right = adaptive_kronrod<3>(moments, 0.0, reach(1), 4, 1e-13);
    return {left[0] + right[0], left[1] + right[1], left[2] + right[2]};
  }

  const LogLik& likelihood_;
  double m_, s_;
  double mode_ = 0.0;  // u* = mode - m
  Derivatives at_mode_;
  double kappa_ = 0.0;  // -s L''(mode)
  double sigma_ = 0.0;
};

// The undamped site update from log Z and its derivatives in the cavity mean m,
// alpha = d log Z / dm and beta = -d2 log Z / dm2: the tilted mean is m + s alpha and the
// tilted variance s (1 - s beta), so the site precision is beta / (1 - s beta).
inline SiteUpdate site_update_from_derivatives(double m, double s, double log_norm, double alpha,
                                               double beta) {
  const double var_ratio = 1.0 - s * beta;
  return {beta / var_ratio, (alpha + m * beta) / var_ratio, log_norm};
}

// The undamped EP site update for the likelihood exp(L), from the cavity (m, s).
template <class LogLik>
SiteUpdate tilted_site_update(double cav_mean, double cav_var, const LogLik& likelihood) {
  // A cavity with no variance carries no tilt; its normaliser is the likelihood itself.
  if (cav_var == 0.0) return {0.0, 0.0, likelihood.value(cav_mean)};
  return TiltedDistribution<LogLik>(cav_mean, cav_var, likelihood).site_update();
}

}  // namespace tavrin

#endif
