# Methods for the generics of the Bayesian ecosystem: loo's leave-one-out and WAIC,
# rstantools' log_lik(), posterior's draws formats, emmeans and marginaleffects. Each is
# registered by NAMESPACE for the package that owns the generic, so that it works whether or
# not that package is attached; the packages stay in Suggests.

#' Leave-one-out cross-validation of an EP fit
#'
#' `loo()` estimates the expected log predictive density of each observation of the fit when
#' it is left out (its leave-one-out predictive density) from EP's cavity distributions,
#' without refitting and without draws. `log_lik()` gives the pointwise log likelihood at
#' coefficient draws, the S x n matrix that [loo::loo()] and [loo::waic()] take, and `waic()`
#' applies [loo::waic()] to it.
#'
#' EP approximates the likelihood of each row i by a Gaussian site in its linear predictor
#' \eqn{\eta_i}{eta_i}; the posterior without that site, the cavity
#' \eqn{N(\mu_{-i}, c_i)}{N(mu_-i, c_i)}, is EP's approximation of the leave-one-out posterior
#' of \eqn{\eta_i}{eta_i}. With the posterior \eqn{N(\mu_i, v_i)}{N(mu_i, v_i)} of
#' \eqn{\eta_i}{eta_i} and the site's precision \eqn{\tau_i}{tau_i} and shift
#' \eqn{\nu_i}{nu_i}, \eqn{c_i = 1 / (1 / v_i - \tau_i)}{c_i = 1 / (1 / v_i - tau_i)} and
#' \eqn{\mu_{-i} = c_i (\mu_i / v_i - \nu_i)}{mu_-i = c_i (mu_i / v_i - nu_i)}. The
#' leave-one-out predictive density of the row is then the one-dimensional integral of its
#' binomial likelihood against the cavity, computed by the same quadrature as the fit's site
#' moments, and `p_loo` is the in-sample log predictive density (the same integral against the
#' posterior) less the leave-one-out one. The engine computes that integral when it last
#' updates each site and the fit keeps it (`fit$sites$log_norm`), so beyond the fit loo costs
#' one pass for the variances of the linear predictors and, for rows of counts, one integral
#' against the posterior; fits with the closed-form moments integrate again.
#'
#' What it assumes: that EP's Gaussian is a good approximation of the posterior (the cavity is
#' then the leave-one-out posterior to the same accuracy; see [importance_correction()] for a
#' check), and that the prior does not depend on the row left out. The default autoscaled
#' priors (see [priors]) are scaled by the standard deviations of the predictors, which the
#' left-out row changes a little; the estimate treats the scales as fixed. A row with
#' several trials (a count response, or a 0/1 response with frequency weights) is left out as
#' a whole: its density is that of all its trials, with the binomial coefficient, as
#' [log_lik()][log_lik.ep_glm] and [stats::dbinom()] have it. Rows with zero weight are left
#' out of both.
#'
#' Against brute-force leave-one-out by refitting (`bench/loo.R`: n EP refits without each
#' row, both links, the prior N(0, 25) and the default prior), elpd_loo was within 0.05 on the
#' Pima data (532 rows) and 0.1 on the birth-weight data (189), and the pointwise values
#' within 0.015. The cavity keeps the other sites as they are, while a refit moves them too,
#' which matters for influential observations: on the biopsy data (683 rows, nearly separable)
#' the 4 to 7 rows with a pointwise `p_loo` above 0.5 were off by up to 0.28 and elpd_loo by
#' 0.5 to 0.6, the other rows by at most 0.05. Pareto-smoothed importance sampling from the
#' Gaussian's draws (`loo::loo(log_lik(fit))`) gives nearly the cavities' values there, with
#' small Pareto k for those rows, so its diagnostic does not see this either. The result
#' lists the rows whose `p_loo` exceeds 0.5 (`influential`, also printed), which can be
#' checked by refitting without them; on the Pima data the 1 or 2 such rows were within 0.015.
#' Rows with many trials are such rows more often. The cost was 8 to 15% of the fit's on
#' these data (0.1 to 0.9 ms), and about a third of it at n = 100000, p = 10.
#'
#' @param x,object an `"ep_glm"` fit; for `print()` an `"ep_loo"` object.
#' @param draws the number of coefficient draws from the Gaussian approximation, or a matrix
#'   of them from [draw_coefficients()].
#' @param seed an optional seed for the draws; with a seed the state of the random number
#'   generator is restored afterwards.
#' @param digits the number of digits to print.
#' @param ... not used; any argument given here is an error (for `print()`, ignored).
#' @return `loo()` an object of class `c("ep_loo", "loo")`, as the loo package shapes its
#'   results: `estimates`, a matrix with rows `elpd_loo`, `p_loo` and `looic` and columns
#'   `Estimate` and `SE` (the standard error \eqn{\sqrt{n}}{sqrt(n)} times the standard
#'   deviation of the pointwise values), and `pointwise`, a matrix with those columns and a row
#'   per observation with non-zero weight, and `influential`, the positions of the rows whose
#'   `p_loo` exceeds 0.5. [loo::loo_compare()] ranks it with the results of
#'   other TAVRIN fits and of any other model of the same observations. `log_lik()` a matrix
#'   with a row per draw and a column per observation with non-zero weight; `waic()` loo's
#'   `"waic"` object.
#' @seealso [log_marginal_likelihood()] for the evidence.
#' @examples
#' data(Pima.tr, package = "MASS")
#' small <- ep_glm(type ~ glu + bmi, data = Pima.tr)
#' large <- update(small, . ~ . + age + ped + npreg)
#' loo.ep_glm(small)
#' if (requireNamespace("loo", quietly = TRUE)) {
#'   print(loo::loo_compare(list(small = loo::loo(small), large = loo::loo(large))))
#'   # the same from draws, by Pareto-smoothed importance sampling
#'   loo::loo(log_lik(large, draws = 2000, seed = 1), r_eff = 1)
#' }
#' @exportS3Method loo::loo
#' @export loo.ep_glm
loo.ep_glm <- function(x, ...) {
  refuse_unused(...)
  check_fit(x, "x")
  if (inherits(x, "ep_glm_shards")) {
    stop("loo() needs the rows and their sites, which stay on the workers of a sharded fit",
         call. = FALSE)
  }
  if (is.null(x$sites)) {
    stop("this fit carries no EP sites (it was made by an earlier version of TAVRIN); ",
         "refit it to compute leave-one-out", call. = FALSE)
  }
  counts <- row_counts(x)
  kept <- counts$trials > 0
  rows <- function(values) if (all(kept)) unname(values) else unname(values[kept])
  mean <- rows(x$linear.predictors)
  var <- rows(linear_predictor_moments(x, stats::model.matrix(x))$sd)^2
  cavity_precision <- 1 / var - rows(x$sites$precision)
  if (!all(is.finite(cavity_precision) & cavity_precision > 0)) {
    stop("the cavity distributions of ", sum(!(cavity_precision > 0)), " observation(s) are ",
         "not proper (the site's precision reaches the posterior's), so their leave-one-out ",
         "densities cannot be computed; use loo::loo() on log_lik() draws instead",
         call. = FALSE)
  }
  cavity_var <- 1 / cavity_precision
  cavity_mean <- cavity_var * (mean / var - rows(x$sites$shift))
  successes <- rows(counts$successes)
  failures <- rows(counts$failures)
  log_coefficient <- rows(counts$log_coefficient)
  # the engine's log normaliser of each site's last update is this integral at the cavity of
  # the fixed point (to the tolerance of the iteration), so only fits without it integrate again
  exact <- (x$moments %||% "exact") == "exact"
  elpd <- if (exact && !is.null(x$sites$log_norm)) {
    rows(x$sites$log_norm) + log_coefficient
  } else {
    binomial_log_integral(x$link, cavity_mean, cavity_var, successes, failures) +
      log_coefficient
  }
  # the in-sample log predictive density, the same integral against the posterior: for a
  # single outcome of an exact-moment fit, the log of its fitted predictive probability
  lpd <- log_coefficient
  single <- successes + failures == 1 & (successes == 0 | successes == 1) &
    (x$moments %||% "exact") == "exact"
  probability <- rows(x$fitted.values)[single]
  failed <- successes[single] == 0
  probability[failed] <- 1 - probability[failed]
  lpd[single] <- log(probability)
  if (!all(single)) {
    lpd[!single] <- lpd[!single] +
      binomial_log_integral(x$link, mean[!single], var[!single], successes[!single],
                            failures[!single])
  }
  pointwise <- cbind(elpd_loo = elpd, p_loo = lpd - elpd, looic = -2 * elpd)
  rownames(pointwise) <- rows(names(x$fitted.values))
  n <- nrow(pointwise)
  total <- colSums(pointwise)
  estimates <- cbind(Estimate = total,
                     SE = sqrt(n * pmax(colSums(pointwise^2) - total^2 / n, 0) / (n - 1)))
  influential <- which(pointwise[, "p_loo"] > 0.5)
  structure(list(estimates = estimates, pointwise = pointwise, influential = influential),
            dims = c(NA_integer_, n), class = c("ep_loo", "loo"))
}

