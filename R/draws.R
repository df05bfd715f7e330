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
#'   share). TAVRIN imports them and exports them again, so they work after `library(TAVRIN)`
#'   whether or not rstantools or rstanarm is attached, in any order.
#'
#'   The coefficient draws are `draw_coefficients()` rather than `posterior_draws()`: the
#'   marginaleffects package exports a function of that name (not a generic, so no method can
#'   be added to it), and whichever package was attached last would hide the other.
#'   `posterior::as_draws_matrix(fit)` gives the same draws in the posterior package's format
#'   (see [as_draws_matrix.ep_glm()]).
#'
#' @param fit,object an `"ep_glm"` fit; for `draw_coefficients()` also the result of
#'   [importance_correction()], whose draws it returns with their normalised weights as the
#'   attribute `"weights"` (`draws` and `seed` are then not used).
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
#' difference <- rowMeans(posterior_epred(fit, smokers, draws = beta) -
#'                        posterior_epred(fit, non_smokers, draws = beta))
#' quantile(difference, c(0.025, 0.5, 0.975))
#'
#' posterior_interval(fit, prob = 0.9)
#' head(posterior_epred(fit, draws = beta)[, 1:4])
#' @export
draw_coefficients <- function(fit, draws = 4000, seed = NULL) {
  if (inherits(fit, "ep_importance")) return(structure(fit$draws, weights = fit$weights))
  check_fit(fit, "fit")
  draws <- check_draw_count(draws)
  with_seed(seed, gaussian_draws(fit, draws))$beta
}

#' @rdname draw_coefficients
#' @export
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
#' @export
posterior_epred.ep_glm <- function(object, newdata = NULL, draws = 4000, seed = NULL, ...) {
  refuse_unused(...)
  posterior_linpred.ep_glm(object, transform = TRUE, newdata = newdata, draws = draws,
                           seed = seed)
}

#' @rdname draw_coefficients
#' @export
posterior_predict.ep_glm <- function(object, newdata = NULL, draws = 4000, seed = NULL, ...) {
  refuse_unused(...)
  trials <- if (is.null(newdata)) fit_trials(object) else 1
  with_seed(seed, {
    probability <- posterior_epred.ep_glm(object, newdata, draws)
    outcome_draws(probability, trials)
  })
}

#' @rdname draw_coefficients
#' @export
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
#' @export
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

