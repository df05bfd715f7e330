// The two Rcpp modules, EPprobitCxx and EPlogitCxx, each holding one function of its name.
#include "r_boundary.h"  // RcppArmadillo.h first: it configures Armadillo for R

#include <string>
#include <utility>

#include "ep_engine.h"

namespace {

// The direct interface runs the closed-form site models with fixed settings: at most 10
// sweeps, no damping, and a tolerance of its own for each link.
template <class Engine>
Rcpp::List run_engine(arma::mat X, arma::mat Y, double v, double tolerance) {
  Engine engine;
  engine.control.tolerance = tolerance;
  engine.control.max_sweeps = 10;
  engine.control.check_interrupt = tavrin::check_user_interrupt;
  engine(std::move(X), std::move(Y), 1.0, v);
  return Rcpp::List(tavrin::result_list({{"m", engine.m}, {"V", engine.V}, {"Z", engine.Z}}));
}

}  // namespace

// Entry functions: X (n x p) and Y (responses in column 0) arrive as the caller's own copies.
Rcpp::List EPprobitCxx(arma::mat X, arma::mat Y, double v) {
  return run_engine<tavrin::EPprobit>(std::move(X), std::move(Y), v, 0.001);
}

Rcpp::List EPlogitCxx(arma::mat X, arma::mat Y, double v) {
  return run_engine<tavrin::EPlogit>(std::move(X), std::move(Y), v, 0.01);
}

namespace {

using EntryFunction = Rcpp::List (*)(arma::mat, arma::mat, double);

// The registered function of a module. It converts v, then Y, then X, so that the first
// unusable argument in that order is the one reported, and it turns every failure into the
// package's R condition.
class EngineFunction : public Rcpp::CppFunction {
 public:
  explicit EngineFunction(EntryFunction entry) : Rcpp::CppFunction(nullptr), entry_(entry) {}

  SEXP operator()(SEXP* args) override {
    tavrin::Failure failure;
    try {
      return call(args);
    } catch (...) {
      failure = tavrin::describe_current_exception();  // passes R's own conditions through
    }
    return tavrin::raise_failure(failure);
  }

  int nargs() override { return 3; }
  bool is_void() override { return false; }
  void signature(std::string& text, const char* name) override {
    text = std::string("Rcpp::List ") + name + "(arma::Mat<double>, arma::Mat<double>, double)";
  }
  SEXP get_formals() override { return R_NilValue; }
  // Published as the module's C-callable; void (*)() is the generic function pointer type.
  DL_FUNC get_function_ptr() override {
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(entry_));
  }

 private:
  SEXP call(SEXP* args) {
    const double v = tavrin::scalar_argument(args[2]);
    Rcpp::RObject y_storage, x_storage;
    const arma::mat Y = tavrin::matrix_argument(args[1], y_storage);
    const arma::mat X = tavrin::matrix_argument(args[0], x_storage);
    return entry_(X, Y, v);  // the by-value parameters take the copies the engine works on
  }

  EntryFunction entry_;
};

// Called by the module's init while it is being booted; a later boot leaves the table as it is.
void register_engine(const char* name, EntryFunction entry) {
  Rcpp::Module* scope = ::getCurrentScope();
  if (scope == nullptr || scope->has_function(name)) return;
  scope->Add(name, new EngineFunction(entry));
}

}  // namespace

RCPP_MODULE(EPprobitCxx) { register_engine("EPprobitCxx", &EPprobitCxx); }

RCPP_MODULE(EPlogitCxx) { register_engine("EPlogitCxx", &EPlogitCxx); }