#' @rdname loo.ep_glm
#' @export
print.ep_loo <- function(x, digits = 1, ...) {
  cat("\nLeave-one-out cross-validation from EP's cavity distributions (",
      nrow(x$pointwise), " observations)\n\n", sep = "")
  print(round(x$estimates, digits))
  if (length(x$influential) > 0L) {
    cat("\n", length(x$influential), " influential observation(s) with p_loo above 0.5 ",
        "(see $influential): their estimates are the least accurate\n", sep = "")
  }
  invisible(x)
}

#' @rdname loo.ep_glm
#' @export
log_lik.ep_glm <- function(object, draws = 4000, seed = NULL, ...) {
  refuse_unused(...)
  counts <- row_counts(object)
  kept <- counts$trials > 0
  beta <- coefficient_draws(object, draws, seed)
  rows <- prediction_rows(object, NULL)
  rows$x <- rows$x[kept, , drop = FALSE]
  rows$offset <- rows$offset[kept]
  eta <- linear_predictor_draws(rows, beta)
  link <- site_model(object$link, "exact")
  weighted <- function(counts, log_probability) {
    # a zero count contributes nothing, also where its log probability is -Inf
    log_probability[, counts == 0] <- 0
    log_probability * rep(counts, each = nrow(log_probability))
  }
  log_likelihood <- weighted(counts$successes[kept], link$log_success(eta)) +
    weighted(counts$failures[kept], link$log_failure(eta)) +
    rep(counts$log_coefficient[kept], each = nrow(eta))
  dimnames(log_likelihood) <- list(NULL, names(object$fitted.values)[kept])
  log_likelihood
}

