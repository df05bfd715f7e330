#' Bayesian binomial regression by Expectation Propagation
#'
#' `ep_glm()` fits a binomial regression with a logit, probit, complementary log-log or
#' cauchit link and independent priors on the coefficients (normal, Student-t, Cauchy or
#' Laplace), and approximates the posterior by a Gaussian through Expectation Propagation (EP),
#' with the EP approximation of the log marginal likelihood. The model is written as for
#' [glm()] with a binomial family: the design is built the same way (factors, interactions,
#' `offset()` terms, `subset`, `weights`, `na.action`), and the fit has the same shape.
#' `ep_glm_fit()` is the same fit on a design matrix.
#'
#' @section Responses and weights: As for [glm()]: a 0/1 vector, a logical, or a factor whose
#'   first level is the failure; a two-column matrix `cbind(successes, failures)`; or a
#'   proportion with the numbers of trials as `weights`. Each row is one EP site whose
#'   likelihood is F(eta)^successes (1 - F(eta))^failures, so a table of counts costs one site
#'   per row, not per trial. Prior weights multiply the counts: a weight is a power of the
#'   row's likelihood, and need not be a whole number.
#'
#' @section Links: The probit link has closed-form site moments (with a stable lower tail);
#'   the logit and cloglog links, and any row with counts other than a single success or
#'   failure, are matched by quadrature around the tilted mode, to about 1e-9. The cauchit
#'   link's distribution function is a half-normal scale mixture of probit ones, and its
#'   moments are averages of their closed forms over the mixture, by quadrature; it serves
#'   single outcomes (0/1 responses, weights 0 or 1) only. Its likelihood is not log-concave,
#'   so site precisions can be negative; a fit whose covariance then ends indefinite is an
#'   error, as for every link.
#'
#' @section Priors: `prior` is the prior of every coefficient but the intercept and
#'   `prior_intercept` that of the intercept, each made by [normal()], [student_t()],
#'   [cauchy()] or [laplace()]; see [priors] for what they mean and why the default is
#'   `normal(0, 2.5)` with autoscaling, which makes fits and marginal likelihoods independent of
#'   the units and the origins of the predictors: the scales are divided by the predictors'
#'   standard deviations, and the intercept's prior sits at the centre of the data. Normal
#'   priors are part of EP's Gaussian itself; every coefficient with a heavy-tailed prior is an
#'   EP site of its own, in the same iteration and marginal likelihood as the rows.
#'   [prior_summary()][prior_summary.ep_glm] lists the priors as given and as used.
#'
#'   `prior_var` and `prior_mean` are the Gaussian shorthand, kept from earlier versions:
#'   N(`prior_mean`, `prior_var`) on every coefficient as given, the intercept included, with
#'   no scaling and no centring (giving either of them replaces `prior` and
#'   `prior_intercept`; a missing one is 25 for `prior_var` and 0 for `prior_mean`). Each is
#'   one number for every coefficient, or one per coefficient in their order or named after
#'   each of them once. Such a prior does not adapt to the units of the predictors. As
#'   `prior_var` grows the posterior mean approaches `glm()`'s estimate when the data are
#'   plentiful, while the marginal likelihood keeps falling: see [bayes_factor()].
#'
#'   In `ep_glm_fit()`, `prior` applies to every column of `x`, an intercept column included,
#'   with no centring, unless `prior_intercept` is given: then the column named
#'   `"(Intercept)"` (or else the first column of ones) takes it, on the other columns
#'   centred, as in `ep_glm()`.
#'
#'   Internally the coefficients are standardised (location subtracted, divided by the scale)
#'   and the predictors centred, which turns the prior into N(0, 1) times the heavy-tailed
#'   sites and leaves the marginal likelihood unchanged.
#'
#' @section Fitted values and residuals: `fitted()` gives the posterior predictive
#'   probabilities, the probability of a success with the coefficients integrated over their
#'   posterior; [residuals()], [deviance()] and the `deviance` element are evaluated at them.
#'   A fit that does not converge warns; one whose mean, covariance or evidence cannot be
#'   trusted (non-finite, a covariance that is not positive definite, or a log evidence above
#'   0) is an error: see [ep_control()] for the damped retries made before.
#'
#' @param formula a model formula with a binomial response, as for [glm()].
#' @param data an optional data frame with the variables of the formula, or rows on the
#'   workers of a cluster from [ep_shards()].
#' @param family a binomial family object with link `"logit"` (the default, as [binomial()]
#'   has it), `"probit"`, `"cloglog"` or `"cauchit"`, the family function `binomial` (logit),
#'   or one of the names `"logit"`, `"probit"`, `"cloglog"`, `"cauchit"` and `"binomial"`
#'   (logit).
#' @param prior the prior of the coefficients other than the intercept (in `ep_glm_fit()`
#'   without `prior_intercept`: of every coefficient), from [normal()], [student_t()],
#'   [cauchy()] or [laplace()].
#' @param prior_intercept the prior of the intercept at the centre of the data, likewise; in
#'   `ep_glm_fit()` `NULL`, the default, gives the intercept column `prior` with no centring.
#' @param prior_var,prior_mean the Gaussian shorthand: prior variances and means of the
#'   coefficients as given, one number for all or one per coefficient; see the Priors section.
#' @param weights optional prior weights, non-negative numbers, as for [glm()].
#' @param subset an optional vector selecting the observations to use.
#' @param na.action what to do with missing values; by default `getOption("na.action")`.
#'   With [na.exclude()], fitted values, residuals and predictions are padded with `NA`.
#' @param offset an optional offset of the linear predictor, added to any `offset()` terms of
#'   the formula; [predict()] evaluates both in `newdata`.
#' @param contrasts an optional list of contrasts for factors, as for [model.matrix()].
#' @param moments `"exact"` (the default) matches the moments of each site's tilted
#'   distribution exactly. `"closed_form"` uses the closed forms of [EPprobitCxx()] and
#'   [EPlogitCxx()] (for logit the probit approximation of the logistic integral, with a
#'   clamp), for 0/1 responses without weights, offsets or prior locations and with normal
#'   priors; with the shorthand `prior_var = v` and the default control the fit reproduces
#'   those functions. It can give poor logit posteriors.
#' @param control the settings of the iteration, from [ep_control()].
#' @param x,y,model whether the fit keeps its design matrix, its response and its model frame,
#'   as for [glm()]. In `ep_glm_fit()`, `x` is the design matrix (or rows on the workers of a
#'   cluster from [ep_shards()]) and `y` the response.
#' @param ... not used; any argument given here is an error, so that a misspelled argument
#'   is not silently ignored.
#'
#' @return An object of class `"ep_glm"`, shaped like a [glm()] fit: a list with
#'   `coefficients` (the posterior means), `vcov` (the posterior covariance),
#'   `log_marginal_likelihood`, `linear.predictors` (posterior means of the linear predictor,
#'   offset included), `fitted.values` (posterior predictive probabilities), `y` (proportions
#'   of successes), `prior.weights`, `offset`, `deviance`, `df.residual`, `family`, `link`,
#'   `moments`, `prior` (the priors coefficient by coefficient, see [prior_summary()][prior_summary.ep_glm]),
#'   `prior_var` and `prior_mean` (for the shorthand), `sites` (the precisions and shifts of
#'   the rows' EP sites on their linear predictors, and the log of each row's likelihood
#'   integrated against its cavity), `prior_tails` (the coefficients under Student-t priors
#'   whose posterior the fit warned lies in the prior's tail, or is the prior's alone along a
#'   direction where the data are separated), `nobs` (rows with non-zero weight), the
#'   convergence report `sweeps`, `converged`, `rel_change` and the `control` used; formula fits
#'   also carry `call`, `formula`, `terms`, `model`, `xlevels`, `contrasts` and `na.action`, and
#'   `x` when asked for.
#'
#' @seealso [log_marginal_likelihood()] and [bayes_factor()] to compare models;
#'   [EPprobitCxx()] for the engines' direct interface.
#' @examples
#' data(Pima.tr, package = "MASS")
#' fit <- ep_glm(type ~ glu + bmi + age, data = Pima.tr)
#' fit
#' summary(fit)
#' prior_summary(fit)
#'
#' # the same fit from a design matrix
#' x <- model.matrix(fit)
#' coef(ep_glm_fit(x, Pima.tr$type, prior_intercept = normal()))
#'
#' # heavy-tailed priors
#' update(fit, prior = student_t(df = 3))
#'
#' # a table of counts: one site per row of the table
#' titanic <- as.data.frame(Titanic)
#' survival <- ep_glm(Survived ~ Class + Sex + Age, data = titanic, weights = Freq)
#' summary(survival)
#'
#' # the Gaussian shorthand: N(prior_mean, prior_var) on the coefficients as given
#' data(birthwt, package = "MASS")
#' ep_glm(low ~ smoke + offset(scale(lwt)), data = birthwt,
#'        prior_mean = c(-1, 0.5), prior_var = c(4, 1))
#' @export
ep_glm <- function(formula, data, family = binomial(), prior = normal(),
                   prior_intercept = normal(), prior_var = NULL, prior_mean = NULL, weights,
                   subset, na.action, offset, contrasts = NULL,
                   moments = c("exact", "closed_form"), control = ep_control(),
                   x = FALSE, y = TRUE, model = TRUE, ...) {
  mf <- match.call(expand.dots = FALSE)
  if (length(mf$...) > 0L) {
    given <- names(mf$...)
    if (is.null(given)) given <- character(length(mf$...))
    stop("unused argument(s): ", paste(ifelse(given == "", "<unnamed>", given), collapse = ", "),
         call. = FALSE)
  }
  if (!missing(data) && inherits(data, "ep_shards")) {
    return(shards_glm(match.call(), formula, data, family, prior, prior_intercept, prior_var,
                      prior_mean, if (!missing(na.action)) na.action, contrasts, moments,
                      control, !missing(prior), !missing(prior_intercept), x))
  }
  if (inherits(control, "ep_control") && isTRUE(control$trace)) {
    control$trace_started <- proc.time()[["elapsed"]]
    trace_progress(control, "building the model frame and design")
  }
  link <- link_from_family(family)
  call <- match.call()
  mf <- mf[c(1L, match(c("formula", "data", "subset", "weights", "na.action", "offset"),
                       names(mf), 0L))]
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  frame_env <- parent.frame()
  if (!missing(data)) {
    # data is evaluated once, above, and model.frame() takes that value
    frame_env <- list2env(list(.ep_data = data), parent = frame_env)
    mf$data <- quote(.ep_data)
  }
  mf <- eval(mf, frame_env)
  mt <- attr(mf, "terms")
  response <- model.response(mf)
  if (is.null(response)) {
    stop("'formula' must have a response on its left-hand side", call. = FALSE)
  }
  if (NROW(response) == 0L) {
    stop("there are no observations to fit: the data have no rows after 'subset' and ",
         "'na.action'", call. = FALSE)
  }
  design <- model.matrix(mt, mf, contrasts)
  if (ncol(design) == 0L) {
    stop("the model has no coefficients; EP needs at least one (an intercept: y ~ 1)",
         call. = FALSE)
  }
  offset <- model_offset(mf, NROW(response))
  trace_progress(control, sprintf("model frame and design of %s rows and %d columns built",
                                  count(nrow(design)), ncol(design)))

  shorthand <- uses_shorthand(prior_var, prior_mean, !missing(prior) || !missing(prior_intercept))
  has_intercept <- attr(mt, "intercept") == 1L && "(Intercept)" %in% colnames(design)
  if (!has_intercept && !missing(prior_intercept)) {
    stop("'prior_intercept' is given but the model has no intercept", call. = FALSE)
  }
  fit <- if (shorthand) {
    ep_glm_fit(design, response, family = link, prior_var = prior_var, prior_mean = prior_mean,
               weights = stats::model.weights(mf), offset = offset, moments = moments,
               control = control)
  } else {
    ep_glm_fit(design, response, family = link, prior = prior,
               prior_intercept = if (has_intercept) prior_intercept,
               weights = stats::model.weights(mf), offset = offset, moments = moments,
               control = control)
  }
  fit$call <- call
  fit$formula <- formula(mt)
  fit$terms <- mt
  fit$model <- if (model) mf
  fit$x <- if (x) design
  if (!y) fit$y <- NULL
  fit$xlevels <- .getXlevels(mt, mf)
  fit$contrasts <- attr(design, "contrasts")
  fit$na.action <- attr(mf, "na.action")
  fit
}

