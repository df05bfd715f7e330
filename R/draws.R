#' Draws from the Gaussian posterior approximation
#'
#' `draw_coefficients()` draws coefficient vectors from the Gaussian approximation
#' N(`coef(fit)`, `vcov(fit)`) of the posterior. The methods for rstantools' generics
#' `posterior_linpred()`, `posterior_epred()` and `posterior_predict()` turn such draws into
#' draws of the linear predictor, of the probability of a positive outcome and of outcomes for
#' the rows of new data or of the fit; `predictive_interval()` gives central intervals of those
#' outcomes and `posterior_interval()` exact central intervals of the coefficients.
#'
#' All rows of one call are computed from the same coefficient draws, so that a row-by-row
#' contrast of the result (a difference in risk between two groups, say) is a draw from the
#' posterior of that contrast. To compare rows across calls, pass the same matrix from
#' `draw_coefficients()` as `draws` to each call, or the same `seed`: drawing fresh
#' coefficients for each group ignores their posterior correlation, and the intervals of
#' a difference then come out wrong (usually too wide).
#'
#' @section Calling the methods: `posterior_linpred()`, `posterior_epred()`,
#'   `posterior_predict()`, `predictive_interval()`, `posterior_interval()` and `log_lik()` are
#'   generics of the rstantools package (which rstanarm, brms and the loo and bayesplot tools
#'   share); the methods for EP fits are registered whenever rstantools is installed, whether
#'   or not it is attached, so `rstantools::posterior_epred(fit)` and, after
#'   `library(rstantools)` or `library(rstanarm)`, `posterior_epred(fit)` work. Without
#'   rstantools, call the methods by their full names, which TAVRIN exports:
#'   `posterior_epred.ep_glm(fit)`, `posterior_linpred.ep_glm(fit)` and so on.
#'
#'   The coefficient draws are `draw_coefficients()` rather than `posterior_draws()`: the
#'   marginaleffects package exports a function of that name (not a generic, so no method can
#'   be added to it), and whichever package was attached last would hide the other.
#'   `posterior::as_draws_matrix(fit)` gives the same draws in the posterior package's format
#'   (see [as_draws_matrix.ep_glm()]).
#'
#' @param fit,object an `"ep_glm"` fit.
#' @param draws the number of draws; for the other functions also a matrix of coefficient
#'   draws returned by `draw_coefficients()`.
#' @param seed an optional seed for the draws; with a seed the state of the random number
#'   generator is restored afterwards.
#' @param newdata a data frame for a formula fit, or a design matrix for a fit made by
#'   [ep_glm_fit()]; when `NULL`, the observations of the fit.
#' @param transform for `posterior_linpred()`, whether to return the probability (as
#'   `posterior_epred()`) instead of the linear predictor, as rstanarm has it.
#' @param prob the posterior probability of the central intervals.
#' @param pars the coefficients of `posterior_interval()`, by name or position; all by default.
#' @param ... not used; any argument given here is an error.
#' @return A matrix with one row per draw: `draw_coefficients()` has one column per
#'   coefficient; the `posterior_*()` methods one column per row of `newdata` holding the
#'   linear predictor, the probability (`fit$family$linkinv` of the linear predictor) or the
#'   number of successes: a 0/1 outcome for a row of new data, and out of the observation's
#'   trials (its prior weights) for the fit's own rows. `predictive_interval()` a matrix with
#'   a row per row of `newdata` and the two quantiles of the drawn outcomes as columns;
#'   `posterior_interval()` a matrix with a row per coefficient and the quantiles
#'   \eqn{\mu \pm z \sigma}{mean -/+ z sd} of its Gaussian posterior as columns.
#' @seealso [simulate.ep_glm()] for outcome vectors in the layout of [stats::simulate()];
#'   [predict.ep_glm()] for exact credible intervals of single predictions;
#'   [importance_correction()] to correct the draws towards the exact posterior;
#'   [loo.ep_glm()] for [log_lik()][log_lik.ep_glm] and leave-one-out cross-validation.
#' @examples
#' data(birthwt, package = "MASS")
#' fit <- ep_glm(low ~ smoke + scale(age) + scale(lwt), data = birthwt)
#' beta <- draw_coefficients(fit, draws = 2000, seed = 1)
#' colMeans(beta)
#'
#' # the difference in risk between smokers and non-smokers, averaged over the mothers
#' smokers <- transform(birthwt, smoke = 1)
#' non_smokers <- transform(birthwt, smoke = 0)
#' difference <- rowMeans(posterior_epred.ep_glm(fit, smokers, draws = beta) -
#'                        posterior_epred.ep_glm(fit, non_smokers, draws = beta))
#' quantile(difference, c(0.025, 0.5, 0.975))
#'
#' # the same through rstantools' generics, when it is installed
#' if (requireNamespace("rstantools", quietly = TRUE)) {
#'   rstantools::posterior_interval(fit, prob = 0.9)
#'   head(rstantools::posterior_epred(fit, draws = beta)[, 1:4])
#' }
#' @export
draw_coefficients <- function(fit, draws = 4000, seed = NULL) {
  check_fit(fit, "fit")
  draws <- check_draw_count(draws)
  with_seed(seed, gaussian_draws(fit, draws))$beta
}

