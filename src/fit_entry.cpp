// The user layer's entry into the engines: one registered routine that runs the site model
// and schedule it is asked for, with the caller's control settings.
#include "r_boundary.h"  // RcppArmadillo.h first: it configures Armadillo for R

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "block_kernels.h"
#include "coefficient_map.h"
#include "ep_engine.h"
#include "fitted_rows.h"
#include "parallel_engine.h"
#include "prior_arguments.h"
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

// The numbers of rows of the consecutive blocks that the parallel schedule cuts into groups
// (empty for one block of all rows).
using BlockRows = std::vector<arma::uword>;

// The columns of the engine's design, read from X through the map.
using ColumnMap = tavrin::design_rows::ColumnMap;

using FitFunction = tavrin::EPResult (*)(const arma::mat& X, const ColumnMap& map,
                                         const Rows& rows, double v,
                                         const tavrin::EPControl& control,
                                         OptionalPriorSites prior, const BlockRows& blocks);
using UpdateFunction = tavrin::SiteUpdate (*)(double cav_mean, double cav_var, double a, double b);

// The sequential frame on a copy of the design (through the column map) whose rows with
// signs(i) = 0 are negated (none when signs is empty), reaching the sites through a function
// pointer, so that the frame is compiled once for every model. Prior sites are the unit rows
// appended to the copy.
tavrin::EPResult sequential_schedule(const arma::mat& design, const ColumnMap& map,
                                     const arma::vec& signs, const tavrin::SiteModel& rows,
                                     double v, const tavrin::EPControl& control,
                                     OptionalPriorSites prior) {
  arma::mat X;
  if (map.empty()) {
    X = design;
  } else {
    X.set_size(design.n_rows, design.n_cols);
    for (arma::uword j = 0; j < X.n_cols; ++j) {
      for (arma::uword i = 0; i < X.n_rows; ++i) X(i, j) = map(design(i, j), j);
    }
  }
  tavrin::EPEngine<tavrin::SiteModel> engine;
  engine.control = control;
  const arma::uword n = X.n_rows;
  const arma::vec Y = signs.n_elem ? signs : arma::vec(n, arma::fill::ones);
  if (prior) {
    const tavrin::RowAndPriorSites all{rows, n, *prior};
    engine.sites = tavrin::erase_sites(all);
    const arma::uword p = X.n_cols;
    arma::mat with_units = arma::join_cols(X, arma::eye(p, p));
    X.reset();
    engine(std::move(with_units), arma::join_cols(Y, arma::vec(p, arma::fill::ones)),
           control.damping, v);
  } else {
    engine.sites = rows;
    engine(std::move(X), arma::mat(Y), control.damping, v);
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
  result.site_log_norm = engine.log_norm.head(n);
  return result;
}

// The parallel schedule, likewise compiled once, on blocks of the rows.
tavrin::EPResult parallel_schedule(const arma::mat& X, const ColumnMap& map, const arma::vec& Y,
                                   const tavrin::SiteModel& rows, double v,
                                   const tavrin::EPControl& control, OptionalPriorSites prior,
                                   const BlockRows& blocks) {
  std::unique_ptr<tavrin::ScaledCentredRows> coordinates;
  if (!map.empty()) coordinates.reset(new tavrin::ScaledCentredRows(map.scale, map.centre));
  const tavrin::SiteModel prior_model = prior ? tavrin::erase_sites(*prior) : tavrin::SiteModel{};
  return tavrin::parallel_ep(X, Y, rows, v, control, prior ? &prior_model : nullptr, blocks,
                             coordinates.get());
}

// The schedules, each called with the design, the outcome signs of its rows (0 negates a row;
// empty: every row positive) and the sites.
template <class Sites>
tavrin::EPResult run_sequential(const arma::mat& X, const ColumnMap& map, const arma::vec& Y,
                                const Sites& sites, double v, const tavrin::EPControl& control,
                                OptionalPriorSites prior, const BlockRows&) {
  return sequential_schedule(X, map, Y, tavrin::erase_sites(sites), v, control, prior);
}

template <class Sites>
tavrin::EPResult run_parallel(const arma::mat& X, const ColumnMap& map, const arma::vec& Y,
                              const Sites& sites, double v, const tavrin::EPControl& control,
                              OptionalPriorSites prior, const BlockRows& blocks) {
  return parallel_schedule(X, map, Y, tavrin::erase_sites(sites), v, control, prior, blocks);
}

template <class Sites>
using Schedule = tavrin::EPResult (*)(const arma::mat&, const ColumnMap&, const arma::vec&,
                                      const Sites&, double, const tavrin::EPControl&,
                                      OptionalPriorSites, const BlockRows&);

// Exact moments: rows keep their sign (every outcome positive: no signs given); each has its
// offset and counts.
template <class Link, Schedule<tavrin::BinomialSites<Link>> run>
tavrin::EPResult exact_fit(const arma::mat& X, const ColumnMap& map, const Rows& rows, double v,
                           const tavrin::EPControl& control, OptionalPriorSites prior,
                           const BlockRows& blocks) {
  const tavrin::BinomialSites<Link> sites{rows.offset.memptr(), rows.successes.memptr(),
                                          rows.failures.memptr()};
  return run(X, map, arma::vec(), sites, v, control, prior, blocks);
}

// Closed forms: 0/1 responses without offsets or prior sites, as the engines' direct interface
// takes them (the R side refuses anything else).
template <class Site, Schedule<tavrin::PlainSites<Site>> run>
tavrin::EPResult closed_form_fit(const arma::mat& X, const ColumnMap& map, const Rows& rows,
                                 double v, const tavrin::EPControl& control, OptionalPriorSites,
                                 const BlockRows& blocks) {
  return run(X, map, rows.successes, tavrin::PlainSites<Site>(), v, control, nullptr, blocks);
}

template <class Site>
tavrin::SiteUpdate closed_form_update(double cav_mean, double cav_var, double, double) {
  return Site::update(cav_mean, cav_var);
}

// One row per site model, keyed by link and moments as the R side keys its own table, with the
// update of one site and the engine of each schedule.
// The rows of one shard of a sharded fit, kept by the worker that holds them between sweeps:
// views of the R vectors (protected by the external pointer that owns this object), the sites
// and the row block that sweeps them.
struct ShardRows {
  arma::uword n = 0, p = 0;
  const double* x = nullptr;
  Rows rows;
  arma::vec positive;
  std::shared_ptr<const void> sites_object;
  tavrin::SiteModel sites{nullptr, nullptr};
  std::unique_ptr<tavrin::parallel_detail::Threads> threads;
  std::unique_ptr<tavrin::parallel_detail::RowBlock> block;
  std::unique_ptr<tavrin::parallel_detail::PartialSums> sums;
  tavrin::parallel_detail::Posterior post;
};

using ShardSites = void (*)(ShardRows& shard);

// Exact moments: rows keep their sign; each has its offset and counts.
template <class Link>
void exact_shard_sites(ShardRows& shard) {
  const auto sites = std::make_shared<tavrin::BinomialSites<Link>>(tavrin::BinomialSites<Link>{
      shard.rows.offset.memptr(), shard.rows.successes.memptr(), shard.rows.failures.memptr()});
  shard.sites = tavrin::erase_sites(*sites);
  shard.sites_object = sites;
  shard.positive.ones(shard.n);
}

struct SiteModelRow {
  const char* link;
  const char* moments;
  UpdateFunction update;
  FitFunction sequential;
  FitFunction parallel;
  ShardSites shard;  // null where the model serves no sharded fits
};

template <class Link>
constexpr SiteModelRow exact_row(const char* link) {
  return {link, "exact", &tavrin::binomial_update<Link>,
          &exact_fit<Link, &run_sequential<tavrin::BinomialSites<Link>>>,
          &exact_fit<Link, &run_parallel<tavrin::BinomialSites<Link>>>,
          &exact_shard_sites<Link>};
}

template <class Site>
constexpr SiteModelRow closed_form_row(const char* link) {
  return {link, "closed_form", &closed_form_update<Site>,
          &closed_form_fit<Site, &run_sequential<tavrin::PlainSites<Site>>>,
          &closed_form_fit<Site, &run_parallel<tavrin::PlainSites<Site>>>, nullptr};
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

// Whether the list has an element of that name.
bool has_element(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t k = 0; k < Rf_xlength(list); ++k) {
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return true;
  }
  return false;
}

// The prior sites named by a character vector of families and a double vector of degrees of
// freedom, one of each per coefficient; the control's optional "floor_prior_tails" floors the
// precisions of the Student-t sites.
tavrin::PriorSites prior_sites(SEXP families, SEXP df, SEXP control_list) {
  tavrin::PriorSites prior;
  for (R_xlen_t j = 0; j < Rf_xlength(families); ++j) {
    prior.family.push_back(&tavrin::find_prior_family(CHAR(STRING_ELT(families, j))));
    prior.df.push_back(REAL(df)[j]);
  }
  prior.floor_tails = has_element(control_list, "floor_prior_tails") &&
                      list_number(control_list, "floor_prior_tails") != 0.0;
  return prior;
}

// The row blocks of the control ("blocks": numbers of rows adding up to n), or none.
BlockRows control_blocks(SEXP list, arma::uword n) {
  BlockRows blocks;
  if (!has_element(list, "blocks")) return blocks;
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  SEXP value = R_NilValue;
  for (R_xlen_t k = 0; k < Rf_xlength(list); ++k) {
    if (std::strcmp(CHAR(STRING_ELT(names, k)), "blocks") == 0) value = VECTOR_ELT(list, k);
  }
  if (Rf_isNull(value)) return blocks;
  if (TYPEOF(value) != REALSXP) throw std::invalid_argument("the control's 'blocks' must be doubles");
  double total = 0.0;
  for (R_xlen_t k = 0; k < Rf_xlength(value); ++k) {
    const double rows = REAL(value)[k];
    if (!(rows >= 1.0 && rows == std::floor(rows))) {
      throw std::invalid_argument("the control's 'blocks' must be whole numbers of rows");
    }
    blocks.push_back(arma::uword(rows));
    total += rows;
  }
  if (total != double(n)) throw std::invalid_argument("the control's 'blocks' must add up to n");
  return blocks;
}

// The element of the list of that name, or NULL.
SEXP list_element(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t k = 0; k < Rf_xlength(list); ++k) {
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(list, k);
  }
  return R_NilValue;
}

