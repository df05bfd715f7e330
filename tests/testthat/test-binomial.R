titanic_tables <- function() {
  counts <- as.data.frame(Titanic)
  long <- counts[rep(seq_len(nrow(counts)), counts$Freq), 1:4]
  wide <- stats::reshape(counts, idvar = c("Class", "Sex", "Age"), timevar = "Survived",
                         direction = "wide")
  list(long = long, wide = wide[wide$Freq.No + wide$Freq.Yes > 0, ])
}

test_that("weighted site moments match numerical integration for every link", {
  grid <- expand.grid(m = c(-8, -1, 0, 2, 6), s = c(1e-4, 0.5, 20))
  counts <- list(c(3, 5), c(0.5, 0), c(0, 2.5), c(140, 4))
  for (link in c("probit", "logit", "cloglog")) {
    for (ab in counts) {
      for (k in seq_len(nrow(grid))) {
        m <- grid$m[k]
        s <- grid$s[k]
        ref <- tryCatch(suppressWarnings(tilted_reference(m, s, link, ab[1], ab[2])),
                        error = function(e) NULL)
        if (is.null(ref) || !all(is.finite(unlist(ref)))) next
        got <- tilted_from_site(m, s, link, a = ab[1], b = ab[2])
        label <- sprintf("%s, counts (%g, %g), cavity (%g, %g)", link, ab[1], ab[2], m, s)
        expect_lt(abs(got$log_norm - ref$log_norm) / max(1, abs(ref$log_norm)), 1e-8, label = label)
        expect_lt(abs(got$mean - ref$mean) / sqrt(ref$var), 1e-7, label = label)
        expect_lt(abs(got$var - ref$var) / ref$var, 1e-7, label = label)
        expect_gte(got$tau, 0)
      }
    }
  }
})

test_that("cauchit site moments of single outcomes match numerical integration", {
  # not log-concave: the tilted variance can exceed the cavity's, and the site precision is
  # then negative
  grid <- expand.grid(m = c(-30, -3, 0, 1, 5), s = c(1e-4, 0.5, 20))
  for (k in seq_len(nrow(grid))) {
    for (ab in list(c(1, 0), c(0, 1))) {
      m <- grid$m[k]
      s <- grid$s[k]
      ref <- tryCatch(suppressWarnings(tilted_reference(m, s, "cauchit", ab[1], ab[2])),
                      error = function(e) NULL)
      if (is.null(ref) || !all(is.finite(unlist(ref)))) next
      got <- tilted_from_site(m, s, "cauchit", a = ab[1], b = ab[2])
      label <- sprintf("counts (%g, %g), cavity (%g, %g)", ab[1], ab[2], m, s)
      expect_lt(abs(got$log_norm - ref$log_norm), 1e-9, label = label)
      expect_lt(abs(got$mean - ref$mean) / sqrt(ref$var), 1e-8, label = label)
      expect_lt(abs(got$var - ref$var) / ref$var, 1e-8, label = label)
    }
  }
  expect_lt(tilted_from_site(-3, 0.5, "cauchit")$tau, 0)
})

test_that("counts, proportions with weights and expanded 0/1 rows give the same fit", {
  # 32 rows of 2,201 passengers: one site per row, the posterior of the 2,201 rows to 0.01 sd
  tables <- titanic_tables()
  for (link in c("probit", "logit", "cloglog")) {
    long <- ep_glm(Survived ~ Class + Sex + Age, tables$long, family = link, prior_var = 100)
    counts <- ep_glm(cbind(Freq.Yes, Freq.No) ~ Class + Sex + Age, tables$wide, family = link,
                     prior_var = 100)
    proportions <- ep_glm(Freq.Yes / (Freq.Yes + Freq.No) ~ Class + Sex + Age, tables$wide,
                          weights = Freq.Yes + Freq.No, family = link, prior_var = 100)
    sd <- sqrt(diag(vcov(long)))
    expect_lt(max(abs(coef(counts) - coef(long)) / sd), 0.01, label = link)
    expect_equal(sqrt(diag(vcov(counts))), sd, tolerance = 0.01, label = link)
    expect_equal(log_marginal_likelihood(counts), log_marginal_likelihood(long), tolerance = 1e-5)
    expect_equal(coef(proportions), coef(counts), tolerance = 1e-10)
    expect_identical(nobs(counts), nrow(tables$wide))
    expect_equal(weights(counts), tables$wide$Freq.Yes + tables$wide$Freq.No, ignore_attr = TRUE)
  }
  # a prior weight is a power of the row's likelihood: weight 2 is the row counted twice
  d <- simulated_frame(80)
  twice <- ep_glm(y ~ a, d[c(1:80, 1:10), ], family = "logit")
  weighted <- ep_glm(y ~ a, d, family = "logit", weights = rep(c(2, 1), c(10, 70)))
  expect_lt(max(abs(coef(weighted) - coef(twice)) / sqrt(diag(vcov(twice)))), 0.01)
  # and weight 0 drops it
  dropped <- ep_glm(y ~ a, d, family = "logit", weights = rep(c(0, 1), c(10, 70)))
  expect_equal(coef(dropped), coef(ep_glm(y ~ a, d[-(1:10), ], family = "logit")), tolerance = 1e-8)
  expect_identical(nobs(dropped), 70L)
})

