# The parallel schedule: every site updated from one posterior, which is then rebuilt by a
# Cholesky factorisation, with the rows shared by threads in fixed groups.

# A plain R transcription of the parallel schedule with full matrices and solve(): Newton steps
# first where n >= 3p (two, or with n >= 8 max(16 p, 4096) three on the first 64 rows of every
# 512, weighted by 8, and one on all rows), then sweeps that update every site from the same
# posterior; an undamped sweep after three plain ones whose two ratios of changes r agree
# within a quarter (r <= 0.3) moves the sites 1 / (1 - r) times as far, and cannot end the
# iteration (unless a plain sweep is expected to, its change r times the last within the
# tolerance).
probit_site <- function(m, s) {
  z <- m / sqrt(1 + s)
  lambda <- exp(dnorm(z, log = TRUE) - pnorm(z, log.p = TRUE))
  alpha <- lambda / sqrt(1 + s)
  beta <- lambda * (lambda + z) / (1 + s)
  list(tau = beta / (1 - s * beta), nu = (alpha + m * beta) / (1 - s * beta),
       log_norm = pnorm(z, log.p = TRUE))
}

parallel_reference <- function(X, positive, v, damping, tolerance, max_sweeps) {
  n <- nrow(X)
  p <- ncol(X)
  sign <- 2 * positive - 1
  posterior <- function(tau, nu) {
    Q <- diag(1 / v, p) + crossprod(X, tau * X)
    h <- drop(crossprod(X, nu * sign))
    Sigma <- solve(Q)
    mu <- drop(Sigma %*% h)
    list(Q = Q, h = h, Sigma = Sigma, mu = mu, q = rowSums((X %*% Sigma) * X),
         f = sign * drop(X %*% mu))
  }
  tau <- nu <- term <- numeric(n)
  post <- posterior(tau, nu)
  if (n >= 3 * p) {
    sampled <- n >= 8 * max(16 * p, 4096)
    weights <- ifelse((seq_len(n) - 1) %/% 64 %% 8 == 0, 8, 0)
    steps <- if (sampled) 4 else 2
    for (step in seq_len(steps)) {
      newton <- probit_site(if (step == 1) numeric(n) else post$f, 1e-8)
      weight <- if (sampled && step < steps) weights else 1
      tau <- weight * newton$tau
      nu <- weight * newton$nu
      post <- posterior(tau, nu)
    }
  }
  changes <- numeric(0)
  plain <- logical(0)
  relaxation_after <- function(changes, plain) {
    k <- length(changes)
    if (damping != 1 || k < 3 || !all(plain[k - 0:2])) return(1)
    rate <- changes[k] / changes[k - 1]
    earlier <- changes[k - 1] / changes[k - 2]
    steady <- rate > 0 && rate <= 0.3 && abs(rate - earlier) <= 0.25 * rate
    if (steady && rate * changes[k] > tolerance) 1 / (1 - rate) else 1
  }
  for (sweep in seq_len(max_sweeps)) {
    relaxation <- if (sweep < max_sweeps) relaxation_after(changes, plain) else 1
    weight <- damping * relaxation
    zero <- post$q == 0
    cav_var <- 1 / (1 / post$q - tau)
    ok <- !zero & is.finite(cav_var) & cav_var > 0
    c <- (cav_var * (post$f / post$q - nu))[ok]
    s <- cav_var[ok]
    u <- probit_site(c, s)
    tau[ok] <- weight * u$tau + (1 - weight) * tau[ok]
    nu[ok] <- weight * u$nu + (1 - weight) * nu[ok]
    E <- 1 / s + tau[ok]
    D <- c / s + nu[ok]
    term[ok] <- u$log_norm + c^2 / (2 * s) - D^2 / (2 * E) + log(s * E) / 2
    term[zero] <- pnorm(0, log.p = TRUE)
    old <- post
    post <- posterior(tau, nu)
    # the change of the mean in posterior sds (its norm in the metric Q) or of the precision's
    # diagonal, relative, per unit of weight; at least two sweeps
    step <- post$mu - old$mu
    change <- max(sqrt(sum(step * (post$Q %*% step))),
                  max(abs(diag(post$Q) - diag(old$Q)) / diag(post$Q))) / weight
    changes <- c(changes, change)
    plain <- c(plain, relaxation == 1)
    if (relaxation == 1 && sweep >= 2 && change <= tolerance) break
  }
  Z <- sum(term) + determinant(post$Sigma)$modulus[[1]] / 2 - p * log(v) / 2 +
    sum(post$mu * post$h) / 2
  list(m = post$mu, V = post$Sigma, Z = Z, sweeps = sweep, changes = changes)
}

