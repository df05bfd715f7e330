// log |det S| of a symmetric matrix by an LU factorisation that can be interrupted.
//
// LAPACK's dgetrf runs O(p^3) operations in one call that nothing can stop. Here the same
// blocked, right-looking algorithm is run a piece at a time: each step factorises a panel of
// columns (dgetrf), then, kTile columns at a time, applies the panel's row swaps to the columns
// on its right and solves for that part of the block row of U (unit lower triangular solve),
// and subtracts the panel's product from the trailing matrix one kTile x kTile tile at a time
// (dgemm). Every piece costs at most a few tens of millions of operations whatever p is, and a
// check runs between pieces. With the reference BLAS and LAPACK and p up to 8192 the arithmetic
// is that of LAPACK's own dgetrf (panel width 64), operation for operation.
//
// This header knows Armadillo and the standard library only.
#ifndef TAVRIN_LOG_DET_H
#define TAVRIN_LOG_DET_H

#include <armadillo>
#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace tavrin {

namespace lu_detail {

constexpr arma::uword kPanelWidth = 64;  // LAPACK's block size for dgetrf
constexpr arma::uword kTile = 256;
// Operations allowed between two checks in a panel's factorisation, about (rows) x width^2.
constexpr double kPanelWork = double(1 << 25);

// The panel is narrowed for very tall matrices, so that factorising it stays within kPanelWork.
inline arma::uword panel_width(arma::uword rows) {
  const double fitting = std::sqrt(kPanelWork / double(rows));
  const double width = std::min(double(kPanelWidth), std::max(1.0, std::floor(fitting)));
  return arma::uword(width);
}

inline void check(const std::function<void()>& check_interrupt) {
  if (check_interrupt) check_interrupt();
}

}  // namespace lu_detail

// log |det S| for symmetric S held in its upper triangle (the lower one is not read), from
// the LU factorisation with partial pivoting of a full copy in `work`, which must be p x p and
// distinct from S. The sign is discarded; an exactly zero pivot gives -Inf. check_interrupt,
// when it holds a function, is called between pieces of the work and may throw to abandon it.
inline double log_abs_det(const arma::mat& S, arma::mat& work,
                          const std::function<void()>& check_interrupt) {
  using arma::blas_int;
  using arma::uword;
  using lu_detail::kTile;
  const uword p = S.n_rows;
  if (p == 0) return 0.0;

  const uword copy_columns = std::max<uword>(1, (uword(1) << 22) / p);
  for (uword k = 0; k < p; ++k) {
    if (k % copy_columns == 0) lu_detail::check(check_interrupt);
    for (uword j = 0; j <= k; ++j) work(j, k) = work(k, j) = S(j, k);
  }

  double* const a = work.memptr();
  blas_int lda = blas_int(p);
  std::vector<blas_int> pivots(lu_detail::kPanelWidth);
  for (uword k = 0; k < p;) {
    lu_detail::check(check_interrupt);
    const uword rows = p - k;
    const uword width = std::min(lu_detail::panel_width(rows), rows);
    double* const panel = a + k + k * p;  // work(k, k)
    blas_int panel_rows = blas_int(rows), panel_cols = blas_int(width), info = 0;
    arma::lapack::getrf(&panel_rows, &panel_cols, panel, &lda, pivots.data(), &info);

    const uword next = k + width;  // first column and row of the trailing matrix
    for (uword c0 = next; c0 < p; c0 += kTile) {
      const uword cols = std::min(kTile, p - c0);
      lu_detail::check(check_interrupt);
      // LAPACK's pivots count from 1, here from row k of the panel
      for (uword i = 0; i < width; ++i) {
        const uword target = k + uword(pivots[i] - 1);
        if (target != k + i) {
          for (uword c = c0; c < c0 + cols; ++c) std::swap(work(k + i, c), work(target, c));
        }
      }
      char lower = 'L', no_transpose = 'N', unit = 'U';
      blas_int order = blas_int(width), tile_cols = blas_int(cols);
      arma::lapack::trtrs(&lower, &no_transpose, &unit, &order, &tile_cols, panel, &lda,
                          a + k + c0 * p, &lda, &info);

      for (uword r0 = next; r0 < p; r0 += kTile) {
        lu_detail::check(check_interrupt);
        const blas_int tile_rows = blas_int(std::min(kTile, p - r0));
        const double minus_one = -1.0, one = 1.0;
        arma::blas::gemm<double>(&no_transpose, &no_transpose, &tile_rows, &tile_cols, &order,
                                 &minus_one, a + r0 + k * p, &lda, a + k + c0 * p, &lda, &one,
                                 a + r0 + c0 * p, &lda);
      }
    }
    k = next;
  }

  double log_det = 0.0;
  for (uword j = 0; j < p; ++j) log_det += std::log(std::abs(work(j, j)));
  return log_det;
}

}  // namespace tavrin

#endif
