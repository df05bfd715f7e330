// Passes over a design on the threads of a fit: the checks that every element is finite and of
// the squared row norms (without overflow short of a norm that does not fit in a double), and
// the columns' moments that scale the prior, all without n x p temporaries. The rows are cut into chunks fixed by n alone and results are joined in
// the order of the chunks, so that they are the same whatever the number of threads.
//
// Columns may be read through a column map, (x_ij - centre_j) * scale_j, the standardised
// design of a fit whose prior is scaled to the predictors, without a copy of it.
//
// This header knows Armadillo and the standard library only.
#ifndef TAVRIN_ROW_NORMS_H
#define TAVRIN_ROW_NORMS_H

#include <armadillo>
#include <algorithm>
#include <cmath>
#include <functional>
#include <type_traits>
#include <vector>

#include "parallel_engine.h"

namespace tavrin {
namespace design_rows {

// Rows per chunk for rows of p elements: a multiple of 64 rows (of every tile panel), at most
// 8192, and about 2^21 operations of the O(p^2) passes per chunk, so that a chunk costs far more
// than handing it out while a design of a few thousand rows still has chunks for every thread.
inline arma::uword chunk_rows(arma::uword p) {
  const double q = double(std::max<arma::uword>(p, 1)), rows = double(1 << 21) / (q * q);
  return std::max<arma::uword>(64, std::min<arma::uword>(8192, arma::uword(rows) / 64 * 64));
}

inline std::size_t chunks_of(arma::uword n, arma::uword p) {
  const arma::uword rows = chunk_rows(p);
  return (n + rows - 1) / rows;
}

// Rows [begin, end) of an n x p design in fixed chunks, task(chunk, begin, end) shared by the
// threads.
template <class Task>
void over_chunks(arma::uword n, arma::uword p, parallel_detail::WorkerPool& pool,
                 const std::function<void()>& between, const Task& task) {
  const arma::uword rows = chunk_rows(p);
  const parallel_detail::WorkerPool::Task run = [&](std::size_t c, unsigned) {
    const arma::uword begin = arma::uword(c) * rows;
    task(c, begin, std::min(n, begin + rows));
  };
  pool.run(chunks_of(n, p), run, between);
}

// The numbers of the n values x that lie outside [lower, upper] (NaN does not), and that are
// further than `tolerance` from a whole number.
struct ValueCounts {
  double outside = 0.0, not_whole = 0.0;
};

inline ValueCounts count_values(const double* x, arma::uword n, double lower, double upper,
                                double tolerance, parallel_detail::WorkerPool& pool,
                                const std::function<void()>& between) {
  // Below 2^52 in size, v + 2^52 (or v - 2^52 for a negative v) lies where doubles are the
  // whole numbers, so that adding and subtracting it rounds v to one of its nearest whole
  // numbers without a call; from 2^52 on every double is whole.
  constexpr double kWhole = 4503599627370496.0;
  std::vector<ValueCounts> parts(chunks_of(n, 1));
  over_chunks(n, 1, pool, between, [&](std::size_t c, arma::uword begin, arma::uword end) {
    double outside = 0.0, not_whole = 0.0;
    for (arma::uword i = begin; i < end; ++i) {
      const double v = x[i], size = std::fabs(v);
      const double shift = std::copysign(kWhole, v);
      const double distance = (size < kWhole) ? std::fabs(v - ((v + shift) - shift)) : 0.0;
      outside += (v < lower || v > upper) ? 1.0 : 0.0;
      not_whole += (distance > tolerance) ? 1.0 : 0.0;
    }
    parts[c].outside = outside;
    parts[c].not_whole = not_whole;
  });
  ValueCounts total;
  for (const ValueCounts& counts : parts) {
    total.outside += counts.outside;
    total.not_whole += counts.not_whole;
  }
  return total;
}

// The largest a_i + b_i of n pairs, 0 for none.
inline double largest_sum(const double* a, const double* b, arma::uword n) {
  double largest = n ? a[0] + b[0] : 0.0;
  for (arma::uword i = 1; i < n; ++i) largest = std::max(largest, a[i] + b[i]);
  return largest;
}

// The columns of a design as the engine sees them: x_ij, or (x_ij - centre_j) * scale_j.
struct ColumnMap {
  std::vector<double> centre, scale;  // empty: the columns as they are
  bool empty() const { return scale.empty(); }
  // Without a map column j's centre is 0 and its scale 1: (x - 0) * 1 is x, bit for bit.
  double centre_of(arma::uword j) const { return empty() ? 0.0 : centre[j]; }
  double scale_of(arma::uword j) const { return empty() ? 1.0 : scale[j]; }
  double operator()(double x, arma::uword j) const {
    return empty() ? x : (x - centre[j]) * scale[j];
  }
};

// The rows whose squared norm (through the map) is not a number at most `limit`: how many,
// the first `shown` of them in order, and the largest squared norm of the others.
struct RowNormSummary {
  double too_large = 0.0;
  std::vector<arma::uword> first_too_large;
  double largest = 0.0;
};

// Rows of a tile of the row norms' pass: a full tile's loops have a constant length, which the
// compiler vectorises.
constexpr arma::uword kNormTile = 64;
// 2^-400 and 2^400: rows whose largest element lies between them are summed unscaled.
constexpr double kNormSmall = 3.8725919148493183e-121, kNormLarge = 2.5822498780869086e+120;

// Asks for the rows of the tile after the one at col (one column of it): a tile reads a few
// lines from each of the columns, too far apart for the processor's prefetcher to follow.
inline void prefetch_next_tile(const double* col) {
  for (arma::uword k = 0; k < kNormTile; k += 8) __builtin_prefetch(col + kNormTile + k);
}

// The squared norms of rows begin, ..., begin + rows - 1 (at most kNormTile) into norm, column
// by column, each row's sum in the order of its elements. A row whose largest element lies
// outside [2^-400, 2^400] in size is scaled on the way by that element's power of two (an exact
// scaling), so that only a norm that does not fit in a double overflows (to Inf); the others
// are summed as they are. Each column's centre and scale are read once, so that one
// branch-free loop serves designs with and without a map. Rows is kNormTile as a constant
// type, or a row count.
template <class Rows>
inline void tile_row_norms(const arma::mat& X, const ColumnMap& map,
                           arma::uword begin, Rows rows, double* norm) {
  double largest[kNormTile], sum[kNormTile], scale[kNormTile];
  for (arma::uword k = 0; k < rows; ++k) largest[k] = sum[k] = 0.0;
  for (arma::uword j = 0; j < X.n_cols; ++j) {
    const double* col = X.colptr(j) + begin;
    prefetch_next_tile(col);
    const double centre = map.centre_of(j), factor = map.scale_of(j);
    for (arma::uword k = 0; k < rows; ++k) {
      const double size = std::fabs((col[k] - centre) * factor);
      largest[k] = (size > largest[k]) ? size : largest[k];
    }
  }
  for (arma::uword k = 0; k < rows; ++k) {
    const double size = largest[k];
    scale[k] = 1.0;
    if (size > 0.0 && std::isfinite(size) && (size < kNormSmall || size > kNormLarge)) {
      int exponent;
      std::frexp(size, &exponent);
      scale[k] = std::ldexp(1.0, std::min(-exponent, 1020));  // 2^1074 would overflow
    }
  }
  for (arma::uword j = 0; j < X.n_cols; ++j) {
    const double* col = X.colptr(j) + begin;
    const double centre = map.centre_of(j), factor = map.scale_of(j);
    for (arma::uword k = 0; k < rows; ++k) {
      const double scaled = ((col[k] - centre) * factor) * scale[k];
      sum[k] += scaled * scaled;
    }
  }
  for (arma::uword k = 0; k < rows; ++k) {
    const double unscale = 1.0 / scale[k];
    norm[k] = (sum[k] * unscale) * unscale;
  }
}

// The number of elements of X that are NaN or infinite, counted for each row of a tile (the
// loops of a full tile have a constant length, which the compiler vectorises; a count summed
// element after element would wait on each addition).
template <class Rows>
inline double tile_non_finite(const arma::mat& X, arma::uword begin, Rows rows) {
  double flags[kNormTile];
  for (arma::uword k = 0; k < rows; ++k) flags[k] = 0.0;
  for (arma::uword j = 0; j < X.n_cols; ++j) {
    const double* col = X.colptr(j) + begin;
    prefetch_next_tile(col);
    for (arma::uword k = 0; k < rows; ++k) flags[k] += std::isfinite(col[k]) ? 0.0 : 1.0;
  }
  double count = 0.0;
  for (arma::uword k = 0; k < rows; ++k) count += flags[k];
  return count;
}

inline double count_non_finite(const arma::mat& X, parallel_detail::WorkerPool& pool,
                               const std::function<void()>& between) {
  const arma::uword n = X.n_rows, p = X.n_cols;
  std::vector<double> counts(chunks_of(n, p), 0.0);
  over_chunks(n, p, pool, between, [&](std::size_t c, arma::uword begin, arma::uword end) {
    double count = 0.0;
    for (arma::uword start = begin; start < end; start += kNormTile) {
      const arma::uword rows = std::min(kNormTile, end - start);
      count += rows == kNormTile
                   ? tile_non_finite(X, start, std::integral_constant<arma::uword, kNormTile>())
                   : tile_non_finite(X, start, rows);
    }
    counts[c] = count;
  });
  double total = 0.0;
  for (double count : counts) total += count;
  return total;
}

inline RowNormSummary row_norm_summary(const arma::mat& X, const ColumnMap& map, double limit,
                                       arma::uword shown, parallel_detail::WorkerPool& pool,
                                       const std::function<void()>& between) {
  const arma::uword n = X.n_rows, p = X.n_cols;
  std::vector<RowNormSummary> parts(chunks_of(n, p));
  over_chunks(n, p, pool, between, [&](std::size_t c, arma::uword begin, arma::uword end) {
    RowNormSummary& part = parts[c];
    double norm[kNormTile];
    for (arma::uword start = begin; start < end; start += kNormTile) {
      const arma::uword rows = std::min(kNormTile, end - start);
      if (rows == kNormTile) {
        tile_row_norms(X, map, start, std::integral_constant<arma::uword, kNormTile>(), norm);
      } else {
        tile_row_norms(X, map, start, rows, norm);
      }
      for (arma::uword k = 0; k < rows; ++k) {
        if (!(norm[k] <= limit)) {
          part.too_large += 1.0;
          if (part.first_too_large.size() < shown) part.first_too_large.push_back(start + k);
        } else {
          part.largest = std::max(part.largest, norm[k]);
        }
      }
    }
  });
  RowNormSummary total;
  for (const RowNormSummary& part : parts) {
    total.too_large += part.too_large;
    for (arma::uword i : part.first_too_large) {
      if (total.first_too_large.size() < shown) total.first_too_large.push_back(i);
    }
    total.largest = std::max(total.largest, part.largest);
  }
  return total;
}

// sum[j] = the sum of term(j, i, x_ij) over the rows [begin, end) of each column j, in the
// order of the rows. Columns are taken four at a time, row by row, so that four sums are under
// way at once instead of one waiting on each addition.
template <class Term>
inline void column_sums(const arma::mat& X, arma::uword begin, arma::uword end,
                        const Term& term, double* sum) {
  arma::uword j = 0;
  for (; j + 4 <= X.n_cols; j += 4) {
    const double *a = X.colptr(j), *b = X.colptr(j + 1), *c = X.colptr(j + 2),
                 *d = X.colptr(j + 3);
    double sa = 0.0, sb = 0.0, sc = 0.0, sd = 0.0;
    for (arma::uword i = begin; i < end; ++i) {
      sa += term(j, i, a[i]);
      sb += term(j + 1, i, b[i]);
      sc += term(j + 2, i, c[i]);
      sd += term(j + 3, i, d[i]);
    }
    sum[j] = sa;
    sum[j + 1] = sb;
    sum[j + 2] = sc;
    sum[j + 3] = sd;
  }
  for (; j < X.n_cols; ++j) {
    const double* a = X.colptr(j);
    double sa = 0.0;
    for (arma::uword i = begin; i < end; ++i) sa += term(j, i, a[i]);
    sum[j] = sa;
  }
}

// The weighted means of the columns of X and their weighted sums of squares about them, the
// weights w (all 1 when null) being frequencies with sum `total`: sum_i w_i x_ij / total and
// sum_i w_i (x_ij - mean_j)^2, both summed in chunks of rows added in their order.
inline void column_moments(const arma::mat& X, const double* w, double total,
                           parallel_detail::WorkerPool& pool,
                           const std::function<void()>& between, arma::vec& mean,
                           arma::vec& centred_squares) {
  const arma::uword n = X.n_rows, p = X.n_cols;
  const std::size_t chunks = chunks_of(n, p);
  arma::mat parts(p, chunks);
  const auto summed = [&](arma::vec& out) {
    out.zeros(p);
    for (std::size_t c = 0; c < chunks; ++c) out += parts.col(c);
  };
  over_chunks(n, p, pool, between, [&](std::size_t c, arma::uword begin, arma::uword end) {
    column_sums(X, begin, end, [&](arma::uword, arma::uword i, double x) {
      return (w ? w[i] : 1.0) * x;
    }, parts.colptr(c));
  });
  summed(mean);
  mean /= total;
  over_chunks(n, p, pool, between, [&](std::size_t c, arma::uword begin, arma::uword end) {
    column_sums(X, begin, end, [&](arma::uword j, arma::uword i, double x) {
      const double d = x - mean[j];
      return (w ? w[i] : 1.0) * (d * d);
    }, parts.colptr(c));
  });
  summed(centred_squares);
}

}  // namespace design_rows
}  // namespace tavrin

#endif