# The engine compiled on its own with a probit site of the harness (harness-parallel.cpp).
parallel_harness <- header_harness("harness-parallel.cpp", "parallel_engine.h")

probit_data <- function(n, p, seed) {
  set.seed(seed)
  X <- cbind(1, matrix(rnorm(n * (p - 1)), n) / sqrt(p))
  list(X = X, positive = as.numeric(runif(n) < pnorm(drop(X %*% rnorm(p, sd = 2)))))
}

test_that("the engine reaches the fixed point and evidence of the R transcription", {
  skip_on_cran()
  h <- parallel_harness()
  cases <- list(
    # Newton start (n >= 3p), with an all-zero row, which only adds its constant likelihood
    list(n = 400, p = 6, v = 25, damping = 1, zero_row = TRUE),
    # start from the prior (n < 3p), damped
    list(n = 60, p = 25, v = 4, damping = 0.6, zero_row = FALSE),
    # more columns than one block of the factorisation
    list(n = 250, p = 110, v = 1, damping = 1, zero_row = FALSE),
    # Newton steps on the first 64 rows of every 512 first (with a last, partial run)
    list(n = 32800, p = 3, v = 25, damping = 1, zero_row = FALSE),
    # at the default tolerance: the sixth sweep's ratio agrees with the fifth's, but a plain
    # sweep is expected to end the iteration there, and does (an extrapolated one would not)
    list(n = 1000, p = 3, v = 25, damping = 1, zero_row = FALSE, seed = 3, tolerance = 1e-4))
  for (case in cases) {
    seed <- if (is.null(case$seed)) case$p else case$seed
    tolerance <- if (is.null(case$tolerance)) 1e-9 else case$tolerance
    d <- probit_data(case$n, case$p, seed = seed)
    if (case$zero_row) d$X[7, ] <- 0
    want <- parallel_reference(d$X, d$positive, case$v, case$damping, tolerance, 200)
    got <- h$parallel_fit(d$X, d$positive, case$v, 1, case$damping, tolerance, 200, -1, "probit")
    label <- sprintf("n = %d, p = %d", case$n, case$p)
    expect_true(got$converged, label = label)
    expect_equal(got$sweeps, want$sweeps, label = label)
    expect_equal(drop(got$m), want$m, tolerance = 1e-8, label = label)
    expect_equal(got$V, want$V, tolerance = 1e-8, label = label)
    expect_equal(got$Z, want$Z, tolerance = 1e-8, label = label)
    expect_equal(got$trace$sweep, seq_len(got$sweeps), label = label)
    # the first sweeps' changes depend on where the start left the posterior
    expect_equal(got$trace$change, want$changes, tolerance = 1e-6, label = label)
    expect_identical(got$trace$Z[got$sweeps], got$Z, label = label)
    expect_identical(got$trace$change[got$sweeps], got$rel_change, label = label)
  }
})

test_that("the sweep limit stops the engine and reports no convergence", {
  skip_on_cran()
  h <- parallel_harness()
  d <- probit_data(300, 8, seed = 2)
  got <- h$parallel_fit(d$X, d$positive, 25, 1, 1, 1e-12, 2, -1, "probit")
  expect_false(got$converged)
  expect_equal(got$sweeps, 2)
  expect_gt(got$rel_change, 1e-12)
})

test_that("results have the same bits whatever the number of threads", {
  skip_on_cran()
  h <- parallel_harness()
  # eight groups of rows, and several blocks and column chunks in the factorisation
  for (size in list(c(1500, 130), c(200, 150))) {
    d <- probit_data(size[1], size[2], seed = 5)
    one <- h$parallel_fit(d$X, d$positive, 25, 1, 1, 1e-6, 50, -1, "probit")
    for (threads in c(2, 3, 4, 7)) {
      expect_identical(h$parallel_fit(d$X, d$positive, 25, threads, 1, 1e-6, 50, -1, "probit"),
                       one, label = sprintf("n = %d, %d threads", size[1], threads))
    }
  }
})

