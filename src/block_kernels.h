// Blocked kernels of the parallel EP schedule: the weighted cross product X'TX over a block of
// rows, the row quadratic forms |U^{-T} x_i|^2 for a triangular factor U, and the pieces of a
// blocked Cholesky factorisation. They run on vectors of two doubles (SSE2 on x86-64, NEON on
// arm64) or, where an x86-64 processor has AVX2 and FMA, four, chosen at run time. They do
// not call BLAS: with R's reference BLAS, the common case, X'X for n = 2500, p = 1000 takes
// 1.2 s by dsyrk and 0.085 s here, and the Cholesky factor 0.17 s by dpotrf and 0.018 s here
// (one core of an AMD EPYC with AVX2). A tuned BLAS runs at about the speed of these loops,
// but a threaded one does not add its terms in an order that is the same for every number of
// threads, which the parallel schedule promises.
#ifndef TAVRIN_BLOCK_KERNELS_H
#define TAVRIN_BLOCK_KERNELS_H

#include <armadillo>
#include <algorithm>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAVRIN_FMA_DISPATCH 1
#endif

// Loops over the few accumulators of a tile are unrolled so that these live in registers.
#define TAVRIN_UNROLL _Pragma("GCC unroll 8")

namespace tavrin {
namespace blocks {

namespace two_lanes {
typedef double Lanes __attribute__((vector_size(16), aligned(8), may_alias));
constexpr int kLanes = 2;
#define TAVRIN_TARGET
#include "block_passes.h"
#undef TAVRIN_TARGET
}  // namespace two_lanes

#if TAVRIN_FMA_DISPATCH
namespace four_lanes {
typedef double Lanes __attribute__((vector_size(32), aligned(8), may_alias));
constexpr int kLanes = 4;
#define TAVRIN_TARGET __attribute__((target("avx2,fma")))
#include "block_passes.h"
#undef TAVRIN_TARGET
}  // namespace four_lanes

inline bool have_fma() {
  static const bool fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return fma;
}
#define TAVRIN_WIDEST(call) \
  if (have_fma()) return four_lanes::call; \
  return two_lanes::call
#else
#define TAVRIN_WIDEST(call) return two_lanes::call
#endif

constexpr arma::uword kStrip = two_lanes::kStrip;

// Rows per row tile of load_tiles and substitute_tiles.
inline arma::uword tile_rows() { TAVRIN_WIDEST(kTileRows); }

inline double dot(const double* a, const double* b, arma::uword len) {
  TAVRIN_WIDEST(dot(a, b, len));
}

inline void cross_upper(const double* A, arma::uword lda, const double* B, arma::uword ldb,
                        arma::uword rows, arma::uword i_begin, arma::uword j_begin,
                        arma::uword j_end, double factor, double* C, arma::uword ldc) {
  TAVRIN_WIDEST(cross_upper(A, lda, B, ldb, rows, i_begin, j_begin, j_end, factor, C, ldc));
}

inline void load_tiles(const double* X, arma::uword ld, arma::uword rows, arma::uword p,
                       arma::uword tiles, const double* mu, double* T, double* mean) {
  TAVRIN_WIDEST(load_tiles(X, ld, rows, p, tiles, mu, T, mean));
}

inline void substitute_tiles(double* T, arma::uword tiles, arma::uword p, const double* Up,
                             const arma::uword* strip_start, double* q) {
  TAVRIN_WIDEST(substitute_tiles(T, tiles, p, Up, strip_start, q));
}

inline void quadratic_tiles(double* T, arma::uword tiles, arma::uword p, const double* Vp,
                            const arma::uword* strip_start, double* q) {
  TAVRIN_WIDEST(quadratic_tiles(T, tiles, p, Vp, strip_start, q));
}

#undef TAVRIN_WIDEST
#undef TAVRIN_UNROLL

// The upper triangle of the p x p S in strips of kStrip columns, strip s at
// packed[strip_start[s]] with S(l, k0 + c) at [l * kStrip + c] for l <= k0 + c and zeros
// elsewhere.
inline void pack_upper_strips(const arma::mat& S, std::vector<double>& packed,
                              std::vector<arma::uword>& strip_start) {
  const arma::uword p = S.n_rows;
  strip_start.clear();
  arma::uword size = 0;
  for (arma::uword k0 = 0; k0 < p; k0 += kStrip) {
    strip_start.push_back(size);
    size += (k0 + kStrip) * kStrip;
  }
  packed.assign(size, 0.0);
  for (arma::uword s = 0, k0 = 0; k0 < p; ++s, k0 += kStrip) {
    double* strip = packed.data() + strip_start[s];
    for (arma::uword c = 0; c < kStrip && k0 + c < p; ++c) {
      const double* col = S.colptr(k0 + c);
      for (arma::uword l = 0; l <= k0 + c; ++l) strip[l * kStrip + c] = col[l];
    }
  }
}

// mean(i) = x_i'm and var(i) = x_i'V x_i for the rows x_i of X and symmetric V (its upper
// triangle read), in panels of row tiles: O(n p^2 / 2) operations, O(p^2) extra memory.
inline void row_moments(const arma::mat& X, const arma::vec& m, const arma::mat& V,
                        arma::vec& mean, arma::vec& var) {
  const arma::uword n = X.n_rows, p = X.n_cols;
  const arma::uword tile = tile_rows(), tiles = 8, panel = tiles * tile;
  std::vector<double> packed, T(panel * p), panel_mean(panel), panel_var(panel);
  std::vector<arma::uword> strip_start;
  pack_upper_strips(V, packed, strip_start);
  mean.set_size(n);
  var.set_size(n);
  for (arma::uword r0 = 0; r0 < n; r0 += panel) {
    const arma::uword rows = std::min(panel, n - r0), used = (rows + tile - 1) / tile;
    load_tiles(X.memptr() + r0, n, rows, p, used, m.memptr(), T.data(), panel_mean.data());
    quadratic_tiles(T.data(), used, p, packed.data(), strip_start.data(), panel_var.data());
    std::copy(panel_mean.begin(), panel_mean.begin() + rows, mean.begin() + r0);
    std::copy(panel_var.begin(), panel_var.begin() + rows, var.begin() + r0);
  }
}

}  // namespace blocks
}  // namespace tavrin

#endif
