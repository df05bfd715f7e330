// The user layer's entry into the engines: one registered routine that runs the site model
// and schedule it is asked for, with the caller's control settings.
#include "r_boundary.h"  // RcppArmadillo.h first: it configures Armadillo for R

#include <chrono>
#include <cstring>
#include <string>

#include "block_kernels.h"
#include "ep_engine.h"
#include "parallel_engine.h"
#include "prior_sites.h"
#include "row_norms.h"

namespace {

// The rows of a fit, viewed in R's memory: offsets and weighted counts of successes and
// failures, one of each per row of the design.
struct Rows {
  arma::vec offset, successes, failures;
};

// The prior sites of a fit, if it has any beyond the base N(0, v I).
using OptionalPriorSites = const tavrin::PriorSites*;

using FitFunction = tavrin::EPResult (*)(const arma::mat& X, const Rows& rows, double v,
                                         const tavrin::EPControl& control,
                                         OptionalPriorSites prior);
using UpdateFunction = tavrin::SiteUpdate (*)(double cav_mean, double cav_var, double a, double b);

// The sequential frame on a copy of X whose rows with Y(i) = 0 are negated, reaching the sites
// through a function pointer, so that the frame is compiled once for every model. Prior sites
// are the unit rows appended to the copy.
tavrin::EPResult sequential_schedule(const arma::mat& X, const arma::vec& Y,
                                     const tavrin::SiteModel& rows, double v,
                                     const tavrin::EPControl& control, OptionalPriorSites prior) {
  tavrin::EPEngine<tavrin::SiteModel> engine;
  engine.control = control;
  const arma::uword n = X.n_rows;
  if (prior) {
    const tavrin::RowAndPriorSites all{rows, n, *prior};
    engine.sites = tavrin::erase_sites(all);
    engine(arma::join_cols(X, arma::eye(X.n_cols, X.n_cols)),
           arma::join_cols(Y, arma::vec(X.n_cols, arma::fill::ones)), control.damping, v);
  } else {
    engine.sites = rows;
    engine(X, arma::mat(Y), control.damping, v);
  }
  tavrin::EPResult result;
  result.m = std::move(engine.m);
  result.V = std::move(engine.V);
  result.Z = engine.Z;
  result.sweeps = engine.sweeps;
  result.converged = engine.converged;
  result.rel_change = engine.rel_change;
  result.site_precision = engine.tau.head(n);
  arma::vec sign(n, arma::fill::ones);
  sign.elem(arma::find(Y == 0.0)).fill(-1.0);
  result.site_shift = engine.nu.head(n) % sign;
  return result;
}

// The parallel schedule, likewise compiled once.
tavrin::EPResult parallel_schedule(const arma::mat& X, const arma::vec& Y,
                                   const tavrin::SiteModel& rows, double v,
                                   const tavrin::EPControl& control, OptionalPriorSites prior) {
  if (!prior) return tavrin::parallel_ep(X, Y, rows, v, control);
  const tavrin::RowAndPriorSites all{rows, X.n_rows, *prior};
  return tavrin::parallel_ep(X, Y, all, v, control, true);
}

// The schedules, each called with the design, the outcome signs of its rows (0 negates a row)
// and the sites.
template <class Sites>
tavrin::EPResult run_sequential(const arma::mat& X, const arma::vec& Y, const Sites& sites,
                                double v, const tavrin::EPControl& control,
                                OptionalPriorSites prior) {
  return sequential_schedule(X, Y, tavrin::erase_sites(sites), v, control, prior);
}

template <class Sites>
tavrin::EPResult run_parallel(const arma::mat& X, const arma::vec& Y, const Sites& sites,
                              double v, const tavrin::EPControl& control,
                              OptionalPriorSites prior) {
  return parallel_schedule(X, Y, tavrin::erase_sites(sites), v, control, prior);
}

template <class Sites>
using Schedule = tavrin::EPResult (*)(const arma::mat&, const arma::vec&, const Sites&, double,
                                      const tavrin::EPControl&, OptionalPriorSites);

// Exact moments: rows keep their sign; each has its offset and counts.
template <class Link, Schedule<tavrin::BinomialSites<Link>> run>
tavrin::EPResult exact_fit(const arma::mat& X, const Rows& rows, double v,
                           const tavrin::EPControl& control, OptionalPriorSites prior) {
  const tavrin::BinomialSites<Link> sites{rows.offset.memptr(), rows.successes.memptr(),
                                          rows.failures.memptr()};
  return run(X, arma::vec(X.n_rows, arma::fill::ones), sites, v, control, prior);
}

// Closed forms: 0/1 responses without offsets or prior sites, as the engines' direct interface
// takes them (the R side refuses anything else).
template <class Site, Schedule<tavrin::PlainSites<Site>> run>
tavrin::EPResult closed_form_fit(const arma::mat& X, const Rows& rows, double v,
                                 const tavrin::EPControl& control, OptionalPriorSites) {
  return run(X, rows.successes, tavrin::PlainSites<Site>(), v, control, nullptr);
}

template <class Site>
tavrin::SiteUpdate closed_form_update(double cav_mean, double cav_var, double, double) {
  return Site::update(cav_mean, cav_var);
}

// One row per site model, keyed by link and moments as the R side keys its own table, with the
// update of one site and the engine of each schedule.
struct SiteModelRow {
  const char* link;
  const char* moments;
  UpdateFunction update;
  FitFunction sequential;
  FitFunction parallel;
};

template <class Link>
constexpr SiteModelRow exact_row(const char* link) {
  return {link, "exact", &tavrin::binomial_update<Link>,
          &exact_fit<Link, &run_sequential<tavrin::BinomialSites<Link>>>,
          &exact_fit<Link, &run_parallel<tavrin::BinomialSites<Link>>>};
}

template <class Site>
constexpr SiteModelRow closed_form_row(const char* link) {
  return {link, "closed_form", &closed_form_update<Site>,
          &closed_form_fit<Site, &run_sequential<tavrin::PlainSites<Site>>>,
          &closed_form_fit<Site, &run_parallel<tavrin::PlainSites<Site>>>};
}

constexpr SiteModelRow kSiteModels[] = {
    exact_row<tavrin::ProbitLink>("probit"),
    exact_row<tavrin::LogitLink>("logit"),
    exact_row<tavrin::CloglogLink>("cloglog"),
    exact_row<tavrin::CauchitLink>("cauchit"),
    closed_form_row<tavrin::ClosedFormProbit>("probit"),
    closed_form_row<tavrin::ClosedFormLogit>("logit"),
};

const SiteModelRow& find_site_model(SEXP link, SEXP moments) {
  const std::string link_name = Rcpp::as<std::string>(link);
  const std::string moments_name = Rcpp::as<std::string>(moments);
  for (const SiteModelRow& row : kSiteModels) {
    if (link_name == row.link && moments_name == row.moments) return row;
  }
  throw std::invalid_argument("no site model for link \"" + link_name + "\" and moments \"" +
                              moments_name + "\"");
}

arma::vec view(SEXP x) { return arma::vec(REAL(x), arma::uword(Rf_xlength(x)), false, true); }

double list_number(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t k = 0; k < Rf_xlength(list); ++k) {
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) {
      return Rf_asReal(VECTOR_ELT(list, k));
    }
  }
  throw std::invalid_argument(std::string("the control has no element '") + name + "'");
}

