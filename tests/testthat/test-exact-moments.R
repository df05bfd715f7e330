test_that("the exact site moments match numerical integration over the whole range", {
  # |cavity mean| up to 1e3, cavity variance from 1e-10 to 1e8. Tolerances: 1e-9 of the log
  # normaliser (at least 1 in size), 1e-8 sd for the mean (plus the rounding of a large
  # mean), 1e-8 of the variance; the reference itself is good to about 1e-10.
  grid <- expand.grid(m = c(-1000, -30, -2, 0, 1.5, 25, 1000),
                      s = c(1e-10, 1e-3, 0.3, 30, 1e4, 1e8))
  for (link in c("probit", "logit")) {
    for (k in seq_len(nrow(grid))) {
      m <- grid$m[k]
      s <- grid$s[k]
      ref <- tryCatch(suppressWarnings(tilted_reference(m, s, link)), error = function(e) NULL)
      if (is.null(ref) || !all(is.finite(unlist(ref)))) next
      got <- tilted_from_site(m, s, link)
      label <- sprintf("%s at (%g, %g)", link, m, s)
      expect_lt(abs(got$log_norm - ref$log_norm) / max(1, abs(ref$log_norm)), 1e-9,
                label = label)
      expect_lt(abs(got$mean - ref$mean), 1e-8 * sqrt(ref$var) + 4e-16 * abs(ref$mean),
                label = label)
      expect_lt(abs(got$var - ref$var) / ref$var, 1e-8, label = label)
    }
  }
})

test_that("exact site precisions are never negative and normalisers never above 1", {
  # Both likelihoods are log-concave, so a tilted variance never exceeds the cavity's; the
  # closed-form logit breaks this in its lower tail.
  m <- c(-10^(3:-3), 0, 10^(-3:3))
  s <- 10^seq(-10, 8, by = 0.5)
  cases <- expand.grid(m = m, s = s)
  for (link in c("probit", "logit")) {
    got <- tilted_from_site(cases$m, cases$s, link)
    expect_true(all(got$tau >= 0), label = link)
    expect_true(all(is.finite(got$tau) & is.finite(got$log_norm)), label = link)
    expect_true(all(got$log_norm <= 0), label = link)
  }
  expect_true(any(tilted_from_site(-20, 1, "logit", "closed_form")$tau < 0))
})

test_that("one-coefficient fits match the exact posterior from one-dimensional integration", {
  # EP is an approximation: with 200 observations its mean is within 0.01 sd of the exact
  # posterior mean, its sd within 1% and its log evidence within 0.005 (with 30 it
  # underestimates the sd of a skewed posterior by up to 5%).
  set.seed(8)
  x <- rnorm(200)
  for (link in c("probit", "logit")) {
    inverse_link <- binomial(link)$linkinv
    y <- as.numeric(runif(200) < inverse_link(0.8 * x))
    log_joint <- function(b) {
      vapply(b, function(bb) {
        sum(stats::dbinom(y, 1, inverse_link(bb * x), log = TRUE)) + stats::dnorm(bb, 0, 3, log = TRUE)
      }, numeric(1))
    }
    top <- stats::optimize(log_joint, c(-10, 10), maximum = TRUE)$objective
    moment <- function(k) {
      stats::integrate(function(b) exp(log_joint(b) - top) * b^k, -15, 15, rel.tol = 1e-10)$value
    }
    I <- vapply(0:2, moment, numeric(1))
    exact_mean <- I[2] / I[1]
    exact_sd <- sqrt(I[3] / I[1] - exact_mean^2)
    fit <- ep_glm_fit(matrix(x), y, family = link, prior_var = 9)
    expect_lt(abs(coef(fit) - exact_mean) / exact_sd, 0.01, label = link)
    expect_equal(sqrt(drop(vcov(fit))), exact_sd, tolerance = 0.01, label = link)
    expect_lt(abs(log_marginal_likelihood(fit) - (top + log(I[1]))), 0.005, label = link)
  }
})

test_that("data that defeat the closed-form logit give sound exact fits", {
  titanic <- as.data.frame(Titanic)
  titanic <- titanic[rep(seq_len(nrow(titanic)), titanic$Freq), 1:4]
  data(birthwt, package = "MASS")
  ten_rows <- data.frame(
    y = c(0, 1, 1, 0, 1, 0, 1, 1, 1, 0),
    a = c(.4764, -.1254, 1.0962, -1.4442, 1.1478, -.4684, -1.006, .0636, 1.025, .5731),
    b = c(1.8472, .1119, -.746, 1.6582, .7217, -1.6631, .5759, .4728, -.5427, 1.1277))
  cases <- list(
    list(Survived ~ Class + Sex + Age, titanic, 100),
    list(low ~ age + lwt + factor(race) + smoke, birthwt, 25),
    list(y ~ a + b, ten_rows, 25))
  for (case in cases) {
    fit <- ep_glm(case[[1]], case[[2]], family = "logit", prior_var = case[[3]])
    label <- deparse(case[[1]])
    expect_true(fit$converged, label = label)
    expect_true(all(sqrt(diag(vcov(fit))) < sqrt(case[[3]])), label = label)
    expect_lt(log_marginal_likelihood(fit), 0, label = label)
    set.seed(1)
    shuffled <- ep_glm(case[[1]], case[[2]][sample(nrow(case[[2]])), ], family = "logit",
                       prior_var = case[[3]])
    expect_lt(max(abs(coef(shuffled) - coef(fit)) / sqrt(diag(vcov(fit)))), 0.01, label = label)
  }
  # a long MCMC run with the prior N(0, 25) gives posterior means of about (0.77, 1.08, -0.84)
  fit <- ep_glm(y ~ a + b, ten_rows, family = "logit", prior_var = 25)
  expect_equal(unname(coef(fit)), c(0.77, 1.08, -0.84), tolerance = 0.05)
})