# The offset of a model frame, from offset() terms and the offset argument added up, as glm()
# builds it; NULL when there is none.
model_offset <- function(mf, n) {
  offset <- stats::model.offset(mf)
  if (is.null(offset)) return(NULL)
  if (length(offset) != n) {
    stop(sprintf("the offset has %d elements but there are %d observations", length(offset), n),
         call. = FALSE)
  }
  as.double(offset)
}

#' @rdname ep_glm
#' @export
ep_glm_fit <- function(x, y, family = binomial(), prior = normal(), prior_intercept = NULL,
                       prior_var = NULL, prior_mean = NULL, weights = NULL, offset = NULL,
                       moments = c("exact", "closed_form"), control = ep_control()) {
  call <- match.call()
  if (inherits(x, "ep_shards")) {
    given <- c(if (!missing(y)) "y", if (!is.null(weights)) "weights", if (!is.null(offset)) "offset")
    fit <- shards_glm_fit(x, family, prior, prior_intercept, prior_var, prior_mean, moments,
                          control, !missing(prior), given)
    fit$call <- call
    return(fit)
  }
  link <- link_from_family(family)
  moments <- match.arg(moments)
  model <- site_model(link, moments)
  if (is.null(model)) {
    stop("the closed-form moments exist for the probit and logit links only", call. = FALSE)
  }
  control <- resolve_control(control, model)
  if (control$trace && is.null(control$trace_started)) {
    control$trace_started <- proc.time()[["elapsed"]]
  }
  trace_progress(control, "checking the response and the design")
  # unit weights are made after the run, so as not to be held beside the engine's vectors
  response <- binomial_response(y, weights, held_weights = FALSE, threads = control$threads)
  unit_weights <- isTRUE(response$unit_weights)
  n <- length(response$y)
  x <- check_design(x, n, control$threads)
  trace_progress(control, "response and design checked; setting the prior")
  if (n == 0L) stop("there are no observations to fit: 'x' has no rows", call. = FALSE)
  if (!unit_weights && !any(response$prior.weights > 0)) {
    stop("every observation has weight 0 (or no trials): there is nothing to fit", call. = FALSE)
  }
  if (.Call(tavrin_count_values, response$successes, -Inf, Inf, 1e-7,
            control$threads)$not_whole > 0) {
    warning("non-integer numbers of successes: for a response of proportions give the numbers ",
            "of trials as 'weights' (weights that are not whole numbers act as powers of the ",
            "likelihood)", call. = FALSE)
  }
  names <- coefficient_names(x)
  if (!is.null(offset) && (!is.numeric(offset) || length(offset) != n || !all(is.finite(offset)))) {
    stop(sprintf("'offset' must be %d finite numbers, one per observation", n), call. = FALSE)
  }
  shorthand <- uses_shorthand(prior_var, prior_mean, !missing(prior) || !is.null(prior_intercept))
  if (shorthand) {
    priors <- shorthand_priors(prior_var, prior_mean, names)
  } else {
    intercept <- NA_integer_
    if (!is.null(prior_intercept)) {
      intercept <- intercept_column(x, names)
      if (is.na(intercept)) {
        stop("'prior_intercept' is given but 'x' has no intercept column (one named ",
             "\"(Intercept)\" or of ones)", call. = FALSE)
      }
    }
    priors <- coefficient_priors(prior, prior_intercept, x, names, intercept,
                                 response$prior.weights,
                                 design_column_moments(x, response$prior.weights, control$threads))
  }
  problem <- engine_problem(x, offset, priors, copy_free = TRUE)
  sites <- problem$prior_sites
  if (moments == "closed_form" && length(sites$family) > 0L) {
    stop("the closed-form moments take normal priors only; use moments = \"exact\" for ",
         "Student-t, Cauchy and Laplace priors", call. = FALSE)
  }
  if (moments == "closed_form" && (any(problem$offset != 0) ||
                                   !all(response$successes + response$failures == 1) ||
                                   !all(response$successes %in% c(0, 1)))) {
    stop("the closed-form moments take 0/1 responses with unit weights, no offset and a zero ",
         "prior mean; use moments = \"exact\"", call. = FALSE)
  }
  if (link == "cauchit" && !all((response$successes == 0 | response$failures == 0) &
                                 (response$successes + response$failures) %in% c(0, 1))) {
    stop("the cauchit link takes single outcomes (0/1 responses with weights 0 or 1): its ",
         "likelihood is not log-concave, and the moments of counts under it are not computed",
         call. = FALSE)
  }
  check_numeric_range(problem$x, problem$v, control$threads, problem$map$centre,
                      problem$map$scale)

  trace_progress(control, sprintf("%s rows and %d coefficients checked%s; EP starts",
                                  count(n), length(names),
                                  if (is.null(problem$map)) "" else ", the design read on the prior's scale"))

  nobs <- if (unit_weights) n else sum(response$prior.weights != 0)
  run <- run_problem(problem, response, link, moments, control)
  run$control[c("column_centre", "column_scale", "trace_started", "trace_elapsed")] <- NULL
  posterior <- run$posterior
  estimate <- original_scale(posterior, problem, names)
  fit <- list(coefficients = estimate$coefficients, vcov = estimate$covariance,
              log_marginal_likelihood = posterior$Z, y = response$y,
              prior.weights = if (unit_weights) rep(1, n) else response$prior.weights,
              offset = offset, x = x, link = link,
              moments = moments, family = stats::binomial(link), prior = priors,
              prior_var = priors$shorthand_var, prior_mean = priors$shorthand_mean,
              nobs = nobs, df.residual = nobs - length(names),
              sweeps = as.integer(posterior$sweeps), converged = posterior$converged == 1,
              rel_change = posterior$rel_change, control = run$control,
              sites = list(precision = posterior$site_precision, shift = posterior$site_shift,
                           log_norm = posterior$site_log_norm),
              prior_tails = run$prior_tails, call = call)
  class(fit) <- "ep_glm"
  warn_unconverged(fit)
  # The engine's inputs are garbage now; R does not see the memory the engine held, so that on
  # many rows a collection of the young generation (a millisecond or two, a tenth of a fit of
  # 5000 rows) frees them before the fitted values.
  response <- problem <- run <- posterior <- NULL
  if (n >= 1e5) invisible(gc(verbose = FALSE, full = FALSE))
  rows <- .Call(tavrin_fitted_rows, x, if (!is.null(offset)) as.double(offset),
                as.double(fit$coefficients), fit$vcov, link, moments, fit$y, fit$prior.weights,
                FALSE, control$threads)
  fit$linear.predictors <- rows$mean
  fit$fitted.values <- rows$probability
  if (!is.null(rownames(x))) {
    names(fit$linear.predictors) <- names(fit$fitted.values) <- rownames(x)
  }
  fit$deviance <- rows$deviance
  fit
}