// The column map of the control ("column_scale" and "column_centre": the engine's design is
// (x_ij - centre_j) * scale_j, the first column the intercept's column of ones whose centre is
// 0), or none.
ColumnMap control_column_map(SEXP list, arma::uword p) {
  ColumnMap map;
  SEXP scale = list_element(list, "column_scale"), centre = list_element(list, "column_centre");
  if (Rf_isNull(scale)) return map;
  if (TYPEOF(scale) != REALSXP || TYPEOF(centre) != REALSXP ||
      arma::uword(Rf_xlength(scale)) != p || arma::uword(Rf_xlength(centre)) != p ||
      REAL(centre)[0] != 0.0) {
    throw std::invalid_argument("the control's column map needs a scale and a centre per "
                                "column, the first column's centre 0");
  }
  map.scale.assign(REAL(scale), REAL(scale) + p);
  map.centre.assign(REAL(centre), REAL(centre) + p);
  return map;
}

// The progress of a traced run: a line at least every second, naming the stage that runs when
// no sweep has ended in that time.
struct Progress {
  explicit Progress(double offset)
      : start(std::chrono::steady_clock::now()), offset(offset), last(offset) {}
  double elapsed() const {
    const std::chrono::duration<double> since = std::chrono::steady_clock::now() - start;
    return offset + since.count();
  }
  void printed() {
    R_FlushConsole();
    last = elapsed();
  }
  void heartbeat() {
    const double now = elapsed();
    if (now - last < 1.0) return;
    Rprintf("EP: %s is running, %.2f s\n", stage.c_str(), now);
    printed();
  }
  const std::chrono::steady_clock::time_point start;
  const double offset;
  double last;
  std::string stage = "the fit";
};

