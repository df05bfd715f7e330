// Raises, through the package's boundary code, failures that the engines' arguments cannot
// provoke from R. test-translation.R compiles it with @SRC@ replaced by the path of the
// package's src directory.
// [[Rcpp::depends(RcppArmadillo, BH)]]
#include "@SRC@/r_boundary.cpp"

#include <boost/math/distributions/normal.hpp>
#include <limits>

// [[Rcpp::export]]
SEXP fail_with(std::string kind) {
  tavrin::Failure failure;
  try {
    if (kind == "domain") {
      boost::math::cdf(boost::math::normal_distribution<double>(0.0, 1.0),
                       std::numeric_limits<double>::quiet_NaN());
    } else if (kind == "bad_alloc") {
      throw std::bad_alloc();
    } else if (kind == "out_of_range") {
      throw std::out_of_range("Mat::operator(): index out of bounds");
    } else if (kind == "runtime") {
      throw std::runtime_error("something else");
    } else if (kind == "r_condition") {
      Rcpp::List condition = Rcpp::List::create(Rcpp::_["message"] = "raised in R",
                                                Rcpp::_["call"] = R_NilValue);
      condition.attr("class") = Rcpp::CharacterVector::create("own", "error", "condition");
      Rcpp::Function("stop")(condition);
    } else if (kind == "interrupt") {
      throw Rcpp::internal::InterruptedException();
    } else {
      throw 42;
    }
  } catch (...) {
    failure = tavrin::describe_current_exception();
  }
  return tavrin::raise_failure(failure);
}
