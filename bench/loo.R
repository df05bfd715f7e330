# Leave-one-out from EP's cavity distributions (loo.ep_glm()) against brute-force
# leave-one-out: n refits without each row, each row's log predictive density the integral of
# its likelihood against the refit's Gaussian posterior of its linear predictor (integrate()).
# Pima (MASS, 532 rows), biopsy (MASS, 683) and birthwt (MASS, 189), logit and probit links,
# the fixed prior N(0, 25) on standardised predictors and the default autoscaled prior (whose
# scales the refits recompute without the row). Columns: the two elpd_loo estimates and
# their difference, the largest pointwise difference, p_loo, the number of rows whose
# pointwise p_loo exceeds 0.5 (which loo() lists as influential) and the largest pointwise
# difference of the others, and the times of the fit and of loo() (milliseconds, means over
# 100 calls) and their ratio.
#
# Usage, from the repository root after `make install`: Rscript bench/loo.R
library(TAVRIN)
source(file.path("bench", "reference", "data_sets.R"))

birthwt <- MASS::birthwt
births <- design(cbind(standardised(birthwt[c("age", "lwt")]),
                       black = as.numeric(birthwt$race == 2),
                       other = as.numeric(birthwt$race == 3),
                       smoke = birthwt$smoke, ht = birthwt$ht, ui = birthwt$ui),
                 birthwt$low, 1)
data_sets <- c(benchmark_data_sets()[c("pima", "biopsy")], list(birthwt = births))

fit_with <- function(X, y, link, prior) {
  if (prior == "N(0, 25)") {
    ep_glm_fit(X, y, family = link, prior_var = 25)
  } else {
    ep_glm_fit(X, y, family = link, prior_intercept = normal())
  }
}

refit_log_density <- function(X, y, i, link, prior) {
  refit <- fit_with(X[-i, , drop = FALSE], y[-i], link, prior)
  mean <- sum(X[i, ] * coef(refit))
  sd <- sqrt(drop(X[i, ] %*% vcov(refit) %*% X[i, ]))
  density <- function(eta) {
    dbinom(y[i], 1, refit$family$linkinv(eta)) * dnorm(eta, mean, sd)
  }
  log(integrate(density, mean - 12 * sd, mean + 12 * sd, rel.tol = 1e-10)$value)
}

mean_ms <- function(expr, runs = 100) {
  expr <- substitute(expr)
  frame <- parent.frame()
  1000 * system.time(for (k in seq_len(runs)) eval(expr, frame))[["elapsed"]] / runs
}

rows <- list()
for (name in names(data_sets)) {
  d <- data_sets[[name]]
  for (link in c("logit", "probit")) {
    for (prior in c("N(0, 25)", "default")) {
      fit <- fit_with(d$X, d$y, link, prior)
      estimate <- loo.ep_glm(fit)
      brute_force <- vapply(seq_along(d$y), function(i) {
        refit_log_density(d$X, d$y, i, link, prior)
      }, 0)
      pointwise <- estimate$pointwise[, "elpd_loo"]
      flagged <- estimate$pointwise[, "p_loo"] > 0.5
      rows[[length(rows) + 1L]] <- data.frame(
        data = name, n = nrow(d$X), p = ncol(d$X), link = link, prior = prior,
        elpd_cavity = sum(pointwise), elpd_refits = sum(brute_force),
        elpd_diff = sum(pointwise) - sum(brute_force),
        max_pointwise = max(abs(pointwise - brute_force)),
        p_loo = estimate$estimates["p_loo", "Estimate"], flagged = sum(flagged),
        max_unflagged = max(abs(pointwise - brute_force)[!flagged]),
        fit_ms = mean_ms(fit_with(d$X, d$y, link, prior)),
        loo_ms = mean_ms(loo.ep_glm(fit)))
    }
  }
}
results <- do.call(rbind, rows)
results$loo_share <- results$loo_ms / results$fit_ms
print(format(results, digits = 4), row.names = FALSE)