tavrin::EPControl read_control(SEXP control_list) {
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
  if (list_number(control_list, "trace") != 0.0) {
    // the times count from the start of the user's call, which began `before` seconds ago
    SEXP before = list_element(control_list, "trace_elapsed");
    const double offset = Rf_isNull(before) ? 0.0 : Rf_asReal(before);
    const auto progress = std::make_shared<Progress>(offset);
    control.on_sweep = [progress](int sweep, double rel_change, double Z) {
      const bool extrapolated = progress->stage == tavrin::parallel_detail::kExtrapolatedSweep;
      Rprintf("EP sweep %3d: relative change %.3e, log evidence %.6f, %.2f s%s\n", sweep,
              rel_change, Z, progress->elapsed(), extrapolated ? " (extrapolated)" : "");
      progress->printed();
    };
    control.on_stage = [progress](const char* name) { progress->stage = name; };
    control.check_interrupt = [progress] {
      tavrin::check_user_interrupt();
      progress->heartbeat();
    };
  }
  // An attempt that the caller follows with others if it fails is abandoned when its relative
  // change has not reached a new low for the control's "stall_sweeps" sweeps: an undamped
  // parallel schedule caught in a cycle changes by the same amounts until max_sweeps.
  if (has_element(control_list, "stall_sweeps")) {
    const int stall = int(list_count(control_list, "stall_sweeps", 1, 2147483647.0));
    const auto report = control.on_sweep;
    const auto lowest = std::make_shared<std::pair<double, int>>(R_PosInf, 0);
    control.on_sweep = [report, lowest, stall](int sweep, double rel_change, double Z) {
      if (report) report(sweep, rel_change, Z);
      if (rel_change < lowest->first) {
        *lowest = {rel_change, sweep};
      } else if (sweep - lowest->second >= stall) {
        char reason[160];
        std::snprintf(reason, sizeof reason,
                      "stopped at sweep %d: the relative change had not fallen below %.3g, its "
                      "value at sweep %d",
                      sweep, lowest->first, lowest->second);
        throw std::runtime_error(reason);
      }
    };
  }
  return control;
}

// Whether the covariance has a Cholesky factor, found on the fit's threads: the test that a
// user's covariance is positive definite.
bool has_cholesky_factor(const arma::mat& V, const tavrin::EPControl& control) {
  if (V.n_elem == 0) return true;
  if (!V.is_finite()) return false;
  arma::mat factor = V;
  tavrin::parallel_detail::WorkerPool pool(
      unsigned(std::min<arma::uword>(std::max(1u, control.threads), V.n_rows / 24 + 1)));
  try {
    tavrin::parallel_detail::cholesky_upper(factor, pool, control.check_interrupt);
  } catch (const std::runtime_error&) {
    return false;
  }
  return true;
}

// An R double vector with the elements of v, which is then emptied, so that the two are not held
// at once beside other copies. Slices of 2^16 elements are copied on the pool's threads, which
// so share the first touches (and the kernel's zeroing) of the new vector's pages: on one
// thread the three vectors of a fit of 1e6 rows took 8 ms.
SEXP vector_moved(arma::vec& v, tavrin::parallel_detail::WorkerPool& pool) {
  SEXP list = PROTECT(tavrin::result_list({{"", tavrin::ListElement::Unset{R_xlen_t(v.n_elem)}}}));
  SEXP out = VECTOR_ELT(list, 0);
  const double* from = v.memptr();
  double* to = REAL(out);
  const std::size_t n = v.n_elem, slice = std::size_t(1) << 16;
  pool.run((n + slice - 1) / slice, [&](std::size_t k, unsigned) {
    const std::size_t begin = k * slice, end = std::min(n, begin + slice);
    std::copy(from + begin, from + end, to + begin);
  }, {});
  v.reset();
  UNPROTECT(1);
  return out;
}