// A whole number of the control within [lower, upper]; anything else, NaN included, is an
// error rather than a cast out of range.
double list_count(SEXP list, const char* name, double lower, double upper) {
  const double value = list_number(list, name);
  if (!(value >= lower && value <= upper)) {
    throw std::invalid_argument(std::string("the control's '") + name + "' is out of range");
  }
  return value;
}

const tavrin::PriorFamily& find_prior_family(const std::string& name) {
  for (const tavrin::PriorFamily& family : tavrin::kPriorFamilies) {
    if (name == family.name) return family;
  }
  throw std::invalid_argument("no prior family \"" + name + "\"");
}

// The prior sites named by a character vector of families and a double vector of degrees of
// freedom, one of each per coefficient.
tavrin::PriorSites prior_sites(SEXP families, SEXP df) {
  tavrin::PriorSites prior;
  for (R_xlen_t j = 0; j < Rf_xlength(families); ++j) {
    prior.family.push_back(&find_prior_family(CHAR(STRING_ELT(families, j))));
    prior.df.push_back(REAL(df)[j]);
  }
  return prior;
}

SEXP fit(SEXP x, SEXP offset, SEXP successes, SEXP failures, SEXP prior_var, SEXP link,
         SEXP moments, SEXP schedule, SEXP control_list, SEXP prior_families, SEXP prior_df) {
  const SiteModelRow& model = find_site_model(link, moments);
  const std::string schedule_name = Rcpp::as<std::string>(schedule);
  const FitFunction run = (schedule_name == "parallel") ? model.parallel : model.sequential;
  tavrin::EPControl control;
  control.tolerance = list_number(control_list, "tolerance");
  control.max_sweeps = int(list_count(control_list, "max_sweeps", 1, 2147483647.0));
  control.damping = list_number(control_list, "damping");
  control.threads = unsigned(list_count(control_list, "threads", 1, 65536));
  // The user layer's sequential schedule does not stop before a second sweep, and judges a
  // damped sweep by the change it would make undamped.
  control.min_sweeps = 2;
  control.change_per_damping = true;
  control.check_interrupt = tavrin::check_user_interrupt;
  const auto start = std::chrono::steady_clock::now();
  if (list_number(control_list, "trace") != 0.0) {
    control.on_sweep = [start](int sweep, double rel_change, double Z) {
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      Rprintf("EP sweep %3d: relative change %.3e, log evidence %.6f, %.2f s\n", sweep,
              rel_change, Z, elapsed.count());
      R_FlushConsole();
    };
  }

  // The design and rows are read in place; the sequential schedule makes the one copy of the
  // design it works on.
  const arma::mat X(REAL(x), arma::uword(Rf_nrows(x)), arma::uword(Rf_ncols(x)), false, true);
  const Rows rows{view(offset), view(successes), view(failures)};
  const tavrin::PriorSites prior = prior_sites(prior_families, prior_df);
  if (prior.size() != 0 && prior.size() != X.n_cols) {
    throw std::invalid_argument("the prior names one family per coefficient");
  }
  const tavrin::EPResult result =
      run(X, rows, Rf_asReal(prior_var), control, prior.any() ? &prior : nullptr);
  return tavrin::result_list({{"m", result.m},
                              {"V", result.V},
                              {"Z", result.Z},
                              {"sweeps", double(result.sweeps)},
                              {"converged", result.converged ? 1.0 : 0.0},
                              {"rel_change", result.rel_change},
                              {"site_precision", result.site_precision},
                              {"site_shift", result.site_shift}});
}