#' @rdname loo.ep_glm
#' @exportS3Method loo::waic
waic.ep_glm <- function(x, draws = 4000, seed = NULL, ...) {
  refuse_unused(...)
  require_suggested("loo", "waic()")
  loo::waic(log_lik.ep_glm(x, draws, seed))
}

# Each row's successes and failures (the powers of its likelihood), its trials and the log of
# its binomial coefficient, which is 0 for a single outcome; Gamma functions extend it to
# counts that are not whole numbers.
row_counts <- function(fit) {
  if (is.null(fit$y)) {
    stop("this fit was made with y = FALSE and keeps no responses", call. = FALSE)
  }
  trials <- rep_len(fit[["prior.weights"]] %||% 1, length(fit$y))
  successes <- trials * fit$y
  failures <- pmax(trials - successes, 0)
  log_coefficient <- numeric(length(trials))
  both <- successes > 0 & failures > 0
  log_coefficient[both] <- lgamma(trials[both] + 1) - lgamma(successes[both] + 1) -
    lgamma(failures[both] + 1)
  list(successes = successes, failures = failures, trials = trials,
       log_coefficient = log_coefficient)
}

# log of the integral of F(eta)^successes (1 - F(eta))^failures against N(mean, var), F the
# link's probability of a success, by the engine's site routines.
binomial_log_integral <- function(link, mean, var, successes, failures) {
  drop(.Call(tavrin_site_updates, link, "exact", as.double(mean), as.double(var),
             as.double(successes), as.double(failures))$log_norm)
}

require_suggested <- function(package, what) {
  if (!requireNamespace(package, quietly = TRUE)) {
    stop(what, " needs the '", package, "' package; install it with install.packages(\"",
         package, "\")", call. = FALSE)
  }
}