#' @rdname draw_coefficients
#' @exportS3Method rstantools::posterior_linpred
#' @export posterior_linpred.ep_glm
posterior_linpred.ep_glm <- function(object, transform = FALSE, newdata = NULL, draws = 4000,
                                     seed = NULL, ...) {
  refuse_unused(...)
  if (!isTRUE(transform) && !isFALSE(transform)) {
    stop("'transform' must be TRUE or FALSE", call. = FALSE)
  }
  rows <- prediction_rows(object, newdata)
  eta <- linear_predictor_draws(rows, coefficient_draws(object, draws, seed))
  if (transform) object$family$linkinv(eta) else eta
}

#' @rdname draw_coefficients
#' @exportS3Method rstantools::posterior_epred
#' @export posterior_epred.ep_glm
posterior_epred.ep_glm <- function(object, newdata = NULL, draws = 4000, seed = NULL, ...) {
  refuse_unused(...)
  posterior_linpred.ep_glm(object, transform = TRUE, newdata = newdata, draws = draws,
                           seed = seed)
}

#' @rdname draw_coefficients
#' @exportS3Method rstantools::posterior_predict
#' @export posterior_predict.ep_glm
posterior_predict.ep_glm <- function(object, newdata = NULL, draws = 4000, seed = NULL, ...) {
  refuse_unused(...)
  trials <- if (is.null(newdata)) fit_trials(object) else 1
  with_seed(seed, {
    probability <- posterior_epred.ep_glm(object, newdata, draws)
    outcome_draws(probability, trials)
  })
}

#' @rdname draw_coefficients
#' @exportS3Method rstantools::predictive_interval
#' @export predictive_interval.ep_glm
predictive_interval.ep_glm <- function(object, prob = 0.9, newdata = NULL, draws = 4000,
                                       seed = NULL, ...) {
  refuse_unused(...)
  probs <- central_probabilities(prob)
  outcomes <- posterior_predict.ep_glm(object, newdata, draws, seed)
  intervals <- t(apply(outcomes, 2L, stats::quantile, probs = probs, names = FALSE))
  dimnames(intervals) <- list(colnames(outcomes), percent_labels(probs))
  intervals
}

#' @rdname draw_coefficients
#' @exportS3Method rstantools::posterior_interval
#' @export posterior_interval.ep_glm
posterior_interval.ep_glm <- function(object, prob = 0.9, pars = NULL, ...) {
  refuse_unused(...)
  probs <- central_probabilities(prob)
  intervals <- if (is.null(pars)) {
    confint(object, level = prob)
  } else {
    confint(object, pars, level = prob)
  }
  colnames(intervals) <- percent_labels(probs)
  intervals
}

