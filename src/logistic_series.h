// Moments of a tilted logistic site, sigma(f) N(f; m, s), for small cavity variances s, as
// series in s whose coefficients are polynomials in sigma(m): one exp, one division and one
// log1p per site, against the mode search and expansion of the general path.
//
// Z(m, s) = E sigma(m + sqrt(s) xi) (xi standard normal) solves dZ/ds = (1/2) d2Z/dm2. With
// r_j = (d^j Z/dm^j) / Z, dr_j/ds = (r_{j+2} - r_j r_2) / 2, so the s-derivatives of log Z,
// of alpha = d log Z/dm = r_1 and of beta = -d2 log Z/dm2 = r_1^2 - r_2 are polynomials in the
// r_j. Since sigma^(j) = sigma P_j(sigma), with P_0 = 1 and P_{j+1} = (1 - sigma)(P_j + sigma
// P_j'), each r_j is an average of P_j(sigma(f)) over a probability measure, so |r_j| <=
// max_[0,1] |P_j|. Putting those maxima and the absolute values of the coefficients into the
// polynomial of the K-th s-derivative bounds it for every m and s, and Taylor's theorem in s
// bounds what the terms below s^K leave out by b_K s^K (the maxima are taken on a fine grid
// with a margin of half the step times the largest slope). At s = 0, r_j = P_j(sigma(m)), which
// gives the coefficients. tools/logistic_series.py derives both, the coefficients exactly.
//
// Every coefficient of log Z - log sigma(m) carries the factor q = 1 - sigma(m), and every one
// of alpha - q and beta the factor sigma(m) q; with sigma and q each formed without
// cancellation, the tails keep their relative precision (beta near e^-|m| far out).
#ifndef TAVRIN_LOGISTIC_SERIES_H
#define TAVRIN_LOGISTIC_SERIES_H

#include <array>
#include <cmath>

#include "ep_control.h"
#include "tilted_quadrature.h"