// The result list of a fit; the rows' vectors are moved into R one at a time.
SEXP fit_result(tavrin::EPResult& result, const tavrin::EPControl& control) {
  const bool factors = has_cholesky_factor(result.V, control);
  const std::size_t slices = std::max<std::size_t>(1, result.site_precision.n_elem >> 16);
  tavrin::parallel_detail::WorkerPool pool(
      unsigned(std::min<std::size_t>(std::max(1u, control.threads), slices)));
  Rcpp::Shield<SEXP> precision(vector_moved(result.site_precision, pool));
  Rcpp::Shield<SEXP> shift(vector_moved(result.site_shift, pool));
  Rcpp::Shield<SEXP> log_norm(vector_moved(result.site_log_norm, pool));
  return tavrin::result_list({{"m", result.m},
                              {"V", result.V},
                              {"Z", result.Z},
                              {"sweeps", double(result.sweeps)},
                              {"converged", result.converged ? 1.0 : 0.0},
                              {"rel_change", result.rel_change},
                              {"site_precision", SEXP(precision)},
                              {"site_shift", SEXP(shift)},
                              {"site_log_norm", SEXP(log_norm)},
                              {"covariance_factors", factors ? 1.0 : 0.0}});
}

SEXP fit(SEXP x, SEXP offset, SEXP successes, SEXP failures, SEXP prior_var, SEXP link,
         SEXP moments, SEXP schedule, SEXP control_list, SEXP prior_families, SEXP prior_df) {
  const SiteModelRow& model = find_site_model(link, moments);
  const std::string schedule_name = Rcpp::as<std::string>(schedule);
  const FitFunction run = (schedule_name == "parallel") ? model.parallel : model.sequential;
  const tavrin::EPControl control = read_control(control_list);

  // The design and rows are read in place; the sequential schedule makes the one copy of the
  // design it works on.
  const arma::mat X(REAL(x), arma::uword(Rf_nrows(x)), arma::uword(Rf_ncols(x)), false, true);
  const Rows rows{view(offset), view(successes), view(failures)};
  const tavrin::PriorSites prior = prior_sites(prior_families, prior_df, control_list);
  if (prior.size() != 0 && prior.size() != X.n_cols) {
    throw std::invalid_argument("the prior names one family per coefficient");
  }
  const ColumnMap map = control_column_map(control_list, X.n_cols);
  tavrin::EPResult result = run(X, map, rows, Rf_asReal(prior_var), control,
                                prior.any() ? &prior : nullptr,
                                control_blocks(control_list, X.n_rows));
  // the shifts on the linear predictor with its offset, x_i'theta + offset_i
  for (arma::uword i = 0; i < result.site_shift.n_elem; ++i) {
    result.site_shift[i] = result.site_shift[i] + result.site_precision[i] * rows.offset[i];
  }
  return fit_result(result, control);
}

// The rows of a shard from its engine design x (n x p, doubles), offsets and weighted counts:
// an external pointer to them, with the R vectors kept alive by it. The design is read in
// place, not copied.
SEXP shard_rows(SEXP x, SEXP offset, SEXP successes, SEXP failures, SEXP link, SEXP moments,
                SEXP threads) {
  const SiteModelRow& model = find_site_model(link, moments);
  if (!model.shard) throw std::invalid_argument("this site model serves no sharded fits");
  std::unique_ptr<ShardRows> shard(new ShardRows);
  shard->n = arma::uword(Rf_nrows(x));
  shard->p = arma::uword(Rf_ncols(x));
  shard->x = REAL(x);
  shard->rows = Rows{view(offset), view(successes), view(failures)};
  if (shard->rows.offset.n_elem != shard->n || shard->rows.successes.n_elem != shard->n ||
      shard->rows.failures.n_elem != shard->n) {
    throw std::invalid_argument("a shard needs one offset and count of each per row");
  }
  model.shard(*shard);
  const arma::uword groups = tavrin::parallel_detail::groups_of(shard->n);
  const double wanted = Rf_asReal(threads);
  shard->threads.reset(new tavrin::parallel_detail::Threads(
      unsigned(std::min<double>(double(groups), std::max(1.0, wanted))), shard->p));
  shard->block.reset(new tavrin::parallel_detail::RowBlock(
      shard->x, shard->n, shard->n, shard->p, shard->positive.memptr(), shard->sites, 0));
  shard->sums.reset(new tavrin::parallel_detail::PartialSums(shard->p));
  SEXP kept = PROTECT(Rf_list4(x, offset, successes, failures));
  SEXP pointer = PROTECT(R_MakeExternalPtr(shard.get(), R_NilValue, kept));
  R_RegisterCFinalizerEx(pointer, [](SEXP p) {
    delete static_cast<ShardRows*>(R_ExternalPtrAddr(p));
    R_ClearExternalPtr(p);
  }, TRUE);
  shard.release();
  UNPROTECT(2);
  return pointer;
}

ShardRows& shard_of(SEXP pointer) {
  if (TYPEOF(pointer) != EXTPTRSXP || !R_ExternalPtrAddr(pointer)) {
    throw std::invalid_argument(
        "the shard's rows are gone from its worker (a saved and restored session, or a restarted "
        "worker); load the shards again with ep_shards()");
  }
  return *static_cast<ShardRows*>(R_ExternalPtrAddr(pointer));
}

tavrin::parallel_detail::Mode sweep_mode(SEXP mode) {
  const std::string name = Rcpp::as<std::string>(mode);
  if (name == "newton") return tavrin::parallel_detail::Mode::newton;
  if (name == "sampled_newton") return tavrin::parallel_detail::Mode::sampled_newton;
  if (name == "ep") return tavrin::parallel_detail::Mode::ep;
  if (name == "prior") return tavrin::parallel_detail::Mode::prior;
  throw std::invalid_argument("no sweep mode \"" + name + "\"");
}