# The weighted means and standard deviations of the columns of x, as column_moments() gives them,
# from passes over x in place on the fit's threads; NULL weights are all 1.
design_column_moments <- function(x, weights, threads) {
  total <- if (is.null(weights)) nrow(x) else sum(weights)
  moments <- .Call(tavrin_column_moments, x, weights, total, threads)
  mean <- drop(moments$mean)
  list(mean = mean, sd = column_spread(drop(moments$centred_squares), total, mean))
}

# The problem the engine solves, whose prior is N(0, v I) on standardised coefficients times
# the prior sites: with gamma = location + scale * delta the centred coefficients (the columns
# centred when the intercept's prior sits at the centre of the data), the linear predictor is
# (x_c D) delta + x_c location + offset, a scaled design and an offset, which leave the marginal
# likelihood unchanged. The Gaussian shorthand with one variance for every coefficient keeps
# the design as it is, with v that variance.
#
# With copy_free, a design whose centred columns all come after an intercept's column of ones
# in the first place is not copied: x stays as it is, and the engine reads it through the
# column map (centre, scale), as x_c D = x (I - e_1 centre') D.
engine_problem <- function(x, offset, priors, copy_free = FALSE) {
  table <- priors$coefficients
  centre <- priors$centre
  scale <- table$scale
  v <- 1
  shorthand_var <- priors$shorthand_var
  if (!is.null(shorthand_var) && all(shorthand_var == shorthand_var[1])) {
    v <- shorthand_var[[1]]
    scale <- rep(1, length(scale))
  }
  mapped <- scale != 1 | centre != 0
  map <- NULL
  if (copy_free && any(mapped) && (all(centre == 0) ||
                                   (centre[1] == 0 && .Call(tavrin_column_equals, x, 1, 1)))) {
    map <- list(centre = as.double(centre), scale = as.double(scale))
  }
  # column by column, so that the one copy of the design, if any, is the engine's
  engine_x <- x
  engine_offset <- if (is.null(offset)) numeric(nrow(x)) else offset
  for (j in which((mapped & is.null(map)) | table$location != 0)) {
    centred <- if (centre[j] != 0) x[, j] - centre[j] else x[, j]
    if (table$location[j] != 0) engine_offset <- engine_offset + centred * table$location[j]
    if (mapped[j] && is.null(map)) engine_x[, j] <- centred * scale[j]
  }
  heavy <- table$family != "normal"
  prior_sites <- if (any(heavy)) {
    list(family = table$family, df = ifelse(is.na(table$df), 1, table$df))
  } else {
    list(family = character(0), df = numeric(0))
  }
  if (!is.double(engine_offset) || length(engine_offset) != nrow(x)) {
    engine_offset <- rep_len(as.double(engine_offset), nrow(x))
  }
  list(x = engine_x, map = map, offset = engine_offset, v = v,
       location = table$location, scale = scale, prior_sites = prior_sites,
       uncentre = if (!is.na(priors$intercept)) {
         list(intercept = match(priors$intercept, table$term), centre = priors$centre)
       })
}