#' Simulate responses from the posterior predictive distribution
#'
#' Each simulation draws one coefficient vector from the Gaussian posterior approximation
#' and then an outcome for every observation of the fit, so that the outcomes of one
#' simulation are jointly a draw from the posterior predictive distribution; taken one at a
#' time, a 0/1 outcome is 1 with its posterior predictive probability. The outcomes take the
#' form that [glm()]'s binomial family gives them: a factor response simulates factors with
#' its levels; a `cbind(successes, failures)` response two-column count matrices out of the
#' same totals (the prior weights); 0/1 numbers, logicals and proportions the proportion of
#' successes out of the prior weights.
#'
#' @param object an `"ep_glm"` fit.
#' @param nsim the number of simulations.
#' @param seed `NULL` or a seed, as for [stats::simulate()]: with a seed the state of the
#'   random number generator is restored afterwards.
#' @param ... not used; any argument given here is an error.
#' @return A data frame with one row per observation and columns `sim_1`, `sim_2`, ... of
#'   outcomes in the form described above (for a count response each column is a matrix),
#'   with the attribute `"seed"` as [stats::simulate()] describes it.
#' @examples
#' data(Pima.tr, package = "MASS")
#' fit <- ep_glm(type ~ scale(glu) + scale(bmi), data = Pima.tr)
#' sims <- simulate(fit, nsim = 200, seed = 1)
#' # the number of positive outcomes: observed, and its posterior predictive distribution
#' sum(Pima.tr$type == "Yes")
#' quantile(sapply(sims, function(s) sum(s == "Yes")), c(0.05, 0.5, 0.95))
#'
#' # counts: each simulation is a matrix of successes and failures
#' titanic <- aggregate(Freq ~ Class + Survived, data = as.data.frame(Titanic), FUN = sum)
#' counts <- reshape(titanic, idvar = "Class", timevar = "Survived", direction = "wide")
#' survival <- ep_glm(cbind(Freq.Yes, Freq.No) ~ Class, data = counts)
#' simulate(survival, nsim = 2, seed = 1)$sim_1
#' @importFrom stats simulate
#' @export
simulate.ep_glm <- function(object, nsim = 1, seed = NULL, ...) {
  refuse_unused(...)
  nsim <- check_draw_count(nsim, "nsim")
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  rng_state <- if (is.null(seed)) {
    get(".Random.seed", envir = globalenv())
  } else {
    structure(seed, kind = as.list(RNGkind()))
  }
  response <- if (!is.null(object$model)) stats::model.response(object$model)
  trials <- fit_trials(object)
  simulations <- with_seed(seed, {
    probability <- posterior_epred.ep_glm(object, draws = nsim)
    if (is.factor(response)) {
      ones <- outcome_draws(probability, 1)
      lapply(seq_len(nsim), function(k) factor(levels(response)[1L + ones[k, ]],
                                               levels = levels(response)))
    } else {
      successes <- outcome_draws(probability, trials)
      if (is.matrix(response)) {
        lapply(seq_len(nsim), function(k) {
          counts <- cbind(successes[k, ], trials - successes[k, ])
          dimnames(counts) <- list(NULL, colnames(response))
          counts
        })
      } else {
        lapply(seq_len(nsim), function(k) successes[k, ] / trials)
      }
    }
  })
  names(simulations) <- paste0("sim_", seq_len(nsim))
  row_names <- names(object$fitted.values) %||% seq_along(object$fitted.values)
  simulations <- structure(simulations, class = "data.frame", row.names = row_names)
  attr(simulations, "seed") <- rng_state
  simulations
}

# Outcomes drawn out of their trials, one per probability (a draws x rows matrix).
outcome_draws <- function(probability, trials) {
  successes <- stats::rbinom(length(probability), rep(trials, each = nrow(probability)),
                             probability)
  array(successes, dim(probability), dimnames(probability))
}