test_that("cloglog sites with small cavity variances take the Laplace expansion accurately", {
  # the third to sixth derivatives of log F let small cavities skip the quadrature; where the
  # failures' -exp(f) makes them large the quadrature is kept. Against integrate(), to 1e-8.
  # (a single success at m = 6 with s = 1e-4 is left out: integrate() reports round-off there)
  for (s in c(1e-4, 1e-3)) for (m in c(-10, -1, 0, 1, 3, 6)) for (counts in list(c(1, 0), c(3, 2))) {
    if (s == 1e-4 && m == 6 && counts[2] == 0) next
    exact <- tilted_reference(m, s, "cloglog", counts[1], counts[2])
    got <- tilted_from_site(m, s, "cloglog", a = counts[1], b = counts[2])
    label <- sprintf("m = %g, s = %g, counts %g/%g", m, s, counts[1], counts[2])
    expect_lt(abs(got$mean - exact$mean) / sqrt(exact$var), 1e-8, label = label)
    expect_lt(abs(got$var / exact$var - 1), 1e-8, label = label)
    expect_lt(abs(got$log_norm - exact$log_norm), 1e-8, label = label)
  }
})

test_that("single outcomes take the series in s and the fixed-node rule to their bounds", {
  # The logit series stops where its remainder is proven below 1e-10 in log Z, alpha and beta,
  # the cloglog one (second order) likewise at s <= 2e-4. Each logit order's largest variance
  # is its worst case; beyond the last, up to s = 1/4, 9/16 and 1 (the worst cases of their
  # steps), the logit takes the trapezoidal rules on fixed nodes. On the extreme
  # means against the quadrature, at the tolerances above, and for log Z, alpha and beta
  # against the fine trapezoidal rule (good to about 1e-14), beta also relative to itself
  # where it is small (to 1e-8).
  logit_edges <- c(1e-8, 3.1e-4, 2.3e-3, 7.8e-3, 1.7e-2, 3.0e-2, 4.6e-2, 6.2e-2, 7.7e-2,
                   0.0771, 0.25, 0.2501, 0.5625, 0.5626, 1)
  cases <- rbind(data.frame(link = "logit", failure = FALSE, s = logit_edges),
                 data.frame(link = "cloglog", failure = FALSE, s = c(1e-8, 1e-4, 2e-4)),
                 data.frame(link = "cloglog", failure = TRUE, s = c(1e-8, 1e-4, 2e-4)))
  extreme <- c(-1000, -30, -2, 0, 1.5, 25, 1000)
  for (k in seq_len(nrow(cases))) {
    link <- cases$link[k]
    s <- cases$s[k]
    failure <- cases$failure[k]
    counts <- if (failure) c(0, 1) else c(1, 0)
    for (m in extreme) {
      # (integrate() reports round-off at a few of the narrowest cavities)
      ref <- tryCatch(suppressWarnings(tilted_reference(m, s, link, counts[1], counts[2])),
                      error = function(e) NULL)
      if (is.null(ref) || !all(is.finite(unlist(ref)))) next
      got <- tilted_from_site(m, s, link, a = counts[1], b = counts[2])
      label <- sprintf("%s %s at (%g, %g)", link, if (failure) "failure" else "success", m, s)
      expect_lt(abs(got$log_norm - ref$log_norm) / max(1, abs(ref$log_norm)), 1e-9, label = label)
      expect_lt(abs(got$mean - ref$mean), 1e-8 * sqrt(ref$var) + 4e-16 * abs(ref$mean),
                label = label)
      expect_lt(abs(got$var - ref$var) / ref$var, 1e-8, label = label)
    }
    # over the means each series serves (a cloglog success: exp(m) in [1e-3, 7]; a failure: to
    # exp(m) = 1/2 at s = 2e-4)
    m <- switch(paste(link, failure),
                "logit FALSE" = c(extreme, seq(-40, 40, by = 0.37)),
                "cloglog FALSE" = seq(-6.9, 1.9, by = 0.037),
                "cloglog TRUE" = seq(-40, -0.7, by = 0.037))
    got <- site_derivatives(m, s, link, failure)
    for (j in seq_along(m)) {
      ref <- tilted_by_trapezoid(m[j], s, link, failure)
      label <- sprintf("%s %s at (%g, %g)", link, if (failure) "failure" else "success", m[j], s)
      expect_lt(abs(got$log_norm[j] - ref$log_norm), 1e-10, label = label)
      expect_lt(abs(got$alpha[j] - ref$alpha), 1e-10, label = label)
      expect_lt(abs(got$beta[j] - ref$beta), 1e-10 * min(1, 100 * abs(ref$beta)) + 1e-300,
                label = label)
    }
  }
})
