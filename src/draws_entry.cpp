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

// A copy of a matrix of doubles from R.
arma::mat matrix_copy(SEXP x) {
  return arma::mat(REAL(x), arma::uword(Rf_nrows(x)), arma::uword(Rf_ncols(x)));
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

// A uniform draw on (0, 1) as R's runif() makes it.
double open_unit_uniform() {
  double u;
  do {
    u = unif_rand();
  } while (u <= 0.0 || u >= 1.0);
  return u;
}

// The mean of x as R's mean() takes it: a sum in extended precision, then the mean of the
// residuals added, so that the step sizes tuned from it are those of R's arithmetic.
double r_mean(const arma::vec& x) {
  long double sum = 0.0L;
  for (const double v : x) sum += v;
  sum /= x.n_elem;
  if (std::isfinite(double(sum))) {
    long double residual = 0.0L;
    for (const double v : x) residual += v - sum;
    sum += residual / x.n_elem;
  }
  return double(sum);
}

// `count` iterations of the sampler (hamiltonian.h) for all chains, warm-up iterations (the
// orbit started at the current state, the step size tuned after each) or kept ones. The log
// posterior is the likelihood of the rows' blocks plus the priors' log density, and EP's
// covariance is the inverse mass matrix; the momenta are the standard normal rows times R^-T,
// where momentum_root is R^-1 for the covariance R'R. `state` is the chains' current states
// (positions, log densities, gradients, gradients times V). The random numbers are R's, drawn
// in the order of R's own rnorm(), runif() and sample.int() calls for an iteration: the
// momenta's standard normals (chains x p, by columns), the step's jitter, the current state's
// place in the orbit (kept iterations) and the chains' uniforms of the Metropolis test of the
// mirror state. Kept iterations add their orbits' averages to `sums` and return their states.
// User interrupts are seen between the leapfrog steps.
SEXP hmc_iterations(SEXP rows, SEXP priors, SEXP link, SEXP threads, SEXP inverse_mass,
                    SEXP momentum_root, SEXP state, SEXP settings, SEXP sums) {
  const tavrin::DrawBlockKernel kernel = find_link(link);
  const arma::mat X = matrix_view(VECTOR_ELT(rows, 0));
  const tavrin::DrawRows design{X, REAL(VECTOR_ELT(rows, 1)), REAL(VECTOR_ELT(rows, 2)),
                                REAL(VECTOR_ELT(rows, 3))};
  // copies: the states and sums change as the iterations go, R's objects must not
  tavrin::ChainStates current{
      matrix_copy(VECTOR_ELT(state, 0)),
      {arma::vec(REAL(VECTOR_ELT(state, 1)), arma::uword(Rf_xlength(VECTOR_ELT(state, 1)))),
       matrix_copy(VECTOR_ELT(state, 2))},
      matrix_copy(VECTOR_ELT(state, 3))};
  const arma::uword S = current.position.n_rows, p = current.position.n_cols;
  const arma::mat V = matrix_view(inverse_mass);
  const arma::mat root_t = matrix_view(momentum_root).t();
  const tavrin::CoefficientPriors table = tavrin::coefficient_priors(priors, p);
  const unsigned thread_count = unsigned(Rf_asInteger(threads));
  const RowProducts multiply = row_products_kernel();
  const auto log_posterior = [&](const arma::mat& beta) {
    tavrin::check_user_interrupt();
    const tavrin::DrawLikelihood likelihood =
        tavrin::draw_log_likelihood(design, beta.t(), thread_count, kernel, true);
    tavrin::LogDensityAt result;
    tavrin::coefficient_log_prior(table, beta, result.value, result.gradient);
    result.value += likelihood.log_likelihood;
    result.gradient += likelihood.gradient.t();
    return result;
  };
  // V is symmetric: r V' = r V
  const auto times_inverse_mass = [&](const arma::mat& r, arma::mat& out) { multiply(r, V, out); };
  const double* setting = REAL(settings);
  double step_size = setting[0];
  const unsigned steps = unsigned(setting[1]), count = unsigned(setting[2]);
  const bool warming_up = setting[3] != 0.0;
  const arma::rowvec centre(setting + 4, p);
  arma::mat d = matrix_copy(VECTOR_ELT(sums, 0)), d2 = matrix_copy(VECTOR_ELT(sums, 1));
  arma::mat h = matrix_copy(VECTOR_ELT(sums, 2)), dh = matrix_copy(VECTOR_ELT(sums, 3));
  arma::mat positions(warming_up ? 0 : count * S, p), values(warming_up ? 0 : count, S);
  arma::vec rates(count);
  arma::mat standard(S, p), momentum(S, p);
  arma::vec uniform(S);
  for (unsigned k = 0; k < count; ++k) {
    GetRNGstate();
    for (arma::uword j = 0; j < p; ++j) {
      for (arma::uword c = 0; c < S; ++c) standard(c, j) = norm_rand();
    }
    const double step = step_size * (0.8 + (1.2 - 0.8) * open_unit_uniform());
    const unsigned back = warming_up ? 0u : unsigned(R_unif_index(double(steps) + 1.0));
    for (arma::uword c = 0; c < S; ++c) uniform[c] = open_unit_uniform();
    PutRNGstate();
    multiply(standard, root_t, momentum);
    tavrin::OrbitResult orbit = tavrin::hamiltonian_orbit(
        log_posterior, times_inverse_mass, current, momentum, centre, uniform, step, steps, back);
    current = std::move(orbit.next);
    rates[k] = r_mean(orbit.acceptance);
    if (warming_up) {
      step_size *= std::exp((rates[k] - 0.8) / 2);
      continue;
    }
    d += orbit.d;
    d2 += orbit.d2;
    h += orbit.h;
    dh += orbit.dh;
    positions.rows(k * S, (k + 1) * S - 1) = current.position;
    values.row(k) = current.density.value.t();
  }
  return tavrin::result_list({{"position", current.position},
                              {"value", current.density.value},
                              {"gradient", current.density.gradient},
                              {"scaled_gradient", current.scaled_gradient},
                              {"d", d},
                              {"d2", d2},
                              {"h", h},
                              {"dh", dh},
                              {"positions", positions},
                              {"values", values},
                              {"rates", rates},
                              {"step_size", step_size}});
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
// S-vector), a double vector of the step size, the number of steps (at least 1), the number of
// iterations (at least 1), 1 for warm-up iterations or 0 for kept ones and the p elements of
// the centre, and the running sums of the kept orbits' averages (a list of four S x p double
// matrices), all checked by the caller.
extern "C" SEXP tavrin_hmc_iterations(SEXP rows, SEXP priors, SEXP link, SEXP threads,
                                      SEXP inverse_mass, SEXP momentum_root, SEXP state,
                                      SEXP settings, SEXP sums) {
  return tavrin::guarded([&] {
    return hmc_iterations(rows, priors, link, threads, inverse_mass, momentum_root, state,
                          settings, sums);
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