# The two probabilities of a central interval of posterior probability prob.
central_probabilities <- function(prob) {
  if (!is.numeric(prob) || length(prob) != 1L || !(prob > 0 && prob < 1)) {
    stop("'prob' must be a single number between 0 and 1", call. = FALSE)
  }
  c((1 - prob) / 2, (1 + prob) / 2)
}

percent_labels <- function(probs) paste0(format(100 * probs, trim = TRUE, digits = 3), "%")

# An error naming the arguments that reached `...` of a function that uses none, as
# ep_glm() reports them.
refuse_unused <- function(...) {
  if (...length() == 0L) return(invisible(NULL))
  given <- names(list(...)) %||% character(...length())
  stop("unused argument(s): ", paste(ifelse(given == "", "<unnamed>", given), collapse = ", "),
       call. = FALSE)
}

#' Importance-weighted correction of the Gaussian approximation
#'
#' Draws coefficients from the Gaussian EP approximation q and weights each draw by the
#' ratio of the exact (unnormalised) posterior to q: the prior N(prior mean, `prior_var`) on
#' every coefficient times the exact binomial likelihood under the fit's link (with its
#' trials or weights and its offset), over the Gaussian density. The weights are
#' Pareto-smoothed by [loo::psis()], whose diagnostic \eqn{\hat{k}}{k-hat} says whether
#' they can be trusted: below 0.5 the weighted estimates are reliable, between 0.5 and 0.7
#' usable, and above 0.7 the Gaussian approximation is too far from the posterior in the
#' tails for importance weighting to correct it.
#'
#' \eqn{\hat{k}}{k-hat} is estimated from the largest weights. When the Gaussian is already
#' close to the posterior, the weights are nearly equal (the effective sample size is close
#' to the number of draws) and the estimate is noisy: at 4000 draws it can exceed 0.7 for
#' one seed and not another, and it falls as the number of draws grows. Before concluding
#' from a warning, repeat with more draws; a poor approximation keeps \eqn{\hat{k}}{k-hat}
#' high.
#'
#' The cost is that of evaluating the likelihood at every draw, O(draws n p).
#'
#' @param fit an `"ep_glm"` fit.
#' @param draws the number of draws from the Gaussian approximation.
#' @param seed an optional seed for the draws; with a seed the state of the random number
#'   generator is restored afterwards.
#' @param probs the probabilities of the weighted posterior quantiles to report.
#' @param x an `"ep_importance"` object.
#' @param digits the number of significant digits to print.
#' @param ... not used.
#' @return An object of class `"ep_importance"`, a list with
#'   \describe{
#'     \item{`estimates`}{a matrix with a row per coefficient: the weighted posterior mean,
#'       standard deviation and quantiles at `probs`;}
#'     \item{`gaussian`}{the EP posterior mean and standard deviation, for comparison;}
#'     \item{`draws`}{the coefficient draws, one row per draw;}
#'     \item{`weights`}{their normalised Pareto-smoothed weights;}
#'     \item{`pareto_k`}{the diagnostic \eqn{\hat{k}}{k-hat};}
#'     \item{`ess`}{the effective sample size of the weighted draws.}
#'   }
#'   A warning is given when \eqn{\hat{k}}{k-hat} exceeds 0.7.
#' @examples
#' if (requireNamespace("loo", quietly = TRUE)) {
#'   data(birthwt, package = "MASS")
#'   fit <- ep_glm(low ~ smoke + scale(age) + scale(lwt), data = birthwt, family = "logit")
#'   importance_correction(fit, draws = 2000, seed = 1)
#' }
#' @export
importance_correction <- function(fit, draws = 4000, seed = NULL,
                                  probs = c(0.025, 0.5, 0.975)) {
  check_fit(fit, "fit")
  draws <- check_draw_count(draws)
  if (!is.numeric(probs) || length(probs) == 0L || anyNA(probs) || any(probs < 0 | probs > 1)) {
    stop("'probs' must be probabilities between 0 and 1", call. = FALSE)
  }
  if (!requireNamespace("loo", quietly = TRUE)) {
    stop("importance_correction() needs the 'loo' package for the Pareto smoothing of the ",
         "weights; install it with install.packages(\"loo\")", call. = FALSE)
  }
  proposal <- with_seed(seed, gaussian_draws(fit, draws))
  smoothed <- pareto_smoothing(log_posterior(fit, proposal$beta) - proposal$log_density)
  weights <- drop(stats::weights(smoothed, log = FALSE, normalize = TRUE))
  pareto_k <- unname(loo::pareto_k_values(smoothed))
  if (pareto_k > 0.7) {
    warning(sprintf(paste("Pareto k of the importance weights is %.2f > 0.7: the weighted",
                          "estimates are not to be trusted; check with more draws"), pareto_k),
            call. = FALSE)
  }

  beta <- proposal$beta
  mean <- colSums(weights * beta)
  sd <- sqrt(colSums(weights * sweep(beta, 2L, mean)^2))
  quantiles <- apply(beta, 2L, weighted_quantile, weights = weights, probs = probs)
  quantiles <- matrix(quantiles, ncol = ncol(beta))
  estimates <- cbind(Mean = mean, SD = sd, t(quantiles))
  colnames(estimates)[-(1:2)] <- paste0(signif(100 * probs, 3), "%")
  structure(list(estimates = estimates,
                 gaussian = cbind(Mean = fit$coefficients, SD = sqrt(diag(fit$vcov))),
                 draws = beta, weights = weights, pareto_k = pareto_k,
                 ess = unname(loo::psis_n_eff_values(smoothed))),
            class = "ep_importance")
}