test_that("each link approaches glm() with a flat prior, offsets included", {
  # n = 4000: posterior means within 0.1 standard errors of glm's estimates
  set.seed(12)
  d <- data.frame(x = rnorm(4000), o = runif(4000, -1, 1))
  for (link in c("probit", "logit", "cloglog", "cauchit")) {
    d$y <- as.numeric(runif(4000) < binomial(link)$linkinv(-0.4 + 0.7 * d$x + d$o))
    fit <- ep_glm(y ~ x + offset(o), d, family = binomial(link), prior_var = 1e6)
    ml <- summary(glm(y ~ x + offset(o), d, family = binomial(link)))$coefficients
    expect_lt(max(abs(coef(fit) - ml[, 1]) / ml[, 2]), 0.1, label = link)
    expect_equal(unname(sqrt(diag(vcov(fit)))), unname(ml[, 2]), tolerance = 0.03, label = link)
  }
  expect_identical(coef(ep_glm(y ~ x, d, family = "cloglog", offset = o, prior_var = 1e6)),
                   coef(ep_glm(y ~ x + offset(o), d, family = "cloglog", prior_var = 1e6)))
  expect_identical(family(fit), binomial("cauchit"))
  expect_identical(ep_glm(y ~ x, d[1:50, ], family = "binomial")$link, "logit")
})

test_that("predictions on new data use the offset as glm's do", {
  set.seed(3)
  d <- data.frame(x = rnorm(100), o = rnorm(100))
  d$y <- as.numeric(runif(100) < plogis(d$x + d$o))
  for (fit in list(ep_glm(y ~ x + offset(o), d, family = "logit"),
                   ep_glm(y ~ x, d, family = "logit", offset = o))) {
    new <- data.frame(x = c(0, 1), o = c(2, -3))
    expect_equal(unname(predict(fit, new)), drop(cbind(1, new$x) %*% coef(fit)) + new$o)
    expect_equal(predict(fit)[1:2], fit$linear.predictors[1:2])
  }
})

test_that("prior means and variances per coefficient keep the evidence of the model", {
  # A prior variance per coefficient is the common prior on a rescaled design: the evidence
  # is the same and the coefficients scale back.
  d <- simulated_frame(150)
  x <- model.matrix(~ a, d)
  scales <- c(3, 0.5)
  direct <- ep_glm_fit(x, d$y, "logit", prior_var = c(`(Intercept)` = 9, a = 0.25))
  rescaled <- ep_glm_fit(sweep(x, 2, scales, `*`), d$y, "logit", prior_var = 1)
  expect_equal(log_marginal_likelihood(direct), log_marginal_likelihood(rescaled), tolerance = 1e-10)
  expect_equal(unname(coef(direct)), scales * unname(coef(rescaled)), tolerance = 1e-8)
  expect_identical(ep_glm_fit(x, d$y, "logit", prior_var = c(a = 0.25, `(Intercept)` = 9))$prior_var,
                   c(`(Intercept)` = 9, a = 0.25))

  # A prior mean, against one-dimensional integration of the exact posterior and evidence.
  set.seed(5)
  z <- rnorm(200)
  y <- as.numeric(runif(200) < pnorm(0.8 * z))
  log_joint <- function(b) {
    vapply(b, function(bb) sum(dbinom(y, 1, pnorm(bb * z), log = TRUE)) +
             dnorm(bb, 2, 0.5, log = TRUE), numeric(1))
  }
  top <- optimize(log_joint, c(-5, 5), maximum = TRUE)$objective
  I <- vapply(0:1, function(k) integrate(function(b) exp(log_joint(b) - top) * b^k, -5, 8)$value,
              numeric(1))
  fit <- ep_glm_fit(matrix(z), y, "probit", prior_var = 0.25, prior_mean = 2)
  expect_lt(abs(log_marginal_likelihood(fit) - (top + log(I[1]))), 0.005)
  expect_lt(abs(coef(fit) - I[2] / I[1]) / sqrt(drop(vcov(fit))), 0.01)
  expect_output(print(ep_glm_fit(x, d$y, prior_mean = c(0, 1))), "a mean and variance per coefficient")
})

