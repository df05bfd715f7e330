// EP with parallel site updates: every site is updated from the current posterior, then the
// posterior is rebuilt in precision form by a Cholesky factorisation.
#ifndef TAVRIN_PARALLEL_ENGINE_H
#define TAVRIN_PARALLEL_ENGINE_H

#include <armadillo>
#include <stdexcept>

#include "ep_control.h"

namespace tavrin {

// X is n x p (not modified, not copied); positive(i) is 0 for a negative outcome of row i and
// 1 otherwise. Site has `static SiteUpdate update(double cav_mean, double cav_var)`.
template <class Site>
EPResult parallel_ep(const arma::mat& X, const arma::vec& positive, double v,
                     const EPControl& control) {
  (void)X; (void)positive; (void)v; (void)control;
  throw std::logic_error("the parallel schedule is not available yet");
}

}  // namespace tavrin

#endif
