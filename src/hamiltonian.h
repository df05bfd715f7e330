// One iteration of multinomial Hamiltonian Monte Carlo for many chains at once, the rows of
// S x p matrices: positions beta, momenta r ~ N(0, M) and the inverse mass matrix M^-1.
//
// Each chain's orbit is `steps` leapfrog steps through its current state, which sits `back`
// steps from the orbit's start (`back` uniform on 0, ..., steps, drawn by the caller): `back`
// steps with the momenta negated and `steps - back` with them as drawn. With `multinomial`, the
// next state is one of the orbit's steps + 1 states drawn with probabilities proportional to
// exp(-H), H the log density's negative plus the kinetic energy r M^-1 r' / 2; as the orbit's
// position of the current state is uniform and the leapfrog map is reversible and keeps
// volume, this leaves the posterior invariant, and the orbit's averages of a function with
// those probabilities are unbiased for its posterior mean, as the next state is, with less
// variance: on a nearly Gaussian posterior the states of an orbit run through about a quarter
// of a period, over which the squares of the deviations (the sds, and the skewness left in the
// means after their control variates) average out. Otherwise (with back = 0, for chains still
// on their way to the posterior) the orbit's last state is proposed and accepted with
// probability min(1, exp(H_current - H_last)), plain Hamiltonian Monte Carlo, which moves the
// chains the whole trajectory where a multinomial draw moves them about a third of it.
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
#include <limits>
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

// The chosen next states, and for each chain its orbit's weighted averages of d = beta - centre,
// d^2, h = g M^-1 and d h (elementwise), and the mean over the orbit's other states of the
// Metropolis acceptance probability min(1, exp(H_current - H)), the statistic of step-size tuning.
struct OrbitResult {
  ChainStates next;
  arma::mat d, d2, h, dh;
  arma::vec acceptance;
};

template <class Posterior, class TimesInverseMass>
OrbitResult multinomial_orbit(const Posterior& posterior,
                              const TimesInverseMass& times_inverse_mass,
                              const ChainStates& current, const arma::mat& momentum,
                              const arma::rowvec& centre, const arma::vec& uniform,
                              double step, unsigned steps, unsigned back, bool multinomial) {
  const arma::uword S = current.position.n_rows;
  std::vector<ChainStates> orbit;
  orbit.reserve(steps + 1);
  orbit.push_back(current);
  arma::mat velocity(S, current.position.n_cols);
  times_inverse_mass(momentum, velocity);
  const arma::vec kinetic_current = 0.5 * arma::sum(momentum % velocity, 1);
  std::vector<arma::vec> energy{kinetic_current - current.density.value};
  for (const double direction : {-1.0, 1.0}) {
    const unsigned count = direction < 0 ? back : steps - back;
    if (count == 0) continue;
    // half-step momenta and their velocities
    arma::mat r = direction * momentum + (0.5 * step) * current.density.gradient;
    arma::mat v = direction * velocity + (0.5 * step) * current.scaled_gradient;
    ChainStates state{current.position, {}, arma::mat(S, current.position.n_cols)};
    for (unsigned s = 1; s <= count; ++s) {
      state.position += step * v;
      state.density = posterior(state.position);
      times_inverse_mass(state.density.gradient, state.scaled_gradient);
      r += (0.5 * step) * state.density.gradient;  // the momenta at the state
      v += (0.5 * step) * state.scaled_gradient;
      energy.push_back(0.5 * arma::sum(r % v, 1) - state.density.value);
      orbit.push_back(state);
      if (s < count) {
        r += (0.5 * step) * state.density.gradient;
        v += (0.5 * step) * state.scaled_gradient;
      }
    }
  }
  const std::size_t states = orbit.size();
  OrbitResult result{current, arma::mat(S, centre.n_elem, arma::fill::zeros), {}, {}, {},
                     arma::vec(S)};
  result.d2 = result.h = result.dh = result.d;
  // Each chain's weights exp(H_lowest - H), normalised: a state where H is not a number (the
  // trajectory left the posterior's support or overflowed) gets none; the current state's H
  // is finite.
  arma::mat weight(S, states);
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
    result.acceptance[c] = states > 1 ? accepted / double(states - 1) : 1.0;
    if (!(total > 0.0 && std::isfinite(total))) {  // no state to weigh: the chain stays
      weight.row(c).zeros();
      weight(c, 0) = total = 1.0;
    }
    weight.row(c) /= total;
    for (std::size_t k = 1; k < states; ++k) {
      if (weight(c, k) == 0.0) {  // so that the averages see finite zeros
        orbit[k].position.row(c) = current.position.row(c);
        orbit[k].scaled_gradient.row(c) = current.scaled_gradient.row(c);
      }
    }
    std::size_t chosen = 0;
    if (multinomial) {
      double cumulative = weight(c, 0);
      while (chosen + 1 < states && cumulative < uniform[c]) cumulative += weight(c, ++chosen);
    } else if (uniform[c] * weight(c, 0) < weight(c, states - 1)) {
      chosen = states - 1;
    }
    if (chosen != 0) {
      result.next.position.row(c) = orbit[chosen].position.row(c);
      result.next.density.value[c] = orbit[chosen].density.value[c];
      result.next.density.gradient.row(c) = orbit[chosen].density.gradient.row(c);
      result.next.scaled_gradient.row(c) = orbit[chosen].scaled_gradient.row(c);
    }
  }
  for (std::size_t k = 0; k < states; ++k) {
    const arma::vec w = weight.col(k);
    arma::mat d = orbit[k].position.each_row() - centre;
    const arma::mat& h = orbit[k].scaled_gradient;
    result.h += h.each_col() % w;
    d.each_col() %= w;  // w d
    result.d += d;
    result.dh += d % h;
    result.d2 += d % (orbit[k].position.each_row() - centre);
  }
  return result;
}

}  // namespace tavrin

#endif
