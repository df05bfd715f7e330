# Moments of the tilted distribution F(f)^a (1 - F(f))^b N(f; m, s), F the link's distribution
# function, by stats::integrate over pieces around the mode, the cavity mean and the kink of F
# at 0, in log space relative to the mode.
tilted_reference <- function(m, s, link, a = 1, b = 0) {
  log_f <- switch(link,
                  probit = function(f) stats::pnorm(f, log.p = TRUE),
                  logit = function(f) stats::plogis(f, log.p = TRUE),
                  cloglog = function(f) log(-expm1(-exp(f))),
                  cauchit = function(f) stats::pcauchy(f, log.p = TRUE))
  log_1mf <- switch(link,
                    probit = function(f) stats::pnorm(-f, log.p = TRUE),
                    logit = function(f) stats::plogis(-f, log.p = TRUE),
                    cloglog = function(f) -exp(f),
                    cauchit = function(f) stats::pcauchy(-f, log.p = TRUE))
  log_lik <- function(f) (if (a == 0) 0 else a * log_f(f)) + (if (b == 0) 0 else b * log_1mf(f))
  log_tilted <- function(f) log_lik(f) + stats::dnorm(f, m, sqrt(s), log = TRUE)
  sd <- sqrt(s)
  peak <- stats::optimize(function(f) -log_tilted(f),
                          c(min(m, 0) - 60 - 10 * sd, max(m, 0) + 60 + 10 * sd), tol = 1e-12)
  mode <- peak$minimum
  top <- -peak$objective
  breaks <- c(mode + c(-40, -20, -10, -5, -2, 0, 2, 5, 10, 20, 40) * min(sd, 1),
              mode + c(-12, -6, -3, 3, 6, 12) * sd, m + c(-12, -6, -3, 3, 6, 12) * sd,
              seq(-60, 60, by = 2))
  breaks <- sort(unique(breaks[breaks >= mode - 12 * sd - 60 & breaks <= mode + 12 * sd + 60]))
  integral <- function(k) {
    g <- function(f) exp(log_tilted(f) - top) * (f - mode)^k
    sum(vapply(seq_len(length(breaks) - 1L), function(j) {
      stats::integrate(g, breaks[j], breaks[j + 1L], rel.tol = 1e-13, abs.tol = 0,
                       subdivisions = 1000L)$value
    }, numeric(1)))
  }
  I <- vapply(0:2, integral, numeric(1))
  list(log_norm = top + log(I[1]), mean = mode + I[2] / I[1],
       var = I[3] / I[1] - (I[2] / I[1])^2)
}

# The package's undamped site update, turned back into the tilted moments.
tilted_from_site <- function(m, s, link, moments = "exact", a = 1, b = 0) {
  n <- length(m)
  u <- .Call(TAVRIN:::tavrin_site_updates, link, moments, as.double(m), as.double(rep_len(s, n)),
             as.double(rep_len(a, n)), as.double(rep_len(b, n)))
  var <- 1 / (1 / s + drop(u$tau))
  list(log_norm = drop(u$log_norm), mean = var * (m / s + drop(u$nu)), var = var,
       tau = drop(u$tau))
}

# log Z, alpha = d log Z / dm and beta = -d2 log Z / dm2 of one success (or, with failure =
# TRUE, one failure) with the cavity N(m, s), s up to about 1, by the trapezoidal rule in the
# standard normal xi on [-13, 13] with step 0.02: the likelihood at m + sqrt(s) xi hardly changes
# over a step, so the rule is exact to rounding. Under the tilted weights alpha = E[L'] and
# beta = -E[L''] - Var(L'), with L the log-likelihood, which keep their relative precision in
# the tails; the weights are formed in log space.
tilted_by_trapezoid <- function(m, s, link, failure = FALSE) {
  xi <- seq(-13, 13, by = 0.02)
  f <- m + sqrt(s) * xi
  pieces <- switch(paste(link, failure),
    "logit FALSE" = list(log_lik = stats::plogis(f, log.p = TRUE), d1 = stats::plogis(-f),
                         d2 = -stats::plogis(f) * stats::plogis(-f)),
    "cloglog FALSE" = {
      # (log F)'' = w (expm1(w) - w e^w) / expm1(w)^2, the bracket summed as its series
      # sum_k (1 - k) w^k / k! where it cancels
      w <- pmin(exp(f), 700)
      bracket <- ifelse(w > 0.1, expm1(w) - w * exp(w),
                        Reduce(`+`, lapply(2:12, function(k) (1 - k) * w^k / factorial(k))))
      list(log_lik = log(-expm1(-w)), d1 = w / expm1(w), d2 = w * bracket / expm1(w)^2)
    },
    "cloglog TRUE" = list(log_lik = -exp(f), d1 = -exp(f), d2 = -exp(f)))
  log_weight <- stats::dnorm(xi, log = TRUE) + pieces$log_lik
  top <- max(log_weight)
  weight <- exp(log_weight - top)
  total <- sum(weight)
  weight <- weight / total
  mean_d1 <- sum(weight * pieces$d1)
  list(log_norm = top + log(0.02 * total), alpha = mean_d1,
       beta = -sum(weight * pieces$d2) - sum(weight * (pieces$d1 - mean_d1)^2))
}

# The package's log Z, alpha and beta of single outcomes, from its undamped site updates.
site_derivatives <- function(m, s, link, failure = FALSE) {
  n <- length(m)
  u <- .Call(TAVRIN:::tavrin_site_updates, link, "exact", as.double(m), as.double(rep_len(s, n)),
             rep(if (failure) 0 else 1, n), rep(if (failure) 1 else 0, n))
  beta <- drop(u$tau) / (1 + s * drop(u$tau))
  list(log_norm = drop(u$log_norm), alpha = drop(u$nu) * (1 - s * beta) - m * beta, beta = beta)
}
