// The O(p^2) passes of one EP site update, over the upper triangles of symmetric matrices.
//
// Each pass visits the upper triangle once, column by column, and computes the matrix-vector
// products of the matrix it writes on the way: element (j, k) of a symmetric S contributes
// S_jk v_k to (Sv)_j and S_jk v_j to (Sv)_k. The loops work on pairs of doubles through the
// compiler's generic vector types (SSE2 on x86-64, NEON on arm64), with a scalar tail; only the
// order in which the terms of each sum are added differs from a plain loop.
#ifndef TAVRIN_SYMMETRIC_KERNELS_H
#define TAVRIN_SYMMETRIC_KERNELS_H

#include <armadillo>
#include <cstring>

namespace tavrin {

namespace simd {

typedef double pair __attribute__((vector_size(16)));

inline pair load(const double* p) {
  pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double* p, pair v) { std::memcpy(p, &v, sizeof v); }
inline pair both(double a) { return pair{a, a}; }
inline double total(pair v) { return v[0] + v[1]; }

}  // namespace simd

// out = S v for symmetric S, reading its upper triangle.
inline void symmetric_times(const arma::mat& S, const double* v, double* out) {
  using namespace simd;
  const arma::uword p = S.n_rows;
  for (arma::uword k = 0; k < p; ++k) {
    const double* col = S.colptr(k);
    const pair v_k = both(v[k]);
    pair below = both(0.0);
    arma::uword j = 0;
    for (; j + 2 <= k; j += 2) {
      const pair c = load(col + j);
      store(out + j, load(out + j) + c * v_k);
      below += c * load(v + j);
    }
    double below_k = total(below);
    for (; j < k; ++j) {
      out[j] += col[j] * v[k];
      below_k += col[j] * v[j];
    }
    out[k] = below_k + col[k] * v[k];
  }
}

// Element (j, k) of the cavity covariance of a site, by Sherman-Morrison:
//   cavity = Sigma + (tau_i (b b')) / (1 - s),  b = Sigma x.
// Both passes compute it with this one expression, so they see the same values.
struct Cavity {
  double tau_i;
  double one_minus_s;
  const double* b;