// The log density of a standardised prior family at each element of x.
SEXP prior_log_density(SEXP family, SEXP df, SEXP x) {
  const tavrin::PriorFamily& row = find_prior_family(Rcpp::as<std::string>(family));
  const arma::uword n = arma::uword(Rf_xlength(x));
  arma::mat out(n, 1);
  for (arma::uword i = 0; i < n; ++i) out(i) = row.log_density(REAL(x)[i], Rf_asReal(df));
  return tavrin::result_list({{"log_density", out}});
}

// The undamped site updates of one site model for vectors of cavity means and variances and
// of counts.
SEXP site_updates(SEXP link, SEXP moments, SEXP cav_mean, SEXP cav_var, SEXP successes,
                  SEXP failures) {
  const SiteModelRow& model = find_site_model(link, moments);
  const arma::uword n = arma::uword(Rf_xlength(cav_mean));
  arma::mat tau(n, 1), nu(n, 1), log_norm(n, 1);
  for (arma::uword i = 0; i < n; ++i) {
    const tavrin::SiteUpdate u = model.update(REAL(cav_mean)[i], REAL(cav_var)[i],
                                              REAL(successes)[i], REAL(failures)[i]);
    tau(i) = u.tau;
    nu(i) = u.nu;
    log_norm(i) = u.log_norm;
  }
  return tavrin::result_list({{"tau", tau}, {"nu", nu}, {"log_norm", log_norm}});
}