#' @rdname importance_correction
#' @export
print.ep_importance <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nImportance-weighted posterior from", length(x$weights),
      "draws of the Gaussian EP approximation\n\n")
  table <- cbind(EP_mean = x$gaussian[, "Mean"], EP_SD = x$gaussian[, "SD"], x$estimates)
  print(signif(table, digits))
  verdict <- if (x$pareto_k <= 0.5) {
    "reliable"
  } else if (x$pareto_k <= 0.7) {
    "usable"
  } else {
    "not to be trusted"
  }
  cat(sprintf("\nPareto k: %.2f (%s)    Effective sample size: %.0f\n\n", x$pareto_k,
              verdict, x$ess))
  invisible(x)
}

# Coefficient draws from N(coef, vcov), with the log Gaussian density at each draw.
gaussian_draws <- function(fit, draws) {
  root <- tryCatch(chol(fit$vcov), error = function(e) {
    stop("the posterior covariance of the fit is not positive definite", call. = FALSE)
  })
  standard <- matrix(stats::rnorm(draws * ncol(root)), draws)
  beta <- sweep(standard %*% root, 2L, fit$coefficients, "+")
  colnames(beta) <- names(fit$coefficients)
  log_density <- rowSums(stats::dnorm(standard, log = TRUE)) - sum(log(diag(root)))
  list(beta = beta, log_density = log_density)
}

# The coefficient draws behind a posterior_*() call: given, or drawn.
coefficient_draws <- function(fit, draws, seed) {
  check_fit(fit, "object")
  if (!is.matrix(draws)) {
    return(with_seed(seed, gaussian_draws(fit, check_draw_count(draws)))$beta)
  }
  if (!is.numeric(draws) || ncol(draws) != length(fit$coefficients) || !all(is.finite(draws))) {
    stop("a matrix 'draws' must hold finite coefficient draws with ",
         length(fit$coefficients), " columns, as posterior_draws() returns them", call. = FALSE)
  }
  draws
}