// The number of elements of the upper triangle of a p x p matrix.
arma::uword upper_size(arma::uword p) { return p * (p + 1) / 2; }

// One sweep of a shard's rows from the broadcast posterior (the mean and the packed strips of
// the factor): its partial sums, X'TX as its upper triangle column by column, h and the sum of
// the log site terms.
SEXP shard_sweep(SEXP pointer, SEXP mode, SEXP damping, SEXP mean, SEXP packed) {
  ShardRows& shard = shard_of(pointer);
  const arma::uword p = shard.p;
  if (arma::uword(Rf_xlength(mean)) != p) {
    throw std::invalid_argument("the broadcast mean does not have one element per column");
  }
  tavrin::parallel_detail::Posterior& post = shard.post;
  post.mu = arma::vec(REAL(mean), p);
  // Newton steps read the mean only, and the first comes before any factor.
  const tavrin::parallel_detail::Mode how = sweep_mode(mode);
  if (how == tavrin::parallel_detail::Mode::ep) {
    if (post.strip_start.empty()) {
      tavrin::blocks::pack_upper_strips(arma::mat(p, p, arma::fill::zeros), post.packed,
                                        post.strip_start);
    }
    if (arma::uword(Rf_xlength(packed)) != post.packed.size()) {
      throw std::invalid_argument("the broadcast factor does not have the size of the packed strips");
    }
    std::copy(REAL(packed), REAL(packed) + post.packed.size(), post.packed.begin());
  }
  tavrin::parallel_detail::PartialSums& sums = *shard.sums;
  const std::function<void()> check = tavrin::check_user_interrupt;
  shard.block->sweep(how, Rf_asReal(damping), post, *shard.threads, check, sums);
  arma::mat cross(upper_size(p), 1);
  for (arma::uword j = 0, k = 0; j < p; ++j) {
    for (arma::uword l = 0; l <= j; ++l) cross[k++] = sums.cross(l, j);
  }
  return tavrin::result_list({{"cross", cross}, {"h", arma::mat(sums.h)}, {"z", sums.z}});
}

SEXP shard_reset(SEXP pointer) {
  shard_of(pointer).block->reset();
  return R_NilValue;
}

// The precisions of a shard's row sites as its latest sweep left them.
SEXP shard_site_precisions(SEXP pointer) {
  return tavrin::result_list({{"precision", shard_of(pointer).block->tau()}});
}

// The gatherer of a sharded fit: an R function of the sweep's mode, damping, mean and packed
// factor that returns the partial sums of every shard, in the order of the shards, as
// shard_sweep() gives them. It is called from the calling thread.
class ShardGatherer : public tavrin::parallel_detail::Gatherer {
 public:
  ShardGatherer(SEXP gather, arma::uword p) : gather_(gather), p_(p), part_(p) {}

  void gather(tavrin::parallel_detail::Mode mode, double damping,
              const tavrin::parallel_detail::Posterior& post,
              tavrin::parallel_detail::PartialSums& total) override {
    const char* name = mode == tavrin::parallel_detail::Mode::newton           ? "newton"
                       : mode == tavrin::parallel_detail::Mode::sampled_newton ? "sampled_newton"
                       : mode == tavrin::parallel_detail::Mode::ep             ? "ep"
                                                                                : "prior";
    total.zeros();
    if (mode == tavrin::parallel_detail::Mode::prior) return;
    Rcpp::NumericVector mean(post.mu.begin(), post.mu.end());
    Rcpp::NumericVector packed(post.packed.begin(), post.packed.end());
    Rcpp::List parts(gather_(Rcpp::String(name), damping, mean, packed));
    part_.cross.zeros();
    for (R_xlen_t s = 0; s < parts.size(); ++s) {
      Rcpp::List part(parts[s]);
      const Rcpp::NumericVector cross = part["cross"], h = part["h"], z = part["z"];
      if (arma::uword(cross.size()) != upper_size(p_) || arma::uword(h.size()) != p_ ||
          z.size() != 1) {
        throw std::invalid_argument("a shard's partial sums do not have the sizes of the fit");
      }
      for (arma::uword j = 0, k = 0; j < p_; ++j) {
        for (arma::uword l = 0; l <= j; ++l) part_.cross(l, j) = cross[k++];
      }
      std::copy(h.begin(), h.end(), part_.h.begin());
      part_.z = z[0];
      tavrin::parallel_detail::add_sums(total, part_);
    }
  }

  void sites(arma::vec& precision, arma::vec& shift, arma::vec& log_norm) override {
    precision.reset();
    shift.reset();
    log_norm.reset();
  }

 private:
  Rcpp::Function gather_;
  const arma::uword p_;
  tavrin::parallel_detail::PartialSums part_;
};

