// The .Call entry of the log-likelihood of coefficient draws (draw_likelihood.h).
//
// GCC keeps a select between two floating-point values out of vector code while a comparison
// may raise a floating-point exception; R does not trap those, and without them the
// branch-free link functions (vector_math.h) vectorise at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-trapping-math")
#endif
#include "r_boundary.h"  // RcppArmadillo.h first: it configures Armadillo for R

#include <algorithm>
#include <stdexcept>
#include <string>

#include "binomial_sites.h"
#include "draw_likelihood.h"
#include "hamiltonian.h"
#include "pair_moments.h"
#include "prior_arguments.h"
#include "weighted_quantiles.h"

namespace {

// The block kernel of a link, compiled with the link's own log-probabilities for the
// baseline instruction set and, with GCC on x86-64 Linux, with the vector forms for AVX-512
// and for AVX2 with FMA; the best that the processor runs is chosen at the call (GCC's
// target_clones would choose "arch=haswell" by the processor's model, not its features).
// The forms agree to about 1e-15 relative; fused multiply-adds change the last bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define TAVRIN_WIDE_KERNELS 1
#endif

#define TAVRIN_DRAW_KERNEL(name, Link, Forms, attributes)                                    \
  attributes void name(const tavrin::DrawRows& rows, const arma::mat& beta, arma::uword begin, \
                       arma::uword end, arma::uword first, arma::uword last, double* out,       \
                       double* gradient) {                                                      \
    tavrin::add_draw_log_likelihood<Link, Forms>(rows, beta, begin, end, first, last, out,    \
                                                 gradient);                                   \
  }

#ifdef TAVRIN_WIDE_KERNELS
#define TAVRIN_LINK_KERNELS(link, Link)                                         \
  TAVRIN_DRAW_KERNEL(link##_baseline, Link, tavrin::ScalarForms<Link>, )        \
  TAVRIN_DRAW_KERNEL(link##_avx2, Link, tavrin::VectorForms<Link>::type,       \
                     __attribute__((target("avx2,fma"))))                         \
  TAVRIN_DRAW_KERNEL(link##_avx512, Link, tavrin::VectorForms<Link>::type,     \
                     __attribute__((target("avx512f"))))                          \
  tavrin::DrawBlockKernel link##_kernel() {                                      \
    if (tavrin::blocks::have_avx512()) return &link##_avx512;                    \
    if (tavrin::blocks::have_fma()) return &link##_avx2;                         \
    return &link##_baseline;                                                     \
  }
#else
#define TAVRIN_LINK_KERNELS(link, Link)                                    \
  TAVRIN_DRAW_KERNEL(link##_baseline, Link, tavrin::ScalarForms<Link>, )      \
  tavrin::DrawBlockKernel link##_kernel() { return &link##_baseline; }
#endif

TAVRIN_LINK_KERNELS(probit, tavrin::ProbitLink)
TAVRIN_LINK_KERNELS(logit, tavrin::LogitLink)
TAVRIN_LINK_KERNELS(cloglog, tavrin::CloglogLink)
TAVRIN_LINK_KERNELS(cauchit, tavrin::CauchitLink)

// The products of many rows by a matrix, compiled as the kernels above.
#define TAVRIN_ROW_PRODUCTS(name, attributes)                                          \
  attributes void name(const arma::mat& r, const arma::mat& at, arma::mat& out) {      \
    tavrin::multiply_rows(r, at, out);                                                  \
  }
using RowProducts = void (*)(const arma::mat&, const arma::mat&, arma::mat&);
TAVRIN_ROW_PRODUCTS(row_products_baseline, )
#ifdef TAVRIN_WIDE_KERNELS
TAVRIN_ROW_PRODUCTS(row_products_avx2, __attribute__((target("avx2,fma"))))
TAVRIN_ROW_PRODUCTS(row_products_avx512, __attribute__((target("avx512f"))))
#endif
RowProducts row_products_kernel() {
#ifdef TAVRIN_WIDE_KERNELS
  if (tavrin::blocks::have_avx512()) return &row_products_avx512;
  if (tavrin::blocks::have_fma()) return &row_products_avx2;
#endif
  return &row_products_baseline;
}

// A matrix of doubles from R, without a copy.
arma::mat matrix_view(SEXP x) {
  return arma::mat(REAL(x), arma::uword(Rf_nrows(x)), arma::uword(Rf_ncols(x)), false, true);
}

SEXP row_products(SEXP r, SEXP a) {
  const arma::mat rows = matrix_view(r), matrix = matrix_view(a);
  const arma::mat at = matrix.t();
  Rcpp::NumericMatrix result(int(rows.n_rows), int(matrix.n_rows));
  arma::mat out(result.begin(), rows.n_rows, matrix.n_rows, false, true);
  row_products_kernel()(rows, at, out);
  return result;
}

// The squared lengths of the rows of (r - 1 centre') u, in chunks of rows that stay in the
// cache, without the S x p temporaries of the centred rows and their products.
SEXP row_distances(SEXP r, SEXP centre, SEXP u) {
  const arma::mat rows = matrix_view(r), factor = matrix_view(u);
  const arma::rowvec offset(REAL(centre), rows.n_cols);
  const RowProducts multiply = row_products_kernel();
  const arma::uword chunk = 512;
  Rcpp::NumericVector result(int(rows.n_rows));
  arma::mat centred, scaled;
  for (arma::uword start = 0; start < rows.n_rows; start += chunk) {
    const arma::uword size = std::min(chunk, rows.n_rows - start);
    centred = rows.rows(start, start + size - 1);
    centred.each_row() -= offset;
    scaled.set_size(size, factor.n_cols);
    multiply(centred, factor, scaled);
    const arma::vec squares = arma::sum(arma::square(scaled), 1);
    std::copy(squares.begin(), squares.end(), result.begin() + start);
  }
  return result;
}

// The links by the names of the R side's families.
tavrin::DrawBlockKernel find_link(SEXP link) {
  const std::string name = Rcpp::as<std::string>(link);
  if (name == "probit") return probit_kernel();
  if (name == "logit") return logit_kernel();
  if (name == "cloglog") return cloglog_kernel();
  if (name == "cauchit") return cauchit_kernel();
  throw std::invalid_argument("no likelihood for link \"" + name + "\"");
}

SEXP draw_log_likelihood(SEXP x, SEXP offset, SEXP successes, SEXP failures, SEXP beta,
                         SEXP link, SEXP threads, SEXP gradient) {
  const tavrin::DrawBlockKernel kernel = find_link(link);
  const arma::mat X(REAL(x), arma::uword(Rf_nrows(x)), arma::uword(Rf_ncols(x)), false, true);
  const arma::mat draws(REAL(beta), arma::uword(Rf_nrows(beta)), arma::uword(Rf_ncols(beta)),
                        false, true);
  const tavrin::DrawRows rows{X, REAL(offset), REAL(successes), REAL(failures)};
  const bool with_gradient = Rf_asLogical(gradient) == TRUE;
  const tavrin::DrawLikelihood result = tavrin::draw_log_likelihood(
      rows, draws.t(), unsigned(Rf_asInteger(threads)), kernel, with_gradient);
  if (!with_gradient) return tavrin::result_list({{"log_likelihood", result.log_likelihood}});
  const arma::mat gradient_rows = result.gradient.t();
  return tavrin::result_list(
      {{"log_likelihood", result.log_likelihood}, {"gradient", gradient_rows}});
}

// One iteration of the sampler for every chain (hamiltonian.h): the log posterior is the
// likelihood of the rows' blocks plus the priors' log density, and EP's covariance is the
// inverse mass matrix; the momenta are the standard normal rows times R^-T, where
// momentum_root is R^-1 for the covariance R'R. `state` is the chains' current states
// (positions, log densities, gradients, gradients times V), `orbit` the step size, the number
// of steps, the steps back and the centre of the deviations, and `uniform` one draw per chain
// for the Metropolis test of the mirror state. User interrupts are seen between the steps.
SEXP hmc_orbit(SEXP rows, SEXP priors, SEXP link, SEXP threads, SEXP inverse_mass,
               SEXP momentum_root, SEXP state, SEXP standard, SEXP orbit, SEXP uniform) {
  const tavrin::DrawBlockKernel kernel = find_link(link);
  const arma::mat X = matrix_view(VECTOR_ELT(rows, 0));
  const tavrin::DrawRows design{X, REAL(VECTOR_ELT(rows, 1)), REAL(VECTOR_ELT(rows, 2)),
                                REAL(VECTOR_ELT(rows, 3))};
  const tavrin::ChainStates current{
      matrix_view(VECTOR_ELT(state, 0)),
      {arma::vec(REAL(VECTOR_ELT(state, 1)), arma::uword(Rf_xlength(VECTOR_ELT(state, 1)))),
       matrix_view(VECTOR_ELT(state, 2))},
      matrix_view(VECTOR_ELT(state, 3))};
  const arma::mat V = matrix_view(inverse_mass);
  const tavrin::CoefficientPriors table =
      tavrin::coefficient_priors(priors, current.position.n_cols);
  const unsigned count = unsigned(Rf_asInteger(threads));
  const RowProducts multiply = row_products_kernel();
  const auto log_posterior = [&](const arma::mat& beta) {
    tavrin::check_user_interrupt();
    const tavrin::DrawLikelihood likelihood =
        tavrin::draw_log_likelihood(design, beta.t(), count, kernel, true);
    tavrin::LogDensityAt result;
    tavrin::coefficient_log_prior(table, beta, result.value, result.gradient);
    result.value += likelihood.log_likelihood;
    result.gradient += likelihood.gradient.t();
    return result;
  };
  // V is symmetric: r V' = r V
  const auto times_inverse_mass = [&](const arma::mat& r, arma::mat& out) { multiply(r, V, out); };
  arma::mat momentum(current.position.n_rows, current.position.n_cols);
  multiply(matrix_view(standard), matrix_view(momentum_root).t(), momentum);
  const double* settings = REAL(orbit);
  const arma::rowvec centre(settings + 3, current.position.n_cols);
  const arma::vec draws(REAL(uniform), current.position.n_rows);
  const tavrin::OrbitResult result = tavrin::hamiltonian_orbit(
      log_posterior, times_inverse_mass, current, momentum, centre, draws, settings[0],
      unsigned(settings[1]), unsigned(settings[2]));
  return tavrin::result_list({{"position", result.next.position},
                              {"value", result.next.density.value},
                              {"gradient", result.next.density.gradient},
                              {"scaled_gradient", result.next.scaled_gradient},
                              {"d", result.d},
                              {"d2", result.d2},
                              {"h", result.h},
                              {"dh", result.dh},
                              {"acceptance", result.acceptance}});
}

SEXP pair_moments(SEXP weight, SEXP deviation, SEXP scaled_gradient, SEXP pairs) {
  const arma::uword S = arma::uword(Rf_nrows(deviation)), p = arma::uword(Rf_ncols(deviation));
  const arma::vec w(REAL(weight), S, false, true);
  const arma::mat d(REAL(deviation), S, p, false, true);
  const arma::mat h(REAL(scaled_gradient), S, p, false, true);
  const tavrin::PairMoments moments =
      tavrin::pair_moments(w, d, h, arma::uword(Rf_asInteger(pairs)));
  return tavrin::result_list({{"sums", moments.sums}, {"products", moments.products}});
}

SEXP weighted_quantiles(SEXP values, SEXP weights, SEXP probs) {
  const arma::uword S = arma::uword(Rf_nrows(values)), p = arma::uword(Rf_ncols(values));
  const arma::uword count = arma::uword(Rf_xlength(probs));
  arma::mat quantiles(count, p);
  std::vector<tavrin::WeightedValue> items(S);
  const double* weight = REAL(weights);
  for (arma::uword j = 0; j < p; ++j) {
    const double* column = REAL(values) + j * S;
    for (arma::uword i = 0; i < S; ++i) items[i] = {column[i], weight[i]};
    tavrin::weighted_quantiles(items, REAL(probs), count, quantiles.colptr(j));
  }
  return Rcpp::wrap(quantiles);
}

}  // namespace

// Called from R with a double matrix x (n x p), three double vectors of its rows (offsets,
// successes, failures), a double matrix of draws (S x p), a link name, a thread count and
// whether to return the gradients too (S x p), all checked by the caller.
extern "C" SEXP tavrin_draw_log_likelihood(SEXP x, SEXP offset, SEXP successes, SEXP failures,
                                           SEXP beta, SEXP link, SEXP threads, SEXP gradient) {
  return tavrin::guarded([&] {
    return draw_log_likelihood(x, offset, successes, failures, beta, link, threads, gradient);
  });
}

// Called from R with two double matrices, r (S x p) and a (q x p), checked by the caller:
// returns r a' (S x q).
extern "C" SEXP tavrin_row_products(SEXP r, SEXP a) {
  return tavrin::guarded([&] { return row_products(r, a); });
}

// Called from R with a double matrix of rows (S x p), a double centre (length p) and a double
// p x q matrix, all checked by the caller.
extern "C" SEXP tavrin_row_distances(SEXP r, SEXP centre, SEXP u) {
  return tavrin::guarded([&] { return row_distances(r, centre, u); });
}

// Called from R with the rows of a fit (a list of the design, offsets, successes and
// failures), its priors (prior_arguments.h), the link's name, a thread count, EP's covariance,
// the inverse of its upper Cholesky factor, the chains' states (a list of positions, log
// densities, gradients and gradients times the covariance, double S x p matrices and an
// S-vector), the standard normal draws of their momenta (S x p), a double vector of the step
// size, the number of steps (at least 1), the steps back (0 to steps) and the p elements of the
// centre, and S uniform draws, all checked by the caller.
extern "C" SEXP tavrin_hmc_orbit(SEXP rows, SEXP priors, SEXP link, SEXP threads,
                                 SEXP inverse_mass, SEXP momentum_root, SEXP state,
                                 SEXP standard, SEXP orbit, SEXP uniform) {
  return tavrin::guarded([&] {
    return hmc_orbit(rows, priors, link, threads, inverse_mass, momentum_root, state, standard,
                     orbit, uniform);
  });
}

// Called from R with the draws' weights (length S), their deviations and scaled gradients (S x
// p double matrices) and the number of pairs, all checked by the caller.
extern "C" SEXP tavrin_pair_moments(SEXP weight, SEXP deviation, SEXP scaled_gradient,
                                    SEXP pairs) {
  return tavrin::guarded([&] { return pair_moments(weight, deviation, scaled_gradient, pairs); });
}

// Called from R with a double matrix of draws (S x p, S >= 1), their weights (summing to 1)
// and the probabilities, all checked by the caller.
extern "C" SEXP tavrin_weighted_quantiles(SEXP values, SEXP weights, SEXP probs) {
  return tavrin::guarded([&] { return weighted_quantiles(values, weights, probs); });
}
