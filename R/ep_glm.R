#' Bayesian probit and logit regression by Expectation Propagation
#'
#' `ep_glm()` fits a binary regression with a probit or logit link and independent Gaussian
#' priors N(0, `prior_var`) on all coefficients, intercept included, and approximates the
#' posterior by a Gaussian through Expectation Propagation. The design is built as [glm()]
#' builds it (factors, interactions, `subset`, `na.action`); `ep_glm_fit()` is the same fit on
#' a design matrix and a response vector.
#'
#' The default `prior_var = 25` (a prior standard deviation of 5) is the usual benchmark for
#' predictors standardised to mean 0 and standard deviation 1: on that scale it says that no
#' coefficient is likely to exceed 10 in absolute value, which is weak for a binary response.
#' The prior does not adapt to the units of the predictors: for a predictor measured in large
#' units (an income in dollars, say) the same variance is far stronger, and for one in small
#' units far weaker, so standardise the predictors with [scale()] or choose `prior_var` on
#' their scale. As `prior_var` grows the posterior mean approaches `glm()`'s estimate when the
#' data are plentiful.
#'
#' @param formula a model formula with a binary response, as for [glm()].
#' @param data an optional data frame with the variables of the formula.
#' @param family the link: `binomial(link = "probit")` (the default),
#'   `binomial(link = "logit")`, `binomial` (logit), or the link name `"probit"` or `"logit"`.
#' @param prior_var the prior variance of every coefficient, a single positive number.
#' @param subset an optional vector selecting the observations to use.
#' @param na.action what to do with missing values; by default `getOption("na.action")`.
#' @param contrasts an optional list of contrasts for factors, as for [model.matrix()].
#' @param moments `"exact"` (the default) matches the moments of each site's tilted
#'   distribution exactly: in closed form for probit, by quadrature for logit.
#'   `"closed_form"` uses the closed forms of [EPprobitCxx()] and [EPlogitCxx()] (for logit the
#'   probit approximation of the logistic integral, with a clamp), so that with the default
#'   control the fit reproduces those functions; it can give poor logit posteriors.
#' @param control the settings of the iteration, from [ep_control()].
#' @param ... not used; any argument given here is an error, so that a misspelled argument
#'   is not silently ignored.
#' @param x a numeric design matrix, one row per observation (include a column of ones for an
#'   intercept).
#' @param y the response: 0/1 numbers, logicals, or a factor with two levels of which the
#'   first is the failure; a one-column matrix is accepted.
#'
#' @return An object of class `"ep_glm"`: a list with `coefficients` (the posterior means),
#'   `vcov` (the posterior covariance), `log_marginal_likelihood`, `linear.predictors`,
#'   `fitted.values` (posterior predictive probabilities), `y`, `x`, `link`, `family`,
#'   `prior_var` and `nobs`; formula fits also carry `call`, `formula`, `terms`, `model`,
#'   `xlevels`, `contrasts` and `na.action`. Methods exist for [print()], [summary()],
#'   [coef()], [vcov()], [confint()], [predict()], [fitted()], [nobs()], [formula()],
#'   [model.matrix()] and [terms()].
#'
#' @seealso [log_marginal_likelihood()] and [bayes_factor()] to compare models;
#'   [EPprobitCxx()] for the engines' direct interface.
#' @examples
#' data(Pima.tr, package = "MASS")
#' fit <- ep_glm(type ~ scale(glu) + scale(bmi) + scale(age), data = Pima.tr)
#' fit
#' summary(fit)
#'
#' # the same fit from a design matrix
#' x <- model.matrix(fit)
#' coef(ep_glm_fit(x, Pima.tr$type, family = "probit"))
#' @export
ep_glm <- function(formula, data, family = binomial(link = "probit"), prior_var = 25,
                   prior_mean = 0, weights, subset, na.action, offset, contrasts = NULL,
                   moments = c("exact", "closed_form"), control = ep_control(),
                   x = FALSE, y = TRUE, model = TRUE, ...) {
  mf <- match.call(expand.dots = FALSE)
  if (length(mf$...) > 0L) {
    given <- names(mf$...)
    if (is.null(given)) given <- character(length(mf$...))
    stop("unused argument(s): ", paste(ifelse(given == "", "<unnamed>", given), collapse = ", "),
         call. = FALSE)
  }
  link <- link_from_family(family)
  call <- match.call()
  mf <- mf[c(1L, match(c("formula", "data", "subset", "weights", "na.action", "offset"),
                       names(mf), 0L))]
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())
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

  fit <- ep_glm_fit(design, response, family = link, prior_var = prior_var,
                    prior_mean = prior_mean, weights = stats::model.weights(mf),
                    offset = offset, moments = moments, control = control)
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
ep_glm_fit <- function(x, y, family = "probit", prior_var = 25, prior_mean = 0,
                       weights = NULL, offset = NULL, moments = c("exact", "closed_form"),
                       control = ep_control()) {
  link <- link_from_family(family)
  moments <- match.arg(moments)
  model <- site_model(link, moments)
  if (is.null(model)) {
    stop("the closed-form moments exist for the probit and logit links only", call. = FALSE)
  }
  control <- resolve_control(control, model)
  response <- binomial_response(y, weights)
  n <- length(response$y)
  x <- check_design(x, n)
  if (n == 0L) stop("there are no observations to fit: 'x' has no rows", call. = FALSE)
  names <- coefficient_names(x)
  prior_var <- prior_vector(prior_var, names, "prior_var", positive = TRUE)
  prior_mean <- prior_vector(prior_mean, names, "prior_mean", positive = FALSE)
  if (!is.null(offset) && (!is.numeric(offset) || length(offset) != n || !all(is.finite(offset)))) {
    stop(sprintf("'offset' must be %d finite numbers, one per observation", n), call. = FALSE)
  }

  # The engine's prior is N(0, v I). With theta = prior_mean + sqrt(prior_var) * delta,
  # delta ~ N(0, I), the linear predictor is (x D) delta + x prior_mean + offset: a scaled design
  # and an offset, which leave the marginal likelihood unchanged.
  scale <- sqrt(prior_var)
  common_variance <- all(prior_var == prior_var[1])
  engine_x <- if (common_variance) x else sweep(x, 2L, scale, `*`)
  engine_v <- if (common_variance) prior_var[1] else 1
  engine_offset <- (if (is.null(offset)) 0 else offset) + drop(x %*% prior_mean)
  engine_offset <- rep_len(as.double(engine_offset), n)
  if (moments == "closed_form" && (any(engine_offset != 0) ||
                                   !all(response$successes + response$failures == 1) ||
                                   !all(response$successes %in% c(0, 1)))) {
    stop("the closed-form moments take 0/1 responses with unit weights, no offset and a zero ",
         "prior mean; use moments = \"exact\"", call. = FALSE)
  }
  check_numeric_range(engine_x, engine_v)
  check_problem_size(engine_x, control$schedule)

  run <- run_with_retries(engine_x, engine_offset, response, engine_v, link, moments, control)
  posterior <- run$posterior
  engine_scale <- if (common_variance) rep(1, length(scale)) else scale
  coefficients <- stats::setNames(prior_mean + engine_scale * drop(posterior$m), names)
  covariance <- posterior$V * tcrossprod(engine_scale)
  dimnames(covariance) <- list(names, names)
  nobs <- sum(response$prior.weights != 0)
  fit <- list(coefficients = coefficients, vcov = covariance,
              log_marginal_likelihood = posterior$Z, y = response$y,
              prior.weights = response$prior.weights, offset = offset, x = x, link = link,
              moments = moments, family = stats::binomial(link), prior_var = prior_var,
              prior_mean = prior_mean, nobs = nobs, df.residual = nobs - length(names),
              sweeps = as.integer(posterior$sweeps), converged = posterior$converged == 1,
              rel_change = posterior$rel_change, control = run$control)
  class(fit) <- "ep_glm"
  if (!fit$converged) {
    warning(sprintf(paste("EP did not converge: the relative change after %d sweeps is %.3g,",
                          "above the tolerance %.3g; increase 'max_sweeps' or lower 'damping'",
                          "in ep_control()"),
                    fit$sweeps, fit$rel_change, fit$control$tolerance), call. = FALSE)
  }
  predictor <- linear_predictor_moments(fit, x)
  fit$linear.predictors <- predictor$mean + (if (is.null(offset)) 0 else offset)
  fit$fitted.values <- predictive_probability(fit, fit$linear.predictors, predictor$sd)
  fit$deviance <- sum(fit$family$dev.resids(fit$y, fit$fitted.values, fit$prior.weights))
  fit
}

