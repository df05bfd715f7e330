test_that("ep_control refuses unusable settings, naming them", {
  range <- "from 1 to 2147483647"
  refused <- list(
    list(list(tolerance = 0), "'tolerance'"), list(list(tolerance = c(1, 2)), "'tolerance'"),
    list(list(max_sweeps = 0), "'max_sweeps'"), list(list(max_sweeps = 2.5), "'max_sweeps'"),
    list(list(max_sweeps = 2^31), paste("'max_sweeps' .*", range)),
    list(list(threads = 1e10), paste("'threads' .*", range)),
    list(list(threads = -1), paste("'threads' .*", range)),
    list(list(damping = 0), "'damping'"), list(list(damping = 1.5), "'damping'"),
    list(list(trace = NA), "'trace'"), list(list(threads = 0), "'threads'"),
    list(list(schedule = "random"), "'arg'"))
  for (case in refused) expect_error(do.call(ep_control, case[[1]]), case[[2]])
  d <- simulated_frame()
  expect_error(ep_glm(y ~ a, d, control = list(tolerance = 1)), "ep_control")
  expect_error(ep_glm(y ~ a, d, moments = "approximate"), "'arg'")
})

test_that("a traced fit marks its extrapolated sweeps, and a plain one ends the iteration", {
  # on this design the logit's changes shrink by 0.17 and 0.16 in the third and fourth sweeps
  set.seed(1)
  X <- cbind(1, matrix(rnorm(2000 * 19), 2000) / sqrt(20))
  y <- as.numeric(runif(2000) < pnorm(drop(X %*% rnorm(20))))
  out <- capture.output(fit <- ep_glm_fit(X, y, family = "logit", prior_var = 25,
                                          control = ep_control(trace = TRUE)))
  sweeps <- grep("^EP sweep", out, value = TRUE)
  marked <- grepl(" [(]extrapolated[)]$", sweeps)
  expect_true(any(marked))
  expect_false(marked[length(marked)])
  expect_true(fit$converged)
})

test_that("the fit reports its sweeps and convergence, and trace shows every sweep", {
  d <- simulated_frame()
  out <- capture.output(fit <- ep_glm(y ~ a + group, d, control = ep_control(trace = TRUE)))
  expect_true(fit$converged)
  sweeps <- grep("^EP sweep", out, value = TRUE)
  expect_length(sweeps, fit$sweeps)
  expect_match(sweeps, paste0("^EP sweep +[0-9]+: relative change [0-9.e+-]+, ",
                              "log evidence -[0-9.]+, [0-9.]+ s( \\(extrapolated\\))?$"))
  # before them, from the start of the call: the model frame, the checks and the start of EP
  expect_identical(out[length(out) - rev(seq_len(fit$sweeps)) + 1], sweeps)
  expect_match(out[1], "^EP: building the model frame and design, 0[.][0-9]+ s$")
  expect_match(utils::head(out, -fit$sweeps), "^EP: .*, [0-9.]+ s$")
  expect_lte(fit$rel_change, 1e-4)
  expect_output(print(fit), sprintf("EP converged after %d sweeps", fit$sweeps))
  expect_output(print(summary(fit)), "EP converged after")

  # a single attempt (schedule and damping given) stopped by the sweep limit warns and says so
  one_attempt <- ep_control(max_sweeps = 2, damping = 0.5, schedule = "parallel")
  expect_warning(damped <- ep_glm(y ~ a + group, d, control = one_attempt), "after 2 sweeps")
  expect_false(damped$converged)
  expect_identical(damped$control$damping, 0.5)
  expect_output(print(damped), "did NOT converge after 2 sweeps")
})

test_that("when every retry fails the fit is an error listing the attempts", {
  d <- simulated_frame()
  condition <- tryCatch(ep_glm(y ~ a + group, d, control = ep_control(max_sweeps = 1)),
                        error = function(e) e)
  expect_s3_class(condition, "simpleError")
  attempts <- c("parallel schedule, damping 1, at most 1 sweep: did not converge",
                "sequential schedule, damping 1, at most 1 sweep: did not converge",
                "parallel schedule, damping 0.5, at most 2 sweeps: did not converge",
                "parallel schedule, damping 0.25, at most 4 sweeps: did not converge")
  for (a in attempts) expect_match(conditionMessage(condition), a, fixed = TRUE)
})