test_that("an interrupt from the calling thread stops the engine with its workers", {
  skip_on_cran()
  h <- parallel_harness()
  d <- probit_data(2000, 120, seed = 6)
  fit <- function(threads, checks) {
    h$parallel_fit(d$X, d$positive, 25, threads, 1, 1e-6, 50, checks, "probit")
  }
  result <- function(r) r[names(r) != "checks"]  # the calling thread's share of tasks varies
  whole <- fit(4, 1e9)
  for (threads in c(1, 4)) {
    calls <- fit(threads, 1e9)$checks
    # in the first pass over the rows, in a factorisation, midway, and (with one thread, where
    # the count is fixed) in the last computation of the covariance
    late <- if (threads == 1) calls - 1 else integer()
    for (checks in c(0, 3, calls %/% 2, late)) {
      expect_error(fit(threads, checks), "interrupted")
    }
  }
  expect_identical(result(fit(4, 1e9)), result(whole))
})

test_that("sites whose precisions leave Q indefinite are refused with a clear error", {
  skip_on_cran()
  h <- parallel_harness()
  d <- probit_data(100, 5, seed = 7)
  for (threads in c(1, 3)) {
    expect_error(h$parallel_fit(d$X, d$positive, 1, threads, 1, 1e-6, 10, -1, "repelling"),
                 "posterior precision of the parallel EP update is not positive definite")
  }
})

test_that("the blocked row moments are x'm and x'Vx for every row", {
  skip_on_cran()
  h <- parallel_harness()
  set.seed(10)
  # strips of six columns and panels of rows, each with and without a partial last one
  for (size in list(c(1, 1), c(37, 7), c(64, 12), c(203, 29))) {
    X <- matrix(rnorm(size[1] * size[2]), size[1])
    V <- crossprod(matrix(rnorm(2 * size[2]^2), 2 * size[2]))
    m <- rnorm(size[2])
    got <- h$row_moments(X, m, V)
    expect_equal(drop(got$mean), drop(X %*% m), tolerance = 1e-12)
    expect_equal(drop(got$var), rowSums((X %*% V) * X), tolerance = 1e-12)
  }
})

test_that("the packed cross products and the factorisation agree with crossprod and chol", {
  skip_on_cran()
  h <- parallel_harness()
  set.seed(11)
  A <- matrix(rnorm(300 * 61), 300)
  B <- matrix(rnorm(300 * 61), 300)
  C <- matrix(rnorm(61 * 61), 61)
  # each width of vectors this processor has (NULL for the others)
  for (lanes in c(2, 4, 8)) {
    if (is.null(h$lanes_weighted_cross(diag(1), 1, lanes))) next
    # one row, fewer rows than a piece of 256, several pieces with a partial last one; columns
    # below, at and across the panels' widths (4, 6, 8, 24) and the groups of panels
    for (size in list(c(1, 1), c(3, 5), c(255, 9), c(700, 31), c(513, 250))) {
      X <- matrix(rnorm(size[1] * size[2]), size[1])
      w <- runif(size[1])
      got <- h$lanes_weighted_cross(X, w, lanes)
      want <- crossprod(X, w * X)
      label <- sprintf("%d x %d, %d lanes", size[1], size[2], lanes)
      expect_equal(got[upper.tri(got, diag = TRUE)], want[upper.tri(want, diag = TRUE)],
                   tolerance = 1e-13, label = label)
      expect_true(all(got[lower.tri(got)] == 0), label = label)
    }
    # a trailing part of the triangle, as the factorisation and the covariance ask for
    for (range in list(c(0, 0, 61), c(24, 24, 61), c(0, 48, 53), c(24, 48, 49))) {
      got <- h$lanes_cross_packed(A, B, C, range[1], range[2], range[3], -0.5, lanes)
      inside <- row(C) - 1 >= range[1] & row(C) <= col(C) & col(C) - 1 >= range[2] &
        col(C) <= range[3]
      want <- ifelse(inside, C - 0.5 * crossprod(A, B), C)
      expect_equal(got, want, tolerance = 1e-13,
                   label = sprintf("columns %s, %d lanes", paste(range, collapse = ", "), lanes))
    }
  }
  # blocks of 96 columns and chunks of 24, each with a partial last one; the pieces of
  # several blocks run at once on several threads, with the bits of one thread
  for (p in c(1, 5, 96, 97, 250, 500)) {
    S <- crossprod(matrix(rnorm(2 * p * p), 2 * p)) + diag(p)
    one <- h$cholesky_upper(S, 1)
    expect_equal(one[upper.tri(one, diag = TRUE)], chol(S)[upper.tri(S, diag = TRUE)],
                 tolerance = 1e-12, label = sprintf("p = %d", p))
    for (threads in c(3, 4)) {
      expect_identical(h$cholesky_upper(S, threads), one,
                       label = sprintf("p = %d, %d threads", p, threads))
    }
  }
  # a matrix indefinite in a late block is refused, the other threads' pieces abandoned
  S <- diag(c(rep(2, 300), -1, rep(2, 99)))
  S[1, ] <- S[, 1] <- 0.1
  S[1, 1] <- 2
  for (threads in c(1, 4)) {
    expect_error(h$cholesky_upper(S, threads), "not positive definite",
                 label = sprintf("%d threads", threads))
  }
})

