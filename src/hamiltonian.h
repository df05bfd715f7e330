// One iteration of Hamiltonian Monte Carlo for many chains at once, the rows of S x p
// matrices: positions beta, momenta r ~ N(0, M) and the inverse mass matrix M^-1.
//
// Each chain's orbit is `steps` leapfrog steps through its current state, which sits `back`
// steps from the orbit's start: `back` steps with the momenta negated and `steps - back` with
// them as drawn. The state proposed next is the current one's mirror image in the orbit (as
// many steps from the orbit's end as the current state is from its start), accepted with
// probability min(1, exp(H_current - H_mirror)), H the log density's negative plus the kinetic
// energy r M^-1 r' / 2; with back = 0 this is plain Hamiltonian Monte Carlo. As the leapfrog
// map is reversible and keeps volume, the mirror is a symmetric proposal among the orbit's
// states, and the posterior stays invariant for any `back`.
//
// With `back` uniform on 0, ..., steps (drawn by the caller), the current state's place in the
// orbit is uniform too, and then the orbit's averages of a function with weights proportional
// to exp(-H) are unbiased for its posterior mean, with less variance than the function at one
// state: on a nearly Gaussian posterior an orbit runs through about a quarter of a period, over
// which the squares of the deviations (the sds, and the skewness left in the means after their
// control variates) average out. (A draw of the next state from the orbit with those weights
// moves a chain two-thirds as far on average, and gave larger errors on Ionosphere and Sonar.)
//
// A leapfrog step is
//   r += (step / 2) g(beta),  beta += step r M^-1,  r += (step / 2) g(beta),
// with g the gradient of the log density, which `posterior` evaluates for every row; the
// velocities r M^-1 follow from the products g M^-1 (`times_inverse_mass(g, out)` writes
// g M^-1), which the averages need anyway, so that a step costs one product.
#ifndef TAVRIN_HAMILTONIAN_H
#define TAVRIN_HAMILTONIAN_H

#include <armadillo>

#include <cmath>
#include <algorithm>
#include <utility>
#include <vector>