# The engine runs of a problem made by engine_problem(), with their retries and checks.
run_problem <- function(problem, response, link, moments, control) {
  # with prior sites the engines hold the unit rows beside their own p x p matrices, and with a
  # column map the parallel schedule (the first where n >= p) the factor packed for the rows
  extra <- (length(problem$prior_sites$family) > 0) +
    if (!is.null(problem$map) && nrow(problem$x) >= ncol(problem$x)) 0.5 else 0
  run_with_retries(problem$x, problem$offset, response, problem$v, link, moments,
                   engine_control(control, problem$map), problem$prior_sites,
                   extra_square_matrices = extra)
}

# The control of the engine runs, with the column map of the design when there is one, and for
# a traced fit the seconds since the user's call began.
engine_control <- function(control, map) {
  if (!is.null(map)) {
    control$column_centre <- map$centre
    control$column_scale <- map$scale
  }
  if (control$trace) control$trace_elapsed <- proc.time()[["elapsed"]] - control$trace_started
  control
}

# A line of a traced fit's progress, with the seconds since the user's call began.
trace_progress <- function(control, text) {
  if (isTRUE(control$trace)) {
    cat(sprintf("EP: %s, %.2f s\n", text, proc.time()[["elapsed"]] - control$trace_started))
    utils::flush.console()
  }
}