# Through the user layer.
parallel_control <- function(threads = 1L, ...) {
  ep_control(schedule = "parallel", threads = threads, ...)
}

test_that("the parallel schedule agrees with the sequential one for every site model", {
  set.seed(8)
  n <- 1500
  x <- cbind(1, matrix(rnorm(n * 4), n))
  eta <- drop(x %*% c(-0.3, 0.8, -0.5, 0.2, 0))
  y <- rbinom(n, 1, pnorm(eta))
  counts <- rbinom(n, 3, plogis(eta + 0.2))
  offset <- rep(0.2, n)
  cases <- list(
    list(family = "probit", moments = "exact", y = y, weights = NULL, offset = NULL),
    list(family = "probit", moments = "closed_form", y = y, weights = NULL, offset = NULL),
    list(family = "logit", moments = "exact", y = y, weights = NULL, offset = NULL),
    list(family = "logit", moments = "closed_form", y = y, weights = NULL, offset = NULL),
    list(family = "cloglog", moments = "exact", y = y, weights = NULL, offset = NULL),
    list(family = "logit", moments = "exact", y = counts / 3, weights = rep(3, n),
         offset = offset))
  for (case in cases) {
    fit <- function(control) {
      ep_glm_fit(x, case$y, case$family, prior_var = 4, weights = case$weights,
                 offset = case$offset, moments = case$moments, control = control)
    }
    sequential <- fit(ep_control(tolerance = 1e-10, max_sweeps = 500))
    parallel <- fit(parallel_control(tolerance = 1e-10, max_sweeps = 500))
    label <- paste(case$family, case$moments, if (!is.null(case$weights)) "counts")
    sd <- sqrt(diag(sequential$vcov))
    expect_lt(max(abs(coef(parallel) - coef(sequential)) / sd), 1e-6, label = label)
    expect_lt(max(abs(sqrt(diag(parallel$vcov)) / sd - 1)), 1e-6, label = label)
    expect_equal(parallel$log_marginal_likelihood, sequential$log_marginal_likelihood,
                 tolerance = 1e-8, label = label)
  }
})

test_that("the user layer's parallel fits have the same bits with 1, 2 and 4 threads", {
  set.seed(9)
  n <- 3000
  x <- cbind(1, matrix(rnorm(n * 40), n) / 6)
  y <- rbinom(n, 1, pnorm(drop(x %*% rnorm(41))))
  one <- ep_glm_fit(x, y, "logit", control = parallel_control(1L))
  # two threads at most where CRAN checks the package
  more <- if (identical(Sys.getenv("NOT_CRAN"), "true")) c(2L, 4L) else 2L
  for (threads in more) {
    other <- ep_glm_fit(x, y, "logit", control = parallel_control(threads))
    expect_identical(coef(other), coef(one))
    expect_identical(vcov(other), vcov(one))
    expect_identical(other$log_marginal_likelihood, one$log_marginal_likelihood)
  }
})

