test_that("heavy-tailed priors give EP's posterior and evidence, checked on a grid", {
  `%||%` <- function(a, b) if (is.null(a)) b else a
  # One coefficient with a binomial count and a Student-t, Cauchy or Laplace prior: EP has two
  # sites (the count and the prior), and its error against brute-force integration is small
  # unless the data are a single outcome. A wrong tilted moment or normaliser of the prior site
  # is off by far more than these tolerances.
  cases <- list(
    list(prior = student_t(3, 0.5, 1, autoscale = FALSE),
         log_prior = function(b) dt(b - 0.5, 3, log = TRUE)),
    list(prior = cauchy(0, 2.5, autoscale = FALSE),
         log_prior = function(b) dcauchy(b, 0, 2.5, log = TRUE)),
    # data far in the prior's tail, where EP's sd is up to 9% low (the floor of the prior
    # site's precision binds there) and the fit of 40 in 42 warns that it is
    list(prior = cauchy(0, 0.5, autoscale = FALSE), sd_tolerance = 0.1,
         tail_warning = list(link = "logit", count = c(40, 2)),
         log_prior = function(b) dcauchy(b, 0, 0.5, log = TRUE)),
    list(prior = laplace(-1, 0.5, autoscale = FALSE),
         log_prior = function(b) -abs(b + 1) / 0.5 - log(2 * 0.5)))
  counts <- list(c(3, 1), c(30, 10), c(40, 2))
  for (case in cases) for (count in counts) for (link in c("logit", "probit")) {
    exact <- grid_posterior(function(theta) {
      binomial_log_likelihood(t(theta), count[1], count[2], link) + case$log_prior(theta[, 1])
    }, p = 1)
    label <- sprintf("%s, %s, %g of %g", TAVRIN:::describe_prior(case$prior), link, count[1],
                     sum(count))
    warns <- identical(case$tail_warning, list(link = link, count = count))
    for (schedule in c("parallel", "sequential")) {
      warned <- FALSE
      fit <- withCallingHandlers(
        ep_glm_fit(matrix(1), cbind(count[1], count[2]), family = link, prior = case$prior,
                   control = ep_control(schedule = schedule, tolerance = 1e-9)),
        warning = function(w) {
          if (grepl("lies in the tail of its Student-t prior", conditionMessage(w))) {
            warned <<- TRUE
            invokeRestart("muffleWarning")
          }
        })
      expect_identical(warned, warns, label = label)
      expect_lt(abs(coef(fit) - exact$mean) / exact$sd, 0.05, label = label)
      expect_lt(abs(sqrt(vcov(fit)[1]) / exact$sd - 1), case$sd_tolerance %||% 0.06,
                label = label)
      expect_lt(abs(fit$log_marginal_likelihood - exact$log_evidence), 0.02, label = label)
    }
  }
})

test_that("both schedules reach the same fixed point with heavy-tailed priors", {
  d <- simulated_frame(n = 120)
  for (prior in list(student_t(3), cauchy(), laplace(scale = 1))) {
    fits <- lapply(c("parallel", "sequential"), function(schedule) {
      ep_glm(y ~ a + group, data = d, prior = prior,
             control = ep_control(schedule = schedule, tolerance = 1e-10))
    })
    expect_equal(coef(fits[[1]]), coef(fits[[2]]), tolerance = 1e-7)
    expect_equal(vcov(fits[[1]]), vcov(fits[[2]]), tolerance = 1e-7)
    expect_equal(fits[[1]]$log_marginal_likelihood, fits[[2]]$log_marginal_likelihood,
                 tolerance = 1e-9)
  }
})

test_that("a nearly separated slope under a Cauchy prior: the tail warning and no wasted sweeps", {
  # 120 rows that one observation keeps from complete separation along x1: the undamped
  # parallel schedule cycles there, and the exact posterior of x1 has the prior's tail.
  set.seed(20261227L)
  x <- matrix(rnorm(480), 120, dimnames = list(NULL, paste0("x", 1:4)))
  y <- as.numeric(runif(120) < plogis(0.5 + 20 * x[, 1] + 4 * x[, 2] - 2 * x[, 3]))
  X <- cbind("(Intercept)" = 1, scale(x))
  prior <- cauchy(0, 2.5, autoscale = FALSE)
  fit_of <- function(control) {
    expect_warning(fit <- ep_glm_fit(X, y, family = "logit", prior = prior, control = control),
                   "posterior of x1.* lies in the tail of its Student-t prior.*importance_correction")
    fit
  }
  auto <- fit_of(ep_control())
  expect_identical(auto$control$schedule, "sequential")
  expect_match(auto$control$tried, "parallel schedule, damping 1, .*stopped at sweep [0-9]+")
  expect_lt(as.numeric(sub(".*stopped at sweep ([0-9]+).*", "\\1", auto$control$tried)), 40)
  # the damped parallel schedule reaches the same fixed point
  damped <- fit_of(ep_control(schedule = "parallel", damping = 0.5, tolerance = 1e-8,
                                 max_sweeps = 400))
  sequential <- fit_of(ep_control(schedule = "sequential", tolerance = 1e-8))
  expect_equal(coef(damped), coef(sequential), tolerance = 1e-5)
  expect_equal(vcov(damped), vcov(sequential), tolerance = 1e-5)
  expect_equal(damped$log_marginal_likelihood, sequential$log_marginal_likelihood,
               tolerance = 1e-6)
})

