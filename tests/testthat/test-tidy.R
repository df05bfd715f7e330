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

test_that("augment() adds the predictions to the data", {
  skip_if_not_installed("generics")
  d <- simulated_frame()
  fit <- ep_glm(y ~ a + group, data = d)
  for (type in c("response", "link")) {
    augmented <- generics::augment(fit, type.predict = type)
    expected <- predict(fit, type = type, se.fit = TRUE)
    expect_identical(names(augmented), c("y", "a", "group", ".fitted", ".se.fit"))
    expect_identical(augmented$.fitted, unname(expected$fit))
    expect_identical(augmented$.se.fit, unname(expected$se.fit))
  }
  new <- d[1:4, c("a", "group")]
  with_limits <- generics::augment(fit, newdata = new, interval = "credible", conf.level = 0.9)
  limits <- predict(fit, new, type = "response", interval = "credible", level = 0.9)
  expect_identical(names(with_limits), c("a", "group", ".fitted", ".se.fit", ".lower", ".upper"))
  expect_identical(as.matrix(with_limits[c(".fitted", ".lower", ".upper")]),
                   unname(limits), ignore_attr = TRUE)
  expect_identical(generics::augment(fit, data = d)$a, d$a)
  expect_error(generics::augment(fit, data = d[1:10, ]), "'data' has 10 rows but the fit has 300")
})
