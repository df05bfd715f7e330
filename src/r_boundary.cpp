#include "r_boundary.h"

#include <algorithm>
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

// The callbacks below run under R's unwind protection (Rcpp::unwindProtect). An R error inside
// one jumps straight out of it, so they hold no C++ object with a destructor: R API only.
SEXP coerce_to_doubles(void* value) {
  SEXP doubles = Rf_coerceVector(static_cast<SEXP>(value), REALSXP);
  REAL(doubles);  // an ALTREP vector allocates its elements here
  return doubles;
}

SEXP check_interrupt_now(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

SEXP build_list(void* data) {
  const auto& elements = *static_cast<const std::initializer_list<ListElement>*>(data);
  const R_xlen_t size = R_xlen_t(elements.size());
  SEXP list = PROTECT(Rf_allocVector(VECSXP, size));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, size));
  R_xlen_t k = 0;
  for (const ListElement& element : elements) {
    if (element.object != nullptr) {
      SET_VECTOR_ELT(list, k, element.object);
    } else if (element.unset_length >= 0) {
      SET_VECTOR_ELT(list, k, Rf_allocVector(REALSXP, element.unset_length));
    } else if (element.matrix != nullptr) {
      const arma::mat& matrix = *element.matrix;
      SEXP copy = Rf_allocMatrix(REALSXP, int(matrix.n_rows), int(matrix.n_cols));
      SET_VECTOR_ELT(list, k, copy);
      std::copy(matrix.begin(), matrix.end(), REAL(copy));
    } else {
      SET_VECTOR_ELT(list, k, Rf_ScalarReal(element.number));
    }
    SET_STRING_ELT(names, k, Rf_mkChar(element.name));
    ++k;
  }
  Rf_setAttrib(list, R_NamesSymbol, names);
  UNPROTECT(2);
  return list;
}

// The last call on R's stack as seen from the global environment; NULL when there is none.
SEXP last_call() {
  SEXP expr = PROTECT(Rf_lang1(Rf_install("sys.calls")));
  SEXP calls = PROTECT(Rf_eval(expr, R_GlobalEnv));
  SEXP last = R_NilValue;
  for (SEXP cell = calls; cell != R_NilValue; cell = CDR(cell)) last = CAR(cell);
  UNPROTECT(2);
  return last;
}

SEXP strings(std::initializer_list<const char*> texts) {
  SEXP out = PROTECT(Rf_allocVector(STRSXP, R_xlen_t(texts.size())));
  R_xlen_t k = 0;
  for (const char* text : texts) SET_STRING_ELT(out, k++, Rf_mkChar(text));
  UNPROTECT(1);
  return out;
}

// Builds the failure's condition and calls R's stop() with it, which does not return.
SEXP stop_with(void* data) {
  const Failure& failure = *static_cast<const Failure*>(data);
  const bool plain_error = failure.r_class.empty();
  SEXP condition = PROTECT(Rf_allocVector(VECSXP, plain_error ? 2 : 3));
  SET_VECTOR_ELT(condition, 0, Rf_mkString(failure.message.c_str()));
  if (plain_error) {
    Rf_setAttrib(condition, R_NamesSymbol, strings({"message", "call"}));
    Rf_setAttrib(condition, R_ClassSymbol, strings({"simpleError", "error", "condition"}));
  } else {
    SET_VECTOR_ELT(condition, 1, last_call());
    SET_VECTOR_ELT(condition, 2, ::rcpp_get_stack_trace());
    ::rcpp_set_stack_trace(R_NilValue);
    Rf_setAttrib(condition, R_NamesSymbol, strings({"message", "call", "cppstack"}));
    Rf_setAttrib(condition, R_ClassSymbol,
                 strings({failure.r_class.c_str(), "C++Error", "error", "condition"}));
  }
  SEXP stop_call = PROTECT(Rf_lang2(Rf_install("stop"), condition));
  Rf_eval(stop_call, R_GlobalEnv);
  UNPROTECT(2);
  return R_NilValue;
}

// R's own coercion to double: TRUE is 1, NA becomes NA_real_, a complex number keeps its real
// part (with R's warning), a raw byte its value.
SEXP as_doubles(SEXP value) {
  switch (TYPEOF(value)) {
    case REALSXP:
    case LGLSXP:
    case INTSXP:
    case CPLXSXP:
    case RAWSXP:
      return Rcpp::unwindProtect(coerce_to_doubles, value);
    default:
      throw ArgumentError("Rcpp::not_compatible", "not compatible with requested type");
  }
}

}  // namespace

void check_user_interrupt() { Rcpp::unwindProtect(check_interrupt_now, nullptr); }

SEXP result_list(std::initializer_list<ListElement> elements) {
  return Rcpp::unwindProtect(build_list, &elements);
}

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
  } catch (const Rcpp::internal::InterruptedException&) {
    throw;  // R's interrupt, and below R's own condition, go on to Rcpp unchanged
  } catch (const Rcpp::LongjumpException&) {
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
  // stop()'s jump, like any R error on the way, leaves through the C++ frames, which Rcpp
  // resumes once they are unwound.
  return Rcpp::unwindProtect(stop_with, const_cast<Failure*>(&failure));
}

}  // namespace tavrin
