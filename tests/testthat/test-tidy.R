test_that("tidy() gives broom's coefficient table", {
  skip_if_not_installed("generics")
  fit <- ep_glm(y ~ a + group, data = simulated_frame(), family = "logit")
  table <- generics::tidy(fit)
  expect_identical(names(table), c("term", "estimate", "std.error"))
  expect_identical(table$term, names(coef(fit)))
  expect_identical(table$estimate, unname(coef(fit)))
  expect_identical(table$std.error, unname(sqrt(diag(vcov(fit)))))
  with_intervals <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.8)
  expect_identical(names(with_intervals),
                   c("term", "estimate", "std.error", "conf.low", "conf.high"))
  expect_identical(unname(as.matrix(with_intervals[c("conf.low", "conf.high")])),
                   unname(confint(fit, level = 0.8)))

  # odds ratios: the exponentials of the posterior mean and of the credible limits
  odds_ratios <- generics::tidy(fit, exponentiate = TRUE, conf.int = TRUE, conf.level = 0.8)
  expect_equal(odds_ratios$estimate, exp(unname(coef(fit))))
  expect_equal(unname(as.matrix(odds_ratios[c("conf.low", "conf.high")])),
               exp(unname(confint(fit, level = 0.8))))
  expect_identical(odds_ratios$std.error, table$std.error)
  probit <- update(fit, family = "probit")
  expect_error(generics::tidy(probit, exponentiate = TRUE), "this fit's probit link")
  expect_error(generics::tidy(fit, conf.level = 95), "'conf.level' must be")
  expect_error(generics::tidy(fit, conf.int = "yes"), "'conf.int' must be TRUE or FALSE")
  expect_error(generics::tidy(fit, exponentiated = TRUE), "unused argument\\(s\\): exponentiated")
  expect_error(generics::glance(fit, extra = 1), "unused argument\\(s\\): extra")
})

test_that("glance() gives one row with the evidence and the convergence record", {
  skip_if_not_installed("generics")
  fit <- ep_glm(y ~ a, data = simulated_frame())
  summary_row <- generics::glance(fit)
  expect_identical(names(summary_row), c("nobs", "log_evidence", "sweeps", "converged"))
  expect_identical(nrow(summary_row), 1L)
  expect_identical(summary_row$nobs, nobs(fit))
  expect_identical(summary_row$log_evidence, log_marginal_likelihood(fit))
  expect_identical(summary_row$sweeps, fit$sweeps)
  expect_true(summary_row$converged)
})

test_that("augment() adds predictions and residuals with broom's arguments", {
  skip_if_not_installed("generics")
  d <- simulated_frame()
  fit <- ep_glm(y ~ a + group, data = d)
  expect_identical(names(generics::augment(fit)), c("y", "a", "group", ".fitted", ".resid"))
  expect_identical(generics::augment(fit)$.fitted, unname(predict(fit)))
  for (type in c("response", "link")) {
    for (residual in c("deviance", "pearson")) {
      augmented <- generics::augment(fit, type.predict = type, type.residuals = residual,
                                     se_fit = TRUE)
      expected <- predict(fit, type = type, se.fit = TRUE)
      expect_identical(names(augmented), c("y", "a", "group", ".fitted", ".se.fit", ".resid"))
      expect_identical(augmented$.fitted, unname(expected$fit))
      expect_identical(augmented$.se.fit, unname(expected$se.fit))
      expect_identical(augmented$.resid, unname(residuals(fit, type = residual)))
    }
  }
  new <- d[1:4, c("a", "group")]
  with_limits <- generics::augment(fit, newdata = new, type.predict = "response",
                                   interval = "credible", conf.level = 0.9)
  limits <- predict(fit, new, type = "response", interval = "credible", level = 0.9)
  expect_identical(names(with_limits), c("a", "group", ".fitted", ".lower", ".upper"))
  expect_identical(as.matrix(with_limits[c(".fitted", ".lower", ".upper")]),
                   unname(limits), ignore_attr = TRUE)
  expect_identical(generics::augment(fit, data = d)$a, d$a)
  expect_error(generics::augment(fit, data = d[1:10, ]), "'data' has 10 rows but the fit has 300")
  expect_error(generics::augment(fit, type.predict = "terms"), "'arg' should be one of")
  expect_error(generics::augment(fit, type.residuals = "working"), "'arg' should be one of")
  expect_error(generics::augment(fit, se.fit = TRUE), "unused argument\\(s\\): se.fit")

  # rows dropped by na.exclude: the model frame has none of them, the padded values fit
  # the data with them
  d$a[3] <- NA
  excluded <- ep_glm(y ~ a + group, data = d, na.action = na.exclude)
  expect_identical(nrow(generics::augment(excluded)), 299L)
  padded <- generics::augment(excluded, data = d)
  expect_true(is.na(padded$.fitted[3]) && is.na(padded$.resid[3]))
})
