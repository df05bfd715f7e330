// Blocked kernels of the parallel EP schedule: the weighted cross product X'TX over a block of
// rows, the row quadratic forms |U^{-T} x_i|^2 for a triangular factor U, and the pieces of a
// blocked Cholesky factorisation. They run on vectors of two doubles (SSE2 on x86-64, NEON on
// arm64) or, where an x86-64 processor has AVX2 and FMA, four, or with AVX-512 eight, chosen
// at run time. The wider paths fuse multiplications and additions, so that their results
// can differ from the two-lane path's in the last bits; on one processor the path is always
// the same, and with it the bits, whatever the number of threads. They do not call BLAS:
// with R's reference BLAS, the common case, X'X for n = 2500, p = 1000 takes 1.2 s by dsyrk
// and about 0.025 s here (one core of an AMD EPYC with AVX-512, about twice the rate of a
// single-threaded OpenBLAS), and a threaded BLAS does not add its terms in an order that is
// the same for every number of threads, which the parallel schedule promises.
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

// The shuffle of the lanes of two vectors a and b by constant indices (from kLanes: b's),
// in each compiler's spelling; Index is the integer vector of Lanes' shape.
#if defined(__clang__)
#define TAVRIN_SHUFFLE(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define TAVRIN_SHUFFLE(a, b, ...) __builtin_shuffle(a, b, Index{__VA_ARGS__})
#endif

namespace tavrin {
namespace blocks {

namespace two_lanes {
typedef double Lanes __attribute__((vector_size(16), aligned(8), may_alias));
typedef long long Index __attribute__((vector_size(16)));
constexpr int kLanes = 2;
constexpr arma::uword kCrossVectors = 2, kPanelB = 6;
#define TAVRIN_TARGET
#include "block_passes.h"
#undef TAVRIN_TARGET
}  // namespace two_lanes

#if TAVRIN_FMA_DISPATCH
namespace four_lanes {
typedef double Lanes __attribute__((vector_size(32), aligned(8), may_alias));
typedef long long Index __attribute__((vector_size(32)));
constexpr int kLanes = 4;
constexpr arma::uword kCrossVectors = 2, kPanelB = 6;
#define TAVRIN_TARGET __attribute__((target("avx2,fma")))
#include "block_passes.h"
#undef TAVRIN_TARGET
}  // namespace four_lanes

// Thirty-two vector registers: tiles of 24 x 8 products.
namespace eight_lanes {
typedef double Lanes __attribute__((vector_size(64), aligned(8), may_alias));
typedef long long Index __attribute__((vector_size(64)));
constexpr int kLanes = 8;
constexpr arma::uword kCrossVectors = 3, kPanelB = 8;
#define TAVRIN_TARGET __attribute__((target("avx512f,avx2,fma")))
#include "block_passes.h"
#undef TAVRIN_TARGET
}  // namespace eight_lanes

inline bool have_fma() {
  static const bool fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return fma;
}
inline bool have_avx512() {
  static const bool avx512 = have_fma() && __builtin_cpu_supports("avx512f");
  return avx512;
}
#define TAVRIN_WIDEST(call) \
  if (have_avx512()) return eight_lanes::call; \
  if (have_fma()) return four_lanes::call; \
  return two_lanes::call
#else
#define TAVRIN_WIDEST(call) return two_lanes::call
#endif

constexpr arma::uword kStrip = two_lanes::kStrip;
constexpr arma::uword kCrossRows = two_lanes::kCrossRows;
using two_lanes::packed_size;

// Rows per row tile of load_tiles and substitute_tiles.
inline arma::uword tile_rows() { TAVRIN_WIDEST(kTileRows); }

inline double dot(const double* a, const double* b, arma::uword len) {
  TAVRIN_WIDEST(dot(a, b, len));
}

// The widths of the panels of the left and right operands of cross_packed.
inline arma::uword panel_a() { TAVRIN_WIDEST(kPanelA); }
inline arma::uword panel_b() { TAVRIN_WIDEST(kPanelB); }

inline void pack_panels(const double* A, arma::uword lda, arma::uword rows, arma::uword first,
                        arma::uword end, arma::uword width, double* out) {
  TAVRIN_WIDEST(pack_panels(A, lda, rows, first, end, width, out));
}

inline void cross_packed(const double* Ap, arma::uword a_first, const double* Bp,
                         arma::uword b_first, arma::uword rows, arma::uword i_begin,
                         arma::uword j_begin, arma::uword j_end, double factor, double* C,
                         arma::uword ldc) {
  TAVRIN_WIDEST(
      cross_packed(Ap, a_first, Bp, b_first, rows, i_begin, j_begin, j_end, factor, C, ldc));
}

inline arma::uword weighted_cross_scratch(arma::uword p) {
  TAVRIN_WIDEST(weighted_cross_scratch(p));
}

inline void weighted_cross(const double* X, arma::uword ld, arma::uword rows, arma::uword p,
                           const double* weight, double* scratch, double* C) {
  TAVRIN_WIDEST(weighted_cross(X, ld, rows, p, weight, scratch, C));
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
#undef TAVRIN_SHUFFLE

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
