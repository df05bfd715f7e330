// The moments of the antithetic pairs of an importance sample: for each pair (draws k and
// pairs + k) and coefficient j, eight sums over the pair's draws,
//   w, w d_j, w d_j^2, w h_j, w d_j h_j, d_j^2, the number of draws, 1,
// with w the draws' weights, d their deviations from the proposal's centre and h the scaled
// gradients; and over the pairs, each of these sums' total and the totals of the products of
// every two of them. The estimates of the importance correction are made of these alone, so
// that the pairs' terms need not be kept, and here are made in one pass without a temporary.
#ifndef TAVRIN_PAIR_MOMENTS_H
#define TAVRIN_PAIR_MOMENTS_H

#include <armadillo>

namespace tavrin {

constexpr arma::uword kPairBases = 8;

struct PairMoments {
  arma::mat sums;      // kPairBases x p
  arma::mat products;  // kPairBases^2 x p, the product of bases a and b at row a + b kPairBases
};

// weight: the S draws' weights; deviation and scaled_gradient: S x p; the first `pairs` draws
// are partnered with the next S - pairs in order (the last pair may have no partner).
inline PairMoments pair_moments(const arma::vec& weight, const arma::mat& deviation,
                                const arma::mat& scaled_gradient, arma::uword pairs) {
  const arma::uword S = deviation.n_rows, p = deviation.n_cols, partners = S - pairs;
  PairMoments out{arma::mat(kPairBases, p, arma::fill::zeros),
                  arma::mat(kPairBases * kPairBases, p, arma::fill::zeros)};
  for (arma::uword j = 0; j < p; ++j) {
    const double* d = deviation.colptr(j);
    const double* h = scaled_gradient.colptr(j);
    double sums[kPairBases] = {};
    double products[kPairBases][kPairBases] = {};
    for (arma::uword k = 0; k < pairs; ++k) {
      const double w = weight[k], wd = w * d[k];
      double base[kPairBases] = {w, wd, wd * d[k], w * h[k], wd * h[k], d[k] * d[k], 1.0, 1.0};
      if (k < partners) {
        const arma::uword l = pairs + k;
        const double v = weight[l], vd = v * d[l];
        base[0] += v;
        base[1] += vd;
        base[2] += vd * d[l];
        base[3] += v * h[l];
        base[4] += vd * h[l];
        base[5] += d[l] * d[l];
        base[6] += 1.0;
      }
      // unrolled, so that the sums stay in registers from pair to pair
      _Pragma("GCC unroll 8") for (arma::uword a = 0; a < kPairBases; ++a) {
        sums[a] += base[a];
        _Pragma("GCC unroll 8") for (arma::uword b = 0; b <= a; ++b) {
          products[a][b] += base[a] * base[b];
        }
      }
    }
    for (arma::uword a = 0; a < kPairBases; ++a) {
      out.sums(a, j) = sums[a];
      for (arma::uword b = 0; b <= a; ++b) {
        out.products(a + b * kPairBases, j) = out.products(b + a * kPairBases, j) = products[a][b];
      }
    }
  }
  return out;
}

}  // namespace tavrin

#endif