# Runs the engine; an undamped run that fails or does not converge is tried again with damping
# 0.5 and then 0.25 and proportionally more sweeps. A failure of the last try is an error.
run_with_retries <- function(x, offset, response, prior_var, link, moments, control) {
  dampings <- if (control$damping == 1) c(1, 0.5, 0.25) else control$damping
  unconverged <- NULL
  for (damping in dampings) {
    tried <- control
    tried$damping <- damping
    tried$max_sweeps <- as.integer(round(control$max_sweeps * control$damping / damping))
    if (damping < control$damping && control$trace) {
      message("Trying again with damping ", damping, " and at most ", tried$max_sweeps, " sweeps")
    }
    posterior <- .Call(tavrin_fit, x, offset, as.double(response$successes),
                       as.double(response$failures), prior_var, link, moments, tried$schedule,
                       tried)
    problem <- posterior_problem(posterior)
    if (is.null(problem)) {
      run <- list(posterior = posterior, control = tried)
      if (posterior$converged == 1) return(run)
      unconverged <- run
    }
  }
  if (!is.null(unconverged)) return(unconverged)
  stop("EP failed for this model: ", problem, ". ",
       if (length(dampings) > 1L) "Damped retries (0.5, 0.25) failed as well. ",
       "Try the exact moments (moments = \"exact\"), predictors on a common scale (scale()), ",
       "a smaller 'prior_var', or a smaller 'damping' in ep_control().", call. = FALSE)
}