#' Draws of an EP fit in the posterior package's formats
#'
#' Methods for [posterior::as_draws_matrix()], [posterior::as_draws_df()] and
#' [posterior::as_draws()] (which gives the `"draws_df"` form, so that posterior's functions
#' that take any object, such as [posterior::summarise_draws()], take a fit): draws of the
#' coefficients from the Gaussian approximation of the posterior, as [draw_coefficients()]
#' makes them, one variable per coefficient. With `importance = TRUE` the draws are those of
#' [importance_correction()], weighted towards the exact posterior (or, where it hands the
#' posterior to its sampler, that sampler's draws with equal weights): the weights are attached
#' with [posterior::weight_draws()], so that posterior's summaries and
#' [posterior::resample_draws()] use them. The same methods take the result of
#' [importance_correction()] itself and give its draws with their weights.
#'
#' @param x an `"ep_glm"` fit, or for the `"ep_importance"` methods the result of
#'   [importance_correction()].
#' @param draws the number of draws.
#' @param seed an optional seed for the draws; with a seed the state of the random number
#'   generator is restored afterwards.
#' @param importance whether to weight the draws by importance sampling towards the exact
#'   posterior (needs the loo package).
#' @param ... not used; any argument given here is an error.
#' @return A `"draws_matrix"` or `"draws_df"` object with one chain; with `importance = TRUE`
#'   it has the variable `.log_weight`.
#' @examples
#' if (requireNamespace("posterior", quietly = TRUE)) {
#'   data(birthwt, package = "MASS")
#'   fit <- ep_glm(low ~ smoke + scale(lwt), data = birthwt)
#'   posterior::summarise_draws(posterior::as_draws_df(fit, draws = 2000, seed = 1))
#' }
#' @name as_draws_matrix.ep_glm
#' @exportS3Method posterior::as_draws_matrix
as_draws_matrix.ep_glm <- function(x, draws = 4000, seed = NULL, importance = FALSE, ...) {
  refuse_unused(...)
  require_suggested("posterior", "as_draws_matrix()")
  if (!isTRUE(importance) && !isFALSE(importance)) {
    stop("'importance' must be TRUE or FALSE", call. = FALSE)
  }
  if (!importance) return(posterior::as_draws_matrix(draw_coefficients(x, draws, seed)))
  as_draws_matrix.ep_importance(importance_correction(x, draws = draws, seed = seed))
}

#' @rdname as_draws_matrix.ep_glm
#' @exportS3Method posterior::as_draws_df
as_draws_df.ep_glm <- function(x, draws = 4000, seed = NULL, importance = FALSE, ...) {
  refuse_unused(...)
  posterior::as_draws_df(as_draws_matrix.ep_glm(x, draws, seed, importance))
}

#' @rdname as_draws_matrix.ep_glm
#' @exportS3Method posterior::as_draws
as_draws.ep_glm <- function(x, draws = 4000, seed = NULL, importance = FALSE, ...) {
  refuse_unused(...)
  as_draws_df.ep_glm(x, draws, seed, importance)
}

#' @rdname as_draws_matrix.ep_glm
#' @exportS3Method posterior::as_draws_matrix
as_draws_matrix.ep_importance <- function(x, ...) {
  refuse_unused(...)
  require_suggested("posterior", "as_draws_matrix()")
  posterior::weight_draws(posterior::as_draws_matrix(x$draws), x$weights)
}

#' @rdname as_draws_matrix.ep_glm
#' @exportS3Method posterior::as_draws_df
as_draws_df.ep_importance <- function(x, ...) {
  refuse_unused(...)
  posterior::as_draws_df(as_draws_matrix.ep_importance(x))
}

#' @rdname as_draws_matrix.ep_glm
#' @exportS3Method posterior::as_draws
as_draws.ep_importance <- function(x, ...) {
  refuse_unused(...)
  as_draws_df.ep_importance(x)
}