#' Importance-weighted correction of the EP approximation
#'
#' Draws coefficients from a proposal built on the EP approximation and weights each draw by
#' the ratio of the exact posterior (the fit's prior, of any of the prior families,
#' times the exact binomial likelihood under the fit's link, with its trials or weights and
#' its offset) to the proposal's density. The weighted draws correct EP's means, standard
#' deviations and quantiles, and the mean weight is the marginal likelihood.
#'
#' The default proposal is a multivariate t with `df` degrees of freedom centred at EP's
#' posterior mean, whose scale matrix is EP's covariance times `scale^2`: its core has EP's
#' shape widened by `scale`, and for `df` above 2 its covariance is that matrix times
#' `df / (df - 2)`.
#' Its polynomial tails are heavier than the Gaussian or exponential tails of a posterior under
#' normal or Laplace priors, so that the weights are bounded; under Student t priors the
#' default `df` is at most the smallest of their degrees of freedom, for the same reason along
#' directions where the likelihood flattens. EP's own Gaussian (`proposal = "gaussian"`) has
#' lighter tails than the posterior along any such direction, and its weights then have no
#' finite variance.
#'
#' When the fit warned that the posterior of some coefficients lies in the tails of their
#' Student-t priors, or that the data are separated along coefficients under Student-t priors
#' (the names are kept in `fit$prior_tails`), a single t around EP is far from the posterior
#' along them (EP's sds there were 38% to 86% of the exact ones on the benchmarks).
#' A Student-t prior with \eqn{\nu}{nu} degrees of freedom and scale s is a mixture of normal
#' priors \eqn{N(0, s^2/\lambda)}{N(0, s^2 / lambda)} over
#' \eqn{\lambda \sim Gamma(\nu/2, \nu/2)}{lambda ~ Gamma(nu / 2, nu / 2)}, and under normal
#' priors EP is close to the posterior: the proposal is then a mixture of t's (`df`
#' degrees of freedom, by default 10) around EP's fits with those coefficients' priors made
#' normal at 12 values of \eqn{\lambda}{lambda}, weighted by each fit's marginal likelihood
#' and the density of \eqn{\log\lambda}{log lambda}, with EP's own t (weight 0.1) and a t with
#' \eqn{\nu}{nu} degrees of freedom around the widest of those fits (weight 0.03, which bounds
#' the weights far in the prior's tail). On Ionosphere and a nearly separated set under Cauchy
#' and Student-t 3 and 7 priors it brought the corrected means from EP's 0.03 to 0.18
#' posterior sd off to within 0.018 sd of the exact ones, and the sds from 38-86% of the exact
#' ones to within 1.6% (README, "Accuracy with heavy-tailed priors"). This costs 12 EP fits
#' (0.44 s on Ionosphere) and the mixture's density at each draw.
#'
#' The means, sds and the evidence are estimated from the raw weights, the quantiles and the
#' returned `weights` from the Pareto-smoothed ones. The draws come in antithetic pairs, EP's
#' mean plus and minus the same deviation. When EP is
#' close to the posterior the weights are nearly constant, and most of the Monte Carlo error
#' of a plain weighted mean is that of the draws' own average, which the pairs remove: only
#' the part of the weights that is odd in the deviation, the skewness that EP misses, is left
#' to estimate.
#'
#' The means and sds also use control variates from Stein's identity (the "zero-variance"
#' control variates of Mira, Solgi and Imparato, 2013): under the posterior the gradient
#' \eqn{g} of the log posterior density has mean zero, and \eqn{E[eta_j g_k]}{E[b_j g_k]} is
#' -1 for \eqn{j = k} and 0 otherwise. With \eqn{V} EP's covariance and \eqn{h = V g}, the
#' mean of \eqn{eta_j}{b_j} is estimated with \eqn{h_j} as control, its variance with
#' \eqn{(eta_j - m_j) h_j + V_{jj}}{(b_j - m_j) h_j + V_jj} (and the proposal's known second
#' moments, for `df` above 4), each with the coefficient that minimises the variance. Were the
#' posterior Gaussian with covariance \eqn{V}, \eqn{eta - h}{b - h} would be its mean at every
#' draw: the controls leave only the error of the posterior's departure from a Gaussian. On the
#' benchmark fits (README, "Importance correction") they lowered the largest Monte Carlo error
#' of a mean 1.6 to 2.3 times at the same number of draws, which is worth 2.6 to 5 times the
#' draws, and that of an sd 2.2 to 40 times; the gradient comes with the likelihood, in the
#' same pass over the rows, at 1.2 to 1.3 times the likelihood's cost (1,000 draws at
#' n = 10^6). The Monte Carlo errors are those of means over independent pairs; the estimates
#' need only the sums over the pairs of their terms and of the terms' products, which each
#' batch of draws adds in one compiled pass.
#'
#' With `draws = NULL` (the default) the number of draws grows from 4,000 (to the number that
#' the errors so far, falling as one over the square root of the draws, say the target needs,
#' from twice to sixteen times the draws before) until
#' the largest Monte Carlo error of a corrected mean is below an eighth of EP's largest
#' estimated error (the largest difference between the corrected and the EP mean), both in
#' posterior standard deviations, or below `tolerance`, and that of a corrected sd, relative
#' to the sd, below an eighth of EP's largest relative error of an sd or below twice
#' `tolerance` (these targets at most 0.005 sd and 1%, where EP is far off); or until
#' `max_draws`. The largest error over the coefficients is two to three
#' times the largest Monte Carlo error, so that the corrected estimates are then closer than
#' EP's by a margin. The result reports the draws used, the errors reached and whether the
#' target was met, and a warning says when at `max_draws` the errors are above half of EP's
#' (or the tolerance): the corrected means may then be no closer to the posterior than EP's.
#'
#' The diagnostic \eqn{\hat{k}}{k-hat} is the Pareto shape of the largest weights as
#' [loo::psis()] estimates it; the weights are also Pareto-smoothed by it. A warning is given
#' when \eqn{\hat{k}}{k-hat} exceeds loo's threshold \eqn{\min(1 - 1/\log_{10} S, 0.7)}{min(1 -
#' 1/log10(S), 0.7)} for S draws. On the benchmark fits (README, "Importance correction";
#' four seeds at 4,000 to 128,000 draws) the t proposal gave \eqn{\hat{k}}{k-hat} below 0.4
#' on Pima, biopsy, birthwt and a nearly separated set, 0.3 to 0.56 on Ionosphere, and 0.6 to
#' 0.9 on Sonar, where the effective sample size was below 1% of the draws and the corrected
#' means were no better than EP's; more draws did not lower it there (0.74 to 0.90 at 4,000,
#' 0.65 to 0.72 at 128,000). EP's Gaussian gave 0.46 to 0.56 at 4,000 draws on birthwt, where
#' its weights are nearly equal, rising to 1.2 to 1.3 at 128,000: its tails are lighter than
#' the posterior's, the weights have no finite variance, and \eqn{\hat{k}}{k-hat} grows with
#' the draws as the tail is reached. A small \eqn{\hat{k}}{k-hat} is therefore no promise of
#' a small Monte Carlo error (read `mcse` for that), and a large one from the t proposal means
#' that EP's approximation is far from the posterior.
#'
#' The cost is that of the likelihood and its gradient at every draw, O(draws n p), run in
#' compiled blocks on `threads` threads, with the links' log-probabilities and their slopes in
#' vectorised forms (for AVX-512 or AVX2 where the processor has them) that agree with the
#' exact ones to about \eqn{10^{-15}}{1e-15} and \eqn{10^{-13}}{1e-13} relative (terms below
#' \eqn{10^{-304}}{1e-304} are taken as 0); on a given machine the result has the same bits
#' for any number of threads. 1,000 draws at n = 10^6, p = 10 took 3.1 s (logit) to 6.0 s
#' (cauchit) for the likelihood alone and 4.0 s (logit) to 7.4 s (cloglog) with the gradient,
#' on one thread of a shared AVX-512 server, about twice that with AVX2 only; at the defaults
#' the whole correction took 0.02 to 0.6 s on Pima, biopsy and a nearly separated set by
#' importance sampling, and 1.7 to 2.6 s on Ionosphere and Sonar by the sampler below
#' (128,000 draws; README, "Importance correction"). With
#' `progress = TRUE` a run that lasts more than two seconds reports the draws done (and before
#' them the EP fits of a mixture proposal, or after them the sampler's iterations) every two
#' seconds.
#'
#' Where EP is too far from the posterior for importance weights to reach the target within
#' `max_draws`, the draws come from Hamiltonian Monte Carlo on the exact posterior instead
#' (`method = "hmc"`; by default, `method = "auto"`, when the Pareto-smoothed effective sample
#' size of the first 4,000 importance draws, or of the `draws` given, is below 20% of their
#' number, unless the fit has coefficients in the tails of Student-t priors, `fit$prior_tails`,
#' whose mixture proposal reaches those tails where the chains did not: under a Cauchy prior on
#' Ionosphere their sds were 82% of the exact ones). 1,000 independent chains (fewer for fewer
#' than 20,000 draws) start at draws of EP's Gaussian and use EP's covariance as the inverse
#' mass matrix, so that along EP's principal axes one step size fits. Each iteration makes 4
#' leapfrog steps with the step size jittered by 20%, tuned over 10 iterations (not kept)
#' towards an acceptance rate of 0.8 (the mean over the chains and the trajectory's states of
#' min(1, exp(-dH)), dH each state's change of the Hamiltonian), in which the end of each
#' trajectory is accepted or not. In the kept iterations each chain's current state sits at a
#' uniformly drawn place in an orbit of 4 steps, the proposal is its mirror image in the
#' orbit, and the moments are taken from the weighted averages over the orbit's 5 states
#' (weights proportional to their densities in phase space), which have the posterior's
#' expectations and less variance than the states themselves. The means and sds use the same
#' Stein control variates as the importance estimates, their Monte Carlo errors are those of
#' means over the independent chains, and the kept iterations grow by the rule above (the
#' draws being the chains' kept states) until the target or `max_draws`. The draws then have
#' equal weights; as a chain moves 2.4 of the 4 steps an iteration on average, they are worth
#' fewer independent draws than plain Hamiltonian Monte Carlo's (`ess`: on Ionosphere and Sonar
#' 0.27 to 0.35 and 0.14 to 0.16 of their number, against 0.65 to 0.72 and 0.35 to 0.37), so
#' that their quantiles have about 1.5 times the Monte Carlo errors that plain Hamiltonian
#' Monte Carlo's draws would give them, where the means and sds have smaller ones. The log marginal likelihood is by bridge sampling (Meng and
#' Wong, 1996) between the sampler's draws and 16,000 draws of the importance proposal (the
#' `draws` given, if any), which needs the proposal only to overlap the posterior, not to cover
#' its tails; `log_weights` and \eqn{\hat{k}}{k-hat} are those of the importance draws, and a
#' warning is given when the sampler's mean acceptance rate is below 0.5. On the benchmark
#' fits (README, "Importance correction"; four seeds) the first draws' effective sample size
#' was 10% to 16% of them on Ionosphere and 0.2% to 0.8% on Sonar, where 128,000 importance
#' draws had left the corrected means 0.005 to 0.012 and 0.037 to 0.089 posterior sd off; the
#' sampler's means were within 0.0024 to 0.0052 sd of the references on Ionosphere (EP's 0.009
#' to 0.012) and 0.0049 to 0.0060 on Sonar (EP's 0.0124), its sds within 0.5%, and its log
#' evidence within 0.013 on Ionosphere, in 1.7 to 2.6 s (128,000 draws). On the other sets the
#' effective sample size was 44% of the draws or more, and importance sampling is kept.
#'
#' @param fit an `"ep_glm"` fit.
#' @param draws the number of draws from the proposal (at least 100), or `NULL` to choose it
#'   as described.
#' @param max_draws the largest number of draws when `draws` is `NULL` (at least 100).
#' @param tolerance the Monte Carlo error of the corrected means, in posterior standard
#'   deviations, below which no more draws are made when `draws` is `NULL`.
#' @param proposal `"t"` (the default) or `"gaussian"` (EP's own approximation).
#' @param df the degrees of freedom of the t proposal; by default 10, or the smallest degrees
#'   of freedom of the fit's Student t (or Cauchy) priors if that is smaller; 10 for the
#'   mixture proposal of a fit with coefficients in its priors' tails.
#' @param scale the factor by which the proposal's scale exceeds EP's posterior sd along every
#'   direction.
#' @param seed an optional seed for the draws; with a seed the state of the random number
#'   generator is restored afterwards.
#' @param probs the probabilities of the weighted posterior quantiles to report.
#' @param threads the number of threads of the likelihood; by default the fit's control's.
#' @param progress whether to report progress on long runs.
#' @param method `"auto"` (the default) for importance sampling unless its first draws are too
#'   uneven, `"importance"` or `"hmc"` for one or the other (see Details).
#' @param x an `"ep_importance"` object.
#' @param digits the number of significant digits to print.
#' @param ... not used.
#' @return An object of class `"ep_importance"`, a list with
#'   \describe{
#'     \item{`estimates`}{a matrix with a row per coefficient: the corrected posterior mean,
#'       standard deviation and quantiles at `probs`, with the Monte Carlo errors of the
#'       mean and the sd (`Mean_MCSE`, `SD_MCSE`);}
#'     \item{`gaussian`}{the EP posterior mean and standard deviation, for comparison;}
#'     \item{`draws`}{the coefficient draws, one row per draw, on the scale of the
#'       coefficients (`coef(fit)`), as `draw_coefficients()` returns them;}
#'     \item{`weights`}{their normalised Pareto-smoothed weights, summing to 1, one per row of
#'       `draws`: a weighted sample of the posterior, for which weighted averages of any
#'       function of the draws are posterior expectations (equal weights for the sampler's
#'       draws);}
#'     \item{`log_weights`}{the unsmoothed log ratios of the exact posterior to the proposal
#'       (of the first importance draws where the sampler made the draws);}
#'     \item{`log_evidence`, `log_evidence_mcse`}{the log marginal likelihood by importance
#'       sampling (the log of the mean weight), or by bridge sampling where the sampler made the
#'       draws, and its Monte Carlo error;}
#'     \item{`pareto_k`, `khat_threshold`}{the diagnostic \eqn{\hat{k}}{k-hat} and the
#'       threshold above which it warns;}
#'     \item{`ess`}{the effective sample size of the weighted draws; for the sampler's, the
#'       smallest over the coefficients of the draws' effective sample size for their plain
#'       mean, from the spread of the independent chains' averages;}
#'     \item{`ep_error`, `mcse`}{the largest difference between the corrected and EP's means
#'       and the largest Monte Carlo error of a corrected mean, in posterior sds;}
#'     \item{`ep_sd_error`, `sd_mcse`}{the same for the sds, relative to the corrected sd;}
#'     \item{`target_met`}{whether the stopping rule of `draws = NULL` was met (`NA` for a
#'       given number of draws);}
#'     \item{`method`}{`"importance"` or `"hmc"`, the method that made the draws;}
#'     \item{`sampler`}{for `"hmc"`, a list of the number of chains, kept iterations,
#'       leapfrog steps and tuning iterations, the mean acceptance rate of the kept
#'       iterations (as defined in Details) and the tuned step size (an empty list otherwise);}
#'     \item{`proposal`, `fit`}{the importance proposal's description and the fit.}
#'   }
#' @seealso [draw_coefficients()] for unweighted draws of the EP approximation;
#'   [bayes_factor()] with `evidence = "importance"`.
#' @examples
#' if (requireNamespace("loo", quietly = TRUE)) {
#'   data(birthwt, package = "MASS")
#'   fit <- ep_glm(low ~ smoke + scale(age) + scale(lwt), data = birthwt)
#'   corrected <- importance_correction(fit, seed = 1)
#'   corrected
#'   # the weighted draws: posterior probability that smoking raises the risk
#'   sum(corrected$weights * (corrected$draws[, "smoke"] > 0))
#' }
#' @export
importance_correction <- function(fit, draws = NULL, max_draws = 128000, tolerance = 0.0015,
                                  proposal = c("t", "gaussian"), df = NULL, scale = 1.03,
                                  seed = NULL, probs = c(0.025, 0.5, 0.975),
                                  threads = fit$control$threads %||% 1L,
                                  progress = interactive(),
                                  method = c("auto", "importance", "hmc")) {
  check_fit(fit, "fit")
  proposal <- match.arg(proposal)
  method <- match.arg(method)
  if (!is.null(draws)) draws <- check_sample_size(draws, "draws")
  max_draws <- check_sample_size(max_draws, "max_draws")
  if (!is_positive_number(tolerance)) {
    stop("'tolerance' must be a single positive number", call. = FALSE)
  }
  if (is.null(df)) df <- default_proposal_df(fit)
  if (!is_positive_number(df)) stop("'df' must be a single positive number", call. = FALSE)
  if (!is_positive_number(scale)) stop("'scale' must be a single positive number", call. = FALSE)
  if (!is.numeric(probs) || length(probs) == 0L || anyNA(probs) || any(probs < 0 | probs > 1)) {
    stop("'probs' must be probabilities between 0 and 1", call. = FALSE)
  }
  threads <- check_draw_count(threads, "threads")
  if (!is.logical(progress) || length(progress) != 1L || is.na(progress)) {
    stop("'progress' must be TRUE or FALSE", call. = FALSE)
  }
  if (!requireNamespace("loo", quietly = TRUE)) {
    stop("importance_correction() needs the 'loo' package for the Pareto smoothing of the ",
         "weights; install it with install.packages(\"loo\")", call. = FALSE)
  }

  likelihood <- likelihood_rows(fit)
  reporter <- progress_reporter(progress)
  # Chains scaled by EP's covariance did not reach the tails of Student-t priors where the
  # posterior lies (sds 82% of the exact ones on Ionosphere under a Cauchy prior); the mixture
  # proposal does.
  heavy_tails <- length(fit$prior_tails) > 0L
  if (method == "hmc" && heavy_tails) {
    warning(sprintf(paste("the posterior of %s lies in the tails of Student-t priors, which the",
                          "sampler's chains may not reach in their iterations: the corrected sds",
                          "may be too small (the default method keeps importance sampling from",
                          "a mixture proposal there)"), paste(fit$prior_tails, collapse = ", ")),
            call. = FALSE)
  }
  q <- if (proposal == "t" && length(fit$prior_tails) > 0L) {
    scale_mixture_proposal(fit, df, scale, likelihood, threads, reporter)
  } else {
    proposal_distribution(fit, if (proposal == "t") df else Inf, scale)
  }
  run <- with_seed(seed, {
    batch <- if (is.null(draws)) min(4000L, max_draws) else draws
    sample <- chains <- NULL
    repeat {
      sample <- grow_sample(sample, q, batch, fit, likelihood, threads, reporter)
      estimates <- corrected_moments(sample, q, fit)
      size <- sample$size
      if (method == "hmc" || (method == "auto" && size == batch && !heavy_tails &&
                              too_few_effective_draws(unlist(sample$log_ratio)))) {
        limit <- draws %||% max_draws
        # the importance draws that bridge sampling pairs with the sampler's for the evidence
        if (is.null(draws) && size < 16000L && max_draws > size) {
          sample <- grow_sample(sample, q, min(16000L, max_draws) - size, fit, likelihood,
                                threads, reporter)
        }
        count <- min(1000L, max(10L, as.integer(ceiling(limit / 20))))
        chains <- hmc_sample(fit, count, max(1L, limit %/% count), tolerance, is.null(draws),
                             likelihood, threads, reporter)
        break
      }
      if (!is.null(draws) || size >= max_draws || target_reached(estimates, tolerance)) {
        break
      }
      batch <- min(draws_to_add(estimates, tolerance, size), max_draws - size)
    }
    list(sample = sample, estimates = estimates, chains = chains)
  })
  reporter$done()
  sample <- run$sample
  sample$beta <- do.call(rbind, sample$beta)
  sample$log_ratio <- unlist(sample$log_ratio)
  chains <- run$chains
  evidence <- if (is.null(chains)) {
    run$estimates[c("log_evidence", "log_evidence_mcse")]
  } else {
    posterior_log_ratio <- chains$log_posterior -
      matrix(mixture_log_density(q, chains$beta), ncol = chains$chains, byrow = TRUE)
    bridge_evidence(sample$log_ratio, posterior_log_ratio)
  }
  estimates <- if (is.null(chains)) run$estimates else chains$estimates
  beta <- if (is.null(chains)) sample$beta else chains$beta
  target_met <- if (is.null(draws)) target_reached(estimates, tolerance) else NA
  if (isFALSE(target_met) &&
      error_shortfall(estimates, tolerance, share = 1 / 2, ceiling = c(Inf, Inf)) > 1) {
    warning(sprintf(paste("after %d draws (max_draws) the largest Monte Carlo errors of the",
                          "corrected means and sds, %.3g posterior sd and %.3g%%, are not both",
                          "below half the largest change from EP, %.3g sd and %.3g%% (or the",
                          "tolerance): the corrected estimates may be no closer to the",
                          "posterior than EP's"),
                    nrow(beta), estimates$mcse, 100 * estimates$sd_mcse_relative,
                    estimates$ep_error, 100 * estimates$ep_sd_error), call. = FALSE)
  }
  if (!is.null(chains) && chains$acceptance < 0.5) {
    warning(sprintf(paste("the sampler's mean acceptance rate was %.2f (tuned towards 0.8): its",
                          "chains may not have explored the posterior"), chains$acceptance),
            call. = FALSE)
  }

  smoothed <- pareto_smoothing(sample$log_ratio)
  weights <- drop(stats::weights(smoothed, log = FALSE, normalize = TRUE))
  pareto_k <- unname(loo::pareto_k_values(smoothed))
  threshold <- min(1 - 1 / log10(length(weights)), 0.7)
  if (is.null(chains) && pareto_k > threshold) {
    warning(sprintf("Pareto k of the importance weights is %.2f > %.2f: %s", pareto_k, threshold,
                    if (proposal == "t") {
                      paste("the proposal is far from the posterior in its tails, and neither",
                            "EP's nor the weighted estimates are to be trusted")
                    } else {
                      paste("EP's Gaussian has lighter tails than the posterior, which gives",
                            "heavy-tailed weights even where EP is close; use the t proposal")
                    }), call. = FALSE)
  }
  ess <- if (is.null(chains)) {
    unname(loo::psis_n_eff_values(smoothed))
  } else {
    chains$ess
  }
  draw_weights <- if (is.null(chains)) weights else rep(1 / nrow(beta), nrow(beta))
  quantiles <- weighted_quantiles(beta, draw_weights, probs)
  table <- cbind(Mean = estimates$mean, SD = estimates$sd, t(quantiles),
                 Mean_MCSE = estimates$mean_mcse, SD_MCSE = estimates$sd_mcse)
  colnames(table)[2L + seq_along(probs)] <- paste0(signif(100 * probs, 3), "%")
  rownames(table) <- names(fit$coefficients)
  structure(list(estimates = table,
                 gaussian = cbind(Mean = fit$coefficients, SD = sqrt(diag(fit$vcov))),
                 draws = beta, weights = draw_weights, log_weights = sample$log_ratio,
                 log_evidence = evidence$log_evidence,
                 log_evidence_mcse = evidence$log_evidence_mcse,
                 pareto_k = pareto_k, khat_threshold = threshold, ess = ess,
                 ep_error = estimates$ep_error, mcse = estimates$mcse,
                 ep_sd_error = estimates$ep_sd_error, sd_mcse = estimates$sd_mcse_relative,
                 target_met = target_met, method = if (is.null(chains)) "importance" else "hmc",
                 sampler = if (is.null(chains)) list() else
                   chains[c("chains", "iterations", "steps", "tuning", "acceptance", "step_size")],
                 proposal = q$description, fit = fit),
            class = "ep_importance")
}

