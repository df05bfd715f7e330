// The priors of a fit's coefficients as the R side passes them for their log density at
// draws: a list of the family names, degrees of freedom, locations and scales (one per
// coefficient), the intercept's position (from 1; 0 for none) and the centre of the predictors.
#ifndef TAVRIN_PRIOR_ARGUMENTS_H
#define TAVRIN_PRIOR_ARGUMENTS_H

#include "r_boundary.h"

#include <stdexcept>

#include "prior_sites.h"

namespace tavrin {

// The priors of p coefficients from that list, checked against p.
inline CoefficientPriors coefficient_priors(SEXP priors, arma::uword p) {
  if (TYPEOF(priors) != VECSXP || Rf_xlength(priors) != 6) {
    throw std::runtime_error("the priors must be a list of six elements");
  }
  const SEXP families = VECTOR_ELT(priors, 0), df = VECTOR_ELT(priors, 1);
  const SEXP location = VECTOR_ELT(priors, 2), scale = VECTOR_ELT(priors, 3);
  const SEXP intercept = VECTOR_ELT(priors, 4), centre = VECTOR_ELT(priors, 5);
  if (TYPEOF(families) != STRSXP || TYPEOF(df) != REALSXP || TYPEOF(location) != REALSXP ||
      TYPEOF(scale) != REALSXP || TYPEOF(intercept) != INTSXP || TYPEOF(centre) != REALSXP) {
    throw std::runtime_error("the priors' elements are of the wrong types");
  }
  for (SEXP v : {families, df, location, scale, centre}) {
    if (arma::uword(Rf_xlength(v)) != p) {
      throw std::runtime_error("one prior per column of the draws is needed");
    }
  }
  const int position = Rf_xlength(intercept) == 1 ? INTEGER(intercept)[0] : -1;
  if (position < 0 || arma::uword(position) > p) {
    throw std::runtime_error("the intercept's position is out of range");
  }
  CoefficientPriors result{{}, {REAL(df), REAL(df) + p}, {REAL(location), REAL(location) + p},
                           {REAL(scale), REAL(scale) + p},
                           position == 0 ? p : arma::uword(position - 1),
                           arma::vec(REAL(centre), p)};
  for (arma::uword j = 0; j < p; ++j) {
    result.family.push_back(&find_prior_family(CHAR(STRING_ELT(families, R_xlen_t(j)))));
  }
  return result;
}

}  // namespace tavrin

#endif
