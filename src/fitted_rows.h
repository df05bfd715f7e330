// The fitted values of the rows of a design on the threads of a fit: the posterior mean and sd
// of each row's linear predictor, its predictive probability and the deviance there. The
// deviance is summed in chunks of rows fixed by n alone, added in their order, so that it has
// the same bits whatever the number of threads.
//
// This header knows Armadillo and the standard library only.
#ifndef TAVRIN_FITTED_ROWS_H
#define TAVRIN_FITTED_ROWS_H

#include <armadillo>
#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "block_kernels.h"
#include "parallel_engine.h"
#include "row_norms.h"

namespace tavrin {
namespace design_rows {

// The posterior predictive probability of a positive outcome when the linear predictor is
// N(mean, var).
using Predictive = std::function<double(double mean, double var)>;

// Where the fitted values of the rows go: mean(i) = x_i'm + offset(i) and probability(i), its
// predictive probability; sd(i), the posterior sd of x_i'm, when it is asked for.
struct FittedRows {
  double* mean;
  double* probability;  // or null
  double* sd;           // or null
};

// The binomial deviance of proportion y with weight w at probability mu, as R's binomial()
// family computes it row by row.
inline double binomial_deviance(double y, double mu, double w) {
  const auto y_log_y = [](double a, double b) { return a != 0.0 ? a * std::log(a / b) : 0.0; };
  return 2.0 * w * (y_log_y(y, mu) + y_log_y(1.0 - y, 1.0 - mu));
}

// Fills `out` for the rows of X under the posterior N(m, V) (V's upper triangle read) and
// returns the deviance of proportions y with weights w (when given) at the predictive
// probabilities.
inline double fitted_rows(const arma::mat& X, const double* offset, const arma::vec& m,
                          const arma::mat& V, const Predictive& predictive, const double* y,
                          const double* w, const FittedRows& out,
                          parallel_detail::WorkerPool& pool,
                          const std::function<void()>& between) {
  const arma::uword n = X.n_rows, p = X.n_cols;
  const arma::uword tile = blocks::tile_rows(), panel = parallel_detail::kPanelTiles * tile;
  std::vector<double> packed;
  std::vector<arma::uword> strip_start;
  blocks::pack_upper_strips(V, packed, strip_start);
  const arma::uword rows_per_chunk = chunk_rows(p);
  std::vector<double> deviances(chunks_of(n, p), 0.0);
  const std::size_t chunks = deviances.size();
  struct Workspace {
    std::vector<double> tiles, mean, q;
  };
  std::vector<Workspace> workspaces(pool.size());
  for (Workspace& ws : workspaces) {
    ws.tiles.resize(panel * p);
    ws.mean.resize(panel);
    ws.q.resize(panel);
  }
  const parallel_detail::WorkerPool::Task task = [&](std::size_t c, unsigned thread) {
    Workspace& ws = workspaces[thread];
    const arma::uword begin = arma::uword(c) * rows_per_chunk;
    const arma::uword end = std::min(n, begin + rows_per_chunk);
    double deviance = 0.0;
    for (arma::uword r0 = begin; r0 < end; r0 += panel) {
      const arma::uword rows = std::min(panel, end - r0), used = (rows + tile - 1) / tile;
      blocks::load_tiles(X.memptr() + r0, n, rows, p, used, m.memptr(), ws.tiles.data(),
                         ws.mean.data());
      blocks::quadratic_tiles(ws.tiles.data(), used, p, packed.data(), strip_start.data(),
                              ws.q.data());
      for (arma::uword k = 0; k < rows; ++k) {
        const arma::uword i = r0 + k;
        const double mean = ws.mean[k] + (offset ? offset[i] : 0.0);
        const double sd = std::sqrt(std::max(ws.q[k], 0.0));
        out.mean[i] = mean;
        if (out.sd) out.sd[i] = sd;
        if (out.probability) {
          const double mu = predictive(mean, sd * sd);
          out.probability[i] = mu;
          if (y) deviance += binomial_deviance(y[i], mu, w[i]);
        }
      }
    }
    deviances[c] = deviance;
  };
  pool.run(chunks, task, between);
  double total = 0.0;
  for (double deviance : deviances) total += deviance;
  return total;
}

}  // namespace design_rows
}  // namespace tavrin

#endif