test_that("the tail warning names Ionosphere's quasi-separated coefficients, not Pima's or birthwt's", {
  skip_if_not_installed("mlbench")
  data("Ionosphere", package = "mlbench", envir = environment())
  # the 38 rows with V1 = 0 are all "bad": the likelihood is flat along intercept -> -Inf,
  # V1 -> +Inf, and the exact posterior there has the prior's tail
  ionosphere <- data.frame(good = as.numeric(Ionosphere$Class == "good"),
                           V1 = as.numeric(Ionosphere$V1 == "1"),
                           scale(sapply(Ionosphere[paste0("V", 3:34)], as.numeric)))
  tail_warnings <- function(expr) {
    named <- character()
    withCallingHandlers(expr, warning = function(w) {
      if (grepl("lies in the tail of its Student-t prior", conditionMessage(w))) {
        named <<- sub("^the posterior of (.*) lies in the tail.*$", "\\1", conditionMessage(w))
        invokeRestart("muffleWarning")
      }
    })
    named
  }
  # (the intercept of the centred predictors is not on that ray)
  for (prior in list(student_t(3, 0, 2.5, autoscale = FALSE), cauchy(0, 2.5, autoscale = FALSE))) {
    expect_identical(tail_warnings(ep_glm(good ~ ., ionosphere, prior = prior,
                                          prior_intercept = prior)), "V1")
  }
  data(Pima.tr, package = "MASS")
  data(birthwt, package = "MASS")
  for (prior in list(student_t(3), cauchy())) {
    expect_length(tail_warnings(ep_glm(type ~ ., Pima.tr, prior = prior)), 0)
    expect_length(tail_warnings(ep_glm(low ~ smoke + factor(race) + lwt + age + ptl + ht + ui,
                                       birthwt, prior = prior)), 0)
  }
})

test_that("autoscaled priors do not depend on the units or origin of a predictor", {
  data(birthwt, package = "MASS")
  birthwt$race <- factor(birthwt$race)
  versions <- list(pounds = birthwt$lwt, kilograms = birthwt$lwt * 0.45359237,
                   grams = birthwt$lwt * 453.59237, shifted = birthwt$lwt - 120)
  control <- ep_control(tolerance = 1e-11)
  for (prior in list(normal(), student_t(3))) {
    without <- ep_glm(low ~ smoke + race, data = birthwt, prior = prior, control = control)
    log_bf <- vapply(versions, function(weight) {
      birthwt$weight <- weight
      with <- ep_glm(low ~ smoke + race + weight, data = birthwt, prior = prior,
                     control = control)
      with$log_marginal_likelihood - without$log_marginal_likelihood
    }, numeric(1))
    expect_lt(max(abs(log_bf - log_bf[1])), 1e-6, label = TAVRIN:::describe_prior(prior))
  }
  # the coefficient rescales with the predictor, and the fitted values stay
  birthwt$kg <- versions$kilograms
  lb <- ep_glm(low ~ smoke + lwt, data = birthwt, control = control)
  kg <- ep_glm(low ~ smoke + kg, data = birthwt, control = control)
  expect_equal(coef(kg)[["kg"]] * 0.45359237, coef(lb)[["lwt"]], tolerance = 1e-8)
  expect_equal(fitted(kg), fitted(lb), tolerance = 1e-8)
})

