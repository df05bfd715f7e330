#include "r_boundary.h"

#include <new>
#include <stdexcept>
#include <typeinfo>

#include "matrix_size.h"

namespace tavrin {

namespace {

// Boost.Math raises its domain errors under different wrapper types across versions; users see
// the one name.
const char* const kDomainErrorClass =
    "boost::exception_detail::clone_impl<boost::exception_detail::error_info_injector<"
    "std::domain_error> >";

// R's own coercion to double: TRUE is 1, NA becomes NA_real_, a complex number keeps its real
// part, a raw byte its value.
SEXP as_doubles(SEXP value) {
  switch (TYPEOF(value)) {
    case REALSXP:
      return value;
    case LGLSXP:
    case INTSXP:
    case CPLXSXP:
    case RAWSXP:
      return Rf_coerceVector(value, REALSXP);
    default:
      throw ArgumentError("Rcpp::not_compatible", "not compatible with requested type");
  }
}

// The last call on R's stack as seen from the global environment; NULL when there is none.
SEXP last_call() {
  Rcpp::Shield<SEXP> expr(Rf_lang1(Rf_install("sys.calls")));
  Rcpp::Shield<SEXP> calls(Rcpp::Rcpp_fast_eval(expr, R_GlobalEnv));
  SEXP last = R_NilValue;
  for (SEXP cell = calls; cell != R_NilValue; cell = CDR(cell)) last = CAR(cell);
  return last;
}

SEXP make_condition(const Failure& failure) {
  using Rcpp::_;
  if (failure.r_class.empty()) {
    Rcpp::List condition = Rcpp::List::create(_["message"] = failure.message, _["call"] = R_NilValue);
    condition.attr("class") = Rcpp::CharacterVector::create("simpleError", "error", "condition");
    return condition;
  }
  Rcpp::Shield<SEXP> call(last_call());
  Rcpp::Shield<SEXP> cppstack(::rcpp_get_stack_trace());
  Rcpp::List condition = Rcpp::List::create(_["message"] = failure.message, _["call"] = call,
                                            _["cppstack"] = cppstack);
  condition.attr("class") =
      Rcpp::CharacterVector::create(failure.r_class, "C++Error", "error", "condition");
  ::rcpp_set_stack_trace(R_NilValue);
  return condition;
}

}  // namespace

double scalar_argument(SEXP value) {
  if (Rf_xlength(value) != 1) {
    throw ArgumentError("Rcpp::not_compatible", "expecting a single value");
  }
  Rcpp::Shield<SEXP> doubles(as_doubles(value));
  return REAL(doubles)[0];
}

arma::mat matrix_argument(SEXP value, Rcpp::RObject& storage) {
  SEXP dim = Rf_getAttrib(value, R_DimSymbol);
  if (Rf_isNull(dim) || Rf_xlength(dim) != 2) {
    throw ArgumentError("Rcpp::not_a_matrix", "not a matrix");
  }
  const int n_rows = INTEGER(dim)[0];
  const int n_cols = INTEGER(dim)[1];
  check_matrix_size(double(n_rows), double(n_cols));
  storage = as_doubles(value);
  return arma::mat(REAL(storage), arma::uword(n_rows), arma::uword(n_cols), false, true);
}

Failure describe_current_exception() {
  try {
    throw;
  } catch (const ArgumentError& e) {
    return {e.r_class(), e.what(), ""};
  } catch (const std::domain_error& e) {
    return {kDomainErrorClass, e.what(), ""};
  } catch (const std::logic_error& e) {
    // Armadillo's size and bounds checks; some versions throw std::out_of_range for the latter.
    return {"std::logic_error", e.what(), e.what()};
  } catch (const std::bad_alloc& e) {
    return {"std::bad_alloc", e.what(), "arma::memory::acquire(): out of memory"};
  } catch (const std::exception& e) {
    return {::demangle(typeid(e).name()), e.what(), ""};
  } catch (...) {
    return {"", "c++ exception (unknown reason)", ""};
  }
}

SEXP raise_failure(const Failure& failure) {
  if (!failure.console_line.empty()) Rprintf("\nerror: %s\n", failure.console_line.c_str());
  Rcpp::Shield<SEXP> condition(make_condition(failure));
  Rcpp::Shield<SEXP> stop_call(Rf_lang2(Rf_install("stop"), condition));
  // stop() never returns: with R's unwind protection its jump leaves through the C++ frames,
  // which Rcpp resumes once they are unwound.
  return Rcpp::Rcpp_fast_eval(stop_call, R_GlobalEnv);
}

}  // namespace tavrin
