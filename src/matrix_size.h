// The largest matrices Armadillo can hold here.
#ifndef TAVRIN_MATRIX_SIZE_H
#define TAVRIN_MATRIX_SIZE_H

#include <armadillo>
#include <limits>
#include <stdexcept>

namespace tavrin {

// Armadillo counts elements with arma::uword (32 bits in this package). Refusing a size it
// cannot count before asking for it keeps one message whatever the Armadillo version.
inline void check_matrix_size(double n_rows, double n_cols) {
  const double max_dimension = double(std::numeric_limits<arma::uhword>::max());
  const double max_elements = double(std::numeric_limits<arma::uword>::max());
  if ((n_rows > max_dimension || n_cols > max_dimension) && n_rows * n_cols > max_elements) {
    throw std::logic_error(
        "Mat::init(): requested size is too large; "
        "suggest to compile in C++11 mode or enable ARMA_64BIT_WORD");
  }
}

}  // namespace tavrin

#endif
