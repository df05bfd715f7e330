// The O(p^2) passes of one EP site update, over the upper triangles of symmetric matrices.
//
// Each pass visits the upper triangle once, column by column, and computes the matrix-vector
// products of the matrix it writes on the way: element (j, k) of a symmetric S contributes
// S_jk v_k to (Sv)_j and S_jk v_j to (Sv)_k. The loops work on short vectors of doubles through
// the compiler's generic vector types, with a scalar tail: two lanes (SSE2 on x86-64, NEON on
// arm64), or four where an x86-64 processor has AVX, chosen at run time. Only the order in
// which the terms of each sum are added differs from a plain loop.
#ifndef TAVRIN_SYMMETRIC_KERNELS_H
#define TAVRIN_SYMMETRIC_KERNELS_H

#include <armadillo>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAVRIN_AVX_DISPATCH 1
#endif

namespace tavrin {

// Vectors of doubles at any address, which may alias arrays of double, as the compilers' own
// intrinsics headers define them. A scalar operand of an arithmetic operator applies to every
// lane.
namespace two_lanes {
typedef double Lanes __attribute__((vector_size(16), aligned(8), may_alias));
constexpr int kLanes = 2;
#define TAVRIN_TARGET
#include "symmetric_passes.h"
#undef TAVRIN_TARGET
}  // namespace two_lanes

#if TAVRIN_AVX_DISPATCH
namespace four_lanes {
typedef double Lanes __attribute__((vector_size(32), aligned(8), may_alias));
constexpr int kLanes = 4;
#define TAVRIN_TARGET __attribute__((target("avx")))
#include "symmetric_passes.h"
#undef TAVRIN_TARGET
}  // namespace four_lanes

inline bool have_avx() {
  static const bool avx = __builtin_cpu_supports("avx");
  return avx;
}
#define TAVRIN_WIDEST(call) \
  if (have_avx()) return four_lanes::call; \
  return two_lanes::call
#else
#define TAVRIN_WIDEST(call) return two_lanes::call
#endif

// out = S v for symmetric S, reading its upper triangle.
inline void symmetric_times(const arma::mat& S, const double* v, double* out) {
  TAVRIN_WIDEST(symmetric_times(S, v, out));
}

// First pass of a site update: the cavity covariance into `cavity`, with mu_cav = cavity h_cav
// and cavity_x = cavity x accumulated on the way; b = Sigma x.
inline void cavity_pass(const arma::mat& Sigma, double tau_i, double one_minus_s,
                        const double* b, const double* h_cav, const double* x, arma::mat& cavity,
                        double* mu_cav, double* cavity_x) {
  TAVRIN_WIDEST(cavity_pass(Sigma, tau_i, one_minus_s, b, h_cav, x, cavity, mu_cav, cavity_x));
}

// Second pass: the new covariance in place over the cavity covariance, and the new
// precision Q, with mu = Sigma h and next_b = Sigma x_next.
inline void update_pass(arma::mat& cavity, arma::mat& Q, double tau_i, double tau_new, double d,
                        const double* c, const double* x, const double* h, const double* x_next,
                        double* mu, double* next_b) {
  TAVRIN_WIDEST(update_pass(cavity, Q, tau_i, tau_new, d, c, x, h, x_next, mu, next_b));
}

#undef TAVRIN_WIDEST

}  // namespace tavrin

#endif
