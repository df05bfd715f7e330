test_that("the reference site model reproduces the worked table of tilted moments", {
  # (cav_mean, cav_var) -> probit (norm, mean, var), logit (norm, mean, var), two digits
  cases <- list(
    list(c(0, 1), c(0.5, 0.56, 0.68), c(0.5, 0.42, 0.82)),
    list(c(1, 2), c(0.72, 1.5, 1.3), c(0.68, 1.5, 1.6)),
    list(c(-1, 2), c(0.28, 0.38, 1.0), c(0.32, 0.02, 1.4)),
    list(c(2, 0.5), c(0.95, 2.0, 0.47), c(0.86, 2.1, 0.48)),
    list(c(-20, 1), c(1e-7, -20, 1.0), c(1e-7, -20, 2.9)),
    list(c(30, 1), c(0.9999999, 30, 1.0), c(0.9999999, 30, 1.0))
  )
  for (case in cases) {
    for (link in c("probit", "logit")) {
      got <- site_reference(case[[1]][1], case[[1]][2], link)
      want <- if (link == "probit") case[[2]] else case[[3]]
      expect_equal(signif(c(got$norm, got$mean, got$var), 2), want, tolerance = 0.06,
                   label = paste(link, toString(case[[1]])))
    }
  }
})

test_that("both engines agree with the plain R iteration", {
  problems <- list(
    simulate_binary(100, 3, seed = 1),
    simulate_binary(60, 6, seed = 2, link = "logit"),
    simulate_binary(200, 4, seed = 3, scale = 0.3),
    # nearly separable: many sites hit the clamp of the normaliser
    simulate_binary(30, 2, seed = 4, scale = 8)
  )
  for (k in seq_along(problems)) {
    for (link in c("probit", "logit")) {
      for (v in c(1, 25)) {
        X <- problems[[k]]$X
        Y <- problems[[k]]$Y
        fit <- engine_function(link)(X, Y, v)
        ref <- ep_reference(X, Y, v, link)
        label <- sprintf("problem %d, %s, v = %g", k, link, v)
        expect_equal(fit$m, ref$m, tolerance = 1e-10, label = label)
        expect_equal(fit$V, ref$V, tolerance = 1e-10, label = label)
        expect_equal(fit$Z, ref$Z, tolerance = 1e-10, label = label)
      }
    }
  }
})

test_that("the result list has the documented shape, also for p = 1 and n = 0", {
  for (engine in list(EPprobitCxx, EPlogitCxx)) {
    for (dims in list(c(5L, 3L), c(5L, 1L), c(0L, 2L), c(0L, 0L))) {
      X <- matrix(seq_len(prod(dims)) / 10, dims[1], dims[2])
      fit <- engine(X, matrix(c(1, 0, 1, 0, 1)), 2)
      expect_named(fit, c("m", "V", "Z"))
      expect_identical(names(attributes(fit)), "names")
      expect_identical(dim(fit$m), c(dims[2], 1L))
      expect_identical(dim(fit$V), c(dims[2], dims[2]))
      expect_true(is.double(fit$Z) && length(fit$Z) == 1 && is.null(dim(fit$Z)))
    }
  }
})

test_that("with no observations the prior comes back and Z is 0", {
  for (engine in list(EPprobitCxx, EPlogitCxx)) {
    fit <- engine(matrix(0, 0, 3), matrix(0, 0, 1), 4)
    expect_equal(fit$m, matrix(0, 3, 1))
    expect_equal(fit$V, diag(4, 3))
    expect_equal(fit$Z, 0, tolerance = 1e-12)
  }
})

test_that("one observation gives Z = log 0.5 and the exact tilted moments for p = 1", {
  # the only cavity is the prior N(0, v x'x): the worked values at (0, 1) for v = 1, x = 1
  probit <- EPprobitCxx(matrix(1), matrix(1), 1)
  logit <- EPlogitCxx(matrix(1), matrix(1), 1)
  expect_equal(probit$Z, log(0.5), tolerance = 1e-12)
  expect_equal(logit$Z, log(0.5), tolerance = 1e-12)
  expect_equal(c(probit$m, probit$V), c(0.56, 0.68), tolerance = 1e-2)
  expect_equal(c(logit$m, logit$V), c(0.42, 0.82), tolerance = 2e-2)
  x <- matrix(c(0.5, -2, 1), 1)
  for (engine in list(EPprobitCxx, EPlogitCxx)) {
    expect_equal(engine(x, matrix(0), 3)$Z, log(0.5), tolerance = 1e-12)
  }
})

test_that("a response of 0 or -0 marks a negative outcome; any other value a positive one", {
  X <- simulate_binary(6, 2, seed = 5)$X
  negative <- EPprobitCxx(X, matrix(c(0, -0, 1, 1, 1, 1)), 2)
  coded <- EPprobitCxx(X, matrix(c(0, 0, 1, -1, 0.5, NaN)), 2)
  expect_identical(coded, negative)
  wide <- EPprobitCxx(X, cbind(c(0, 0, 1, 1, 1, 1), 0, 0), 2)
  expect_identical(wide, negative)
  longer <- EPprobitCxx(X, matrix(c(0, 0, 1, 1, 1, 1, 0, 0)), 2)
  expect_identical(longer, negative)
})

test_that("an all-zero row leaves the fit as it is and adds log 0.5 to Z", {
  d <- simulate_binary(40, 3, seed = 6)
  X0 <- rbind(d$X[1:20, ], 0, d$X[21:40, ])
  Y0 <- rbind(d$Y[1:20, , drop = FALSE], 1, d$Y[21:40, , drop = FALSE])
  for (link in c("probit", "logit")) {
    with_zero <- engine_function(link)(X0, Y0, 5)
    without <- engine_function(link)(d$X, d$Y, 5)
    expect_false(anyNA(unlist(with_zero)))
    expect_equal(with_zero$m, without$m, tolerance = 1e-12)
    expect_equal(with_zero$V, without$V, tolerance = 1e-12)
    expect_equal(with_zero$Z, without$Z + log(0.5), tolerance = 1e-12)
    expect_equal(with_zero$Z, ep_reference(X0, Y0, 5, link)$Z, tolerance = 1e-10)
  }
  # with no coefficients at all, every observation is such a row
  expect_equal(EPlogitCxx(matrix(0, 3, 0), matrix(1, 3, 1), 1)$Z, 3 * log(0.5))
})

test_that("an observation with a NaN in its row is skipped without an error", {
  d <- simulate_binary(30, 3, seed = 7)
  X <- d$X
  X[4, 2] <- NA
  for (link in c("probit", "logit")) {
    fit <- engine_function(link)(X, d$Y, 2)
    expect_equal(fit$m, engine_function(link)(X[-4, ], d$Y[-4, , drop = FALSE], 2)$m,
                 tolerance = 1e-12)
  }
})

test_that("the caller's X and Y are never modified", {
  d <- simulate_binary(20, 3, seed = 8)
  X <- d$X
  Y <- d$Y
  X_copy <- X + 0
  Y_copy <- Y + 0
  for (engine in list(EPprobitCxx, EPlogitCxx)) {
    engine(X, Y, 3)
    expect_identical(X, X_copy)
    expect_identical(Y, Y_copy)
  }
})

test_that("the two links give different fits of the same data", {
  d <- simulate_binary(50, 3, seed = 9)
  expect_false(isTRUE(all.equal(EPprobitCxx(d$X, d$Y, 4)$Z, EPlogitCxx(d$X, d$Y, 4)$Z)))
})
