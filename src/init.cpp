// Native routine registration: the module boot functions are the package's .Call entry points.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" SEXP _rcpp_module_boot_EPprobitCxx();
extern "C" SEXP _rcpp_module_boot_EPlogitCxx();

static const R_CallMethodDef call_methods[] = {
    {"_rcpp_module_boot_EPprobitCxx", (DL_FUNC)&_rcpp_module_boot_EPprobitCxx, 0},
    {"_rcpp_module_boot_EPlogitCxx", (DL_FUNC)&_rcpp_module_boot_EPlogitCxx, 0},
    {NULL, NULL, 0}};

extern "C" void R_init_TAVRIN(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
