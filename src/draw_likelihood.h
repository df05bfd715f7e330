// The exact binomial log-likelihood of many coefficient draws: for draw s,
//   sum_i a_i log F(x_i' beta_s + o_i) + b_i log(1 - F(x_i' beta_s + o_i)),
// with the links' log F and log(1 - F) in the branch-free forms of vector_math.h, which agree
// with binomial_sites.h's. The work is S n p multiply-adds and S n link evaluations; the linear
// predictors exist one block of rows times a few draws at a time, so that memory beyond the
// inputs is a block, whatever S and n.
#ifndef TAVRIN_DRAW_LIKELIHOOD_H
#define TAVRIN_DRAW_LIKELIHOOD_H

#include <armadillo>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "binomial_sites.h"
#include "parallel_engine.h"
#include "vector_math.h"

namespace tavrin {

// The rows of a fit: the design (n x p) with offsets and weighted counts, one of each per row.
struct DrawRows {
  const arma::mat& x;
  const double* offset;
  const double* successes;
  const double* failures;
};

// Rows per block: a block of the design (kRowBlock x p) and the linear predictors of
// kDrawBlock draws over it stay in the first-level cache for the p of most fits.
constexpr arma::uword kRowBlock = 256;
constexpr arma::uword kDrawBlock = 4;  // add_products() is written for four
// The loops over a block's rows run in tiles of this many, so that the last block of a range
// adds fewer than kTile rows of zeros (its rows beyond are not computed).
constexpr arma::uword kTile = 16;

// The log-probabilities of each link in two forms: the branch-free ones of vector_math.h,
// for vector instruction sets wide enough to repay their extra work, and the links' own
// (binomial_sites.h), faster where a vector holds only two doubles.
template <class Link> struct VectorForms;
template <> struct VectorForms<ProbitLink> { using type = vector_math::Probit; };
template <> struct VectorForms<LogitLink> { using type = vector_math::Logit; };
template <> struct VectorForms<CloglogLink> { using type = vector_math::Cloglog; };
template <> struct VectorForms<CauchitLink> { using type = vector_math::Cauchit; };

template <class Link>
struct ScalarForms {};

// a log F(f) + b log(1 - F(f)) and a log F(f), where a zero count adds nothing even where its
// log-probability is -Inf: the vector forms compute both log-probabilities and select, so that
// a loop of them stays branch-free (and shares their common parts, such as cloglog's exp(f));
// the scalar forms skip what is not needed.
template <class Forms>
struct Weighted {
  static TAVRIN_ALWAYS_INLINE double both(double a, double b, double f) {
    const double value = Forms::log_cdf(f), complement = Forms::log_complement(f);
    return (a == 0.0 ? 0.0 : a * value) + (b == 0.0 ? 0.0 : b * complement);
  }
  static TAVRIN_ALWAYS_INLINE double first(double a, double f) {
    const double value = Forms::log_cdf(f);
    return a == 0.0 ? 0.0 : a * value;
  }
};

template <class Link>
struct Weighted<ScalarForms<Link>> {
  static double both(double a, double b, double f) {
    return (a == 0.0 ? 0.0 : a * Link::log_cdf(f)) +
           (b == 0.0 ? 0.0 : b * Complement<Link>::value(f));
  }
  static double first(double a, double f) { return a == 0.0 ? 0.0 : a * Link::log_cdf(f); }
};

// The same terms with their slopes in f: term += a log F + b log(1 - F), slope = a d log F/df +
// b d log(1 - F)/df, both 0 for zero counts. Slopes are bounded by 1e300 in size, so that
// products of zero weights and gradients stay 0.
TAVRIN_ALWAYS_INLINE double bounded_slope(double s) {
  return (s < 1e300) ? ((s > -1e300) ? s : -1e300) : 1e300;
}

template <class Forms>
struct WeightedSlope {
  static TAVRIN_ALWAYS_INLINE void both(double a, double b, double f, double& term,
                                        double& slope) {
    double cdf_slope, complement_slope;
    const double value = Forms::log_cdf_with_slope(f, cdf_slope);
    const double complement = Forms::log_complement_with_slope(f, complement_slope);
    term = (a == 0.0 ? 0.0 : a * value) + (b == 0.0 ? 0.0 : b * complement);
    slope = bounded_slope((a == 0.0 ? 0.0 : a * cdf_slope) +
                          (b == 0.0 ? 0.0 : b * complement_slope));
  }
  static TAVRIN_ALWAYS_INLINE void first(double a, double f, double& term, double& slope) {
    double cdf_slope;
    const double value = Forms::log_cdf_with_slope(f, cdf_slope);
    term = a == 0.0 ? 0.0 : a * value;
    slope = bounded_slope(a == 0.0 ? 0.0 : a * cdf_slope);
  }
};

template <class Link>
struct WeightedSlope<ScalarForms<Link>> {
  static void both(double a, double b, double f, double& term, double& slope) {
    const Derivatives value = Link::log_cdf_derivatives(f);
    const Derivatives complement = Complement<Link>::derivatives(f);
    term = (a == 0.0 ? 0.0 : a * value.value) + (b == 0.0 ? 0.0 : b * complement.value);
    slope = bounded_slope((a == 0.0 ? 0.0 : a * value.d1) + (b == 0.0 ? 0.0 : b * complement.d1));
  }
  static void first(double a, double f, double& term, double& slope) {
    const Derivatives value = Link::log_cdf_derivatives(f);
    term = a == 0.0 ? 0.0 : a * value.value;
    slope = bounded_slope(a == 0.0 ? 0.0 : a * value.d1);
  }
};

// A block of rows of the design: column j starts at x + j * ld.
struct DesignBlock {
  const double* x;
  arma::uword ld, p;
};

// The rows of a block that its loops compute: size rounded up to whole tiles.
TAVRIN_ALWAYS_INLINE arma::uword tiled(arma::uword size) {
  return (size + kTile - 1) / kTile * kTile;
}

// Rows start, ..., start + size - 1 of x as a block of tiled(size) rows: x itself where size
// is whole tiles, else their copy in `padded`, followed by rows of zeros.
TAVRIN_ALWAYS_INLINE DesignBlock row_block(const arma::mat& x, arma::uword start, arma::uword size,
                                           std::vector<double>& padded) {
  if (size % kTile == 0) return DesignBlock{x.memptr() + start, x.n_rows, x.n_cols};
  const arma::uword rows = tiled(size);
  padded.assign(rows * x.n_cols, 0.0);
  for (arma::uword j = 0; j < x.n_cols; ++j) {
    std::copy(x.colptr(j) + start, x.colptr(j) + start + size, padded.data() + j * rows);
  }
  return DesignBlock{padded.data(), rows, x.n_cols};
}

// op(i) for the rows i < used (whole tiles) of a block, in loops of constant length, which the
// compiler makes vector code at -O2 where op is inlined (the lambdas passed are marked
// TAVRIN_INLINE_LAMBDA, as GCC left some of them calls): one loop over a whole block, and
// loops of a tile for the last block of a range. (In runs alternating between the two, tiles
// for every block made the probit's gradient of 400 draws at n = 10^6, p = 10 take 1.96 s
// against 1.84.)
#if defined(__GNUC__)
#define TAVRIN_INLINE_LAMBDA __attribute__((always_inline))
#else
#define TAVRIN_INLINE_LAMBDA
#endif
template <class Operation>
TAVRIN_ALWAYS_INLINE void for_rows(arma::uword used, Operation op) {
  if (used == kRowBlock) {
    for (arma::uword i = 0; i < kRowBlock; ++i) op(i);
    return;
  }
  for (arma::uword t = 0; t < used; t += kTile) {
    for (arma::uword k = 0; k < kTile; ++k) op(t + k);
  }
}

// Eight doubles in a vector of the compiler's, lowered to the registers of the instruction set
// at hand.
typedef double EightDoubles __attribute__((vector_size(64)));

// eta[d][i] += x(i, .) . coefficients[d] for the kDrawBlock draws d and the rows i < used
// of a block, in tiles of sixteen rows whose sums for the four draws stay in registers while
// the columns pass: each element of the design is loaded once for all of them, and each
// eta[d][i] adds its products in the order of the columns. The eight independent sums cover
// the latency of the multiply-adds: with the four of tiles of eight rows, the gradients of
// 1,000 draws on Ionosphere and Sonar took 2% to 11% longer.
TAVRIN_ALWAYS_INLINE void add_products(const DesignBlock& block, const double* const* coefficients,
                                       double (*eta)[kRowBlock], arma::uword used) {
  static_assert(kTile == 16, "tiles of two registers of eight");
  for (arma::uword i = 0; i < used; i += 16) {
    EightDoubles e0, e1, e2, e3, f0, f1, f2, f3;
    std::memcpy(&e0, eta[0] + i, sizeof e0);
    std::memcpy(&e1, eta[1] + i, sizeof e1);
    std::memcpy(&e2, eta[2] + i, sizeof e2);
    std::memcpy(&e3, eta[3] + i, sizeof e3);
    std::memcpy(&f0, eta[0] + i + 8, sizeof f0);
    std::memcpy(&f1, eta[1] + i + 8, sizeof f1);
    std::memcpy(&f2, eta[2] + i + 8, sizeof f2);
    std::memcpy(&f3, eta[3] + i + 8, sizeof f3);
    const double* row = block.x + i;
    for (arma::uword j = 0; j < block.p; ++j, row += block.ld) {
      EightDoubles v, w;
      std::memcpy(&v, row, sizeof v);
      std::memcpy(&w, row + 8, sizeof w);
      const double c0 = coefficients[0][j], c1 = coefficients[1][j];
      const double c2 = coefficients[2][j], c3 = coefficients[3][j];
      e0 += v * c0;
      e1 += v * c1;
      e2 += v * c2;
      e3 += v * c3;
      f0 += w * c0;
      f1 += w * c1;
      f2 += w * c2;
      f3 += w * c3;
    }
    std::memcpy(eta[0] + i, &e0, sizeof e0);
    std::memcpy(eta[1] + i, &e1, sizeof e1);
    std::memcpy(eta[2] + i, &e2, sizeof e2);
    std::memcpy(eta[3] + i, &e3, sizeof e3);
    std::memcpy(eta[0] + i + 8, &f0, sizeof f0);
    std::memcpy(eta[1] + i + 8, &f1, sizeof f1);
    std::memcpy(eta[2] + i + 8, &f2, sizeof f2);
    std::memcpy(eta[3] + i + 8, &f3, sizeof f3);
  }
}

// ((q0 + q1) + (q2 + q3)) + ((q4 + q5) + (q6 + q7)) in three shuffles and adds within the
// vector registers (a written-out sum went through memory, lane by lane: a sixth of the
// kernel's time on Ionosphere, when its last rows ran in blocks of 64, 8 products per sum).
TAVRIN_ALWAYS_INLINE double lane_sum(const EightDoubles& sums) {
  EightDoubles q = sums;
#if defined(__clang__)
  q += __builtin_shufflevector(q, q, 1, 0, 3, 2, 5, 4, 7, 6);
  q += __builtin_shufflevector(q, q, 2, 3, 0, 1, 6, 7, 4, 5);
  q += __builtin_shufflevector(q, q, 4, 5, 6, 7, 0, 1, 2, 3);
#else
  typedef long long EightIndices __attribute__((vector_size(64)));
  q += __builtin_shuffle(q, EightIndices{1, 0, 3, 2, 5, 4, 7, 6});
  q += __builtin_shuffle(q, EightIndices{2, 3, 0, 1, 6, 7, 4, 5});
  q += __builtin_shuffle(q, EightIndices{4, 5, 6, 7, 0, 1, 2, 3});
#endif
  return q[0];
}

// first += top * slope[0..7] and second += bottom * slope[8..15], for a tile of 16 rows of a
// column of the design (its two halves top and bottom).
TAVRIN_ALWAYS_INLINE void add_tile_products(const EightDoubles& top, const EightDoubles& bottom,
                                            const double* slope, EightDoubles& first,
                                            EightDoubles& second) {
  EightDoubles w;
  std::memcpy(&w, slope, sizeof w);
  first += top * w;
  std::memcpy(&w, slope + 8, sizeof w);
  second += bottom * w;
}

// gradient[d][j] += sum_i x(i, j) slopes[d][i] over the rows i < used of a block for
// the kDrawBlock draws d, each element of the design loaded once for all of them, in sixteen
// interleaved partial sums per draw (two registers, for the latency of their multiply-adds)
// added in a fixed order.
TAVRIN_ALWAYS_INLINE void add_transposed_products(const DesignBlock& block,
                                                  const double (*slopes)[kRowBlock],
                                                  double* const* gradient, arma::uword used) {
  for (arma::uword j = 0; j < block.p; ++j) {
    const double* column = block.x + j * block.ld;
    EightDoubles s0 = {}, s1 = {}, s2 = {}, s3 = {}, t0 = {}, t1 = {}, t2 = {}, t3 = {};
    for (arma::uword i = 0; i < used; i += 16) {
      EightDoubles v, u;
      std::memcpy(&v, column + i, sizeof v);
      std::memcpy(&u, column + i + 8, sizeof u);
      add_tile_products(v, u, slopes[0] + i, s0, t0);
      add_tile_products(v, u, slopes[1] + i, s1, t1);
      add_tile_products(v, u, slopes[2] + i, s2, t2);
      add_tile_products(v, u, slopes[3] + i, s3, t3);
    }
    gradient[0][j] += lane_sum(s0 + t0);
    gradient[1][j] += lane_sum(s1 + t1);
    gradient[2][j] += lane_sum(s2 + t2);
    gradient[3][j] += lane_sum(s3 + t3);
  }
}

// The sum of the first `used` terms of a block in a fixed order, in eight interleaved partial
// sums kept in a vector register.
TAVRIN_ALWAYS_INLINE double block_sum(const double* terms, arma::uword used) {
  EightDoubles partial = {};
  for (arma::uword i = 0; i < used; i += 8) {
    EightDoubles v;
    std::memcpy(&v, terms + i, sizeof v);
    partial += v;
  }
  return lane_sum(partial);
}

// The scratch of add_draw_log_likelihood()'s blocks: the copy of a last block of fewer rows,
// padded with zeros, the gradient column that draws beyond the last add to, and zero
// coefficients for them.
struct BlockScratch {
  std::vector<double> padded;
  arma::vec unused_gradient, zero;
};

// One block of add_draw_log_likelihood(): rows start, ..., start + size - 1 (size <= kRowBlock),
// padded to whole tiles, at the draws first, ..., last - 1.
template <class Link, class Forms>
TAVRIN_ALWAYS_INLINE void add_block_log_likelihood(const DrawRows& rows, const arma::mat& beta,
                                                   arma::uword start, arma::uword size,
                                                   arma::uword first, arma::uword last,
                                                   double* out, double* gradient,
                                                   BlockScratch& scratch) {
  alignas(64) double eta[kDrawBlock][kRowBlock];
  alignas(64) double slopes[kDrawBlock][kRowBlock];
  alignas(64) double terms[kRowBlock];
  alignas(64) double sign[kRowBlock], first_count[kRowBlock], second_count[kRowBlock];
  const DesignBlock block = row_block(rows.x, start, size, scratch.padded);
  const arma::uword used = tiled(size);
  bool any_second = false;
  for (arma::uword i = 0; i < used; ++i) {
    const double a = i < size ? rows.successes[start + i] : 0.0;
    const double b = i < size ? rows.failures[start + i] : 0.0;
    const bool flip = Link::symmetric && a == 0.0;
    sign[i] = flip ? -1.0 : 1.0;
    first_count[i] = flip ? b : a;
    second_count[i] = flip ? 0.0 : b;
    any_second = any_second || second_count[i] != 0.0;
  }
  for (arma::uword s = first; s < last; s += kDrawBlock) {
    const arma::uword drawn = std::min(kDrawBlock, last - s);
    const double* coefficients[kDrawBlock];
    for (arma::uword d = 0; d < kDrawBlock; ++d) {
      coefficients[d] = d < drawn ? beta.colptr(s + d) : scratch.zero.memptr();
      std::copy(rows.offset + start, rows.offset + start + size, eta[d]);
      std::fill(eta[d] + size, eta[d] + used, 0.0);
    }
    add_products(block, coefficients, eta, used);
    if (gradient) {
      double* columns[kDrawBlock];
      for (arma::uword d = 0; d < kDrawBlock; ++d) {
        columns[d] = d < drawn ? gradient + (s + d) * beta.n_rows
                               : scratch.unused_gradient.memptr();
        double* f = eta[d];
        double* slope = slopes[d];
        for_rows(used, [&](arma::uword i) TAVRIN_INLINE_LAMBDA { f[i] *= sign[i]; });
        if (any_second) {
          for_rows(used, [&](arma::uword i) TAVRIN_INLINE_LAMBDA {
            WeightedSlope<Forms>::both(first_count[i], second_count[i], f[i], terms[i], slope[i]);
          });
        } else {
          for_rows(used, [&](arma::uword i) TAVRIN_INLINE_LAMBDA {
            WeightedSlope<Forms>::first(first_count[i], f[i], terms[i], slope[i]);
          });
        }
        for_rows(used, [&](arma::uword i) TAVRIN_INLINE_LAMBDA { slope[i] *= sign[i]; });
        if (d < drawn) out[s + d] += block_sum(terms, used);
      }
      add_transposed_products(block, slopes, columns, used);
      continue;
    }
    for (arma::uword d = 0; d < drawn; ++d) {
      double* f = eta[d];
      for_rows(used, [&](arma::uword i) TAVRIN_INLINE_LAMBDA { f[i] *= sign[i]; });
      if (any_second) {
        for_rows(used, [&](arma::uword i) TAVRIN_INLINE_LAMBDA {
          terms[i] = Weighted<Forms>::both(first_count[i], second_count[i], f[i]);
        });
      } else {
        for_rows(used, [&](arma::uword i) TAVRIN_INLINE_LAMBDA {
          terms[i] = Weighted<Forms>::first(first_count[i], f[i]);
        });
      }
      out[s + d] += block_sum(terms, used);
    }
  }
}

// Adds the log-likelihood of rows begin, ..., end - 1 at the draws first, ..., last - 1
// (columns of beta, p x S) to out[first], ..., out[last - 1], summing over the blocks of rows in
// order. Under a symmetric link a row of failures only is a row of successes of -f, so that 0/1
// responses need one log F each; log(1 - F) is evaluated only in blocks that have a row with
// both counts (or, for cloglog, failures). The blocks are of kRowBlock rows but the last; its
// rows are computed to a whole number of tiles, those beyond the range as rows of zero design
// and counts, which add exact zeros. Forms, the link's log F and log(1 - F), is
// VectorForms<Link>::type or ScalarForms<Link>. Unless gradient is null, the gradients of the
// same sums in the coefficients are added to its columns first, ..., last - 1 (p x S,
// column-major).
template <class Link, class Forms>
TAVRIN_ALWAYS_INLINE void add_draw_log_likelihood(const DrawRows& rows, const arma::mat& beta,
                                                  arma::uword begin, arma::uword end,
                                                  arma::uword first, arma::uword last,
                                                  double* out, double* gradient) {
  BlockScratch scratch{{}, arma::vec(gradient ? beta.n_rows : 0, arma::fill::zeros),
                       arma::vec(beta.n_rows, arma::fill::zeros)};
  for (arma::uword start = begin; start < end; start += kRowBlock) {
    add_block_log_likelihood<Link, Forms>(rows, beta, start, std::min(kRowBlock, end - start),
                                          first, last, out, gradient, scratch);
  }
}

// out = r a' (S x q) for r (S x p) and a (q x p), all column-major: column k of out is r
// times row k of a, made as the linear predictors of the "draws" a(k, .) over the "rows" of r
// by add_products(), four columns of out at a time over blocks of kRowBlock rows of r; the
// last block of fewer rows is copied and padded with zeros to whole tiles. at (p x q) is a'.
TAVRIN_ALWAYS_INLINE void multiply_rows(const arma::mat& r, const arma::mat& at, arma::mat& out) {
  const arma::uword S = r.n_rows, q = at.n_cols;
  alignas(64) double products[kDrawBlock][kRowBlock];
  const arma::vec zero(r.n_cols, arma::fill::zeros);
  std::vector<double> padded;
  for (arma::uword start = 0; start < S; start += kRowBlock) {
    const arma::uword size = std::min(kRowBlock, S - start), used = tiled(size);
    const DesignBlock block = row_block(r, start, size, padded);
    for (arma::uword k = 0; k < q; k += kDrawBlock) {
      const arma::uword columns = std::min(kDrawBlock, q - k);
      const double* coefficients[kDrawBlock];
      for (arma::uword d = 0; d < kDrawBlock; ++d) {
        coefficients[d] = d < columns ? at.colptr(k + d) : zero.memptr();
        std::fill(products[d], products[d] + used, 0.0);
      }
      add_products(block, coefficients, products, used);
      for (arma::uword d = 0; d < columns; ++d) {
        std::copy(products[d], products[d] + size, out.colptr(k + d) + start);
      }
    }
  }
}

// The block kernel above for one link, as the entry file compiles it (once per instruction
// set where the compiler supports that).
using DrawBlockKernel = void (*)(const DrawRows&, const arma::mat&, arma::uword, arma::uword,
                                 arma::uword, arma::uword, double*, double*);

// The log-likelihood of each draw and, when asked for, its gradient (p x S; empty otherwise).
struct DrawLikelihood {
  arma::vec log_likelihood;
  arma::mat gradient;
};

// The log-likelihood of every draw (columns of beta), and with `gradient` its gradient, shared
// by `threads` threads as tasks of a chunk of rows times a chunk of draws. A chunk of rows
// (about 256 KB of the design) stays in the second-level cache while the draws of its task
// pass over it. Each task writes its own partial sums, which are added over the chunks of rows
// in their order: the result has the same bits whatever the number of threads.
inline DrawLikelihood draw_log_likelihood(const DrawRows& rows, const arma::mat& beta,
                                          unsigned threads, DrawBlockKernel kernel,
                                          bool gradient = false) {
  const arma::uword n = rows.x.n_rows, p = rows.x.n_cols, S = beta.n_cols;
  const arma::uword blocks_per_chunk = std::max<arma::uword>(1, 32768 / (p * kRowBlock));
  const arma::uword row_chunk = blocks_per_chunk * kRowBlock;
  const arma::uword draw_chunk = 64;
  const arma::uword row_chunks = std::max<arma::uword>(1, (n + row_chunk - 1) / row_chunk);
  const arma::uword draw_chunks = (S + draw_chunk - 1) / draw_chunk;
  arma::mat partial(S, row_chunks, arma::fill::zeros);
  arma::cube partial_gradient(gradient ? p : 0, gradient ? S : 0, gradient ? row_chunks : 0,
                              arma::fill::zeros);
  const parallel_detail::WorkerPool::Task task = [&](std::size_t k, unsigned) {
    const arma::uword r = arma::uword(k) / draw_chunks, d = arma::uword(k) % draw_chunks;
    kernel(rows, beta, r * row_chunk, std::min(n, (r + 1) * row_chunk), d * draw_chunk,
           std::min(S, (d + 1) * draw_chunk), partial.colptr(r),
           gradient ? partial_gradient.slice(r).memptr() : nullptr);
  };
  const unsigned used = unsigned(std::min<arma::uword>(std::max(1u, threads), row_chunks * draw_chunks));
  parallel_detail::WorkerPool pool(used);
  pool.run(row_chunks * draw_chunks, task, nullptr);
  DrawLikelihood result{arma::sum(partial, 1), arma::mat()};
  if (gradient) {
    result.gradient = partial_gradient.slice(0);
    for (arma::uword r = 1; r < row_chunks; ++r) result.gradient += partial_gradient.slice(r);
  }
  return result;
}

}  // namespace tavrin

#endif
