// The boundary between R and the engines: conversion of the R arguments, and the R error
// conditions that report failures. The texts and condition classes are fixed here, so that
// users see the same ones whichever versions of Rcpp, Armadillo and Boost are installed.
#ifndef TAVRIN_R_BOUNDARY_H
#define TAVRIN_R_BOUNDARY_H

#include <RcppArmadillo.h>

#include <initializer_list>
#include <string>

namespace tavrin {

// An R argument that cannot be converted; r_class is the condition class R users see.
class ArgumentError : public std::exception {
 public:
  ArgumentError(const char* r_class, const char* message) : r_class_(r_class), message_(message) {}
  const char* what() const noexcept override { return message_; }
  const char* r_class() const { return r_class_; }

 private:
  const char* r_class_;
  const char* message_;
};

// Returns when the user has not interrupted and no time limit set by setTimeLimit() has passed.
// Otherwise R's own condition (the interrupt, or the time-limit error) is raised as a C++
// exception that unwinds the frames between here and the module's entry; Rcpp passes the
// condition on to R unchanged once they are gone. To be called from R's main thread only.
void check_user_interrupt();

// The prior variance: any R value of length 1 and a numeric-like storage type.
double scalar_argument(SEXP value);

// A read-only view of an R matrix (the "dim" attribute has two elements) as doubles. A double
// matrix is viewed in place; other storage types are coerced into `storage`, which must
// outlive the view. An R error during the coercion (a warning turned into one by
// options(warn = 2), or exhausted memory) unwinds as check_user_interrupt()'s do.
arma::mat matrix_argument(SEXP value, Rcpp::RObject& storage);

// An element of a list returned to R: a double matrix, a number, an R object or a double vector
// to be filled.
struct ListElement {
  ListElement(const char* name, const arma::mat& matrix) : name(name), matrix(&matrix) {}
  ListElement(const char* name, double number) : name(name), number(number) {}
  // An R object made before, kept from R's garbage collector by the caller until the list holds it.
  ListElement(const char* name, SEXP object) : name(name), object(object) {}
  // A double vector of that length whose elements the caller sets.
  struct Unset {
    R_xlen_t length;
  };
  ListElement(const char* name, Unset unset) : name(name), unset_length(unset.length) {}
  const char* name;
  const arma::mat* matrix = nullptr;
  double number = 0.0;
  SEXP object = nullptr;
  R_xlen_t unset_length = -1;
};

// The named list of copies of the elements. Exhausted memory while it is allocated unwinds as
// check_user_interrupt()'s conditions do, so that the C++ objects holding the results are freed.
SEXP result_list(std::initializer_list<ListElement> elements);

// What R is told about a failure. It is taken from the exception while that is handled, and
// raised only once the handler has finished and the call's objects are gone.
struct Failure {
  std::string r_class;  // first condition class; empty for an ordinary R error
  std::string message;
  std::string console_line;  // the matrix library's diagnostic, printed before the error
};

// To be called inside a catch block. Rcpp's interrupt and long-jump exceptions carry R's own
// conditions: they are rethrown, for Rcpp to pass on to R.
Failure describe_current_exception();

// Prints the diagnostic line and calls R's stop() with the condition; does not return. The
// jump out of stop(), like an R error while the condition is built, unwinds as
// check_user_interrupt()'s conditions do.
SEXP raise_failure(const Failure& failure);

// Runs body, a function of no arguments returning a SEXP, from an entry point called by R,
// reporting a C++ failure as an R condition; R's own conditions (an interrupt, a time limit)
// leave through Rcpp's handlers, which resume them once the C++ frames are gone.
template <class Body>
SEXP guarded(Body body) {
  BEGIN_RCPP
  Failure failure;
  try {
    return body();
  } catch (...) {
    failure = describe_current_exception();
  }
  return raise_failure(failure);
  END_RCPP
}

}  // namespace tavrin

#endif
