// The squared norm of each row of a design, without n x p temporaries and without overflow
// short of a norm that does not fit in a double.
//
// This header knows Armadillo and the standard library only.
#ifndef TAVRIN_ROW_NORMS_H
#define TAVRIN_ROW_NORMS_H

#include <armadillo>
#include <algorithm>
#include <cmath>

namespace tavrin {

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