# Whether the first importance draws are too uneven for importance sampling to reach its target
# within max_draws: a Pareto-smoothed effective sample size below 20% of the draws. On the
# benchmark fits it was 10% to 16% on Ionosphere, where 128,000 importance draws left the
# corrected means 0.005 to 0.012 sd off and the sampler's 552,000 gradients 0.003 to 0.010
# (with about as many gradients the two are alike there), 0.2% to 0.8% on Sonar, where the
# sampler is far better per gradient, and 44% or more on the other sets.
too_few_effective_draws <- function(log_ratio) {
  loo::psis_n_eff_values(pareto_smoothing(log_ratio)) < 0.2 * length(log_ratio)
}

#' @rdname importance_correction
#' @export
print.ep_importance <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  sampled <- identical(x$method, "hmc")
  if (sampled) {
    run <- x$sampler
    cat(sprintf(paste("\nHamiltonian Monte Carlo posterior from %d draws: %d chains started at",
                      "EP's Gaussian, %d kept iterations of %d leapfrog steps after %d tuning",
                      "iterations, mean acceptance %.2f\n\n"),
                length(x$weights), run$chains, run$iterations, run$steps, run$tuning,
                run$acceptance))
  } else {
    cat("\nImportance-weighted posterior from", length(x$weights), "draws of", x$proposal,
        "\n\n")
  }
  table <- cbind(EP_mean = x$gaussian[, "Mean"], EP_SD = x$gaussian[, "SD"], x$estimates)
  print(signif(table, digits))
  verdict <- if (x$pareto_k <= 0.5) {
    "reliable"
  } else if (x$pareto_k <= x$khat_threshold) {
    "usable"
  } else {
    "not to be trusted"
  }
  if (sampled) {
    cat(sprintf("\nEffective sample size: %.0f    Pareto k of the %d importance draws: %.2f (%s)\n",
                x$ess, length(x$log_weights), x$pareto_k, verdict))
  } else {
    cat(sprintf("\nPareto k: %.2f (%s)    Effective sample size: %.0f\n", x$pareto_k, verdict,
                x$ess))
  }
  cat(sprintf(paste("Largest Monte Carlo error of a mean: %.4f posterior sd, of an sd: %.2f%%;",
                    "largest change from EP: %.4f sd and %.2f%%%s\n"), x$mcse, 100 * x$sd_mcse,
              x$ep_error, 100 * x$ep_sd_error,
              if (isFALSE(x$target_met)) " (the draws reached max_draws first)" else ""))
  cat(sprintf("Log marginal likelihood%s: %.4f (Monte Carlo error %.4f; EP: %.4f)\n\n",
              if (sampled) sprintf(paste(" by bridge sampling between the sampler's draws and",
                                         "%d draws of %s"), length(x$log_weights), x$proposal)
              else "", x$log_evidence, x$log_evidence_mcse, x$fit$log_marginal_likelihood))
  invisible(x)
}