# The number of trials of each observation of the fit: its prior weights, which must be
# whole numbers for outcomes to be drawn.
fit_trials <- function(fit) {
  trials <- rep_len(fit[["prior.weights"]] %||% 1, length(fit$y))
  if (any(trials %% 1 != 0)) {
    stop("outcomes cannot be drawn for a fit whose prior weights are not whole numbers",
         call. = FALSE)
  }
  trials
}

# Draws x rows matrix of linear predictors.
linear_predictor_draws <- function(rows, beta) {
  eta <- tcrossprod(beta, rows$x)
  eta + rep(rows$offset, each = nrow(eta))
}

# The design and offset of the rows to predict: those of the fit when newdata is NULL.
prediction_rows <- function(fit, newdata) {
  if (is.null(newdata)) {
    x <- stats::model.matrix(fit)
    return(list(x = x, offset = rep_len(fit[["offset"]] %||% 0, nrow(x))))
  }
  new_design(fit, newdata)
}

# Log of prior times exact likelihood at each row of beta, up to a constant. The
# likelihood is evaluated in blocks of draws to keep the draws x n matrix small.
log_posterior <- function(fit, beta) {
  log_prior <- log_prior_density(fit, beta)

  rows <- prediction_rows(fit, NULL)
  n <- nrow(rows$x)
  case_weights <- rep_len(fit[["prior.weights"]] %||% 1, n)
  successes <- case_weights * fit$y
  failures <- case_weights * (1 - fit$y)
  link <- site_model(fit$link, "exact")
  block <- split(seq_len(nrow(beta)), ceiling(seq_len(nrow(beta)) / max(1L, 2^22 %/% n)))
  log_likelihood <- unlist(lapply(block, function(draws) {
    eta <- linear_predictor_draws(rows, beta[draws, , drop = FALSE])
    # a zero count contributes nothing, also where its log probability is -Inf
    weighted <- function(counts, log_probability) {
      log_probability[, counts == 0] <- 0
      log_probability * rep(counts, each = nrow(log_probability))
    }
    rowSums(weighted(successes, link$log_success(eta)) + weighted(failures, link$log_failure(eta)))
  }), use.names = FALSE)
  log_prior + log_likelihood
}

# loo::psis() with r_eff = 1 (the draws are independent); its own warning about a large k
# is replaced by importance_correction()'s.
pareto_smoothing <- function(log_ratios) {
  withCallingHandlers(loo::psis(log_ratios, r_eff = 1),
                      warning = function(w) {
                        if (grepl("Pareto k", conditionMessage(w))) invokeRestart("muffleWarning")
                      })
}

# Quantiles of a weighted sample, interpolating between the midpoints of the cumulative
# weights of the sorted values.
weighted_quantile <- function(values, weights, probs) {
  order <- order(values)
  cumulative <- cumsum(weights[order]) - weights[order] / 2
  stats::approx(cumulative, values[order], xout = probs, rule = 2, ties = "ordered")$y
}

# Evaluate code with the random number generator seeded, restoring its state afterwards.
with_seed <- function(seed, code) {
  if (is.null(seed)) return(code)
  global <- globalenv()
  saved <- if (exists(".Random.seed", envir = global, inherits = FALSE)) {
    get(".Random.seed", envir = global)
  }
  on.exit(if (is.null(saved)) {
    rm(".Random.seed", envir = global)
  } else {
    assign(".Random.seed", saved, envir = global)
  })
  set.seed(seed)
  code
}

check_draw_count <- function(draws, name = "draws") {
  if (!is.numeric(draws) || length(draws) != 1L || !is.finite(draws) || draws < 1 ||
      draws != round(draws)) {
    stop("'", name, "' must be a single whole number of at least 1", call. = FALSE)
  }
  as.integer(draws)
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1)) {
    stop("'level' must be a single number between 0 and 1", call. = FALSE)
  }
  level
}

`%||%` <- function(x, default) if (is.null(x)) default else x