# The engine's design from x read through a column map of the control: (x_ij - centre_j) *
# scale_j; x itself without one.
mapped_design <- function(x, centre, scale) {
  if (is.null(scale)) return(x)
  sweep(sweep(x, 2L, centre), 2L, scale, `*`)
}

# The engine's posterior of the standardised coefficients, on the scale of the coefficients
# of the model as written.
original_scale <- function(posterior, problem, names) {
  coefficients <- problem$location + problem$scale * drop(posterior$m)
  covariance <- posterior$V * tcrossprod(problem$scale)
  if (!is.null(problem$uncentre)) {
    # B S B' for B the identity but for the intercept's row k, e_k - c with c_k = 0: row k and
    # then column k of S are replaced, in O(p^2)
    k <- problem$uncentre$intercept
    centre <- problem$uncentre$centre
    centre[k] <- 0
    coefficients[k] <- coefficients[k] - sum(centre * coefficients)
    covariance[k, ] <- covariance[k, ] - drop(centre %*% covariance)
    covariance[, k] <- covariance[, k] - drop(covariance %*% centre)
    covariance <- (covariance + t(covariance)) / 2
  }
  dimnames(covariance) <- list(names, names)
  list(coefficients = stats::setNames(coefficients, names), covariance = covariance)
}

# Posterior mean and standard deviation of the linear predictor x %*% beta, row by row, without
# n x p temporaries.
linear_predictor_moments <- function(object, x) {
  if (!is.double(x)) storage.mode(x) <- "double"
  moments <- .Call(tavrin_fitted_rows, x, NULL, as.double(object$coefficients), object$vcov, NULL,
                   NULL, NULL, NULL, TRUE, object$control$threads %||% 1L)
  mean <- moments$mean
  sd <- moments$sd
  names(mean) <- names(sd) <- rownames(x)
  list(mean = mean, sd = sd)
}

# Posterior predictive probability of a positive outcome when the linear predictor is
# N(mean, sd^2), by the fit's site model: exact, or for the logit closed form the probit
# approximation sigma(mean / sqrt(1 + pi sd^2 / 8)).
predictive_probability <- function(fit, mean, sd) {
  stats::setNames(site_model(fit$link, fit$moments %||% "exact")$predictive(mean, sd), names(mean))
}