// The coordinator of a sharded fit of n rows and p coefficients, whose rows are reached by the
// R function gather.
SEXP fit_shards(SEXP n, SEXP p, SEXP prior_var, SEXP control_list, SEXP prior_families,
                SEXP prior_df, SEXP gather) {
  const tavrin::EPControl control = read_control(control_list);
  const arma::uword columns = arma::uword(Rf_asReal(p));
  const tavrin::PriorSites prior = prior_sites(prior_families, prior_df, control_list);
  if (prior.size() != 0 && prior.size() != columns) {
    throw std::invalid_argument("the prior names one family per coefficient");
  }
  const tavrin::SiteModel prior_model = tavrin::erase_sites(prior);
  tavrin::parallel_detail::Threads threads(std::max(1u, control.threads), columns);
  ShardGatherer rows(gather, columns);
  tavrin::parallel_detail::ParallelEP engine(arma::uword(Rf_asReal(n)), columns, rows,
                                             prior.any() ? &prior_model : nullptr,
                                             Rf_asReal(prior_var), control, threads);
  tavrin::EPResult result = engine.fit();
  return fit_result(result, control);
}

// The log prior density of each row of beta (S x p) under the priors of prior_arguments.h,
// and its gradient (S x p).
SEXP prior_log_density(SEXP beta, SEXP priors) {
  if (TYPEOF(beta) != REALSXP || !Rf_isMatrix(beta)) {
    throw std::runtime_error("the draws must be a double matrix");
  }
  const arma::mat draws(REAL(beta), arma::uword(Rf_nrows(beta)), arma::uword(Rf_ncols(beta)),
                        false, true);
  const tavrin::CoefficientPriors table = tavrin::coefficient_priors(priors, draws.n_cols);
  arma::vec total;
  arma::mat slope;
  tavrin::coefficient_log_prior(table, draws, total, slope);
  return tavrin::result_list({{"log_density", total}, {"slope", slope}});
}