test_that("the whole call, checks and fitted values included, has the same bits on 1 and 4 threads", {
  skip_on_cran()
  # rows in three of the row passes' chunks of 8192, and eight groups of the engine's; then
  # enough rows for the sampled Newton start and for the sites' vectors to be copied into R in
  # three slices of 2^16 on two threads, the last one partial
  for (n in c(20000, 140001)) {
    set.seed(12)
    x <- cbind(1, matrix(rnorm(n * 5, mean = 2), n))
    colnames(x) <- c("(Intercept)", paste0("z", 1:5))
    y <- rbinom(n, 1, plogis(drop(x %*% c(-3, 0.5, -0.3, 0.2, 0, 0.1))))
    offset <- rnorm(n, sd = 0.1)
    fits <- list(
      autoscaled = function(link, threads) {
        ep_glm_fit(x, y, link, prior_intercept = normal(), offset = offset,
                   control = parallel_control(threads))
      },
      shorthand = function(link, threads) {
        ep_glm_fit(x, y, link, prior_var = c(9, rep(1, 5)), control = parallel_control(threads))
      })
    for (prior in names(fits)) for (link in c("probit", "logit")) {
      one <- fits[[prior]](link, 1L)
      four <- fits[[prior]](link, 4L)
      compared <- setdiff(names(one), c("control", "call"))
      expect_identical(four[compared], one[compared], label = paste(n, prior, link))
      if (prior == "shorthand") {
        # the site precisions as R receives them rebuild the posterior precision X'TX + V0^-1
        precision <- crossprod(x * sqrt(four$sites$precision)) + diag(1 / c(9, rep(1, 5)))
        expect_equal(unname(solve(vcov(four))), unname(precision), tolerance = 1e-10,
                     label = paste(n, link))
      }
    }
  }
})

test_that("a design scaled to the prior is read in place and gives the fit of its scaled copy", {
  set.seed(13)
  n <- 400
  x <- cbind(1, matrix(rnorm(n * 3, mean = c(5, -2, 100), sd = c(1, 0.1, 30)), n, byrow = TRUE))
  colnames(x) <- c("(Intercept)", "a", "b", "c")
  y <- rbinom(n, 1, plogis(drop(scale(x[, -1]) %*% c(0.8, -0.5, 0.3))))
  response <- TAVRIN:::binomial_response(y)
  names <- colnames(x)
  for (prior in list(normal(), student_t(4))) {
    priors <- TAVRIN:::coefficient_priors(prior, normal(), x, names, 1L, response$prior.weights)
    copied <- TAVRIN:::engine_problem(x, NULL, priors)
    mapped <- TAVRIN:::engine_problem(x, NULL, priors, copy_free = TRUE)
    expect_identical(mapped$x, x)
    expect_false(is.null(mapped$map))
    for (schedule in c("parallel", "sequential")) for (link in c("probit", "logit")) {
      control <- TAVRIN:::resolve_control(ep_control(schedule = schedule, tolerance = 1e-10),
                                          TAVRIN:::site_model(link, "exact"))
      run <- function(problem, control) {
        TAVRIN:::run_with_retries(problem$x, problem$offset, response, problem$v, link,
                                  "exact", control, problem$prior_sites)$posterior
      }
      reference <- run(copied, control)
      got <- run(mapped, TAVRIN:::engine_control(control, mapped$map))
      label <- paste(TAVRIN:::describe_prior(prior), schedule, link)
      expect_equal(got$m, reference$m, tolerance = 1e-9, label = label)
      expect_equal(got$V, reference$V, tolerance = 1e-9, label = label)
      expect_equal(got$Z, reference$Z, tolerance = 1e-11, label = label)
      expect_equal(got$site_precision, reference$site_precision, tolerance = 1e-9, label = label)
    }
  }
  # an intercept that is not the first column is centred on a copy; the fit is the same
  first <- ep_glm_fit(x, y, prior_intercept = normal(), control = ep_control(tolerance = 1e-10))
  last <- ep_glm_fit(x[, c(2:4, 1)], y, prior_intercept = normal(),
                     control = ep_control(tolerance = 1e-10))
  expect_equal(coef(last)[names], coef(first), tolerance = 1e-8)
  expect_equal(last$log_marginal_likelihood, first$log_marginal_likelihood, tolerance = 1e-10)
})