test_that("a fit returned by a retry says which attempt it is and what came before", {
  # the cauchit sites leave the parallel schedule's precision indefinite here; the sequential
  # schedule, tried next, fits
  set.seed(1)
  d <- data.frame(x = rnorm(8), y = rbinom(8, 1, 0.5), o = 3 * c(1, -1))
  fit <- ep_glm(y ~ x, d, family = "cauchit", offset = o)
  expect_identical(fit$control[c("attempt", "attempts", "schedule", "damping")],
                   list(attempt = 2L, attempts = 4L, schedule = "sequential", damping = 1))
  expect_length(fit$control$tried, 1L)
  printed <- capture.output(print(fit))
  expect_true(any(grepl("by attempt 2 of 4, the sequential schedule with damping 1, after:",
                        printed, fixed = TRUE)))
  expect_true(any(grepl("parallel schedule, damping 1, at most 100 sweeps: the posterior precision",
                        printed, fixed = TRUE)))
  expect_output(print(summary(fit)), "by attempt 2 of 4")
  first_time <- ep_glm(y ~ a + group, simulated_frame())
  expect_identical(first_time$control$attempt, 1L)
  expect_false(any(grepl("attempt", capture.output(print(first_time)))))
})

test_that("damping moves the iteration but not its fixed point", {
  d <- simulated_frame()
  tight <- function(damping) {
    ep_glm(y ~ a + group, d, family = "logit",
           control = ep_control(tolerance = 1e-10, max_sweeps = 1000, damping = damping))
  }
  undamped <- tight(1)
  damped <- tight(0.3)
  expect_gt(damped$sweeps, undamped$sweeps)
  expect_equal(coef(damped), coef(undamped), tolerance = 1e-7)
  expect_equal(log_marginal_likelihood(damped), log_marginal_likelihood(undamped), tolerance = 1e-9)
})

test_that("engine results that cannot be trusted are recognised", {
  # covariance_factors: whether the engine's entry found a Cholesky factor of V
  good <- list(m = matrix(0.5), V = matrix(0.1), Z = -3, covariance_factors = 1)
  bad <- list(
    list(m = matrix(NaN), V = matrix(0.1), Z = -3, covariance_factors = 1),
    list(m = matrix(0.5), V = matrix(Inf), Z = -3, covariance_factors = 0),
    list(m = matrix(0.5), V = matrix(0.1), Z = NaN, covariance_factors = 1),
    list(m = matrix(0.5), V = matrix(0.1), Z = 176, covariance_factors = 1),
    list(m = matrix(0.5), V = matrix(0.1), Z = 1e-6, covariance_factors = 1),
    list(m = matrix(0, 2), V = matrix(c(1, 2, 2, 1), 2), Z = -3, covariance_factors = 0))
  expect_null(TAVRIN:::posterior_problem(good))
  # a log evidence above 0 by rounding only (a separated fit's can end at +6.7e-34) is 0
  expect_null(TAVRIN:::posterior_problem(modifyList(good, list(Z = 6.7e-34))))
  expected <- c("non-finite", "non-finite", "not finite", "above 0", "above 0", "positive definite")
  for (k in seq_along(bad)) expect_match(TAVRIN:::posterior_problem(bad[[k]]), expected[k])
})

test_that("designs and prior variances beyond double precision are refused, those within fit", {
  set.seed(4)
  x <- cbind(1, matrix(rnorm(180), 60))
  y <- as.numeric(runif(60) < plogis(x %*% c(0.3, 1, -1, 0.5)))
  largest <- max(rowSums(x^2))
  reference <- ep_glm_fit(x, y, "logit", prior_var = 1e8)
  for (link in c("probit", "logit")) {
    # just inside the supported range the flat-prior posterior comes back to 1e-4 sd; this
    # design loses every digit from prior_var * max |x_i|^2 = 1e24 on
    inside <- ep_glm_fit(x, y, link, prior_var = 0.9e20 / largest)
    flat <- ep_glm_fit(x, y, link, prior_var = 1e8)
    expect_lt(max(abs(coef(inside) - coef(flat)) / sqrt(diag(vcov(flat)))), 1e-4)
    expect_error(ep_glm_fit(x, y, link, prior_var = 1.1e20 / largest),
                 "largest prior variance the engine can fit accurately is 1e20 / max \\|x_i\\|\\^2")
  }
  x[c(7, 9), 2] <- 1e160
  expect_error(ep_glm_fit(x, y, "logit"), "rows 7, 9 of 'x' are too large")
})

test_that("sizes the engine cannot hold are refused with the memory they need", {
  expect_error(ep_glm_fit(matrix(1, 1, 70000), 1),
               "70,000 coefficients needs matrices of 4,900,000,000 elements \\(200.8 GB in all\\)")
  available <- TAVRIN:::available_memory()
  skip_if(is.na(available) || available > 8 * 5.5 * 30000^2, "enough memory for p = 30000")
  expect_error(ep_glm_fit(matrix(1, 1, 30000), 1),
               "not enough memory for a fit with 1 observations and 30,000 coefficients .* needs 36.9 GB .* only")
})
