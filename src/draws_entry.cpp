// The .Call entry of the log-likelihood of coefficient draws (draw_likelihood.h).
#include "r_boundary.h"  // RcppArmadillo.h first: it configures Armadillo for R

#include <stdexcept>
#include <string>

#include "binomial_sites.h"
#include "draw_likelihood.h"

namespace {

using DrawFunction = arma::vec (*)(const tavrin::DrawRows&, const arma::mat&, unsigned);

// The links by the names of the R side's families.
DrawFunction find_link(SEXP link) {
  const std::string name = Rcpp::as<std::string>(link);
  if (name == "probit") return &tavrin::draw_log_likelihood<tavrin::ProbitLink>;
  if (name == "logit") return &tavrin::draw_log_likelihood<tavrin::LogitLink>;
  if (name == "cloglog") return &tavrin::draw_log_likelihood<tavrin::CloglogLink>;
  if (name == "cauchit") return &tavrin::draw_log_likelihood<tavrin::CauchitLink>;
  throw std::invalid_argument("no likelihood for link \"" + name + "\"");
}

SEXP draw_log_likelihood(SEXP x, SEXP offset, SEXP successes, SEXP failures, SEXP beta,
                         SEXP link, SEXP threads) {
  const DrawFunction likelihood = find_link(link);
  const arma::mat X(REAL(x), arma::uword(Rf_nrows(x)), arma::uword(Rf_ncols(x)), false, true);
  const arma::mat draws(REAL(beta), arma::uword(Rf_nrows(beta)), arma::uword(Rf_ncols(beta)),
                        false, true);
  const tavrin::DrawRows rows{X, REAL(offset), REAL(successes), REAL(failures)};
  const arma::vec result = likelihood(rows, draws.t(), unsigned(Rf_asInteger(threads)));
  return tavrin::result_list({{"log_likelihood", result}});
}


}  // namespace

// Called from R with a double matrix x (n x p), three double vectors of its rows (offsets,
// successes, failures), a double matrix of draws (S x p), a link name and a thread count, all
// checked by the caller.
extern "C" SEXP tavrin_draw_log_likelihood(SEXP x, SEXP offset, SEXP successes, SEXP failures,
                                           SEXP beta, SEXP link, SEXP threads) {
  return tavrin::guarded([&] {
    return draw_log_likelihood(x, offset, successes, failures, beta, link, threads);
  });
}
