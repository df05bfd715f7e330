test_that("with the closed-form moments ep_glm reproduces the engines' direct interface", {
  d <- simulated_frame()
  for (link in c("probit", "logit")) {
    fit <- ep_glm(y ~ a * group, data = d, family = binomial(link), prior_var = 4,
                  moments = "closed_form")
    x <- model.matrix(~ a * group, d)
    engine <- engine_function(link)(x, matrix(d$y), 4)
    expect_identical(unname(coef(fit)), drop(engine$m))
    expect_identical(unname(vcov(fit)), engine$V)
    expect_identical(log_marginal_likelihood(fit), engine$Z)
    expect_identical(names(coef(fit)), colnames(x))
    expect_identical(dimnames(vcov(fit)), list(colnames(x), colnames(x)))
  }
})

test_that("with a nearly flat prior and many observations the fit approaches glm()", {
  # n = 5000: the posterior mean is within a tenth of a standard error of the ML estimate
  # and the posterior sd within 3% of glm's standard error
  d <- simulate_binary(5000, 4, seed = 31)
  for (link in c("probit", "logit")) {
    fit <- ep_glm_fit(d$X, d$Y, family = link, prior_var = 1e6)
    ml <- summary(glm(d$Y ~ d$X - 1, family = binomial(link)))$coefficients
    expect_lt(max(abs(coef(fit) - ml[, 1]) / ml[, 2]), 0.1)
    expect_equal(unname(sqrt(diag(vcov(fit)))), unname(ml[, 2]), tolerance = 0.03)
  }
})

test_that("0/1, logical and two-level factor responses give the same fit", {
  d <- simulated_frame()
  responses <- list(d$y, d$y == 1, factor(d$y, labels = c("no", "yes")), matrix(d$y))
  fits <- lapply(responses, function(y) ep_glm_fit(model.matrix(~ a, d), y, "logit"))
  for (fit in fits[-1]) expect_identical(coef(fit), coef(fits[[1]]))
  d$yes <- factor(ifelse(d$y == 1, "yes", "no"))
  expect_identical(coef(ep_glm(yes ~ a, data = d)), coef(ep_glm(y ~ a, data = d)))
})

test_that("the formula and matrix interfaces agree", {
  d <- simulated_frame()
  by_formula <- ep_glm(y ~ a + group, data = d, family = "logit", prior_var = 9)
  by_matrix <- ep_glm_fit(model.matrix(by_formula), d$y, family = "logit", prior_var = 9)
  expect_identical(coef(by_formula), coef(by_matrix))
  expect_identical(vcov(by_formula), vcov(by_matrix))
  expect_identical(fitted(by_formula), fitted(by_matrix))
  expect_identical(predict(by_formula, d[1:5, ]), predict(by_matrix, model.matrix(by_formula)[1:5, ]))
})

test_that("subset and na.action select the observations as glm() does", {
  d <- simulated_frame()
  d$a[c(3, 8)] <- NA
  omitted <- ep_glm(y ~ a, data = d)
  complete <- ep_glm(y ~ a, data = d[-c(3, 8), ])
  expect_identical(coef(omitted), coef(complete))
  expect_identical(nobs(omitted), nrow(d) - 2L)
  expect_error(ep_glm(y ~ a, data = d, na.action = na.fail), "missing values")
  expect_identical(coef(ep_glm(y ~ a, data = d, subset = group == "u")),
                   coef(ep_glm(y ~ a, data = d[!is.na(d$a) & d$group == "u", ])))
})