# How far the Monte Carlo errors are from targets set by a share of EP's estimated errors, as
# the larger of two ratios: that of the means (in sds) to the share of EP's largest estimated
# error or the tolerance, and that of the sds (relative) to the share of EP's largest relative
# error or twice the tolerance, each target at most `ceiling`. Draws = NULL stops at an eighth,
# at most 0.005 sd and 1%: the largest error over the coefficients is two to three times the
# largest Monte Carlo error, so that the corrected estimates are then closer than EP's by a
# margin, and within about 0.015 sd and 3% where EP is far off; above half, they may be no
# closer.
error_shortfall <- function(estimates, tolerance, share = 1 / 8, ceiling = c(0.005, 0.01)) {
  max(estimates$mcse / max(tolerance, min(ceiling[1], share * estimates$ep_error)),
      estimates$sd_mcse_relative /
        max(2 * tolerance, min(ceiling[2], share * estimates$ep_sd_error)))
}

target_reached <- function(estimates, tolerance) error_shortfall(estimates, tolerance) <= 1

# The draws to add when the target is not reached: the Monte Carlo errors fall as one over the
# square root of the draws, so that the target needs about size shortfall^2 draws in all, with
# a margin of a fifth; from twice to sixteen times the draws so far, an even number (so that
# only the last batch can leave a pair without its partner).
draws_to_add <- function(estimates, tolerance, size) {
  total <- size * min(16, max(2, 1.2 * error_shortfall(estimates, tolerance)^2))
  2L * as.integer(ceiling((total - size) / 2))
}