// The undamped site updates of one site model for vectors of cavity means and variances and
// of counts.
SEXP site_updates(SEXP link, SEXP moments, SEXP cav_mean, SEXP cav_var, SEXP successes,
                  SEXP failures) {
  const SiteModelRow& model = find_site_model(link, moments);
  const arma::uword n = arma::uword(Rf_xlength(cav_mean));
  for (SEXP v : {cav_mean, cav_var, successes, failures}) {
    if (TYPEOF(v) != REALSXP || arma::uword(Rf_xlength(v)) != n) {
      throw std::runtime_error(
          "the cavities' means and variances and the counts must be doubles of one length");
    }
  }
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

// The threads for the chunks of rows of an n x p design: at most `wanted`, and no more than
// there are chunks.
unsigned chunk_threads(SEXP wanted, arma::uword n, arma::uword p) {
  const double threads = Rf_asReal(wanted);
  if (!(threads >= 1.0 && threads <= 65536.0)) {
    throw std::invalid_argument("the number of threads is out of range");
  }
  const double chunks = double(tavrin::design_rows::chunks_of(n, p));
  return unsigned(std::max<double>(1.0, std::min<double>(threads, chunks)));
}

arma::mat read_design(SEXP x) {
  return arma::mat(REAL(x), arma::uword(Rf_nrows(x)), arma::uword(Rf_ncols(x)), false, true);
}

SEXP count_non_finite(SEXP x, SEXP threads) {
  const arma::mat X = read_design(x);
  tavrin::parallel_detail::WorkerPool pool(chunk_threads(threads, X.n_rows, X.n_cols));
  const std::function<void()> check = tavrin::check_user_interrupt;
  return tavrin::result_list({{"count", tavrin::design_rows::count_non_finite(X, pool, check)}});
}

// The weighted means of the columns and their sums of squares about them, for weights summing to
// total.
SEXP column_moments(SEXP x, SEXP weights, SEXP total, SEXP threads) {
  const arma::mat X = read_design(x);
  if (!Rf_isNull(weights) && arma::uword(Rf_xlength(weights)) != X.n_rows) {
    throw std::invalid_argument("the column moments need one weight per row, or none");
  }
  tavrin::parallel_detail::WorkerPool pool(chunk_threads(threads, X.n_rows, X.n_cols));
  const std::function<void()> check = tavrin::check_user_interrupt;
  arma::vec mean, centred_squares;
  tavrin::design_rows::column_moments(X, Rf_isNull(weights) ? nullptr : REAL(weights),
                                      Rf_asReal(total), pool, check, mean,
                                      centred_squares);
  return tavrin::result_list({{"mean", mean}, {"centred_squares", centred_squares}});
}

SEXP count_values(SEXP x, SEXP lower, SEXP upper, SEXP tolerance, SEXP threads) {
  const arma::uword n = arma::uword(Rf_xlength(x));
  tavrin::parallel_detail::WorkerPool pool(chunk_threads(threads, n, 1));
  const std::function<void()> check = tavrin::check_user_interrupt;
  const tavrin::design_rows::ValueCounts counts = tavrin::design_rows::count_values(
      REAL(x), n, Rf_asReal(lower), Rf_asReal(upper), Rf_asReal(tolerance), pool, check);
  return tavrin::result_list({{"outside", counts.outside}, {"not_whole", counts.not_whole}});
}

SEXP largest_count(SEXP successes, SEXP failures) {
  if (Rf_xlength(successes) != Rf_xlength(failures)) {
    throw std::invalid_argument("the counts need as many successes as failures");
  }
  return Rf_ScalarReal(tavrin::design_rows::largest_sum(REAL(successes), REAL(failures),
                                                        arma::uword(Rf_xlength(successes))));
}

// Whether every element of column j (from 1) of the double matrix x equals value.
SEXP column_equals(SEXP x, SEXP j, SEXP value) {
  const arma::mat X = read_design(x);
  const double column = Rf_asReal(j), wanted = Rf_asReal(value);
  if (!(column >= 1.0 && column <= double(X.n_cols))) {
    throw std::invalid_argument("no such column");
  }
  const double* col = X.colptr(arma::uword(column) - 1);
  bool equal = true;
  for (arma::uword i = 0; i < X.n_rows && equal; ++i) equal = col[i] == wanted;
  return Rf_ScalarLogical(equal ? TRUE : FALSE);
}

// The column map of the engine's design: none when scale is empty.
tavrin::design_rows::ColumnMap column_map(SEXP centre, SEXP scale) {
  tavrin::design_rows::ColumnMap map;
  if (Rf_xlength(scale) == 0) return map;
  map.centre.assign(REAL(centre), REAL(centre) + Rf_xlength(centre));
  map.scale.assign(REAL(scale), REAL(scale) + Rf_xlength(scale));
  return map;
}

SEXP row_norm_summary(SEXP x, SEXP centre, SEXP scale, SEXP limit, SEXP threads) {
  const arma::mat X = read_design(x);
  const tavrin::design_rows::ColumnMap map = column_map(centre, scale);
  if (!map.empty() && (map.scale.size() != X.n_cols || map.centre.size() != X.n_cols)) {
    throw std::invalid_argument("the column map needs a centre and a scale per column");
  }
  tavrin::parallel_detail::WorkerPool pool(chunk_threads(threads, X.n_rows, X.n_cols));
  const std::function<void()> check = tavrin::check_user_interrupt;
  const tavrin::design_rows::RowNormSummary summary =
      tavrin::design_rows::row_norm_summary(X, map, Rf_asReal(limit), 5, pool, check);
  arma::mat first(summary.first_too_large.size(), 1);
  for (arma::uword k = 0; k < first.n_elem; ++k) first[k] = double(summary.first_too_large[k] + 1);
  return tavrin::result_list({{"too_large", summary.too_large},
                              {"first_too_large", first},
                              {"largest", summary.largest}});
}

// The predictive probability of the site model of link and moments, as the R side's table
// has it: the probit's closed form for both probit models, the probit approximation of the
// logistic integral for the logit's closed form, and otherwise the exp of the log normaliser
// of one success against N(mean, var).
tavrin::design_rows::Predictive predictive_of(const SiteModelRow& model) {
  if (std::strcmp(model.link, "probit") == 0) {
    return [](double mean, double var) {
      return 0.5 * std::erfc(-(mean / std::sqrt(1.0 + var)) / std::sqrt(2.0));
    };
  }
  if (std::strcmp(model.moments, "closed_form") == 0) {
    return [](double mean, double var) {
      const double pi = 3.141592653589793238462643383280;
      return 1.0 / (1.0 + std::exp(-(mean / std::sqrt(1.0 + pi * var / 8.0))));
    };
  }
  const UpdateFunction update = model.update;
  return [update](double mean, double var) { return std::exp(update(mean, var, 1.0, 0.0).log_norm); };
}

// The rows' linear predictors x_i'm + offset_i under the posterior N(m, V), their posterior sds
// when asked for, and, with a link, their predictive probabilities and the deviance of the
// proportions y with weights w at them (when y is given).
SEXP fitted_rows(SEXP x, SEXP offset, SEXP mean, SEXP covariance, SEXP link, SEXP moments,
                 SEXP y, SEXP weights, SEXP want_sd, SEXP threads) {
  const arma::uword n = arma::uword(Rf_nrows(x)), p = arma::uword(Rf_ncols(x));
  const bool probabilities = !Rf_isNull(link), deviance = probabilities && !Rf_isNull(y);
  const bool sd = Rf_asLogical(want_sd) == TRUE;
  if (arma::uword(Rf_xlength(mean)) != p ||
      (!Rf_isNull(offset) && arma::uword(Rf_xlength(offset)) != n) ||
      (deviance && (arma::uword(Rf_xlength(y)) != n || arma::uword(Rf_xlength(weights)) != n))) {
    throw std::invalid_argument("the fitted rows need one mean per column and one offset, y and "
                                "weight per row");
  }
  const R_xlen_t rows_out = R_xlen_t(n);
  using Unset = tavrin::ListElement::Unset;
  Rcpp::Shield<SEXP> out(tavrin::result_list({{"mean", Unset{rows_out}},
                                              {"probability", Unset{probabilities ? rows_out : 0}},
                                              {"sd", Unset{sd ? rows_out : 0}},
                                              {"deviance", Unset{deviance ? 1 : 0}}}));
  const arma::mat X = read_design(x);
  const arma::vec m(REAL(mean), p, false, true);
  const arma::mat V(REAL(covariance), p, p, false, true);
  tavrin::design_rows::Predictive predictive;
  if (probabilities) predictive = predictive_of(find_site_model(link, moments));
  const tavrin::design_rows::FittedRows rows{REAL(VECTOR_ELT(out, 0)),
                                             probabilities ? REAL(VECTOR_ELT(out, 1)) : nullptr,
                                             sd ? REAL(VECTOR_ELT(out, 2)) : nullptr};
  tavrin::parallel_detail::WorkerPool pool(chunk_threads(threads, n, p));
  const std::function<void()> check = tavrin::check_user_interrupt;
  const double total = tavrin::design_rows::fitted_rows(
      X, Rf_isNull(offset) ? nullptr : REAL(offset), m, V, predictive,
      deviance ? REAL(y) : nullptr, deviance ? REAL(weights) : nullptr, rows, pool, check);
  if (deviance) REAL(VECTOR_ELT(out, 3))[0] = total;
  return out;
}

}  // namespace

