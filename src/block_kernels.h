// Blocked kernels of the parallel EP schedule: the weighted cross product X'TX over a block of
// rows, the row quadratic forms |U^{-T} x_i|^2 for a triangular factor U, and the pieces of a
// blocked Cholesky factorisation. They run on vectors of two doubles (SSE2 on x86-64, NEON on
// arm64) or, where an x86-64 processor has AVX2 and FMA, four, chosen at run time: R's
// reference BLAS reaches about one tenth of the speed of these loops on the sizes of a fit.
#ifndef TAVRIN_BLOCK_KERNELS_H
#define TAVRIN_BLOCK_KERNELS_H

#include <armadillo>
#include <algorithm>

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

#undef TAVRIN_WIDEST
#undef TAVRIN_UNROLL

}  // namespace blocks
}  // namespace tavrin

#endif