  template <class T>
  T element(T sigma_jk, T b_j, T b_k, T tau2, T oms2) const {
    return ((tau2 * (b_j * b_k)) / oms2) + sigma_jk;
  }
};

// First pass of a site update: the cavity covariance into `out`, with mu_cav = cavity h_cav
// and cavity_x = cavity x accumulated on the way.
inline void cavity_pass(const arma::mat& Sigma, const Cavity& cavity, const double* h_cav,
                        const double* x, arma::mat& out, double* mu_cav, double* cavity_x) {
  using namespace simd;
  const arma::uword p = Sigma.n_rows;
  const double* b = cavity.b;
  const double tau_i = cavity.tau_i, oms = cavity.one_minus_s;
  const pair tau2 = both(tau_i), oms2 = both(oms);
  for (arma::uword k = 0; k < p; ++k) {
    const double* S = Sigma.colptr(k);
    double* C = out.colptr(k);
    const double b_k = b[k], h_k = h_cav[k], x_k = x[k];
    const pair b2 = both(b_k), h2 = both(h_k), x2 = both(x_k);
    pair below_mu = both(0.0), below_x = both(0.0);
    arma::uword j = 0;
    for (; j + 2 <= k; j += 2) {
      const pair c = cavity.element(load(S + j), load(b + j), b2, tau2, oms2);
      store(C + j, c);
      store(mu_cav + j, load(mu_cav + j) + c * h2);
      below_mu += c * load(h_cav + j);
      store(cavity_x + j, load(cavity_x + j) + c * x2);
      below_x += c * load(x + j);
    }
    double below_mu_k = total(below_mu), below_x_k = total(below_x);
    for (; j < k; ++j) {
      const double c = cavity.element(S[j], b[j], b_k, tau_i, oms);
      C[j] = c;
      mu_cav[j] += c * h_k;
      below_mu_k += c * h_cav[j];
      cavity_x[j] += c * x_k;
      below_x_k += c * x[j];
    }
    const double c = cavity.element(S[k], b_k, b_k, tau_i, oms);
    C[k] = c;
    mu_cav[k] = below_mu_k + c * h_k;
    cavity_x[k] = below_x_k + c * x_k;
  }
}

// Second pass: the new covariance, in place over the cavity covariance,
//   Sigma = cavity - (c c') / d,  c = cavity x,  d = 1/tau_new + x' cavity x,
// with mu = Sigma h and next_b = Sigma x_next accumulated from the new elements.
inline void update_pass(arma::mat& cavity, double d, const double* c, const double* h,
                        const double* x_next, double* mu, double* next_b) {
  using namespace simd;
  const arma::uword p = cavity.n_rows;
  const pair d2 = both(d);
  for (arma::uword k = 0; k < p; ++k) {
    double* S = cavity.colptr(k);
    const double c_k = c[k], h_k = h[k], xn_k = x_next[k];
    const pair c2 = both(c_k), h2 = both(h_k), xn2 = both(xn_k);
    pair below_mu = both(0.0), below_b = both(0.0);
    arma::uword j = 0;
    for (; j + 2 <= k; j += 2) {
      const pair s = load(S + j) - ((load(c + j) * c2) / d2);
      store(S + j, s);
      store(mu + j, load(mu + j) + s * h2);
      below_mu += s * load(h + j);
      store(next_b + j, load(next_b + j) + s * xn2);
      below_b += s * load(x_next + j);
    }
    double below_mu_k = total(below_mu), below_b_k = total(below_b);
    for (; j < k; ++j) {
      const double s = S[j] - ((c[j] * c_k) / d);
      S[j] = s;
      mu[j] += s * h_k;
      below_mu_k += s * h[j];
      next_b[j] += s * xn_k;
      below_b_k += s * x_next[j];
    }
    const double s = S[k] - ((c_k * c_k) / d);
    S[k] = s;
    mu[k] = below_mu_k + s * h_k;
    next_b[k] = below_b_k + s * xn_k;
  }
}

// The precision updates Q = (tau_new (x x')) + (Q - tau_i (x x')) of consecutive sites. Q is
// read only at the end of a sweep, and each element's updates are independent of the other
// elements', so they are collected and applied a batch at a time, in the sites' order: every
// element goes through the same operations as with one update per site, while each column of
// Q is fetched from memory once per batch.
class PrecisionUpdates {
 public:
  PrecisionUpdates(arma::uword p, arma::uword batch)
      : x_(p, batch), tau_old_(batch), tau_new_(batch), count_(0) {}

  void add(arma::mat& Q, const arma::vec& x, double tau_old, double tau_new) {
    x_.col(count_) = x;
    tau_old_[count_] = tau_old;
    tau_new_[count_] = tau_new;
    if (++count_ == x_.n_cols) apply(Q);
  }

  void apply(arma::mat& Q) {
    using namespace simd;
    const arma::uword p = Q.n_rows;
    for (arma::uword k = 0; k < p; ++k) {
      double* q = Q.colptr(k);
      for (arma::uword u = 0; u < count_; ++u) {
        const double* x = x_.colptr(u);
        const double x_k = x[k], t_old = tau_old_[u], t_new = tau_new_[u];
        const pair x2 = both(x_k), t_old2 = both(t_old), t_new2 = both(t_new);
        arma::uword j = 0;
        for (; j + 2 <= k + 1; j += 2) {
          const pair xx = load(x + j) * x2;
          store(q + j, (t_new2 * xx) + (load(q + j) - t_old2 * xx));
        }
        for (; j <= k; ++j) {
          const double xx = x[j] * x_k;
          q[j] = (t_new * xx) + (q[j] - t_old * xx);
        }
      }
    }
    count_ = 0;
  }

 private:
  arma::mat x_;
  arma::vec tau_old_, tau_new_;
  arma::uword count_;
};

}  // namespace tavrin

#endif