#' emmeans and marginaleffects on EP fits
#'
#' Methods that let the emmeans and marginaleffects packages work on formula fits of
#' [ep_glm()]: `emmeans(fit, ~ race, type = "response")`, `pairs()`, `avg_slopes(fit)`,
#' `avg_comparisons(fit)`, `predictions(fit, newdata = )` and the rest of their tools.
#' They are registered when those packages are loaded; nothing needs to be called.
#'
#' Both tools see the posterior through its mean and covariance: an estimate is a function of
#' the posterior mean of the coefficients (on the response scale the inverse link of the
#' linear predictor's mean, which is the posterior median of the probability), and its
#' interval comes from the posterior covariance, exactly for linear functions of the
#' coefficients (emmeans on the link scale) and by the delta method otherwise. Their degrees
#' of freedom are infinite (normal quantiles), as for a glm. For posterior means of nonlinear
#' quantities, or intervals that are exact under the Gaussian posterior, use the draws of
#' [posterior_epred.ep_glm()].
#'
#' @param object,model an `"ep_glm"` fit.
#' @param trms,xlev,grid as emmeans passes them to [emmeans::emm_basis()].
#' @param coefs new coefficients, as marginaleffects passes them.
#' @param vcov for marginaleffects: `TRUE` or `NULL` for the posterior covariance, `FALSE`
#'   for none, or a covariance matrix to use instead.
#' @param newdata the rows to predict, as marginaleffects passes them.
#' @param type `"response"` for the probability, `"link"` for the linear predictor.
#' @param ... passed on by emmeans (to [emmeans::recover_data()]); otherwise not used.
#' @return What the generics of emmeans and marginaleffects expect.
#' @examples
#' data(birthwt, package = "MASS")
#' birthwt$race <- factor(birthwt$race, labels = c("white", "black", "other"))
#' fit <- ep_glm(low ~ race + smoke + scale(lwt), data = birthwt)
#' if (requireNamespace("emmeans", quietly = TRUE)) {
#'   emmeans::emmeans(fit, ~ race, type = "response")
#' }
#' if (requireNamespace("marginaleffects", quietly = TRUE)) {
#'   marginaleffects::avg_comparisons(fit, variables = "smoke")
#' }
#' @name ep_glm-emmeans
#' @exportS3Method emmeans::recover_data
recover_data.ep_glm <- function(object, ...) {
  formula_fit(object, "emmeans")
  emmeans::recover_data(object$call, stats::delete.response(object$terms), object$na.action,
                        frame = object$model, pwts = stats::weights(object), ...)
}

#' @rdname ep_glm-emmeans
#' @exportS3Method emmeans::emm_basis
emm_basis.ep_glm <- function(object, trms, xlev, grid, ...) {
  frame <- stats::model.frame(trms, grid, na.action = stats::na.pass, xlev = xlev)
  X <- stats::model.matrix(trms, frame, contrasts.arg = object$contrasts)
  list(X = X[, names(object$coefficients), drop = FALSE], bhat = unname(object$coefficients),
       nbasis = matrix(NA), V = object$vcov, dffun = function(k, dfargs) Inf, dfargs = list(),
       misc = list(tran = object$link, inv.lbl = "prob"))
}

#' @rdname ep_glm-emmeans
#' @exportS3Method marginaleffects::get_coef
get_coef.ep_glm <- function(model, ...) model$coefficients

#' @rdname ep_glm-emmeans
#' @exportS3Method marginaleffects::set_coef
set_coef.ep_glm <- function(model, coefs, ...) {
  if (!is.null(names(coefs))) coefs <- coefs[names(model$coefficients)]
  model$coefficients[] <- unname(coefs)
  model
}

#' @rdname ep_glm-emmeans
#' @exportS3Method marginaleffects::get_vcov
get_vcov.ep_glm <- function(model, vcov = NULL, ...) {
  if (isFALSE(vcov)) return(NULL)
  if (is.matrix(vcov)) return(vcov)
  if (!is.null(vcov) && !isTRUE(vcov)) {
    stop("'vcov' of an EP fit is its posterior covariance (TRUE), a matrix or FALSE; ",
         "sandwich or clustered variances do not apply to a posterior", call. = FALSE)
  }
  model$vcov
}

#' @rdname ep_glm-emmeans
#' @exportS3Method marginaleffects::get_predict
get_predict.ep_glm <- function(model, newdata, type = "response", ...) {
  formula_fit(model, "marginaleffects")
  type <- match.arg(type, c("response", "link"))
  rows <- new_design(model, newdata)
  eta <- drop(rows$x %*% model$coefficients) + rows$offset
  estimate <- if (type == "response") model$family$linkinv(eta) else eta
  rowid <- if ("rowid" %in% names(newdata)) newdata$rowid else seq_along(estimate)
  data.frame(rowid = rowid, estimate = unname(estimate))
}

formula_fit <- function(fit, tool) {
  if (is.null(fit$terms) || is.null(fit$call)) {
    stop(tool, " needs a formula fit of ep_glm(); this fit was made from a design matrix",
         call. = FALSE)
  }
}

# marginaleffects accepts the classes of a list of its own and those named in its option
# "marginaleffects_model_classes", which is its documented way to add one; called when TAVRIN
# is loaded.
add_marginaleffects_class <- function() {
  classes <- getOption("marginaleffects_model_classes")
  if (!"ep_glm" %in% classes) options(marginaleffects_model_classes = c(classes, "ep_glm"))
}