# Why an engine's result cannot be handed to a user, or NULL when it can.
posterior_problem <- function(posterior) {
  if (!all(is.finite(posterior$m)) || !all(is.finite(posterior$V))) {
    return("the posterior mean or covariance has non-finite elements")
  }
  if (!is.finite(posterior$Z)) return("the log marginal likelihood is not finite")
  if (posterior$Z > 0) {
    return(sprintf("the log marginal likelihood is %.4g, above 0, which no probability can be",
                   posterior$Z))
  }
  p <- nrow(posterior$V)
  if (p > 0 && inherits(try(chol(posterior$V), silent = TRUE), "try-error")) {
    return("the posterior covariance is not positive definite")
  }
  NULL
}

# Posterior mean and standard deviation of the linear predictor x %*% beta, row by row.
linear_predictor_moments <- function(object, x) {
  mean <- drop(x %*% object$coefficients)
  sd <- sqrt(pmax(rowSums((x %*% object$vcov) * x), 0))
  names(mean) <- names(sd) <- rownames(x)
  list(mean = mean, sd = sd)
}

# Posterior predictive probability of a positive outcome when the linear predictor is
# N(mean, sd^2), by the fit's site model: exact, or for the logit closed form the probit
# approximation sigma(mean / sqrt(1 + pi sd^2 / 8)).
predictive_probability <- function(fit, mean, sd) {
  stats::setNames(site_model(fit$link, fit$moments %||% "exact")$predictive(mean, sd), names(mean))
}