test_that("invalid arguments are refused with messages in the user's terms", {
  d <- simulated_frame(50)
  x <- model.matrix(~ a, d)
  # 300 rows: whole tiles of the design's checks and a part of one, each with bad values
  tall <- matrix(rnorm(900), 300)
  tall[cbind(c(1, 64, 65, 200, 299, 300), c(1, 2, 3, 1, 3, 2))] <- c(NaN, Inf, -Inf, NA, Inf, 1)
  cases <- list(
    list(quote(ep_glm(y ~ a, data = d, family = poisson)), "found family \"poisson\""),
    list(quote(ep_glm(y ~ a, data = d, family = "cauchit", weights = rep(2, 50))),
         "the cauchit link takes single outcomes"),
    list(quote(ep_glm(y ~ a, data = d, family = "log")), "found \"log\""),
    list(quote(ep_glm(y ~ a, data = d, family = 3)), "found a double vector"),
    list(quote(ep_glm(y ~ a, data = d, prior_var = 0)),
         "'prior_var' must be one or 2 \\(one per coefficient\\) positive finite numbers"),
    list(quote(ep_glm(y ~ a, data = d, prior_var = c(1, 2, 3))), "'prior_var' must be one or 2"),
    list(quote(ep_glm(y ~ a, data = d, prior_var = Inf)), "'prior_var' must be one or 2"),
    list(quote(ep_glm(y ~ a, data = d, prior_var = "1")), "'prior_var' must be one or 2"),
    list(quote(ep_glm(y ~ a, data = d, prior_var = c(a = 1, b = 2))),
         "names of 'prior_var' must be those of the coefficients it applies to, each once: \\(Intercept\\), a"),
    list(quote(ep_glm(y ~ a, data = d, prior_mean = NA)), "'prior_mean' must be one or 2"),
    list(quote(ep_glm(y ~ a, data = d, weights = a)), "'weights' must be 50 non-negative"),
    list(quote(ep_glm(y ~ a, data = d, priors = 1)), "unused argument\\(s\\): priors"),
    list(quote(ep_glm(y ~ 0, data = d)), "the model has no coefficients"),
    list(quote(ep_glm(y ~ a, data = d[0, ])), "there are no observations"),
    list(quote(ep_glm(y ~ a, data = d, moments = "closed_form", weights = rep(2, 50))),
         "closed-form moments take 0/1 responses with unit weights"),
    list(quote(ep_glm(y ~ a, data = d, family = "cloglog", moments = "closed_form")),
         "closed-form moments exist for the probit and logit links only"),
    list(quote(ep_glm(~ a, data = d)), "must have a response"),
    list(quote(ep_glm(a ~ y, data = d)), "'y' must be 0/1, logical, a two-level factor"),
    list(quote(ep_glm(group ~ a, data = d)), "exactly two levels; found 3: u, v, w"),
    list(quote(ep_glm_fit(x, d$y * 2)), "found 2$"),
    list(quote(ep_glm_fit(x, replace(d$y, 4, NA))), "'y' contains 1 missing value"),
    list(quote(ep_glm_fit(x, factor(rep("a", 50)))), "exactly two levels; found 1: a"),
    list(quote(ep_glm_fit(x, as.character(d$y))), "found a character vector"),
    list(quote(ep_glm_fit(x, cbind(d$y, d$y, d$y))), "found 3 columns"),
    list(quote(ep_glm_fit(x, cbind(d$y, -d$y))), "non-negative counts"),
    list(quote(ep_glm_fit(x, d$y, offset = 1:3)), "'offset' must be 50 finite numbers"),
    list(quote(ep_glm_fit(x, d$y[-1])), "'x' has 50 rows but 'y' has 49 elements"),
    list(quote(ep_glm_fit(d$a, d$y)), "'x' must be a numeric matrix; found a double vector"),
    list(quote(ep_glm_fit(as.data.frame(x), d$y)), "found an object of class data.frame"),
    list(quote(ep_glm_fit(replace(x, 7, Inf), d$y)), "'x' must be finite; found 1"),
    list(quote(ep_glm_fit(tall, rep(0:1, 150))), "'x' must be finite; found 5 missing"),
    list(quote(ep_glm_fit(replace(x, 7, NA), d$y)), "'x' must be finite")
  )
  expect_refusals(cases)
})

test_that("predictions are posterior means and posterior predictive probabilities", {
  d <- simulated_frame()
  new <- data.frame(a = c(-1, 0, 2), group = factor(c("w", "u", "v"), levels = c("u", "v", "w")))
  for (link in c("probit", "logit")) {
    fit <- ep_glm(y ~ a + group, data = d, family = link)
    x_new <- model.matrix(~ a + group, new)
    m <- drop(x_new %*% coef(fit))
    s <- sqrt(diag(x_new %*% vcov(fit) %*% t(x_new)))
    expect_equal(predict(fit, new), m, tolerance = 1e-12)
    expect_equal(predict(fit, new, se.fit = TRUE)$se.fit, s, tolerance = 1e-12)
    # the integral of the link's probability against N(m, s^2), by quadrature
    inverse_link <- if (link == "probit") pnorm else plogis
    exact <- mapply(function(m, s) {
      integrate(function(f) inverse_link(f) * dnorm(f, m, s), -Inf, Inf)$value
    }, m, s)
    tolerance <- if (link == "probit") 1e-6 else 0.02
    expect_lt(max(abs(predict(fit, new, type = "response") - exact)), tolerance)
    expect_equal(fitted(fit), predict(fit, type = "response"))
    expect_equal(predict(fit), drop(model.matrix(fit) %*% coef(fit)))
  }
  expect_error(predict(fit, new, type = "probability"), "should be one of")
})

test_that("a matrix fit predicts on a new design matrix of the same width", {
  d <- simulate_binary(80, 3, seed = 32)
  fit <- ep_glm_fit(d$X, d$Y)
  expect_equal(predict(fit, d$X[1:4, ]), drop(d$X[1:4, ] %*% coef(fit)), ignore_attr = TRUE)
  expect_error(predict(fit, d$X[, 1:2]), "'newdata' has 2 columns but the fit has 3")
  expect_error(formula(fit), "no formula")
  expect_error(terms(fit), "no terms")
  expect_identical(names(coef(fit)), c("x1", "x2", "x3"))
})

