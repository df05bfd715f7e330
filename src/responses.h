// The responses the engines read: column 0 of Y, one row for each row of X.
//
// This header knows Armadillo and the standard library only.
#ifndef TAVRIN_RESPONSES_H
#define TAVRIN_RESPONSES_H

#include <armadillo>
#include <stdexcept>

namespace tavrin {

// Refuses a Y that has no element (i, 0) for some row i < n, before anything reads one. The
// exception is the one Armadillo's bounds check raises for Y(i, 0), so that builds with and
// without that check (ARMA_NO_DEBUG) report the same failure.
inline void check_response_rows(const arma::mat& Y, arma::uword n) {
  if (n > 0 && (Y.n_rows < n || Y.n_cols == 0)) {
    throw std::out_of_range("Mat::operator(): index out of bounds");
  }
}

}  // namespace tavrin

#endif
