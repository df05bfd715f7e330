// Per-row summaries of a design without n x p temporaries: the posterior mean and variance of
// each row's linear predictor, and each row's squared norm.
//
// This header knows Armadillo and the standard library only.
#ifndef TAVRIN_ROW_MOMENTS_H
#define TAVRIN_ROW_MOMENTS_H

#include <armadillo>
#include <algorithm>
#include <cmath>

namespace tavrin {

// mean(i) = x_i' m and var(i) = x_i' V x_i for the rows x_i of X, in blocks of rows, so that the
// products run as matrix products while the extra memory stays O(block p).
inline void linear_predictor_moments(const arma::mat& X, const arma::vec& m, const arma::mat& V,
                                     arma::vec& mean, arma::vec& var) {
  const arma::uword n = X.n_rows, block = 256;
  mean.set_size(n);
  var.set_size(n);
  for (arma::uword first = 0; first < n; first += block) {
    const arma::uword last = std::min(n, first + block) - 1;
    const arma::mat rows = X.rows(first, last);
    const arma::mat rows_V = rows * V;
    mean.subvec(first, last) = rows * m;
    var.subvec(first, last) = arma::sum(rows_V % rows, 1);
  }
}

// |x_i|^2, scaled by each row's largest element on the way so that only a norm that does not
// fit in a double overflows (to Inf).
inline arma::vec squared_row_norms(const arma::mat& X) {
  const arma::uword n = X.n_rows, p = X.n_cols;
  arma::vec out(n);
  for (arma::uword i = 0; i < n; ++i) {
    double largest = 0.0;
    for (arma::uword j = 0; j < p; ++j) largest = std::max(largest, std::fabs(X(i, j)));
    double sum = 0.0;
    if (largest > 0.0) {
      for (arma::uword j = 0; j < p; ++j) {
        const double scaled = X(i, j) / largest;
        sum += scaled * scaled;
      }
    }
    out(i) = (sum * largest) * largest;
  }
  return out;
}

}  // namespace tavrin

#endif
