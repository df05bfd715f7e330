// The triangle passes for one vector width. symmetric_kernels.h includes this file once for
// each width (so it has no include guard), inside a namespace that defines Lanes (the vector
// type) and kLanes (its number of doubles), with TAVRIN_TARGET naming the instruction set the
// functions are compiled for.

// The lanes starting at p, read and written in place.
TAVRIN_TARGET inline Lanes& at(double* p) { return *reinterpret_cast<Lanes*>(p); }
TAVRIN_TARGET inline const Lanes& at(const double* p) {
  return *reinterpret_cast<const Lanes*>(p);
}

TAVRIN_TARGET inline double total(const Lanes& v) {
  double sum = v[0];
  for (int i = 1; i < kLanes; ++i) sum += v[i];
  return sum;
}

// Element (j, k) of the cavity covariance of a site, by Sherman-Morrison:
//   cavity = Sigma + (tau_i (b b')) / (1 - s),  b = Sigma x.
TAVRIN_TARGET inline double cavity_element(double sigma_jk, double b_j, double b_k, double tau_i,
                                           double one_minus_s) {
  return ((tau_i * (b_j * b_k)) / one_minus_s) + sigma_jk;
}
TAVRIN_TARGET inline Lanes cavity_element(Lanes sigma_jk, Lanes b_j, double b_k, double tau_i,
                                          double one_minus_s) {
  return ((tau_i * (b_j * b_k)) / one_minus_s) + sigma_jk;
}

// out = S v for symmetric S, reading its upper triangle.
TAVRIN_TARGET inline void symmetric_times(const arma::mat& S, const double* v, double* out) {
  const arma::uword p = S.n_rows;
  for (arma::uword k = 0; k < p; ++k) {
    const double* col = S.colptr(k);
    const double v_k = v[k];
    Lanes below = Lanes{};
    arma::uword j = 0;
    for (; j + kLanes <= k; j += kLanes) {
      const Lanes c = at(col + j);
      at(out + j) += c * v_k;
      below += c * at(v + j);
    }
    double below_k = total(below);
    for (; j < k; ++j) {
      out[j] += col[j] * v[k];
      below_k += col[j] * v[j];
    }
    out[k] = below_k + col[k] * v[k];
  }
}

// First pass of a site update: the cavity covariance into `cavity`, with mu_cav = cavity h_cav
// and cavity_x = cavity x accumulated on the way. b = Sigma x.
TAVRIN_TARGET inline void cavity_pass(const arma::mat& Sigma, double tau_i, double one_minus_s,
                                      const double* b, const double* h_cav, const double* x,
                                      arma::mat& cavity, double* mu_cav, double* cavity_x) {
  const arma::uword p = Sigma.n_rows;
  for (arma::uword k = 0; k < p; ++k) {
    const double* S = Sigma.colptr(k);
    double* C = cavity.colptr(k);
    const double b_k = b[k], h_k = h_cav[k], x_k = x[k];
    Lanes below_mu = Lanes{}, below_x = Lanes{};
    arma::uword j = 0;
    for (; j + kLanes <= k; j += kLanes) {
      const Lanes c = cavity_element(at(S + j), at(b + j), b_k, tau_i, one_minus_s);
      at(C + j) = c;
      at(mu_cav + j) += c * h_k;
      below_mu += c * at(h_cav + j);
      at(cavity_x + j) += c * x_k;
      below_x += c * at(x + j);
    }
    double below_mu_k = total(below_mu), below_x_k = total(below_x);
    for (; j < k; ++j) {
      const double c = cavity_element(S[j], b[j], b_k, tau_i, one_minus_s);
      C[j] = c;
      mu_cav[j] += c * h_k;
      below_mu_k += c * h_cav[j];
      cavity_x[j] += c * x_k;
      below_x_k += c * x[j];
    }
    const double c = cavity_element(S[k], b_k, b_k, tau_i, one_minus_s);
    C[k] = c;
    mu_cav[k] = below_mu_k + c * h_k;
    cavity_x[k] = below_x_k + c * x_k;
  }
}

// Second pass: the new covariance in place over the cavity covariance,
//   Sigma = cavity - (c c') / d,  c = cavity x,  d = 1/tau_new + x' cavity x,
// and the new precision Q = (tau_new (x x')) + (Q - tau_i (x x')), with mu = Sigma h and
// next_b = Sigma x_next accumulated from the new elements of Sigma.
TAVRIN_TARGET inline void update_pass(arma::mat& cavity, arma::mat& Q, double tau_i,
                                      double tau_new, double d, const double* c, const double* x,
                                      const double* h, const double* x_next, double* mu,
                                      double* next_b) {
  const arma::uword p = cavity.n_rows;
  for (arma::uword k = 0; k < p; ++k) {
    double* S = cavity.colptr(k);
    double* q = Q.colptr(k);
    const double c_k = c[k], x_k = x[k], h_k = h[k], xn_k = x_next[k];
    Lanes below_mu = Lanes{}, below_b = Lanes{};
    arma::uword j = 0;
    for (; j + kLanes <= k; j += kLanes) {
      const Lanes s = at(S + j) - ((at(c + j) * c_k) / d);
      at(S + j) = s;
      const Lanes xx = at(x + j) * x_k;
      at(q + j) = (tau_new * xx) + (at(q + j) - tau_i * xx);
      at(mu + j) += s * h_k;
      below_mu += s * at(h + j);
      at(next_b + j) += s * xn_k;
      below_b += s * at(x_next + j);
    }
    double below_mu_k = total(below_mu), below_b_k = total(below_b);
    for (; j <= k; ++j) {
      const double s = S[j] - ((c[j] * c_k) / d);
      S[j] = s;
      const double xx = x[j] * x_k;
      q[j] = (tau_new * xx) + (q[j] - tau_i * xx);
      if (j < k) {
        mu[j] += s * h_k;
        below_mu_k += s * h[j];
        next_b[j] += s * xn_k;
        below_b_k += s * x_next[j];
      } else {
        mu[k] = below_mu_k + s * h_k;
        next_b[k] = below_b_k + s * xn_k;
      }
    }
  }
}
