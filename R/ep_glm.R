#' Bayesian binomial regression by Expectation Propagation
#'
#' `ep_glm()` fits a binomial regression with a probit, logit, complementary log-log or cauchit
#' link
#' and independent Gaussian priors on the coefficients, and approximates the posterior by a
#' Gaussian through Expectation Propagation (EP), with the EP approximation of the log
#' marginal likelihood. The model is written as for [glm()] with a binomial family: the
#' design is built the same way (factors, interactions, `offset()` terms, `subset`,
#' `weights`, `na.action`), and the fit has the same shape. `ep_glm_fit()` is the same fit on a
#' design matrix.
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
#' @section Priors: `prior_var` and `prior_mean` are one number for every coefficient, or one
#'   per coefficient (named after the coefficients, or in their order). The defaults, N(0, 25)
#'   for every coefficient, the intercept included, are the usual benchmark for predictors
#'   standardised to mean 0 and standard deviation 1: on that scale no coefficient is likely
#'   to exceed 10 in absolute value, which is weak for a binary response. The intercept gets
#'   no wider default: on the probit or logit scale an intercept of 10 already means
#'   probabilities within 1e-5 of 0 or 1, so a prior sd of 5 is weak for it too, and a common
#'   default keeps [bayes_factor()] comparisons of models with and without an intercept on
#'   one footing. The prior does not adapt to the units of the predictors: for a predictor in
#'   large units the same variance is far stronger, and in small units far weaker, so
#'   standardise the predictors with [scale()] or choose `prior_var` on their scale. As
#'   `prior_var` grows the posterior mean approaches `glm()`'s estimate when the data are
#'   plentiful, while the marginal likelihood keeps falling: see [bayes_factor()] for its
#'   dependence on the prior. Internally a prior mean becomes an offset and a variance per
#'   coefficient a scaled design column, which leaves the marginal likelihood unchanged.
#'
#' @section Fitted values and residuals: `fitted()` gives the posterior predictive
#'   probabilities, the probability of a success with the coefficients integrated over their
#'   posterior; [residuals()], [deviance()] and the `deviance` element are evaluated at them.
#'   A fit that does not converge warns; one whose mean, covariance or evidence cannot be
#'   trusted (non-finite, a covariance that is not positive definite, or a log evidence above
#'   0) is an error: see [ep_control()] for the damped retries made before.
#'
#' @param formula a model formula with a binomial response, as for [glm()].
#' @param data an optional data frame with the variables of the formula.
#' @param family a binomial family object with link `"probit"` (the default), `"logit"`,
#'   `"cloglog"` or `"cauchit"`, the family function `binomial` (logit), or one of the names
#'   `"probit"`, `"logit"`, `"cloglog"`, `"cauchit"` and `"binomial"` (logit).
#' @param prior_var the prior variances: one positive number for every coefficient, or one per
#'   coefficient.
#' @param prior_mean the prior means, likewise; 0 by default.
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
#'   clamp), for 0/1 responses without weights, offsets or prior means, so that with the
#'   default control the fit reproduces those functions; it can give poor logit posteriors.
#' @param control the settings of the iteration, from [ep_control()].
#' @param x,y,model whether the fit keeps its design matrix, its response and its model frame,
#'   as for [glm()]. In `ep_glm_fit()`, `x` is the design matrix and `y` the response.
#' @param ... not used; any argument given here is an error, so that a misspelled argument
#'   is not silently ignored.
#'
#' @return An object of class `"ep_glm"`, shaped like a [glm()] fit: a list with
#'   `coefficients` (the posterior means), `vcov` (the posterior covariance),
#'   `log_marginal_likelihood`, `linear.predictors` (posterior means of the linear predictor,
#'   offset included), `fitted.values` (posterior predictive probabilities), `y` (proportions
#'   of successes), `prior.weights`, `offset`, `deviance`, `df.residual`, `family`, `link`,
#'   `moments`, `prior_var`, `prior_mean`, `nobs` (rows with non-zero weight), the
#'   convergence report `sweeps`, `converged`, `rel_change` and the `control` used; formula fits
#'   also carry `call`, `formula`, `terms`, `model`, `xlevels`, `contrasts` and `na.action`, and
#'   `x` when asked for.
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
#'
#' # a table of counts: one site per row of the table
#' titanic <- as.data.frame(Titanic)
#' survival <- ep_glm(Survived ~ Class + Sex + Age, data = titanic, weights = Freq,
#'                    family = "logit", prior_var = 100)
#' summary(survival)
#'
#' # an offset, and a prior centred away from zero
#' data(birthwt, package = "MASS")
#' ep_glm(low ~ smoke + offset(scale(lwt)), data = birthwt, family = "logit",
#'        prior_mean = c(-1, 0.5), prior_var = c(4, 1))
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
  if (link == "cauchit" && !all((response$successes == 0 | response$failures == 0) &
                                 (response$successes + response$failures) %in% c(0, 1))) {
    stop("the cauchit link takes single outcomes (0/1 responses with weights 0 or 1): its ",
         "likelihood is not log-concave, and the moments of counts under it are not computed",
         call. = FALSE)
  }
  check_numeric_range(engine_x, engine_v)
  check_problem_size(engine_x, retry_plan(control, nrow(engine_x), ncol(engine_x))$schedule[1])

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

# Posterior mean and standard deviation of the linear predictor x %*% beta, row by row, without
# n x p temporaries.
linear_predictor_moments <- function(object, x) {
  if (!is.double(x)) storage.mode(x) <- "double"
  moments <- .Call(tavrin_row_moments, x, as.double(object$coefficients), object$vcov)
  mean <- drop(moments$mean)
  sd <- sqrt(pmax(drop(moments$var), 0))
  names(mean) <- names(sd) <- rownames(x)
  list(mean = mean, sd = sd)
}

# Posterior predictive probability of a positive outcome when the linear predictor is
# N(mean, sd^2), by the fit's site model: exact, or for the logit closed form the probit
# approximation sigma(mean / sqrt(1 + pi sd^2 / 8)).
predictive_probability <- function(fit, mean, sd) {
  stats::setNames(site_model(fit$link, fit$moments %||% "exact")$predictive(mean, sd), names(mean))
}