# 10 degrees of freedom, or fewer to keep the proposal's tails as heavy as those of the
# heaviest Student t prior, except for the mixture over the prior scales of coefficients in the
# tails of their priors, which carries those tails itself.
default_proposal_df <- function(fit) {
  if (length(fit$prior_tails) > 0L) return(10)
  table <- fit$prior$coefficients
  min(10, table$df[table$family == "student_t"])
}

# The proposal: a multivariate t with df degrees of freedom (a Gaussian for df = Inf) centred
# at EP's mean, with scale matrix scale^2 times EP's covariance, or a mixture of such t's (see
# scale_mixture_proposal()). `mean` is the centre from which the draws' deviations are taken,
# `covariance` their second moments about it, which serve the control variates when their
# variance is finite (every df above 4; NULL otherwise).
proposal_distribution <- function(fit, df, scale) {
  gaussian <- is.infinite(df)
  list(mean = fit$coefficients,
       components = list(t_component(fit$coefficients, fit$vcov, df, scale)), log_weights = 0,
       covariance = if (df > 4) scale^2 * fit$vcov * (if (gaussian) 1 else df / (df - 2)),
       description = if (gaussian) {
         sprintf("EP's Gaussian approximation%s", if (scale == 1) "" else
           sprintf(" (sds times %g)", scale))
       } else {
         sprintf("a t proposal (%g df, scale %g times EP's sds)", df, scale)
       })
}

# One t (or Gaussian) component: its centre, degrees of freedom, the upper Cholesky factor of
# its scale matrix scale^2 covariance, and the log of its density's normalising constant.
t_component <- function(mean, covariance, df, scale) {
  root <- tryCatch(chol(covariance), error = function(e) {
    stop("the posterior covariance of the fit is not positive definite", call. = FALSE)
  })
  p <- ncol(root)
  root <- root * scale
  log_constant <- -sum(log(diag(root))) + if (is.infinite(df)) {
    -p / 2 * log(2 * pi)
  } else {
    lgamma((df + p) / 2) - lgamma(df / 2) - p / 2 * log(df * pi)
  }
  list(mean = mean, df = df, root = root, inverse_root = backsolve(root, diag(p)),
       log_constant = log_constant)
}