test_that("the intercept's prior sits at the weighted centre of the predictors", {
  # the same fit by hand: the design centred by the weighted means, and every column given its
  # prior with the scale divided by the column's weighted sd, without autoscaling or centring
  d <- simulated_frame(n = 150)
  d$w <- rep(c(1, 3), 75)
  location <- c(a = 0.2, groupv = 0, groupw = -0.1)
  fit <- ep_glm(y ~ a + group, data = d, weights = w, prior = student_t(5, location, 1.5),
                prior_intercept = student_t(5, 0.3, 2), control = ep_control(tolerance = 1e-11))
  x <- model.matrix(fit)
  centre <- colSums(d$w * x[, -1]) / sum(d$w)
  spread <- sqrt(colSums(d$w * sweep(x[, -1], 2, centre)^2) / (sum(d$w) - 1))
  centred <- cbind(1, sweep(x[, -1], 2, centre))
  scale <- unname(c(2, 1.5 / spread))
  by_hand <- ep_glm_fit(centred, d$y, weights = d$w,
                        prior = student_t(5, unname(c(0.3, location)), scale, autoscale = FALSE),
                        control = ep_control(tolerance = 1e-11))
  expect_equal(fit$log_marginal_likelihood, by_hand$log_marginal_likelihood, tolerance = 1e-9)
  gamma <- unname(coef(by_hand))
  expect_equal(unname(coef(fit)[-1]), gamma[-1], tolerance = 1e-8)
  expect_equal(coef(fit)[[1]], gamma[1] - sum(centre * gamma[-1]), tolerance = 1e-8)
  expect_equal(unname(fitted(fit)), unname(fitted(by_hand)), tolerance = 1e-8)
  expect_equal(prior_summary(fit)$priors$scale, unname(scale), tolerance = 1e-12)
})

test_that("normal priors without scaling or centring are the Gaussian shorthand", {
  d <- simulated_frame(n = 100)
  x <- cbind(1, d$a, d$a^2)
  location <- c(0.3, -0.5, 0)
  scale <- c(2, 0.7, 1.2)
  for (link in c("logit", "probit", "cloglog")) {
    objects <- ep_glm_fit(x, d$y, family = link, prior = normal(location, scale, autoscale = FALSE),
                          control = ep_control(tolerance = 1e-11))
    shorthand <- ep_glm_fit(x, d$y, family = link, prior_mean = location, prior_var = scale^2,
                            control = ep_control(tolerance = 1e-11))
    expect_equal(coef(objects), coef(shorthand), tolerance = 1e-8, label = link)
    expect_equal(vcov(objects), vcov(shorthand), tolerance = 1e-8, label = link)
    expect_equal(objects$log_marginal_likelihood, shorthand$log_marginal_likelihood,
                 tolerance = 1e-9, label = link)
  }
})

test_that("priors are described as given and as used", {
  d <- simulated_frame(n = 80)
  fit <- ep_glm(y ~ a + group, data = d, prior = cauchy(scale = c(1, 2, 2)))
  expect_output(print(fit), "prior cauchy\\(0, c\\(1, 2, 2\\)\\), autoscaled on the slopes")
  expect_output(print(summary(fit)), "intercept normal\\(0, 2.5\\) at the centre of the data")
  expect_output(print(prior_summary(fit)), "scale used")
  expect_output(print(prior_summary(fit)), "weighted means of the predictors")
  refit <- update(fit, prior = laplace())
  expect_identical(prior_summary(refit)$priors$prior, c("normal", rep("laplace", 3)))
  expect_output(print(bayes_factor(fit, refit)), "laplace\\(0, 2.5\\)")
  shorthand <- prior_summary(update(fit, prior = NULL, prior_var = 4))
  expect_true(shorthand$shorthand)
  expect_equal(shorthand$priors$scale, rep(2, 4))
})

test_that("a constant column keeps its scale and a fit without an intercept is not centred", {
  d <- simulated_frame(n = 60)
  d$one_more <- 3
  expect_warning(fit <- ep_glm(y ~ a + one_more, data = d), "posterior of one_more")
  summary <- prior_summary(fit)$priors
  expect_equal(summary$scale[summary$term == "one_more"], 2.5)
  no_intercept <- ep_glm(y ~ a - 1, data = d)
  expect_true(is.na(prior_summary(no_intercept)$intercept))
  expect_equal(prior_summary(no_intercept)$priors$scale, 2.5 / sd(d$a))
})