test_that("credible intervals are the normal quantiles of the posterior", {
  d <- simulated_frame()
  fit <- ep_glm(y ~ a + group, data = d)
  sd <- sqrt(diag(vcov(fit)))
  ci <- confint(fit, level = 0.9)
  expect_identical(colnames(ci), c("5 %", "95 %"))
  expect_equal(ci[, 1], coef(fit) - qnorm(0.95) * sd)
  expect_equal(ci[, 2], coef(fit) + qnorm(0.95) * sd)
  expect_identical(rownames(confint(fit, "a")), "a")
  expect_identical(confint(fit, 2:3), confint(fit)[2:3, ])
  expect_error(confint(fit, level = 95), "'level' must be a single number between 0 and 1")
  expect_error(confint(fit, "b"), "does not have")
  expect_identical(summary(fit)$coefficients[, 3:4], confint(fit))
})

test_that("Bayes factors compare fits of the same responses only", {
  d <- simulated_frame()
  with_group <- ep_glm(y ~ a + group, data = d)
  without <- ep_glm(y ~ a, data = d)
  bf <- bayes_factor(with_group, without)
  expect_equal(bf$log_bayes_factor,
               log_marginal_likelihood(with_group) - log_marginal_likelihood(without))
  expect_equal(bf$bayes_factor, exp(bf$log_bayes_factor))
  expect_gt(bf$log_bayes_factor, 0) # the group effect is real in these data
  expect_error(bayes_factor(with_group, ep_glm(y ~ a, data = d[-1, ])), "same responses")
  expect_error(bayes_factor(with_group, glm(y ~ a, binomial, d)), "'fit2' must be an ep_glm fit")
  expect_error(log_marginal_likelihood(lm(y ~ a, d)), "'object' must be an ep_glm fit")
})

test_that("the printers print", {
  d <- simulated_frame()
  fit <- ep_glm(y ~ a + group, data = d, family = "logit")
  expect_output(print(fit), paste0("Posterior means \\(logit link, prior normal\\(0, 2.5\\), ",
                                   "autoscaled on the slopes; intercept normal\\(0, 2.5\\) at ",
                                   "the centre of the data\\)"))
  expect_output(print(update(fit, prior_var = 25)),
                "Posterior means \\(logit link, prior N\\(0, 25\\) on every coefficient\\)")
  expect_output(print(fit), "Log marginal likelihood \\(EP\\): -[0-9.]+ +Observations: 300")
  expect_output(print(summary(fit)), "Mean +SD +2.5 % +97.5 %")
  expect_output(print(summary(fit, level = 0.5)), "50% credible interval")
  expect_output(print(ep_glm_fit(model.matrix(fit), d$y, family = "probit")), "probit link")
  expect_output(print(bayes_factor(fit, update(fit, family = "probit"))),
                "log Bayes factor: -?[0-9.]+ +Bayes factor: [0-9.e+-]+")
  expect_output(print(bayes_factor(logit = fit, probit = update(fit, family = "probit"))),
                "Bayes factor of logit over probit")
  expect_output(print(bayes_factor(fit, update(fit, family = "probit"))),
                "Bayes factor of fit over update\\(fit, family = \"probit\"\\)")
  table <- bayes_factor(a = fit, b = fit, fit)
  expect_identical(table$name, c("a", "b", "fit"))
})

test_that("linear predictors, fitted values and deviance are the posterior's, row by row", {
  set.seed(14)
  n <- 200
  x <- cbind(1, rnorm(n), runif(n))
  y <- rbinom(n, 1, 0.4)
  weights <- sample(1:3, n, replace = TRUE)
  offset <- rnorm(n, sd = 0.3)
  for (link in c("probit", "logit", "cloglog")) {
    fit <- ep_glm_fit(x, y, link, weights = weights, offset = offset)
    eta <- drop(x %*% coef(fit)) + offset
    s <- sqrt(rowSums((x %*% vcov(fit)) * x))
    expect_equal(unname(fit$linear.predictors), eta, tolerance = 1e-13, label = link)
    rows <- c(1, 50, 123, 200)
    inverse_link <- binomial(link)$linkinv
    exact <- mapply(function(m, s) {
      integrate(function(f) inverse_link(f) * dnorm(f, m, s), -Inf, Inf, rel.tol = 1e-12)$value
    }, eta[rows], s[rows])
    expect_equal(unname(fitted(fit)[rows]), exact, tolerance = 1e-8, label = link)
    expect_equal(fit$deviance, sum(binomial()$dev.resids(y, fitted(fit), weights)),
                 tolerance = 1e-12, label = link)
  }
})