# The proposal for a fit whose posterior lies in the tails of Student-t priors along some
# coefficients (fit$prior_tails, which includes those along which the data are separated). A Student-t prior with nu degrees of freedom and scale s is a
# mixture of normal priors N(location, s^2 / lambda) over lambda ~ Gamma(nu / 2, rate nu / 2),
# and under a normal prior EP is close to the posterior: the proposal is the mixture of EP's
# fits with those coefficients' priors made normal, at 12 values of lambda (one lambda for all
# of them, evenly spaced in log lambda from its 0.1% to its 90% quantile, nu the smallest of
# their degrees of freedom), weighted by each fit's marginal likelihood times the density of
# log lambda. Each is a t with df degrees of freedom around that fit: the mixture carries the
# heavy tails, so df need not. Beside them are EP's own t, at weight 1/10, and at weight 3/100 a
# t with nu degrees of freedom around the fit of the widest normal prior, which bounds the
# weights far out in the prior's tail. On
# Ionosphere and a nearly separated set under Cauchy and Student-t 3 and 7 priors the single t
# around EP missed the tail's mass (sds down to 52%); with the mixture the corrected sds are
# within 1.6% (README, "Accuracy with heavy-tailed priors").
scale_mixture_proposal <- function(fit, df, scale, likelihood, threads,
                                   reporter = progress_reporter(FALSE)) {
  priors <- fit$prior
  table <- priors$coefficients
  tails <- match(fit$prior_tails, table$term)
  nu <- min(table$df[tails])
  lambda <- exp(seq(log(stats::qgamma(0.001, nu / 2, nu / 2)),
                    log(stats::qgamma(0.9, nu / 2, nu / 2)), length.out = 12L))
  response <- binomial_response(cbind(likelihood$successes, likelihood$failures))
  control <- resolve_control(ep_control(threads = threads), site_model(fit$link, fit$moments))
  fits <- lapply(lambda, function(lambda) {
    priors$coefficients$family[tails] <- "normal"
    priors$coefficients$df[tails] <- NA_real_
    priors$coefficients$scale[tails] <- table$scale[tails] / sqrt(lambda)
    problem <- engine_problem(likelihood$x, likelihood$offset, priors, copy_free = TRUE)
    run <- tryCatch(suppressWarnings(run_problem(problem, response, fit$link, fit$moments,
                                                 control)),
                    error = function(e) NULL)
    reporter$advance(1, "of 12 EP fits for the proposal")
    if (is.null(run) || run$posterior$converged != 1) return(NULL)
    estimate <- original_scale(run$posterior, problem, names(fit$coefficients))
    component <- tryCatch(t_component(estimate$coefficients, estimate$covariance, df, scale),
                          error = function(e) NULL)
    if (is.null(component)) return(NULL)
    component$covariance <- estimate$covariance
    component$log_weight <- run$posterior$Z + stats::dgamma(lambda, nu / 2, nu / 2, log = TRUE) +
      log(lambda)
    component
  })
  fits <- Filter(Negate(is.null), fits)
  if (length(fits) == 0L) return(proposal_distribution(fit, df, scale))
  widest <- fits[[1L]]
  grid_weights <- vapply(fits, function(f) f$log_weight, numeric(1))
  grid_weights <- exp(grid_weights - max(grid_weights))
  # components of a thousandth of the largest weight or less add little but their cost
  fits <- fits[grid_weights > 0.001]
  grid_weights <- grid_weights[grid_weights > 0.001]
  fits <- c(fits, list(c(t_component(fit$coefficients, fit$vcov, df, scale),
                          list(covariance = fit$vcov)),
                        c(t_component(widest$mean, widest$covariance, nu, scale),
                          list(covariance = widest$covariance))))
  weights <- c(0.87 * grid_weights / sum(grid_weights), 0.1, 0.03)
  # second moments about EP's mean: each component's covariance and its centre's offset
  moments <- if (nu > 4 && df > 4) {
    Reduce(`+`, Map(function(w, f) {
      w * (scale^2 * f$covariance * f$df / (f$df - 2) + tcrossprod(f$mean - fit$coefficients))
    }, weights, fits))
  }
  list(mean = fit$coefficients,
       components = lapply(fits, function(f) {
         f[c("mean", "df", "root", "inverse_root", "log_constant")]
       }),
       log_weights = log(weights), covariance = moments,
       description = sprintf(paste("a mixture of t proposals (%g df, scale %g times the sds)",
                                   "around EP's fit and its fits under normal priors of %d",
                                   "scales on %s, and a t with %g df"),
                             df, scale, length(fits) - 2L,
                             paste(fit$prior_tails, collapse = ", "), nu))
}

# Draws from the proposal in antithetic pairs, c + r and c - r around the centre c of a
# component (the same for both), with the log of the proposal's density at each: the first
# `pairs` rows are the draws c + r, the rest their partners c - r in the same order; an odd
# number of draws leaves the last pair without its partner.
proposal_draws <- function(q, draws) {
  components <- q$components
  p <- length(q$mean)
  pairs <- (draws + 1L) %/% 2L
  standard <- matrix(stats::rnorm(pairs * p), pairs)
  kept <- seq_len(draws)
  if (length(components) == 1L) {
    component <- components[[1L]]
    df <- component$df
    if (!is.infinite(df)) standard <- standard / sqrt(stats::rchisq(pairs, df) / df)
    log_density <- component$log_constant - if (is.infinite(df)) {
      rowSums(standard^2) / 2
    } else {
      (df + p) / 2 * log1p(rowSums(standard^2) / df)
    }
    step <- standard %*% component$root
    beta <- rbind(step, -step)
    if (draws < nrow(beta)) beta <- beta[kept, , drop = FALSE]
    beta <- beta + rep(component$mean, each = draws)
    colnames(beta) <- names(q$mean)
    return(list(beta = beta, log_density = c(log_density, log_density)[kept], pairs = pairs))
  }
  chosen <- sample.int(length(components), pairs, replace = TRUE, prob = exp(q$log_weights))
  step <- centre <- matrix(0, pairs, p)
  for (k in sort(unique(chosen))) {
    rows <- which(chosen == k)
    df <- components[[k]]$df
    z <- standard[rows, , drop = FALSE]
    if (!is.infinite(df)) z <- z / sqrt(stats::rchisq(length(rows), df) / df)
    step[rows, ] <- z %*% components[[k]]$root
    centre[rows, ] <- rep(components[[k]]$mean, each = length(rows))
  }
  beta <- rbind(centre + step, centre - step)[kept, , drop = FALSE]
  colnames(beta) <- names(q$mean)
  list(beta = beta, log_density = mixture_log_density(q, beta), pairs = pairs)
}

# The log density of a mixture proposal at each row of beta.
mixture_log_density <- function(q, beta) {
  p <- ncol(beta)
  storage.mode(beta) <- "double"
  terms <- vapply(seq_along(q$components), function(k) {
    component <- q$components[[k]]
    df <- component$df
    squares <- .Call(tavrin_row_distances, beta, as.double(component$mean),
                     component$inverse_root)
    q$log_weights[k] + component$log_constant - if (is.infinite(df)) {
      squares / 2
    } else {
      (df + p) / 2 * log1p(squares / df)
    }
  }, numeric(nrow(beta)))
  if (length(q$components) == 1L) return(drop(terms))
  terms <- matrix(terms, nrow(beta))
  top <- terms[cbind(seq_len(nrow(terms)), max.col(terms, ties.method = "first"))]
  top + log(rowSums(exp(terms - top)))
}

# Adds `draws` proposal draws to the sample: the draws (kept batch by batch) with their log
# ratios of posterior to proposal, and the moments of the sums over each pair of the terms that
# corrected_moments() needs (see pair_moments()), so that the estimates after each batch cost
# O(p), not a pass over every pair. The terms are products of the unnormalised weights
# exp(log ratio - shift), with `shift` the largest log ratio so far, and the deviations d from
# the proposal's centre, d^2, h = V g (g the gradient of the log posterior, V EP's covariance)
# and d h; the moments of earlier batches are rescaled when the shift rises. The draws are
# made in chunks of at most 16,000 (an even number, so that only the last can leave a pair
# without its partner): at 64,000 the temporaries of a chunk made a fit on Ionosphere spend a
# third more time, most of it in R's garbage collector.
grow_sample <- function(sample, q, draws, fit, likelihood, threads, reporter) {
  while (draws > 0) {
    chunk <- min(draws, 16000L)
    sample <- add_draws(sample, q, chunk, fit, likelihood, threads, reporter)
    draws <- draws - chunk
  }
  sample
}