// Called from R with a double matrix x, three double vectors of its rows (offsets, successes,
// failures), the prior variance, three names and a control list, all checked by the caller.
// The prior sites are named by a character vector of families, one per coefficient or none,
// and a double vector of their degrees of freedom.
extern "C" SEXP tavrin_fit(SEXP x, SEXP offset, SEXP successes, SEXP failures, SEXP prior_var,
                           SEXP link, SEXP moments, SEXP schedule, SEXP control,
                           SEXP prior_families, SEXP prior_df) {
  return tavrin::guarded([&] {
    return fit(x, offset, successes, failures, prior_var, link, moments, schedule, control,
               prior_families, prior_df);
  });
}

// Called from R with the engine design of a shard (a double matrix), three double vectors of
// its rows, the link and moments names and the number of threads.
extern "C" SEXP tavrin_shard_rows(SEXP x, SEXP offset, SEXP successes, SEXP failures, SEXP link,
                                  SEXP moments, SEXP threads) {
  return tavrin::guarded([&] { return shard_rows(x, offset, successes, failures, link, moments, threads); });
}

// Called from R with a shard's external pointer, the mode name, the damping, the mean and the
// packed factor (double vectors).
extern "C" SEXP tavrin_shard_sweep(SEXP pointer, SEXP mode, SEXP damping, SEXP mean,
                                   SEXP packed) {
  return tavrin::guarded([&] { return shard_sweep(pointer, mode, damping, mean, packed); });
}

extern "C" SEXP tavrin_shard_reset(SEXP pointer) {
  return tavrin::guarded([&] { return shard_reset(pointer); });
}

extern "C" SEXP tavrin_shard_site_precisions(SEXP pointer) {
  return tavrin::guarded([&] { return shard_site_precisions(pointer); });
}

// Called from R with the numbers of rows and coefficients, the prior variance, a control list,
// the prior families and degrees of freedom, and the gathering function.
extern "C" SEXP tavrin_fit_shards(SEXP n, SEXP p, SEXP prior_var, SEXP control, SEXP families,
                                  SEXP df, SEXP gather) {
  return tavrin::guarded([&] { return fit_shards(n, p, prior_var, control, families, df, gather); });
}

// Called from R with a double matrix of draws and the list of their priors (prior_arguments.h).
extern "C" SEXP tavrin_prior_log_density(SEXP beta, SEXP priors) {
  return tavrin::guarded([&] { return prior_log_density(beta, priors); });
}

// Called from R with a double matrix x (n x p), a double vector of p means and a p x p double
// covariance matrix.
extern "C" SEXP tavrin_row_moments(SEXP x, SEXP mean, SEXP covariance) {
  return tavrin::guarded([&] { return row_moments(x, mean, covariance); });
}

// Called from R with a double matrix and the number of threads.
extern "C" SEXP tavrin_count_non_finite(SEXP x, SEXP threads) {
  return tavrin::guarded([&] { return count_non_finite(x, threads); });
}

// Called from R with two double vectors of the same length.
extern "C" SEXP tavrin_largest_count(SEXP successes, SEXP failures) {
  return tavrin::guarded([&] { return largest_count(successes, failures); });
}

// Called from R with a double matrix, a column number and a number.
extern "C" SEXP tavrin_column_equals(SEXP x, SEXP j, SEXP value) {
  return tavrin::guarded([&] { return column_equals(x, j, value); });
}

// Called from R with a double vector, three numbers and the number of threads.
extern "C" SEXP tavrin_count_values(SEXP x, SEXP lower, SEXP upper, SEXP tolerance,
                                    SEXP threads) {
  return tavrin::guarded([&] { return count_values(x, lower, upper, tolerance, threads); });
}

// Called from R with a double matrix, double weights (one per row, or NULL for unit weights),
// their sum and the number of threads.
extern "C" SEXP tavrin_column_moments(SEXP x, SEXP weights, SEXP total, SEXP threads) {
  return tavrin::guarded([&] { return column_moments(x, weights, total, threads); });
}

// Called from R with a double matrix, the centre and scale of its columns (double vectors,
// empty for none), the limit of the squared norms and the number of threads.
extern "C" SEXP tavrin_row_norm_summary(SEXP x, SEXP centre, SEXP scale, SEXP limit,
                                        SEXP threads) {
  return tavrin::guarded([&] { return row_norm_summary(x, centre, scale, limit, threads); });
}

// Called from R with a double matrix x (n x p), a double offset of n or NULL, a double vector
// of p means, a p x p double covariance, the link and moments names (or NULL link for the
// linear predictors only), double y and weights of n (or NULL y for no deviance), a logical
// and the number of threads.
extern "C" SEXP tavrin_fitted_rows(SEXP x, SEXP offset, SEXP mean, SEXP covariance, SEXP link,
                                   SEXP moments, SEXP y, SEXP weights, SEXP want_sd,
                                   SEXP threads) {
  return tavrin::guarded([&] {
    return fitted_rows(x, offset, mean, covariance, link, moments, y, weights, want_sd, threads);
  });
}

// Called from R with two names and four double vectors of the same length.
extern "C" SEXP tavrin_site_updates(SEXP link, SEXP moments, SEXP cav_mean, SEXP cav_var,
                                    SEXP successes, SEXP failures) {
  return tavrin::guarded([&] {
    return site_updates(link, moments, cav_mean, cav_var, successes, failures);
  });
}
