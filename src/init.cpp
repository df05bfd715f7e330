// Native routine registration: the module boot functions and the user layer's fitting routine
// are the package's .Call entry points.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

// Gives R a fixed list of the compiled functions it may call in this library, together with the
// number of arguments each one takes. The declarations carry C linkage, so that the names are not
// mangled and the linker can match them to definitions elsewhere. The table pairs each address
// with a name and a count, and the load hook at the end hands that table to R. A new entry point
// therefore needs both a declaration and a table row.
extern "C" SEXP _rcpp_module_boot_EPprobitCxx();
extern "C" SEXP _rcpp_module_boot_EPlogitCxx();
extern "C" SEXP tavrin_fit(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP tavrin_prior_log_density(SEXP, SEXP);
extern "C" SEXP tavrin_site_updates(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP tavrin_row_moments(SEXP, SEXP, SEXP);
extern "C" SEXP tavrin_count_non_finite(SEXP, SEXP);
extern "C" SEXP tavrin_count_values(SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP tavrin_largest_count(SEXP, SEXP);
extern "C" SEXP tavrin_column_equals(SEXP, SEXP, SEXP);
extern "C" SEXP tavrin_column_moments(SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP tavrin_row_norm_summary(SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP tavrin_fitted_rows(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP tavrin_draw_log_likelihood(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP tavrin_pair_moments(SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP tavrin_weighted_quantiles(SEXP, SEXP, SEXP);
extern "C" SEXP tavrin_row_products(SEXP, SEXP);
extern "C" SEXP tavrin_row_distances(SEXP, SEXP, SEXP);
extern "C" SEXP tavrin_hmc_iterations(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP tavrin_shard_rows(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP tavrin_shard_sweep(SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP tavrin_shard_reset(SEXP);
extern "C" SEXP tavrin_shard_site_precisions(SEXP);
extern "C" SEXP tavrin_fit_shards(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);

// The cast to DL_FUNC drops the signature, so the compiler cannot compare a count with its
// declaration: the two must be changed together. R checks a .Call against the count, so
// tavrin_fit, declared with eleven SEXP parameters, is refused unless it gets 11 arguments. R
// finds the table's length from the closing row of nulls, which must stay last.
static const R_CallMethodDef call_methods[] = {
    {"_rcpp_module_boot_EPprobitCxx", (DL_FUNC)&_rcpp_module_boot_EPprobitCxx, 0},
    {"_rcpp_module_boot_EPlogitCxx", (DL_FUNC)&_rcpp_module_boot_EPlogitCxx, 0},
    {"tavrin_fit", (DL_FUNC)&tavrin_fit, 11},
    {"tavrin_prior_log_density", (DL_FUNC)&tavrin_prior_log_density, 2},
    {"tavrin_site_updates", (DL_FUNC)&tavrin_site_updates, 6},
    {"tavrin_row_moments", (DL_FUNC)&tavrin_row_moments, 3},
    {"tavrin_count_non_finite", (DL_FUNC)&tavrin_count_non_finite, 2},
    {"tavrin_count_values", (DL_FUNC)&tavrin_count_values, 5},
    {"tavrin_largest_count", (DL_FUNC)&tavrin_largest_count, 2},
    {"tavrin_column_equals", (DL_FUNC)&tavrin_column_equals, 3},
    {"tavrin_column_moments", (DL_FUNC)&tavrin_column_moments, 4},
    {"tavrin_row_norm_summary", (DL_FUNC)&tavrin_row_norm_summary, 5},
    {"tavrin_fitted_rows", (DL_FUNC)&tavrin_fitted_rows, 10},
    {"tavrin_draw_log_likelihood", (DL_FUNC)&tavrin_draw_log_likelihood, 8},
    {"tavrin_pair_moments", (DL_FUNC)&tavrin_pair_moments, 4},
    {"tavrin_weighted_quantiles", (DL_FUNC)&tavrin_weighted_quantiles, 3},
    {"tavrin_row_products", (DL_FUNC)&tavrin_row_products, 2},
    {"tavrin_row_distances", (DL_FUNC)&tavrin_row_distances, 3},
    {"tavrin_hmc_iterations", (DL_FUNC)&tavrin_hmc_iterations, 9},
    {"tavrin_shard_rows", (DL_FUNC)&tavrin_shard_rows, 7},
    {"tavrin_shard_sweep", (DL_FUNC)&tavrin_shard_sweep, 5},
    {"tavrin_shard_reset", (DL_FUNC)&tavrin_shard_reset, 1},
    {"tavrin_shard_site_precisions", (DL_FUNC)&tavrin_shard_site_precisions, 1},
    {"tavrin_fit_shards", (DL_FUNC)&tavrin_fit_shards, 7},
    {NULL, NULL, 0}};

// R looks this function up by name when it loads the library, so the part after R_init_ has to
// match the library's name and the linkage has to stay C.
extern "C" void R_init_TAVRIN(DllInfo* dll) {
  // The null arguments stand for the .C, .Fortran and .External tables, in which nothing is
  // registered.
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  // With dynamic lookup off, a routine left out of the table is not found by its name string, even
  // if the library exports it.
  R_useDynamicSymbols(dll, FALSE);
}