# One chunk of grow_sample().
add_draws <- function(sample, q, draws, fit, likelihood, threads, reporter) {
  new <- proposal_draws(q, draws)
  posterior <- log_posterior(fit, new$beta, likelihood, threads, reporter, gradient = TRUE)
  log_ratio <- posterior$value - new$log_density
  shift <- max(log_ratio, sample$shift)
  raw <- exp(log_ratio - shift)
  d <- new$beta - rep(q$mean, each = draws)
  h <- posterior$gradient %*% fit$vcov
  # A draw of weight 0 adds nothing, whatever the size of its gradient.
  h[raw == 0, ] <- 0
  moments <- pair_moments(raw, d, h, new$pairs)
  batch <- list(beta = list(new$beta), log_ratio = list(log_ratio), size = draws,
                shift = shift, moments = moments)
  if (is.null(sample)) return(batch)
  rescale <- exp(sample$shift - shift)
  power <- outer(pair_bases$weighted, pair_bases$weighted, `+`)
  old <- sample$moments
  batch$moments <- list(sums = old$sums * ifelse(pair_bases$weighted, rescale, 1) + moments$sums,
                        products = old$products * as.vector(rescale^power) + moments$products,
                        pairs = old$pairs + moments$pairs)
  batch$beta <- c(sample$beta, batch$beta)
  batch$log_ratio <- c(sample$log_ratio, batch$log_ratio)
  batch$size <- sample$size + draws
  batch
}

# The sums over each pair of the draws' terms, in the order in which the compiled pass makes
# them (add_draws() names them), with the constant 1 of every pair, and whether each scales
# with the weights.
pair_bases <- list(names = c("raw", "raw_d", "raw_d2", "raw_h", "raw_dh", "d2", "count", "one"),
                   weighted = c(TRUE, TRUE, TRUE, TRUE, TRUE, FALSE, FALSE, FALSE))

# The estimates of corrected_moments() are made of sums over the pairs of linear combinations
# of the pair sums above, each coefficient's with its own factors, and of sums of products of
# two such combinations: all of them follow from each base's sum over the pairs (`sums`, a row
# per base, a column per coefficient) and the sums of the products of every two bases
# (`products`, a row per pair of bases, column-major in the two), which a compiled pass over the
# draws makes from their weights `raw`, deviations d and scaled gradients h.
pair_moments <- function(raw, d, h, pairs) {
  c(.Call(tavrin_pair_moments, as.double(raw), d, h, as.integer(pairs)), list(pairs = pairs))
}

# The self-normalised weighted means and sds, their Monte Carlo errors from the influence terms
# of the antithetic pairs, and the log mean weight with its error; errors of the means are
# also given relative to the corrected sds. In a pair the part of the weight that is even in
# r cancels from the weighted mean, and with it most of its error when EP is close to the
# posterior.
# Control variates from Stein's identity: under the posterior the gradient g of its log
# density has mean zero, and E[x_j g_k] = -1 for j = k, 0 otherwise. With V = EP's covariance
# and h = V g, h_j has mean zero and so has (x_j - c) h_j + V_jj for any constant c; for a
# Gaussian posterior with covariance V, x - h is its mean and (x_j - mu_j)^2 + (x_j - mu_j) h_j
# its variance at every draw, so that the controls leave only the error of the posterior's
# departure from a Gaussian. The sds also use the proposal's known second moments (for df
# above 4).
# Each term over the pairs is a combination of the pair bases (pair_moments()) with a row of
# coefficients per base and a column per coefficient of the model, made by `combination()`.
corrected_moments <- function(sample, q, fit) {
  moments <- sample$moments
  bases <- pair_bases$names
  p <- ncol(moments$sums)
  combination <- function(...) {
    parts <- list(...)
    x <- matrix(0, length(bases), p)
    for (name in names(parts)) x[match(name, bases), ] <- parts[[name]]
    x
  }
  total <- function(x) colSums(x * moments$sums)
  S <- moments$sums[match("count", bases), 1L]
  mean_raw <- moments$sums[1L, 1L] / S
  # W = raw / mean(raw): the weighted bases' coefficients carry 1 / mean_raw.
  w <- 1 / mean_raw
  weighted_mean <- total(combination(raw_d = w)) / S
  mean <- controlled(combination(raw_d = w, raw = -w * weighted_mean),
                     list(combination(raw_h = w)), weighted_mean, moments)
  m <- mean$estimate
  weighted_var <- (total(combination(raw_d2 = w)) - 2 * m * total(combination(raw_d = w)) +
                     m^2 * S) / S
  controls <- list(combination(raw_dh = w, raw_h = -w * m, raw = w * diag(fit$vcov)))
  if (!is.null(q$covariance)) {
    controls[[2L]] <- combination(d2 = 1, count = -diag(q$covariance))
  }
  influence <- combination(raw_d2 = w, raw_d = -2 * w * m, raw = w * (m^2 - weighted_var))
  variance <- controlled(influence, controls, weighted_var, moments)
  sd <- sqrt(pmax(variance$estimate, .Machine$double.eps * abs(weighted_var)))
  evidence <- controlled(combination(raw = w, count = -1), list(), rep(1, p), moments)
  list(mean = q$mean + m, sd = sd, mean_mcse = mean$error, sd_mcse = variance$error / (2 * sd),
       mcse = max(mean$error / sd),
       ep_error = max(abs(q$mean + m - fit$coefficients) / sd),
       sd_mcse_relative = max(variance$error / (2 * sd^2)),
       ep_sd_error = max(abs(sqrt(diag(fit$vcov)) / sd - 1)),
       log_evidence = sample$shift + log(mean_raw),
       log_evidence_mcse = evidence$error[1L])
}