test_that("coefficient names are made unique and the methods work by position", {
  d <- simulated_frame(120)
  x <- cbind(1, d$a, d$a^2, d$a)
  colnames(x) <- c("", "a", NA, "a")
  expect_warning(fit <- ep_glm_fit(x, d$y, "logit"), "posterior of a.1")
  expect_identical(names(coef(fit)), c("x1", "a", "x3", "a.1"))
  sds <- sqrt(diag(vcov(fit)))
  expect_equal(unname(confint(fit)[, 2] - coef(fit)), qnorm(0.975) * unname(sds))
  expect_equal(unname(confint(fit, 4)), unname(confint(fit)[4, , drop = FALSE]))
  expect_equal(unname(summary(fit)$coefficients[, "SD"]), unname(sds))
})

test_that("the fit has glm's shape: residuals, deviance, padding and kept parts", {
  d <- simulated_frame(200)
  d$a[c(5, 17)] <- NA
  fit <- ep_glm(y ~ a + group, d, family = "logit", na.action = na.exclude)
  mu <- fit$fitted.values
  y <- fit$y
  expect_length(fitted(fit), 200)
  expect_true(all(is.na(fitted(fit)[c(5, 17)])))
  expect_length(predict(fit), 200)
  expect_length(residuals(fit), 200)
  expect_equal(residuals(fit, "response")[-c(5, 17)], y - mu, ignore_attr = TRUE)
  expect_equal(residuals(fit, "pearson")[-c(5, 17)], (y - mu) / sqrt(mu * (1 - mu)),
               ignore_attr = TRUE)
  expect_equal(deviance(fit), sum(residuals(fit)^2, na.rm = TRUE))
  expect_equal(deviance(fit), -2 * sum(y * log(mu) + (1 - y) * log(1 - mu)))
  expect_identical(df.residual(fit), 198L - 4L)
  expect_error(logLik(fit), "log_marginal_likelihood\\(\\)")

  expect_null(fit[["x"]])
  expect_equal(model.matrix(fit), model.matrix(~ a + group, d[-c(5, 17), ]), ignore_attr = TRUE)
  kept <- ep_glm(y ~ a + group, d, family = "logit", x = TRUE, y = FALSE, model = FALSE)
  expect_identical(kept$x, model.matrix(fit))
  expect_null(kept$y)
  expect_null(kept$model)
  expect_identical(coef(update(fit, . ~ . - group)), coef(ep_glm(y ~ a, d, family = "logit", na.action = na.exclude)))
})

test_that("several fits of the same responses are compared in one table", {
  d <- simulated_frame()
  fits <- list(ep_glm(y ~ a, d), ep_glm(y ~ a + group, d), ep_glm(y ~ a + group, d, family = "logit"))
  table <- do.call(bayes_factor, fits)
  evidence <- vapply(fits, log_marginal_likelihood, numeric(1))
  expect_equal(table$log_evidence, evidence)
  expect_equal(table$log_bf_vs_best, evidence - max(evidence))
  expect_equal(table$posterior_probability, exp(evidence) / sum(exp(evidence)))
  expect_error(bayes_factor(fits[[1]], fits[[2]], ep_glm(y ~ a, d[-1, ])),
               "'fit1' and '..1' must be fits of the same responses")
})
