// One trajectory of Hamiltonian Monte Carlo for many chains at once, the rows of S x p
// matrices: positions beta, momenta r ~ N(0, M) and the inverse mass matrix M^-1, for which
// each leapfrog step is
//   r += (step / 2) g(beta),  beta += step r M^-1,  r += (step / 2) g(beta),
// with the two half steps between steps merged into one. g is the gradient of the log
// density, which `posterior` evaluates for every row; `times_inverse_mass(r, out)` writes
// r M^-1.
#ifndef TAVRIN_HAMILTONIAN_H
#define TAVRIN_HAMILTONIAN_H

#include <armadillo>

namespace tavrin {

// The log density of each row of a matrix of positions and its gradient (a row per position).
struct LogDensityAt {
  arma::vec value;
  arma::mat gradient;
};

// Where a trajectory ends: the positions, their log densities and gradients, the gradients
// times M^-1, and the kinetic energies r M^-1 r' / 2 of the final momenta.
struct TrajectoryEnd {
  arma::mat position;
  LogDensityAt density;
  arma::mat scaled_gradient;
  arma::vec kinetic;
};

template <class Posterior, class TimesInverseMass>
TrajectoryEnd leapfrog_trajectory(const Posterior& posterior,
                                  const TimesInverseMass& times_inverse_mass,
                                  const arma::mat& position, const arma::mat& gradient,
                                  arma::mat momentum, double step, unsigned steps) {
  TrajectoryEnd end{position, {}, arma::mat(position.n_rows, position.n_cols), {}};
  arma::mat& velocity = end.scaled_gradient;  // r M^-1, until the end
  momentum += (0.5 * step) * gradient;
  for (unsigned s = 1; s <= steps; ++s) {
    times_inverse_mass(momentum, velocity);
    end.position += step * velocity;
    end.density = posterior(end.position);
    momentum += ((s < steps) ? step : 0.5 * step) * end.density.gradient;
  }
  times_inverse_mass(momentum, velocity);
  end.kinetic = 0.5 * arma::sum(momentum % velocity, 1);
  times_inverse_mass(end.density.gradient, end.scaled_gradient);
  return end;
}

}  // namespace tavrin

#endif
