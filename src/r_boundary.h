// The boundary between R and the engines: conversion of the R arguments, and the R error
// conditions that report failures. The texts and condition classes are fixed here, so that
// users see the same ones whichever versions of Rcpp, Armadillo and Boost are installed.
#ifndef TAVRIN_R_BOUNDARY_H
#define TAVRIN_R_BOUNDARY_H

#include <RcppArmadillo.h>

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

// The prior variance: any R value of length 1 and a numeric-like storage type.
double scalar_argument(SEXP value);

// A read-only view of an R matrix (the "dim" attribute has two elements) as doubles. A double
// matrix is viewed in place; other storage types are coerced into `storage`, which must
// outlive the view.
arma::mat matrix_argument(SEXP value, Rcpp::RObject& storage);

// What R is told about a failure. It is taken from the exception while that is handled, and
// raised only once the handler has finished and the call's objects are gone.
struct Failure {
  std::string r_class;  // first condition class; empty for an ordinary R error
  std::string message;
  std::string console_line;  // the matrix library's diagnostic, printed before the error
};

// To be called inside a catch block.
Failure describe_current_exception();

// Prints the diagnostic line and calls R's stop() with the condition; does not return.
SEXP raise_failure(const Failure& failure);

}  // namespace tavrin

#endif