# A control-variate estimate per coefficient from the estimator's centred terms over the pairs
# (`influence`, mean zero to first order) and terms of known mean zero (`controls`, a list),
# each a combination of the pair bases: each coefficient's estimate is corrected by the fit of
# the least-squares regression of its terms on its controls, made one control at a time on the
# part of each that the ones before it do not explain (Gram-Schmidt), which is the same fit;
# its error is that of a mean over S draws whose pair sums are independent. Sums over the pairs
# of the terms and of their products come from the bases' moments.
controlled <- function(influence, controls, estimate, moments) {
  pairs <- moments$pairs
  k <- nrow(moments$sums)
  S <- moments$sums[match("count", pair_bases$names), 1L]
  one <- match("one", pair_bases$names)
  total <- function(x) colSums(x * moments$sums)
  inner <- function(x, y) colSums(moments$products * x[rep(seq_len(k), k), , drop = FALSE] *
                                    y[rep(seq_len(k), each = k), , drop = FALSE])
  centred <- function(x) {
    x[one, ] <- x[one, ] - total(x) / pairs
    x
  }
  scaled <- function(x, slope) x * rep(slope, each = k)
  projection <- function(x, onto) inner(x, onto) / pmax(inner(onto, onto), .Machine$double.xmin)
  residual <- influence
  done <- list()
  for (control in controls) {
    sums <- total(control)
    control <- centred(control)
    for (previous in done) {
      slope <- projection(control, previous$centred)
      control <- control - scaled(previous$centred, slope)
      sums <- sums - slope * previous$sums
    }
    slope <- projection(residual, control)
    residual <- residual - scaled(control, slope)
    estimate <- estimate - slope * sums / S
    done[[length(done) + 1L]] <- list(centred = control, sums = sums)
  }
  residual <- centred(residual)
  list(estimate = estimate,
       error = sqrt(pmax(inner(residual, residual), 0) / (pairs - 1)) * sqrt(pairs) / S)
}

# The rows of a fit for its likelihood: design, offset and weighted counts.
likelihood_rows <- function(fit) {
  rows <- prediction_rows(fit, NULL)
  n <- nrow(rows$x)
  case_weights <- rep_len(fit[["prior.weights"]] %||% 1, n)
  list(x = rows$x + 0, offset = as.double(rows$offset), successes = as.double(case_weights * fit$y),
       failures = as.double(case_weights * (1 - fit$y)))
}

# Log prior density plus exact log-likelihood at each row of beta, up to the binomial
# coefficients; with gradient = TRUE, a list of it (`value`) and of its gradient in the
# coefficients (`gradient`, a row per draw). The likelihood runs in compiled blocks, in batches
# of draws (about 10^9 multiply-adds, under a second on one thread) between which progress is
# reported and interrupts are seen. A batch is a whole number of the compiled kernel's blocks
# of 4 draws and, where it holds 64 or more, of its chunks of 64, which read the design once
# each: 1,000 draws at n = 10^6, p = 10 in batches of 50 took 3.8 to 4.0 s, in batches of 64
# 3.6 s.
log_posterior <- function(fit, beta, likelihood = likelihood_rows(fit), threads = 1L,
                          reporter = progress_reporter(FALSE), gradient = FALSE) {
  storage.mode(likelihood$x) <- "double"
  n <- nrow(likelihood$x)
  per_batch <- 1e9 / ((1 + gradient) * n * ncol(beta) + 1)
  block <- if (per_batch >= 64) 64 else 4
  batch <- as.integer(min(nrow(beta), block * max(1, floor(per_batch / block))))
  starts <- seq(1L, nrow(beta), by = batch)
  log_likelihood <- numeric(nrow(beta))
  slopes <- if (gradient && length(starts) > 1L) matrix(0, nrow(beta), ncol(beta))
  storage.mode(beta) <- "double"
  for (start in starts) {
    rows <- start:min(nrow(beta), start + batch - 1L)
    # One batch takes the draws as they are: no copy of them, or of their gradients.
    whole <- length(rows) == nrow(beta)
    part <- .Call(tavrin_draw_log_likelihood, likelihood$x, likelihood$offset,
                  likelihood$successes, likelihood$failures,
                  if (whole) beta else beta[rows, , drop = FALSE], fit$link, as.integer(threads),
                  gradient)
    log_likelihood[rows] <- part$log_likelihood
    if (gradient) {
      if (whole) slopes <- part$gradient else slopes[rows, ] <- part$gradient
    }
    reporter$advance(length(rows))
  }
  prior <- log_prior_density(fit, beta, gradient)
  if (!gradient) return(prior + log_likelihood)
  list(value = prior$value + log_likelihood, gradient = prior$gradient + slopes)
}

# Reports the work done so far once a run has lasted more than two seconds, at most every two
# seconds, on one line that done() ends.
progress_reporter <- function(enabled) {
  started <- proc.time()[["elapsed"]]
  last <- started
  done <- 0
  counting <- "draws"
  shown <- FALSE
  list(
    # `count` more of `what` (the draws, or before them the EP fits of a mixture proposal)
    advance = function(count, what = "draws") {
      if (!identical(what, counting)) {
        done <<- 0
        counting <<- what
      }
      done <<- done + count
      now <- proc.time()[["elapsed"]]
      if (enabled && now - started > 2 && now - last > 2) {
        message(sprintf("\r%-72s", sprintf("importance_correction(): %d %s, %.0f s",
                                            as.integer(done), what, now - started)),
                appendLF = FALSE)
        last <<- now
        shown <<- TRUE
      }
    },
    done = function() if (shown) message("")
  )
}

# loo::psis() with r_eff = 1 (the draws are independent); its own warning about a large k
# is replaced by importance_correction()'s.
pareto_smoothing <- function(log_ratios) {
  withCallingHandlers(loo::psis(log_ratios, r_eff = 1),
                      warning = function(w) {
                        if (grepl("Pareto k", conditionMessage(w))) invokeRestart("muffleWarning")
                      })
}

# The fit behind an argument of bayes_factor() and its log marginal likelihood: EP's, or the
# importance estimate of a corrected fit (computed at the defaults for a plain fit).
model_evidence <- function(x, evidence, name) {
  if (inherits(x, "ep_importance")) {
    fit <- x$fit
  } else {
    check_fit(x, name)
    fit <- x
  }
  if (evidence == "ep") return(list(fit = fit, log_evidence = fit$log_marginal_likelihood))
  if (!inherits(x, "ep_importance")) x <- importance_correction(fit, method = "importance")
  list(fit = fit, log_evidence = x$log_evidence)
}

is_positive_number <- function(x) is.numeric(x) && length(x) == 1L && is.finite(x) && x > 0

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
         length(fit$coefficients), " columns, as draw_coefficients() returns them", call. = FALSE)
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

# Quantiles of each column of a weighted sample (weights summing to 1), interpolating between
# the midpoints of the cumulative weights of the sorted values: a matrix with a row per
# probability, made in compiled code (which sorts only the values around each probability).
weighted_quantiles <- function(values, weights, probs) {
  storage.mode(values) <- "double"
  .Call(tavrin_weighted_quantiles, values, as.double(weights), as.double(probs))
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

# Importance samples of fewer than 100 draws have control-variate fits with hardly more pairs
# than coefficients (and exactly fitted sds) and too few large weights for Pareto smoothing.
check_sample_size <- function(draws, name) {
  draws <- check_draw_count(draws, name)
  if (draws < 100L) {
    stop("'", name, "' must be at least 100: the Monte Carlo errors and Pareto k of fewer ",
         "draws are not to be trusted", call. = FALSE)
  }
  draws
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
