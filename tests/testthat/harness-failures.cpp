// The interruptible LU and the responses' row check. test-failures.R compiles it with @SRC@
// replaced by the path of the package's src directory.
// [[Rcpp::depends(RcppArmadillo)]]
#include <RcppArmadillo.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "@SRC@/log_det.h"
#include "@SRC@/responses.h"

// checks < 0: no check function; otherwise the check throws at its call number checks + 1.
// [[Rcpp::export]]
double lu_log_det(const arma::mat& S, double checks) {
  arma::mat work(S.n_rows, S.n_rows);
  double calls = 0;
  std::function<void()> check;
  if (checks >= 0) {
    check = [&] {
      if (++calls > checks) throw std::runtime_error("stopped");
    };
  }
  return tavrin::log_abs_det(S, work, check);
}

// The exception, as type and message, from reading Y(i, 0) for every i < n with Armadillo's
// bounds checks, or from check_response_rows(); empty when there is none.
// [[Rcpp::export]]
std::vector<std::string> response_failure(const arma::mat& Y, int n, bool read) {
  try {
    if (read) {
      volatile double element = 0.0;
      for (int i = 0; i < n; ++i) element = Y(i, 0);
    } else {
      tavrin::check_response_rows(Y, arma::uword(n));
    }
  } catch (const std::exception& e) {
    return {typeid(e).name(), e.what()};
  }
  return {};
}