namespace tavrin {
namespace logistic_series {

// Ascending coefficients in sigma of the polynomials that multiply s^n, order after order:
// log Z = log sigma + q sum_{n>=1} s^n L_n(sigma), alpha = q (1 + sigma sum_{n>=1} s^n A_n),
// beta = sigma q sum_{n>=0} s^n B_n; L_n and A_n have degree 2n - 1, B_n degree 2n.
// kLogNorm: remainder bounds b_K for K = 1..10
//   0.5, 0.2501, 0.1297, 0.08431, 0.06247, 0.0534, 0.05362, 0.06437, 0.09264, 0.1573
constexpr double kLogNormCoefficients[] = {
    // s^1
    0.5, -1,
    // s^2
    0, -1.125, 3.5, -2.5,
    // s^3
    0, -0.5625, 7.291666666666667, -24.083333333333332, 29.666666666666668, -12.333333333333334,
    // s^4
    0, -0.2109375, 8.5572916666666661, -73.098958333333329, 247.25, -396, 301.75, -88.25,
    // s^5
    0, -0.063281249999999997, 7.3942708333333336, -138.56666666666666, 969.96458333333328,
    -3333.1791666666668, 6259.8000000000002, -6566.9499999999998, 3617.8000000000002,
    -816.20000000000005,
    // s^6
    0, -0.015820312499999999, 5.1509982638888889, -197.09092881944446, 2554.9114583333335,
    -15883.5390625, 55261.802083333336, -115677.63541666667, 149159.66666666666,
    -116107.58333333333, 50085.166666666664, -9200.8333333333339,
    // s^7
    0, -0.0033900669642857144, 3.0270492311507935, -228.0219742063492, 5171.6850570436509,
    -53665.318067956352, 308361.70424107142, -1083937.1324404762, 2456519.0654761903,
    -3668197.6845238097, 3591682.8571428573, -2221055.8928571427, 787373.85714285716,
    -122028.14285714286,
    // s^8
    0, -0.00063563755580357145, 1.5427639431423612, -224.28851512121776, 8614.6995117187507,
    -142567.15410156251, 1272631.6392252604, -6914627.8392903646, 24520392.916666668,
    -59065764.723958336, 98529423.072916672, -114003915.11458333, 89876949.375, -46092135.875,
    13870725.875, -1859504.125,
    // s^9
    0, -0.00010593959263392857, 0.69506617416570216, -192.83166447930446, 12295.173767972539,
    -315474.86012145889, 4215124.0822157115, -33736604.799565971, 175814634.80091146,
    -628231760.07473958, 1588519082.4826388, -2890783805.2934027, 3803002014.0347223,
    -3586598126.2152777, 2365285177.8888888, -1036072958.8611112, 270892673.8888889,
    -32002080.111111112,
};
// kAlpha: remainder bounds b_K for K = 0..10
//   1, 1, 0.7503, 0.5807, 0.4728, 0.4092, 0.3855, 0.4086, 0.5053, 0.7457, 1.31
constexpr double kAlphaCoefficients[] = {
    // s^1
    -1.5, 2,
    // s^2
    -1.125, 9.25, -18, 10,
    // s^3
    -0.5625, 15.708333333333334, -94.125, 215, -210, 74,
    // s^4
    -0.2109375, 17.536458333333332, -244.96875, 1281.3958333333333, -3216.25, 4186.5, -2730, 706,
    // s^5
    -0.063281249999999997, 14.915104166666667, -437.8828125, 4434.125, -21515.71875, 57557.875,
    -89787.25, 81478, -39906, 8162,
    // s^6
    -0.015820312499999999, 10.333637152777778, -606.72578124999995, 11008.009548611111,
    -92192.252604166672, 426872.046875, -1196576.0625, 2118698.4166666665, -2387405.25, 1661927.5,
    -652146, 110410,
    // s^7
    -0.0033900669642857144, 6.0608785962301583, -693.14707031249998, 21598.828125, -294185.015625,
    2172162.1338541666, -9746091.856770834, 28323649.583333332, -55122450.75, 72598805.416666672,
    -63940126.25, 36101157, -11822226, 1708394,
    // s^8
    -0.00063563755580357145, 3.0867991613963293, -677.49383719308037, 35355.952107359873,
    -755909.26806640625, 8491192.7599609382, -57310816.349609375, 251480166.04765624,
    -752275418.765625, 1575951877.96875, -2337866720.0625, 2446570373.875, -1767598108.25,
    839480064.5, -235953450, 29752066,
    // s^9
    -0.00010593959263392857, 1.3903442275166722, -580.5801919604105, 49952.021729807377,
    -1638850.1694471571, 27183593.654023025, -265662102.17247179, 1676409916.8038194,
    -7236417553.8808594, 22167508425.573784, -49272331765.536461, 80325429831.9375, -96064801823.25,
    83326366257.458328, -51020372051.25, 20911450124, -5149210818, 576037442,
};
// kBeta: remainder bounds b_K for K = 0..10
//   2, 3.001, 3.279, 3.337, 3.295, 3.276, 3.387, 3.782, 4.773, 7.095, 12.64
constexpr double kBetaCoefficients[] = {
    // s^0
    1,
    // s^1
    1.5, -7, 6,
    // s^2
    1.125, -20.75, 81.75, -112, 50,
    // s^3
    0.5625, -32.541666666666664, 329.5, -1236.5, 2125, -1704, 518,
    // s^4
    0.2109375, -35.494791666666664, 787.515625, -6105.458333333333, 22488.229166666668, -44416.5,
    48415.5, -27488, 6354,
    // s^5
    0.063281249999999997, -29.956770833333334, 1358.39375, -19488.03125, 129749.21875, -474441.5625,
    1031415.875, -1370122, 1092456, -480680, 89782,
    // s^6
    0.015820312499999999, -20.698914930555556, 1851.1782552083334, -46458.941319444442,
    516001.31076388888, -3114385.796875, 11364136.765625, -26522195.833333332, 40554933,
    -40493327.5, 25454808.5, -9150672, 1435330,
    // s^7
    0.0033900669642857144, -12.128537326388889, 2097.6238467261905, -89167.900781250006,
    1578919.21875, -14798082.896875, 83427777.934375003, -304557931.52083331, 751014903,
    -1277212561.6666667, 1501928248.3333333, -1200495399, 623003979, -189428680, 25625910,
    // s^8
    0.00063563755580357145, -6.1748695979042658, 2041.7419090634301, -144133.7837782118,
    3956326.1008688305, -55482612.16816406, 460614063.76699221, -2470327859.1781249,
    9033800263.3195305, -23282272967.34375, 43052004578.34375, -57413245127.25, 54784190267.625,
    -36499094418.5, 16131502717.5, -4251288256, 505785122,
    // s^9
    0.00010593959263392857, -2.7809003342186123, 1745.9116085637813, -202130.40768707113,
    8444010.9558848217, -172934662.94082108, 2049919870.7854636, -15536576151.810329,
    80215447236.162109, -294039259794.54645, 785838242102.21265, -1555173139169.6875,
    2293073011517.4375, -2511476353129.9165, 2015201074630.625, -1150909154804, 443031236014,
    -103054468680, 10944711398,
};
// largest variances: 0.0003106, 0.002347, 0.007887, 0.01758, 0.03083, 0.04625, 0.06228, 0.0776

// The largest cavity variance for which the terms below s^K, K = 3, ..., 10, are within 1e-10
// of log Z, alpha and beta alike: (1e-10 / b_K)^(1/K) for the largest b_K of the three (beta's
// throughout, as printed above), rounded down.
constexpr int kFewestOrders = 3;
constexpr int kMostOrders = 10;
constexpr double kLargestVariance[kMostOrders - kFewestOrders + 1] = {
    3.1e-4, 2.3e-3, 7.8e-3, 1.7e-2, 3.0e-2, 4.6e-2, 6.2e-2, 7.7e-2};

// sum_{n = first}^{orders - 1} s^(n - first) p_n(x), the p_n of degree degree_step * n + shift
// stored one after the other from order `first` on.
inline double series(const double* table, int first, int orders, int degree_step, int shift,
                     double s, double x) {
  const double* coefficient = table;
  double value = 0.0, power = 1.0;
  for (int n = first; n < orders; ++n) {
    const int degree = degree_step * n + shift;
    double p = coefficient[degree];
    for (int j = degree - 1; j >= 0; --j) p = p * x + coefficient[j];
    coefficient += degree + 1;
    value += power * p;
    power *= s;
  }
  return value;
}

// The number of orders whose remainder is within 1e-10 at s, 0 where s is beyond them all.
inline int orders_for(double s) {
  for (int k = kFewestOrders; k <= kMostOrders; ++k) {
    if (s <= kLargestVariance[k - kFewestOrders]) return k;
  }
  return 0;
}

}  // namespace logistic_series

// The undamped site update of one success on f with the cavity N(m, s), where
// logistic_series::orders_for(s) > 0.
inline SiteUpdate logistic_series_update(double m, double s, int orders) {
  using namespace logistic_series;
  const double e = std::exp(-std::fabs(m));
  const double upper = 1.0 / (1.0 + e);  // sigma(|m|)
  const double lower = e * upper;        // sigma(-|m|)
  const double p = (m >= 0.0) ? upper : lower;  // sigma(m)
  const double q = (m >= 0.0) ? lower : upper;  // 1 - sigma(m)
  const double log_sigma = ((m >= 0.0) ? 0.0 : m) - std::log1p(e);
  const double log_norm = log_sigma + q * s * series(kLogNormCoefficients, 1, orders, 2, -1, s, p);
  const double alpha = q * (1.0 + p * s * series(kAlphaCoefficients, 1, orders, 2, -1, s, p));
  const double beta = p * q * series(kBetaCoefficients, 0, orders, 2, 0, s, p);
  return site_update_from_derivatives(m, s, log_norm, alpha, beta);
}

// One success on f with the cavity N(m, s) for moderate s (logistic_trapezoid::kLargestVariance
// and below), by the trapezoidal rule in the standard normal xi, f = m + sqrt(s) xi, on fixed
// nodes. With a = |m| and E = exp(sqrt(s) xi), the factor that may underflow is taken out
// exactly: for m <= 0, sigma(f) = e^-a k with k = E d, d = 1 / (1 + e^-a E), and
// 1 - sigma(f) = d; for m > 0, after xi -> -xi (the Gaussian weights are even), sigma(f) = d and
// 1 - sigma(f) = e^-a k. So Z = e^-a sum w k (m <= 0) or 1 - e^-a sum w k (m > 0), alpha and beta
// are averages of d and k under the tilted weights, and beta = e^-a (E[k d] - e^-a Var k) keeps
// its relative precision far in the tails. d, and so k, is analytic in |Im xi| < pi / sqrt(s),
// short of its poles; the trapezoidal rule with step h then errs by at most about
// 2 M(c) exp(-2 pi c / h) for any c below that half-width, where M(c), the integral of the
// normal density times |k| (or |d|) along Im xi = c, is at most e^((c^2 + s) / 2) times the
// largest |d| there. At s = 1, c = 0.9 pi and h = 1/2 give 2e-14 times that largest |d| (about
// 3); measured against a trapezoidal rule of step 0.02
// over m in [-1000, 1000], log Z and alpha are within 1e-13 and beta within 6e-12 of itself
// (1.4e-10 at |m| = 708, where beta is near the smallest normal double). Smaller s widen the
// strip: up to s = 9/16, c = 0.9 pi / sqrt(s) and h = 3/5 give 1e-14, on 33 nodes instead of
// 39, and up to s = 1/4 h = 3/4 gives 3e-14 on 27 (measured as above: log Z within 1e-13, alpha
// 5e-13 and beta 8e-12 of itself at s = 1/4, beta 4e-11 at |m| = 708 and s = 9/16).
// The nodes run from -9 to 10 or beyond, where the weights times E (at most e^xi for s <= 1)
// are below 1e-17 of their sum. Two exps and one log per site, one division per node.
namespace logistic_trapezoid {

// A rule: its step, its first and last nodes in steps from xi = 0, and the largest s it serves.
struct FineRule {
  static constexpr double kStep = 0.5;
  static constexpr int kFirstNode = -18;  // xi = -9
  static constexpr int kLastNode = 20;    // xi = 10
  static constexpr double kLargestVariance = 1.0;
};
struct MiddleRule {
  static constexpr double kStep = 0.6;
  static constexpr int kFirstNode = -15;  // xi = -9
  static constexpr int kLastNode = 17;    // xi = 10.2
  static constexpr double kLargestVariance = 0.5625;
};
struct CoarseRule {
  static constexpr double kStep = 0.75;
  static constexpr int kFirstNode = -12;  // xi = -9
  static constexpr int kLastNode = 14;    // xi = 10.5
  static constexpr double kLargestVariance = 0.25;
};
constexpr double kLargestVariance = FineRule::kLargestVariance;

template <class Rule>
constexpr int node_count() {
  return Rule::kLastNode - Rule::kFirstNode + 1;
}

// The nodes in vectors of four, the last padded with nodes of weight 0.
typedef double FourDoubles __attribute__((vector_size(32)));
template <class Rule>
constexpr int vector_count() {
  return (node_count<Rule>() + 3) / 4;
}

// The normal density at the nodes times the step, scaled to add up to 1, in vectors of four.
template <class Rule>
inline const std::array<FourDoubles, vector_count<Rule>()>& weights() {
  static const std::array<FourDoubles, vector_count<Rule>()> table = [] {
    std::array<FourDoubles, vector_count<Rule>()> w{};
    double total = 0.0;
    for (int j = 0; j < node_count<Rule>(); ++j) {
      const double xi = (Rule::kFirstNode + j) * Rule::kStep;
      w[j / 4][j % 4] = std::exp(-0.5 * xi * xi);
      total += w[j / 4][j % 4];
    }
    for (FourDoubles& x : w) x /= total;
    return w;
  }();
  return table;
}

inline double lane_sum(FourDoubles v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// x^k for a whole k >= 0, by squaring.
inline double whole_power(double x, int k) {
  double result = 1.0;
  for (; k > 0; k >>= 1, x *= x) {
    if (k & 1) result *= x;
  }
  return result;
}

}  // namespace logistic_trapezoid

// The undamped site update of one success on f with the cavity N(m, s),
// 0 < s <= Rule::kLargestVariance. Where e^-a underflows, d = 1 and k = E to
// double precision, and the results keep what a double can hold of them. The nodes are taken
// four at a time in vectors (the compiler's, two instructions of two lanes where the processor
// has no wider ones), E from its value at the first node of each four times the powers of the
// ratio between nodes, and each sum in four partial sums added in a fixed order: at s = 0.1 and
// 0.2 a site update took 0.13-0.14 us with its call against 0.15-0.17 us node by node.
template <class Rule>
inline SiteUpdate logistic_trapezoid_rule(double m, double s) {
  using logistic_trapezoid::FourDoubles;
  constexpr int kVectors = logistic_trapezoid::vector_count<Rule>();
  const auto& w = logistic_trapezoid::weights<Rule>();
  const double tail = std::exp(-std::fabs(m));  // e^-a
  const double ratio = std::exp(std::sqrt(s) * Rule::kStep);
  const double ratio2 = ratio * ratio;
  const FourDoubles powers = {1.0, ratio, ratio2, ratio2 * ratio};
  const double ratio4 = ratio2 * ratio2;
  // E at the first node, xi = kFirstNode * kStep
  double first = logistic_trapezoid::whole_power(1.0 / ratio, -Rule::kFirstNode);
  // the tilted weights are w k / sum w k (m <= 0) or w d / sum w d (m > 0); Var k is taken as
  // E k^2 - (E k)^2: for these s it is at least a fiftieth of E k^2, and e^-a Var k a small
  // part of beta, so little precision is lost
  const bool positive = m > 0.0;
  FourDoubles sum_wk = {}, total = {}, mean_k = {}, mean_d = {}, mean_kd = {}, mean_kk = {};
  for (int v = 0; v < kVectors; ++v, first *= ratio4) {
    const FourDoubles e = first * powers;
    const FourDoubles d = 1.0 / (1.0 + tail * e);
    const FourDoubles k = e * d;
    const FourDoubles weight = w[v] * (positive ? d : k);
    sum_wk += w[v] * k;
    total += weight;
    mean_k += weight * k;
    mean_d += weight * d;
    mean_kd += weight * k * d;
    mean_kk += weight * k * k;
  }
  using logistic_trapezoid::lane_sum;
  const double scale = 1.0 / lane_sum(total);
  const double expected_k = lane_sum(mean_k) * scale;
  const double expected_d = lane_sum(mean_d) * scale;
  const double expected_kd = lane_sum(mean_kd) * scale;
  const double var_k = lane_sum(mean_kk) * scale - expected_k * expected_k;
  const double sum = lane_sum(sum_wk);
  const double log_norm = positive ? std::log1p(-tail * sum) : -std::fabs(m) + std::log(sum);
  const double alpha = positive ? tail * expected_k : expected_d;
  const double beta = tail * (expected_kd - tail * var_k);
  return site_update_from_derivatives(m, s, log_norm, alpha, beta);
}

// One success on f with the cavity N(m, s), 0 < s <= logistic_trapezoid::kLargestVariance, by
// the coarsest rule that serves s.
inline SiteUpdate logistic_trapezoid_update(double m, double s) {
  using namespace logistic_trapezoid;
  if (s <= CoarseRule::kLargestVariance) return logistic_trapezoid_rule<CoarseRule>(m, s);
  if (s <= MiddleRule::kLargestVariance) return logistic_trapezoid_rule<MiddleRule>(m, s);
  return logistic_trapezoid_rule<FineRule>(m, s);
}

}  // namespace tavrin

#endif
