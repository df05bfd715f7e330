// The exact binomial log-likelihood of many coefficient draws: for draw s,
//   sum_i a_i log F(x_i' beta_s + o_i) + b_i log(1 - F(x_i' beta_s + o_i)),
// with the link's own log F and log(1 - F) (binomial_sites.h). The work is S n p multiply-adds
// and S n link evaluations; the linear predictors exist one block of rows times one draw at a
// time, so that memory beyond the inputs is a block, whatever S and n.
#ifndef TAVRIN_DRAW_LIKELIHOOD_H
#define TAVRIN_DRAW_LIKELIHOOD_H

#include <armadillo>
#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "binomial_sites.h"
#include "parallel_engine.h"

namespace tavrin {

// The rows of a fit: the design (n x p) with offsets and weighted counts, one of each per row.
struct DrawRows {
  const arma::mat& x;
  const double* offset;
  const double* successes;
  const double* failures;
};

// Rows per block: a block of the design (kRowBlock x p) and one column of linear predictors
// stay in the first-level cache for the p of most fits while every draw of a task visits them.
constexpr arma::uword kRowBlock = 256;

// eta[i] += x(start + i, .) . coefficients for i < size. A full block's size is a
// compile-time constant, which lets the compiler vectorise the loop at -O2 (twice as fast).
template <class Size>
inline void add_products(const arma::mat& x, arma::uword start, Size size,
                         const double* coefficients, double* eta) {
  for (arma::uword j = 0; j < x.n_cols; ++j) {
    const double* column = x.colptr(j) + start;
    const double c = coefficients[j];
    for (arma::uword i = 0; i < size; ++i) eta[i] += column[i] * c;
  }
}

// Adds the log-likelihood of rows begin, ..., end - 1 at the draws first, ..., last - 1
// (columns of beta, p x S) to out[first], ..., out[last - 1], summing over the rows in order.
// Each row evaluates only the log-probabilities its counts need: under a symmetric link a row
// of failures only is a row of successes of -f, so that 0/1 responses cost one log F each.
template <class Link>
void add_draw_log_likelihood(const DrawRows& rows, const arma::mat& beta, arma::uword begin,
                             arma::uword end, arma::uword first, arma::uword last, double* out) {
  double eta[kRowBlock], sign[kRowBlock], first_count[kRowBlock], second_count[kRowBlock];
  for (arma::uword start = begin; start < end; start += kRowBlock) {
    const arma::uword size = std::min(kRowBlock, end - start);
    for (arma::uword i = 0; i < size; ++i) {
      const double a = rows.successes[start + i], b = rows.failures[start + i];
      const bool flip = Link::symmetric && a == 0.0;
      sign[i] = flip ? -1.0 : 1.0;
      first_count[i] = flip ? b : a;
      second_count[i] = flip ? 0.0 : b;
    }
    for (arma::uword s = first; s < last; ++s) {
      const double* coefficients = beta.colptr(s);
      std::copy(rows.offset + start, rows.offset + start + size, eta);
      if (size == kRowBlock) {
        add_products(rows.x, start, std::integral_constant<arma::uword, kRowBlock>(),
                     coefficients, eta);
      } else {
        add_products(rows.x, start, size, coefficients, eta);
      }
      // A zero count contributes nothing, even where its log-probability is -Inf.
      double sum = 0.0;
      for (arma::uword i = 0; i < size; ++i) {
        const double f = sign[i] * eta[i];
        if (first_count[i] != 0.0) sum += first_count[i] * Link::log_cdf(f);
        if (second_count[i] != 0.0) sum += second_count[i] * Complement<Link>::value(f);
      }
      out[s] += sum;
    }
  }
}

// The log-likelihood of every draw (columns of beta), shared by `threads` threads as tasks of a
// chunk of rows times a chunk of draws. A chunk of rows (about 256 KB of the design) stays in
// the second-level cache while the draws of its task pass over it. Each task writes its own
// partial sums, which are added over the chunks of rows in their order: the result has the
// same bits whatever the number of threads.
template <class Link>
arma::vec draw_log_likelihood(const DrawRows& rows, const arma::mat& beta, unsigned threads) {
  const arma::uword n = rows.x.n_rows, p = rows.x.n_cols, S = beta.n_cols;
  const arma::uword blocks_per_chunk = std::max<arma::uword>(1, 32768 / (p * kRowBlock));
  const arma::uword row_chunk = blocks_per_chunk * kRowBlock;
  const arma::uword draw_chunk = 64;
  const arma::uword row_chunks = std::max<arma::uword>(1, (n + row_chunk - 1) / row_chunk);
  const arma::uword draw_chunks = (S + draw_chunk - 1) / draw_chunk;
  arma::mat partial(S, row_chunks, arma::fill::zeros);
  const parallel_detail::WorkerPool::Task task = [&](std::size_t k, unsigned) {
    const arma::uword r = arma::uword(k) / draw_chunks, d = arma::uword(k) % draw_chunks;
    add_draw_log_likelihood<Link>(rows, beta, r * row_chunk, std::min(n, (r + 1) * row_chunk),
                                  d * draw_chunk, std::min(S, (d + 1) * draw_chunk),
                                  partial.colptr(r));
  };
  const unsigned used = unsigned(std::min<arma::uword>(std::max(1u, threads), row_chunks * draw_chunks));
  parallel_detail::WorkerPool pool(used);
  pool.run(row_chunks * draw_chunks, task, nullptr);
  return arma::sum(partial, 1);
}

}  // namespace tavrin

#endif
