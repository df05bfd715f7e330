// Branch-free log-probabilities of the binomial links, for loops over blocks of linear
// predictors that the compiler vectorises: every function is straight-line arithmetic on one
// double (selects instead of branches, bit operations through memcpy, no table look-ups), so
// that a loop of them over an array becomes vector code. They agree with the scalar log F and
// log(1 - F) of binomial_sites.h to about 1e-15 relative over the whole real line, the far
// tails included (values below 1e-304 in size are 0).
#ifndef TAVRIN_VECTOR_MATH_H
#define TAVRIN_VECTOR_MATH_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__GNUC__)
#define TAVRIN_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define TAVRIN_ALWAYS_INLINE inline
#endif

namespace tavrin {
namespace vector_math {

constexpr double kLn2 = 0.6931471805599453094;
// ln 2 = kLn2High + kLn2Low with kLn2High short enough that k kLn2High is exact for |k| < 2^11.
constexpr double kLn2High = 0.693359375;
constexpr double kLn2Low = -2.121944400546905827679e-4;
// ln 2 split for the reduction of exp: n kExpLn2High is exact for |n| < 2^38.
constexpr double kExpLn2High = 6.93145751953125e-1;
constexpr double kExpLn2Low = 1.42860682030941723212e-6;
constexpr double kLog2e = 1.4426950408889634074;
// 1.5 * 2^52: x + kRound - kRound is x rounded to an integer for |x| < 2^51, and the low bits
// of x + kRound hold that integer.
constexpr double kRound = 6755399441055744.0;
constexpr double kSqrtHalf = 0.70710678118654752440;
constexpr double kPi = 3.14159265358979323846;
constexpr double kInvPi = 0.31830988618379067154;

// c[0] x^(N-1) + c[1] x^(N-2) + ... + c[N-1] as sum_r x^r Q_r(x^4), r = 0..3, each Q_r by
// Horner's rule over every fourth coefficient, expanded at compile time: four short chains of
// dependent operations instead of one long one, which would leave the processor waiting.
template <std::size_t N, std::size_t K, bool = (K < N)>
struct HornerChain {
  static TAVRIN_ALWAYS_INLINE double from(double y, const double (&c)[N], double p) {
    return HornerChain<N, K + 4>::from(y, c, p * y + c[K]);
  }
};
template <std::size_t N, std::size_t K>
struct HornerChain<N, K, false> {
  static TAVRIN_ALWAYS_INLINE double from(double, const double (&)[N], double p) { return p; }
};
// Q_r(y): the coefficients of the degrees that are r modulo 4, highest first.
template <std::size_t R, std::size_t N>
TAVRIN_ALWAYS_INLINE double chain(double y, const double (&c)[N]) {
  constexpr std::size_t first = (N - 1 - R) % 4;
  return HornerChain<N, first + 4>::from(y, c, c[first]);
}
template <std::size_t N>
TAVRIN_ALWAYS_INLINE double polynomial(double x, const double (&c)[N]) {
  static_assert(N >= 4, "a polynomial of degree 3 or more");
  const double x2 = x * x, x4 = x2 * x2;
  return (chain<0>(x4, c) + x * chain<1>(x4, c)) + x2 * (chain<2>(x4, c) + x * chain<3>(x4, c));
}

TAVRIN_ALWAYS_INLINE std::uint64_t bits_of(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

TAVRIN_ALWAYS_INLINE double double_of(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// 2^k for an integer-valued k in [-1022, 1023] given as a double.
TAVRIN_ALWAYS_INLINE double power_of_two(double k) {
  return double_of((bits_of(k + kRound) - bits_of(kRound) + 1023u) << 52);
}

// e^r by its Taylor series to r^12: the remainder is below 2e-16 relative for |r| <= ln 2 / 2.
constexpr double kExpTaylor[] = {1.0 / 479001600, 1.0 / 39916800, 1.0 / 3628800, 1.0 / 362880,
                                 1.0 / 40320,     1.0 / 5040,     1.0 / 720,     1.0 / 120,
                                 1.0 / 24,        1.0 / 6,        0.5,           1.0,
                                 1.0};

// exp(high + low) for a small correction low (|low| below a few units): the reduction
// r = high + low - n ln 2 keeps the bits of high that a single double argument would lose.
// Inf above 709.8 as the library's exp, NaN for NaN, and 0 below -700: results under 1e-304
// are flushed to zero, because arithmetic on subnormal numbers can be a hundred times slower
// on some processors, and such terms do not change a log-likelihood.
// e^(h + l) = mantissa 2^n: n the nearest integer to (h + l) / ln 2 and the mantissa e^r for
// the reduced r = h + l - n ln 2, |r| <= ln 2 / 2, by its series.
struct ReducedExp {
  double mantissa, n;
};
TAVRIN_ALWAYS_INLINE ReducedExp reduced_exp(double h, double l) {
  const double n = ((h + l) * kLog2e + kRound) - kRound;
  const double r = ((h - n * kExpLn2High) + l) - n * kExpLn2Low;
  return {polynomial(r, kExpTaylor), n};
}

TAVRIN_ALWAYS_INLINE double exp_sum(double high, double low) {
  const double sum = high + low;
  const bool tiny = sum < -700.0, above = sum > 710.0;
  const ReducedExp e = reduced_exp(tiny ? 0.0 : (above ? 710.0 : high),
                                   (tiny | above) ? 0.0 : low);
  // 2^n in two factors, each a normal number for n in [-1010, 1024].
  const double half = (e.n * 0.5 + kRound) - kRound;
  const double value = e.mantissa * power_of_two(half) * power_of_two(e.n - half);
  return tiny ? 0.0 : value;
}

TAVRIN_ALWAYS_INLINE double exp(double x) { return exp_sum(x, 0.0); }

// exp_sum(high, low) for high + low <= 0 (or NaN), with the same bits: without its upper clamp,
// and with 2^n in one factor, a normal number for n >= -1010.
TAVRIN_ALWAYS_INLINE double exp_nonpositive_sum(double high, double low) {
  const bool tiny = high + low < -700.0;
  const ReducedExp e = reduced_exp(tiny ? 0.0 : high, tiny ? 0.0 : low);
  return tiny ? 0.0 : e.mantissa * power_of_two(e.n);
}

// exp(x) for x <= 0 (or NaN), with the same bits as exp(x).
TAVRIN_ALWAYS_INLINE double exp_nonpositive(double x) { return exp_nonpositive_sum(x, 0.0); }

// Below this size a number's square and cube are left out of a series (to double precision
// they are nothing beside it), so that no product is subnormal.
constexpr double kNegligible = 1e-100;

TAVRIN_ALWAYS_INLINE double square_unless_negligible(double s) {
  const double size = (s < 0.0) ? -s : s;
  const double t = (size < kNegligible) ? 0.0 : s;
  return t * t;
}

// A logarithm as e ln 2 + log((1 + s) / (1 - s)) with s = numerator / denominator,
// |s| <= 3 - 2 sqrt(2) = 0.1716; the callers choose the three so that they are exact.
struct LogArgument {
  double numerator, denominator, exponent;
};

// e ln 2 + 2 atanh(s) for |s| <= 0.1716.
TAVRIN_ALWAYS_INLINE double log_of_ratio(double s, double exponent) {
  const double z = square_unless_negligible(s);
  // 2 atanh(s) = 2 s (1 + z/3 + z^2/5 + ...), to z^10: the remainder is below 3e-17 relative.
  constexpr double kSeries[] = {1.0 / 21, 1.0 / 19, 1.0 / 17, 1.0 / 15, 1.0 / 13,
                                1.0 / 11, 1.0 / 9,  1.0 / 7,  1.0 / 5,  1.0 / 3};
  const double q = polynomial(z, kSeries);
  const double two_s = s + s;
  return ((exponent * kLn2Low + two_s * z * q) + two_s) + exponent * kLn2High;
}

TAVRIN_ALWAYS_INLINE double log_of(LogArgument a) {
  return log_of_ratio(a.numerator / a.denominator, a.exponent);
}

// log v for a positive normal v: v = m 2^e with m in [sqrt(1/2), sqrt(2)),
// s = (m - 1) / (m + 1), where m - 1 is exact. NaN, Inf, 0 and subnormal v are the caller's.
TAVRIN_ALWAYS_INLINE LogArgument normal_log_argument(double v) {
  const std::uint64_t b = bits_of(v);
  const double biased = double_of((b >> 52) | bits_of(4503599627370496.0)) - 4503599627370496.0;
  double m = double_of((b & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);  // in [1, 2)
  const bool high = m > 2.0 * kSqrtHalf;
  m = high ? 0.5 * m : m;
  return {m - 1.0, m + 1.0, biased - 1023.0 + (high ? 1.0 : 0.0)};
}

// log(numerator / denominator) for positive normal numbers, without forming the quotient:
// with numerator = a 2^i and denominator = b 2^j, a and b in [1, 2), a is halved or doubled
// so that a / b lies in [sqrt(1/2), sqrt(2)], and s = (a - b) / (a + b), where a - b is exact.
// The quotient's division and the logarithm's are then one.
TAVRIN_ALWAYS_INLINE LogArgument quotient_log_argument(double numerator, double denominator) {
  const std::uint64_t nb = bits_of(numerator), db = bits_of(denominator);
  const double shift = double_of((nb >> 52) | bits_of(4503599627370496.0)) -
                       double_of((db >> 52) | bits_of(4503599627370496.0));
  const double a = double_of((nb & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
  const double b = double_of((db & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
  const bool high = a > 2.0 * kSqrtHalf * b, low = a < kSqrtHalf * b;
  const double folded = high ? 0.5 * a : (low ? 2.0 * a : a);
  return {folded - b, folded + b, shift + (high ? 1.0 : (low ? -1.0 : 0.0))};
}

// log v for any v >= 0: 0 gives -Inf, Inf gives Inf, NaN stays NaN; a subnormal v is first
// scaled by 2^54.
TAVRIN_ALWAYS_INLINE LogArgument log_argument(double v) {
  const bool subnormal = v < 2.2250738585072014e-308;
  const LogArgument a = normal_log_argument(subnormal ? v * 18014398509481984.0 : v);
  const bool zero = !(v > 0.0);
  const bool infinite = v > 1.7976931348623157e308;
  // log 0 = e ln 2 + 2 atanh(-1) = -Inf, log Inf likewise +Inf.
  return {zero ? -1.0 : (infinite ? 1.0 : a.numerator), (zero | infinite) ? 0.0 : a.denominator,
          (v != v) ? v : a.exponent - (subnormal ? 54.0 : 0.0)};
}

// log(1 + u) for u in [-0.61, 1], without forming 1 + u: s = u / (2 + u), or
// (u - 1) / (u + 3) and e = 1 above sqrt(2) - 1, or (1 + 2u) / (3 + 2u) and e = -1 below
// sqrt(1/2) - 1 (1 + 2u is exact there).
TAVRIN_ALWAYS_INLINE LogArgument log1p_argument(double u) {
  const bool high = u > 2.0 * kSqrtHalf - 1.0;
  const bool low = u < kSqrtHalf - 1.0;
  return {high ? u - 1.0 : (low ? 1.0 + 2.0 * u : u), high ? u + 3.0 : (low ? 3.0 + 2.0 * u : 2.0 + u),
          high ? 1.0 : (low ? -1.0 : 0.0)};
}

// log1p_argument(u) for u in [0, 1], where its lower case cannot arise. The two cases differ
// by e = 0 or 1, which is taken from the comparison's bits: a selected constant would let the
// compiler compute every later quotient once for each case.
TAVRIN_ALWAYS_INLINE LogArgument log1p_unit_argument(double u) {
  const std::uint64_t high = std::uint64_t(0) - std::uint64_t(u > 2.0 * kSqrtHalf - 1.0);
  const double e = double_of(high & bits_of(1.0));
  return {u - e, (2.0 + e) + u, e};
}

TAVRIN_ALWAYS_INLINE LogArgument choose(bool first, LogArgument a, LogArgument b) {
  return {first ? a.numerator : b.numerator, first ? a.denominator : b.denominator,
          first ? a.exponent : b.exponent};
}

TAVRIN_ALWAYS_INLINE double log(double v) { return log_of(log_argument(v)); }
TAVRIN_ALWAYS_INLINE double log1p(double u) { return log_of(log1p_argument(u)); }

// Each link also gives log F and log(1 - F) with their slopes in f (d log F / df = F'(f) / F(f)),
// from the pieces the values are made of: finite everywhere, so that a draw whose likelihood
// is 0 has a finite gradient (and weight 0).

// log(1 - F(f)) = log F(-f) and its slope, for the links whose F is symmetric.
template <class Link>
struct Symmetric {
  static TAVRIN_ALWAYS_INLINE double log_complement(double f) { return Link::log_cdf(-f); }
  static TAVRIN_ALWAYS_INLINE double log_complement_with_slope(double f, double& slope) {
    const double value = Link::log_cdf_with_slope(-f, slope);
    slope = -slope;
    return value;
  }
};

// log sigma(f) = -(max(-f, 0) + log(1 + exp(-|f|))); its slope is sigma(-f), from the same
// e^-|f|.
struct Logit : Symmetric<Logit> {
  static TAVRIN_ALWAYS_INLINE double log_cdf(double f) {
    return -(negative_part(f) + log_of(log1p_unit_argument(exp_nonpositive(-magnitude(f)))));
  }
  // The logarithm's s = numerator / denominator and the slope's 1 / (1 + t) share one division,
  // by denominator (1 + t).
  static TAVRIN_ALWAYS_INLINE double log_cdf_with_slope(double f, double& slope) {
    const double t = exp_nonpositive(-magnitude(f));
    const LogArgument a = log1p_unit_argument(t);
    const double one_plus = 1.0 + t;
    const double reciprocal = 1.0 / (a.denominator * one_plus);
    slope = ((f > 0.0) ? t : 1.0) * (a.denominator * reciprocal);
    return -(negative_part(f) + log_of_ratio(a.numerator * (one_plus * reciprocal), a.exponent));
  }

 private:
  static TAVRIN_ALWAYS_INLINE double magnitude(double f) { return (f < 0.0) ? -f : f; }
  static TAVRIN_ALWAYS_INLINE double negative_part(double f) { return (f < 0.0) ? -f : 0.0; }
};

// log Phi(f) by W. J. Cody's rational approximations (Math. Comp. 23, 1969) of Phi on
// |f| <= 0.674, of Phi(-y) e^(y^2/2) on 0.674 < y <= sqrt(32), and of y Phi(-y) e^(y^2/2) in
// 1/y^2 beyond, all three evaluated and one chosen as a numerator and a denominator. In the
// tails log Phi(-y) = -y^2/2 + log(ratio); y^2 is split as h^2 + (y - h)(y + h) with h = y to
// 1/16, h^2 exact. On the upper side log Phi(y) = log1p(-Phi(-y)). The ratio is never formed:
// its logarithm, or that of 1 - e^(-y^2/2) ratio, takes the one division of the function.
struct Probit : Symmetric<Probit> {
  // The pieces of Phi(f) that log Phi(f) and its slope share.
  struct Parts {
    double numerator, denominator, half_square, half_rest, exponential;
    bool central, lower;
  };
  static TAVRIN_ALWAYS_INLINE Parts parts(double f) {
    const double y = (f < 0.0) ? -f : f;
    const bool central = y <= 0.67448975;
    const bool middle = y <= 5.656854249492380195206754896838;
    const double x2 = square_unless_negligible(f);
    constexpr double kCentralNumerator[] = {0.065682337918207449113, 2.2352520354606839287,
                                            161.02823106855587881, 1067.6894854603709582,
                                            18154.981253343561249};
    constexpr double kCentralDenominator[] = {1.0, 47.20258190468824187, 976.09855173777669322,
                                              10260.932208618978205, 45507.789335026729956};
    constexpr double kMiddleNumerator[] = {
        1.0765576773720192317e-8, 0.39894151208813466764, 8.8831497943883759412,
        93.506656132177855979,    597.27027639480026226,  2494.5375852903726711,
        6848.1904505362823326,    11602.651437647350124,  9842.7148383839780218};
    constexpr double kMiddleDenominator[] = {
        1.0,                   22.266688044328115691, 235.38790178262499861,
        1519.377599407554805,  6485.558298266760755,  18615.571640885098091,
        34900.952721145977266, 38912.003286093271411, 19685.429676859990727};
    // The far tail's polynomials in 1/y^2 times y^10, that is with their coefficients in
    // reverse order as polynomials in u = y^2.
    constexpr double kTailNumerator[] = {2.9112874951168792e-5, 0.001421619193227893466,
                                         0.022235277870649807,  0.1274011611602473639,
                                         0.21589853405795699,   0.02307344176494017303};
    constexpr double kTailDenominator[] = {7.29751555083966205e-5, 0.00378239633202758244,
                                           0.0659881378689285515,  0.468238212480865118,
                                           1.28426009614491121,    1.0};
    const double cn = polynomial(x2, kCentralNumerator), cd = polynomial(x2, kCentralDenominator);
    const double mn = polynomial(y, kMiddleNumerator), md = polynomial(y, kMiddleDenominator);
    // Beyond 1e20 the far tail's ratio is 1 / (y sqrt(2 pi)) to double precision, and its
    // log is nothing beside y^2 / 2: a bounded y keeps u^6 finite.
    const double bounded = (y > 1e20) ? 1e20 : y;
    const double u = bounded * bounded;
    const double tn = polynomial(u, kTailNumerator), td = polynomial(u, kTailDenominator);
    constexpr double kInvSqrt2Pi = 0.398942280401432677939946059934;
    // Phi(f) = (cd / 2 + f cn) / cd centrally; e^(y^2/2) Phi(-y) = mn / md, or
    // (u td / sqrt(2 pi) - tn) / (y u td) in the far tail.
    const double numerator = central ? 0.5 * cd + f * cn : (middle ? mn : u * td * kInvSqrt2Pi - tn);
    const double denominator = central ? cd : (middle ? md : bounded * u * td);
    const bool splits = y < 1e15;  // beyond, y^2 / 2 rounds as its high part
    const double h = splits ? ((y * 16.0 + kRound) - kRound) * 0.0625 : y;
    const double half_square = -0.5 * h * h;
    const double half_rest = splits ? -0.5 * (y - h) * (y + h) : 0.0;
    // e^(-f^2/2), the factor of Phi(-y) and of the density.
    const double exponential = exp_nonpositive_sum(half_square, half_rest);
    return {numerator, denominator, half_square, half_rest, exponential, central, f < 0.0};
  }
  static TAVRIN_ALWAYS_INLINE double log_cdf(double f) { return log_cdf_of(f, parts(f)); }
  static TAVRIN_ALWAYS_INLINE double log_cdf_with_slope(double f, double& slope) {
    const Parts q = parts(f);
    slope = slope_of(f, q);
    return log_cdf_of(f, q);
  }

 private:
  static TAVRIN_ALWAYS_INLINE double log_cdf_of(double f, const Parts& q) {
    // Phi(-y) = tail / denominator; log1p(-Phi(-y)) = 2 atanh(-tail / (2 denominator - tail)).
    const double tail = q.exponential * q.numerator;
    const LogArgument upper_tail{-tail, 2.0 * q.denominator - tail, 0.0};
    const LogArgument a = choose(q.lower | q.central,
                                 quotient_log_argument(q.numerator, q.denominator), upper_tail);
    const double shift = q.lower ? (q.central ? 0.0 : q.half_square + q.half_rest) : 0.0;
    const double value = shift + log_of(a);
    return (f != f) ? f : value;
  }
  // phi(f) / Phi(f) from the same pieces, with phi(f) = e^(-f^2/2) / sqrt(2 pi) and one
  // division: Phi(f) = numerator / denominator centrally, e^(-f^2/2) numerator / denominator
  // in the lower tail (where e^(-f^2/2) cancels) and 1 - e^(-f^2/2) numerator / denominator in
  // the upper. Beyond f = -1e20, where the far tail's y is bounded, the Mills ratio -f.
  static TAVRIN_ALWAYS_INLINE double slope_of(double f, const Parts& q) {
    constexpr double kSqrt2Pi = 2.50662827463100050242;
    const bool lower_tail = q.lower & !q.central;
    const double top = lower_tail ? q.denominator : q.exponential * q.denominator;
    const double bottom = kSqrt2Pi * ((q.lower | q.central) ? q.numerator
                                                           : q.denominator - q.exponential * q.numerator);
    return (f < -1e20) ? -f : top / bottom;
  }
};

// F(f) = 1 - exp(-w), w = e^f: log F = f + log((1 - e^-w) / w) by its series for w < 1/2
// (Bernoulli numbers, as in binomial_sites.h), log1p(-e^-w) above; log(1 - F) = -w.
struct Cloglog {
  static TAVRIN_ALWAYS_INLINE double log_cdf(double f) {
    const double w = exp(f);
    return log_cdf_of(f, w, exp_nonpositive(-w));
  }
  static TAVRIN_ALWAYS_INLINE double log_complement(double f) { return -exp(f); }
  static TAVRIN_ALWAYS_INLINE double log_cdf_with_slope(double f, double& slope) {
    const double w = exp(f), e = exp_nonpositive(-w);
    slope = slope_of(w, e);
    return log_cdf_of(f, w, e);
  }
  // d log(1 - F) / df = -e^f, bounded so that it stays finite.
  static TAVRIN_ALWAYS_INLINE double log_complement_with_slope(double f, double& slope) {
    const double w = exp(f);
    slope = (w < 1e300) ? -w : -1e300;
    return -w;
  }

 private:
  // w = e^f, e = e^-w.
  static TAVRIN_ALWAYS_INLINE double log_cdf_of(double f, double w, double e) {
    const double small = (w < kNegligible) ? 0.0 : w;  // f - w/2 is f below that
    const double w2 = small * small;
    constexpr double kBernoulli[] = {-691.0 / 15692092416000, 1.0 / 479001600, -1.0 / 9676800,
                                     1.0 / 181440,            -1.0 / 2880,     1.0 / 24};
    const double c = polynomial(w2, kBernoulli);
    const double series = f + small * (small * c - 0.5);
    const double large = log1p(-e);
    return (w < 0.5) ? series : large;
  }
  // F'(f) / F(f) = w e^-w / (1 - e^-w) = w / (e^w - 1): below w = 1/2 one over the series
  // sum_k w^k / (k + 1)!, to k = 14 (remainder below 1e-17 relative); above, from e^-w, which
  // is 0 where w e^-w is.
  static TAVRIN_ALWAYS_INLINE double slope_of(double w, double e) {
    constexpr double kSeries[] = {1.0 / 1307674368000, 1.0 / 87178291200, 1.0 / 6227020800,
                                  1.0 / 479001600,     1.0 / 39916800,    1.0 / 3628800,
                                  1.0 / 362880,        1.0 / 40320,       1.0 / 5040,
                                  1.0 / 720,           1.0 / 120,         1.0 / 24,
                                  1.0 / 6,             1.0 / 2,           1.0};
    const double small = (w < 0.5) ? w : 0.0;
    const double series = 1.0 / polynomial(small, kSeries);
    const double large = (e == 0.0) ? 0.0 : w * e / (1.0 - e);
    return (w < 0.5) ? series : large;
  }
};

// F(f) = 1/2 + atan(f) / pi, so that F(-y) = atan(1/y) / pi for y = |f|: atan(1/y) is
// pi/2 - atan(y) for y < 1, and atan(t) = j pi/8 + atan((t - tan(j pi/8)) / (1 + t tan(j pi/8)))
// with j the nearest of 0, 1, 2, which leaves an argument below tan(pi/16) for the series;
// for y >= 1 the same argument is (1 - y tan(j pi/8)) / (y + tan(j pi/8)), with one division.
struct Cauchit : Symmetric<Cauchit> {
  static TAVRIN_ALWAYS_INLINE double log_cdf(double f) { return log_cdf_of(f, lower_tail(f)); }
  // F'(f) / F(f) = 1 / (pi (1 + f^2) F(f)); 0 once f^2 overflows.
  static TAVRIN_ALWAYS_INLINE double log_cdf_with_slope(double f, double& slope) {
    const double lower = lower_tail(f);
    slope = slope_of(f, lower);
    return log_cdf_of(f, lower);
  }

 private:
  // log F(f) from lower = F(-|f|).
  static TAVRIN_ALWAYS_INLINE double log_cdf_of(double f, double lower) {
    return log_of(choose(f < 0.0, log_argument(lower), log1p_argument(-lower)));
  }
  // F(-|f|).
  static TAVRIN_ALWAYS_INLINE double lower_tail(double f) {
    const double y = (f < 0.0) ? -f : f;
    const bool small = y < 1.0;
    // The band of min(y, 1/y), from y alone.
    const bool band0 = (y < 0.19891236737965800607) | (y > 5.0273394921258480750);
    const bool band2 = (y > 0.66817863791929887896) & (y < 1.4966057626654891699);
    const double tangent = band0 ? 0.0 : (band2 ? 1.0 : 0.41421356237309504880);
    const double angle = band0 ? 0.0 : (band2 ? 0.25 * kPi : 0.125 * kPi);
    const double numerator = small ? y - tangent : (band0 ? 1.0 : 1.0 - y * tangent);
    const double denominator = small ? 1.0 + y * tangent : y + tangent;
    const double t = numerator / denominator;
    const double t2 = square_unless_negligible(t);
    // atan(t) = t (1 - t^2/3 + t^4/5 - ...), to t^22: below 2e-17 relative for t <= tan(pi/16).
    constexpr double kSeries[] = {-1.0 / 23, 1.0 / 21, -1.0 / 19, 1.0 / 17, -1.0 / 15, 1.0 / 13,
                                  -1.0 / 11, 1.0 / 9,  -1.0 / 7,  1.0 / 5,  -1.0 / 3};
    const double q = polynomial(t2, kSeries);
    const double atan_t = angle + (t + t * t2 * q);  // atan(min(y, 1/y))
    // F(-y), by a product with 1/pi: a division by a constant is not made one by the compiler.
    return (small ? 0.5 * kPi - atan_t : atan_t) * kInvPi;
  }
  static TAVRIN_ALWAYS_INLINE double slope_of(double f, double lower) {
    const double cdf = (f < 0.0) ? lower : 1.0 - lower;
    return kInvPi / ((1.0 + f * f) * cdf);
  }
};

}  // namespace vector_math
}  // namespace tavrin

#endif