test_that("bad priors are refused with messages that name the argument", {
  d <- simulated_frame(n = 40)
  x <- model.matrix(~ a + group, d)
  cases <- list(
    list(quote(student_t(df = 0)), "'df' of student_t\\(\\) must be positive"),
    list(quote(student_t(df = -1)), "'df' of student_t\\(\\) must be positive"),
    list(quote(normal(scale = 0)), "'scale' of normal\\(\\) must be positive"),
    list(quote(laplace(scale = c(1, -2))), "'scale' of laplace\\(\\) must be positive"),
    list(quote(cauchy(location = NA)), "'location' of cauchy\\(\\) must be finite"),
    list(quote(normal(autoscale = NA)), "'autoscale' of normal\\(\\) must be TRUE or FALSE"),
    list(quote(ep_glm(y ~ a + group, d, prior = normal(scale = c(1, 2)))),
         "'scale' of 'prior' must have 1 or 3 .* elements; found 2"),
    list(quote(ep_glm(y ~ a + group, d, prior = normal(location = c(a = 1)))),
         "names of 'location' of 'prior' must be those of the coefficients it applies to"),
    list(quote(ep_glm(y ~ a + group, d, prior = normal(location = c(a = 1, groupv = 0, b = 2)))),
         "names of 'location' of 'prior' must be those"),
    list(quote(ep_glm(y ~ a, d, prior_var = c(a = 0.01))),
         "names of 'prior_var' must be those of the coefficients"),
    list(quote(ep_glm(y ~ a, d, prior = "cauchy")),
         "'prior' must be a prior made by normal\\(\\), student_t\\(\\), cauchy\\(\\) or laplace\\(\\)"),
    list(quote(ep_glm(y ~ a, d, prior_intercept = 2.5)), "'prior_intercept' must be a prior"),
    list(quote(ep_glm(y ~ a - 1, d, prior_intercept = normal())),
         "'prior_intercept' is given but the model has no intercept"),
    list(quote(ep_glm_fit(x[, -1], d$y, prior_intercept = normal())),
         "'prior_intercept' is given but 'x' has no intercept column"),
    list(quote(ep_glm(y ~ a, d, prior = normal(), prior_var = 4)), "not both"),
    list(quote(ep_glm(y ~ a, d, family = "logit", prior = student_t(3), moments = "closed_form")),
         "the closed-form moments take normal priors only"))
  expect_refusals(cases)
})

test_that("the log prior density of draws is that of the priors as given", {
  d <- simulated_frame(n = 50)
  fit <- ep_glm(y ~ a + group, data = d, prior = student_t(4, c(0, 0.5, 0), 2),
                prior_intercept = laplace(1, 3))
  beta <- rbind(c(0.1, 0.7, -0.2, 0.4), c(-1, 1.2, 0.3, 0))
  x <- model.matrix(fit)
  centre <- colMeans(x[, -1])
  scale <- 2 / apply(x[, -1], 2, sd)
  by_hand <- apply(beta, 1, function(b) {
    intercept <- b[1] + sum(centre * b[-1])
    -abs(intercept - 1) / 3 - log(6) +
      sum(dt((b[-1] - c(0, 0.5, 0)) / scale, 4, log = TRUE) - log(scale))
  })
  expect_equal(TAVRIN:::log_prior_density(fit, beta), by_hand, tolerance = 1e-12)
  # Its gradient, the intercept's prior on the centred predictors included, against central
  # differences (step 1e-6, away from the Laplace prior's kink).
  with_gradient <- TAVRIN:::log_prior_density(fit, beta, gradient = TRUE)
  expect_identical(with_gradient$value, TAVRIN:::log_prior_density(fit, beta))
  numerical <- sapply(1:4, function(j) {
    shift <- matrix(0, 2, 4)
    shift[, j] <- 1e-6
    (TAVRIN:::log_prior_density(fit, beta + shift) - TAVRIN:::log_prior_density(fit, beta - shift)) /
      2e-6
  })
  expect_equal(with_gradient$gradient, numerical, tolerance = 1e-7)
})

test_that("separated data under a Cauchy prior are an error, under other priors a warning", {
  set.seed(2)
  d <- data.frame(x = c(rnorm(20, -2), rnorm(20, 2)), z = rnorm(40))
  d$y <- as.numeric(d$x > 0)
  expect_error(ep_glm(y ~ x + z, d, prior = cauchy()), "separated along x")
  expect_error(ep_glm(y ~ x + z, d, prior = student_t(df = 2)), "no finite variance")
  for (prior in list(normal(), student_t(3), laplace())) {
    expect_warning(ep_glm(y ~ x + z, d, prior = prior), "prior alone determines the posterior of .*x")
  }
})

test_that("update() refits a design-matrix fit", {
  d <- simulated_frame(n = 60)
  x <- cbind(1, d$a)
  fit <- ep_glm_fit(x, d$y)
  expect_equal(coef(update(fit, family = "probit")), coef(ep_glm_fit(x, d$y, "probit")))
  expect_equal(coef(update(fit, prior = laplace())), coef(ep_glm_fit(x, d$y, prior = laplace())))
})