// The posterior mean and variance of each row's linear predictor, and the squared norms of the
// rows.
SEXP row_moments(SEXP x, SEXP mean, SEXP covariance) {
  const arma::mat X(REAL(x), arma::uword(Rf_nrows(x)), arma::uword(Rf_ncols(x)), false, true);
  const arma::vec m(REAL(mean), arma::uword(Rf_xlength(mean)), false, true);
  const arma::mat V(REAL(covariance), m.n_elem, m.n_elem, false, true);
  arma::vec predictor_mean, predictor_var;
  tavrin::blocks::row_moments(X, m, V, predictor_mean, predictor_var);
  return tavrin::result_list({{"mean", predictor_mean}, {"var", predictor_var}});
}

SEXP row_norms(SEXP x) {
  const arma::mat X(REAL(x), arma::uword(Rf_nrows(x)), arma::uword(Rf_ncols(x)), false, true);
  return tavrin::result_list({{"squared_norms", tavrin::squared_row_norms(X)}});
}

// Runs body, reporting a C++ failure as an R condition; R's own conditions (an interrupt, a
// time limit) leave through Rcpp's handlers, which resume them once the C++ frames are gone.
template <class Body>
SEXP guarded(Body body) {
  BEGIN_RCPP
  tavrin::Failure failure;
  try {
    return body();
  } catch (...) {
    failure = tavrin::describe_current_exception();
  }
  return tavrin::raise_failure(failure);
  END_RCPP
}

}  // namespace

// Called from R with a double matrix x, three double vectors of its rows (offsets, successes,
// failures), the prior variance, three names and a control list, all checked by the caller.
// The prior sites are named by a character vector of families, one per coefficient or none,
// and a double vector of their degrees of freedom.
extern "C" SEXP tavrin_fit(SEXP x, SEXP offset, SEXP successes, SEXP failures, SEXP prior_var,
                           SEXP link, SEXP moments, SEXP schedule, SEXP control,
                           SEXP prior_families, SEXP prior_df) {
  return guarded([&] {
    return fit(x, offset, successes, failures, prior_var, link, moments, schedule, control,
               prior_families, prior_df);
  });
}

// Called from R with a family name, its degrees of freedom and a double vector.
extern "C" SEXP tavrin_prior_log_density(SEXP family, SEXP df, SEXP x) {
  return guarded([&] { return prior_log_density(family, df, x); });
}

// Called from R with a double matrix x (n x p), a double vector of p means and a p x p double
// covariance matrix.
extern "C" SEXP tavrin_row_moments(SEXP x, SEXP mean, SEXP covariance) {
  return guarded([&] { return row_moments(x, mean, covariance); });
}

// Called from R with a double matrix.
extern "C" SEXP tavrin_row_norms(SEXP x) {
  return guarded([&] { return row_norms(x); });
}

// Called from R with two names and four double vectors of the same length.
extern "C" SEXP tavrin_site_updates(SEXP link, SEXP moments, SEXP cav_mean, SEXP cav_var,
                                    SEXP successes, SEXP failures) {
  return guarded([&] {
    return site_updates(link, moments, cav_mean, cav_var, successes, failures);
  });
}
