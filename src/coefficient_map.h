// The standardised coefficients of a fit whose prior is scaled to the predictors, with the
// design read as it is: the engine's rows are (x_i - c) D for the column scales D and centres
// c, that is x_i'M with M = (I - e_1 c') D when the first column is the intercept's column of
// ones (c_1 = 0). The parallel coordinator then works on delta, the rows on theta = M delta,
// and the fit is the one on the standardised design, without a copy of it.
//
// This header knows Armadillo and the standard library only.
#ifndef TAVRIN_COEFFICIENT_MAP_H
#define TAVRIN_COEFFICIENT_MAP_H

#include <armadillo>
#include <stdexcept>
#include <utility>
#include <vector>

#include "block_kernels.h"
#include "parallel_engine.h"

namespace tavrin {

class ScaledCentredRows : public parallel_detail::RowCoordinates {
 public:
  // scale and centre of each column; centre is empty or zero but for columns after the first.
  ScaledCentredRows(std::vector<double> scale, std::vector<double> centre)
      : scale_(std::move(scale)), centre_(std::move(centre)) {
    if (centre_.empty()) centre_.assign(scale_.size(), 0.0);
    if (centre_.size() != scale_.size() || (!centre_.empty() && centre_[0] != 0.0)) {
      throw std::invalid_argument("the column map needs a scale and a centre per column, the "
                                  "first column's centre 0");
    }
  }

  // S' = D (I - c e_1') S (I - e_1 c') D on the upper triangle, and h' = D (h - c h_1).
  void to_engine(parallel_detail::PartialSums& sums) const override {
    const arma::uword p = scale_.size();
    double* a = sums.cross.memptr();
    std::vector<double> row(p);
    for (arma::uword j = 0; j < p; ++j) row[j] = a[j * p];  // row 1 of S, in its upper part
    const double corner = row.empty() ? 0.0 : row[0];
    for (arma::uword j = 0; j < p; ++j) {
      for (arma::uword i = 0; i <= j; ++i) {
        const double s = a[i + j * p] - centre_[i] * row[j] - row[i] * centre_[j] +
                         corner * centre_[i] * centre_[j];
        a[i + j * p] = scale_[i] * scale_[j] * s;
      }
    }
    const double h1 = p ? sums.h[0] : 0.0;
    for (arma::uword j = 0; j < p; ++j) sums.h[j] = scale_[j] * (sums.h[j] - centre_[j] * h1);
  }

  // mu_theta = (I - e_1 c') D mu, and U M^{-1} = U D^{-1} (I + e_1 c'), upper triangular as
  // only its first row gains the centres, made in place of U.
  void to_rows(arma::mat& factor, const parallel_detail::Posterior& engine,
               parallel_detail::Mode mode, parallel_detail::Posterior& rows) const override {
    if (mode == parallel_detail::Mode::prior) return;  // the rows read nothing
    const arma::uword p = scale_.size();
    rows.mu.set_size(p);
    double shift = 0.0;
    for (arma::uword j = 0; j < p; ++j) {
      rows.mu[j] = scale_[j] * engine.mu[j];
      shift += centre_[j] * rows.mu[j];
    }
    if (p) rows.mu[0] -= shift;
    if (mode != parallel_detail::Mode::ep) return;
    for (arma::uword j = 0; j < p; ++j) {
      for (arma::uword i = 0; i <= j; ++i) factor(i, j) /= scale_[j];
    }
    const double corner = factor(0, 0);
    for (arma::uword j = 1; j < p; ++j) factor(0, j) += corner * centre_[j];
    blocks::pack_upper_strips(factor, rows.packed, rows.strip_start);
  }

 private:
  std::vector<double> scale_, centre_;
};

}  // namespace tavrin

#endif