namespace tavrin {

// The log density of each row of a matrix of positions and its gradient (a row per position).
struct LogDensityAt {
  arma::vec value;
  arma::mat gradient;
};

// A state of every chain: positions, log densities, gradients and the gradients times M^-1.
struct ChainStates {
  arma::mat position;
  LogDensityAt density;
  arma::mat scaled_gradient;
};

// The next states, and for each chain its orbit's weighted averages of d = beta - centre,
// d^2, h = g M^-1 and d h (elementwise), and the mean over the orbit's other states of the
// Metropolis acceptance probability min(1, exp(H_current - H)), the statistic of step-size tuning.
struct OrbitResult {
  ChainStates next;
  arma::mat d, d2, h, dh;
  arma::vec acceptance;
};

// The row sums of a % b.
inline arma::vec row_dot(const arma::mat& a, const arma::mat& b) {
  arma::vec out(a.n_rows, arma::fill::zeros);
  for (arma::uword j = 0; j < a.n_cols; ++j) {
    const double* x = a.colptr(j);
    const double* y = b.colptr(j);
    for (arma::uword c = 0; c < a.n_rows; ++c) out[c] += x[c] * y[c];
  }
  return out;
}

template <class Posterior, class TimesInverseMass>
OrbitResult hamiltonian_orbit(const Posterior& posterior,
                              const TimesInverseMass& times_inverse_mass,
                              const ChainStates& current, const arma::mat& momentum,
                              const arma::rowvec& centre, const arma::vec& uniform,
                              double step, unsigned steps, unsigned back) {
  const arma::uword S = current.position.n_rows, p = current.position.n_cols;
  // the orbit's states other than the current one, the backward ones first
  std::vector<ChainStates> moved;
  moved.reserve(steps);
  arma::mat velocity(S, p);
  times_inverse_mass(momentum, velocity);
  std::vector<arma::vec> energy{0.5 * row_dot(momentum, velocity) - current.density.value};
  for (const double direction : {-1.0, 1.0}) {
    const unsigned count = direction < 0 ? back : steps - back;
    if (count == 0) continue;
    // half-step momenta and their velocities
    arma::mat r = direction * momentum + (0.5 * step) * current.density.gradient;
    arma::mat v = direction * velocity + (0.5 * step) * current.scaled_gradient;
    const ChainStates* last = &current;
    for (unsigned s = 1; s <= count; ++s) {
      ChainStates state;
      state.position = last->position + step * v;
      state.density = posterior(state.position);
      state.scaled_gradient.set_size(S, p);
      times_inverse_mass(state.density.gradient, state.scaled_gradient);
      r += (0.5 * step) * state.density.gradient;  // the momenta at the state
      v += (0.5 * step) * state.scaled_gradient;
      energy.push_back(0.5 * row_dot(r, v) - state.density.value);
      if (s < count) {
        r += (0.5 * step) * state.density.gradient;
        v += (0.5 * step) * state.scaled_gradient;
      }
      moved.push_back(std::move(state));
      last = &moved.back();
    }
  }
  const std::size_t states = moved.size() + 1;
  const auto state_at = [&](std::size_t k) -> const ChainStates& {
    return k == 0 ? current : moved[k - 1];
  };
  // Each chain's weights exp(H_lowest - H), normalised: a state where H is not a number (the
  // trajectory left the posterior's support or overflowed) gets none; the current state's H
  // is finite.
  arma::mat weight(S, states);
  std::vector<std::size_t> chosen(S, 0);
  // the index in `moved` + 1 of the mirror image: forward states follow the backward ones
  const long offset = long(steps) - 2 * long(back);
  const std::size_t mirror = offset > 0 ? std::size_t(back + offset) : std::size_t(-offset);
  arma::vec acceptance(S);
  for (arma::uword c = 0; c < S; ++c) {
    double lowest = energy[0][c];
    for (std::size_t k = 1; k < states; ++k) lowest = std::min(lowest, energy[k][c]);
    double total = 0.0, accepted = 0.0;
    for (std::size_t k = 0; k < states; ++k) {
      const double e = energy[k][c];
      weight(c, k) = std::isnan(e) ? 0.0 : std::exp(lowest - e);
      total += weight(c, k);
      if (k > 0 && !std::isnan(e)) accepted += std::exp(std::min(0.0, energy[0][c] - e));
    }
    acceptance[c] = states > 1 ? accepted / double(states - 1) : 1.0;
    if (!(total > 0.0 && std::isfinite(total))) {  // no state to weigh: the chain stays
      weight.row(c).zeros();
      weight(c, 0) = total = 1.0;
    }
    for (std::size_t k = 0; k < states; ++k) weight(c, k) /= total;
    if (uniform[c] * weight(c, 0) < weight(c, mirror)) chosen[c] = mirror;
  }
  OrbitResult result{{arma::mat(S, p), {arma::vec(S), arma::mat(S, p)}, arma::mat(S, p)},
                     arma::mat(S, p, arma::fill::zeros), arma::mat(S, p, arma::fill::zeros),
                     arma::mat(S, p, arma::fill::zeros), arma::mat(S, p, arma::fill::zeros),
                     std::move(acceptance)};
  for (arma::uword c = 0; c < S; ++c) {
    result.next.density.value[c] = state_at(chosen[c]).density.value[c];
  }
  for (arma::uword j = 0; j < p; ++j) {
    for (arma::uword c = 0; c < S; ++c) {
      const ChainStates& from = state_at(chosen[c]);
      result.next.position(c, j) = from.position(c, j);
      result.next.density.gradient(c, j) = from.density.gradient(c, j);
      result.next.scaled_gradient(c, j) = from.scaled_gradient(c, j);
    }
  }
  // the weighted averages; states without weight are skipped, as their values may not be finite
  for (std::size_t k = 0; k < states; ++k) {
    const ChainStates& state = state_at(k);
    const double* w = weight.colptr(k);
    for (arma::uword j = 0; j < p; ++j) {
      const double* x = state.position.colptr(j);
      const double* g = state.scaled_gradient.colptr(j);
      double* d = result.d.colptr(j);
      double* d2 = result.d2.colptr(j);
      double* h = result.h.colptr(j);
      double* dh = result.dh.colptr(j);
      for (arma::uword c = 0; c < S; ++c) {
        if (w[c] == 0.0) continue;
        const double deviation = x[c] - centre[j];
        const double weighted = w[c] * deviation;
        d[c] += weighted;
        d2[c] += weighted * deviation;
        h[c] += w[c] * g[c];
        dh[c] += weighted * g[c];
      }
    }
  }
  return result;
}

}  // namespace tavrin

#endif
