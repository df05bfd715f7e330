# The likelihood of draws evaluates the links' log-probabilities in branch-free vector forms
# on processors with AVX2 or AVX-512; the package's kernel and the forms themselves are checked
# here against the scalar definitions the EP engines use (harness-links.cpp), over the whole
# real line.
scalar_links <- header_harness("harness-links.cpp", "binomial_sites.h")

# One row with the given counts and offset, and one draw of its single coefficient per value
# of f - offset: the log-likelihood of draw s is a log F(f_s) + b log(1 - F(f_s)).
kernel_values <- function(f, link, successes, failures, offset = 0) {
  drop(.Call(TAVRIN:::tavrin_draw_log_likelihood, matrix(1), offset, successes, failures,
             matrix(f - offset), link, 1L, FALSE)$log_likelihood)
}

# Every decade from 1e-12 to 1e4 of both signs, the far tails to the largest double, and the
# points where the forms switch between approximations: probit at 0.674 and sqrt(32), cloglog
# at exp(f) = 1/2, cauchit at tan(pi/16), tan(3 pi/16) and their inverses.
grid <- local({
  magnitudes <- c(10^seq(-12, 4, by = 0.05), 37.5, 38.5, 700, 1e10, 1e20, 1e100, 1e200, 1e308)
  switches <- c(0.67448975, sqrt(32), log(0.5), tan(pi / 16), tan(3 * pi / 16),
                1 / tan(pi / 16), 1 / tan(3 * pi / 16), 1)
  switches <- c(switches, switches * (1 + 1e-12), switches * (1 - 1e-12))
  values <- c(magnitudes, switches)
  sort(c(-values, 0, values))
})

test_that("the kernel's log-probabilities agree with the scalar ones to 1e-14 relative", {
  skip_on_cran()
  h <- scalar_links()
  for (link in c("probit", "logit", "cloglog", "cauchit")) {
    reference <- h$scalar_log_probabilities(grid, link)
    # Where log F is near 0 the values are ill-conditioned or the scalar forms round: probit's
    # log1p(-erfc(z / sqrt(2)) / 2) carries the rounding of z / sqrt(2), a relative error up
    # to z^2 2^-53 in the far tail; cloglog's log(-expm1(-w)) rounds 1 - exp(-w), so that
    # above f = 1 the accurate value is log1p(-exp(-w)) (at f = 3.6 the scalar form gives 0),
    # and the rounding of w = exp(f) alone moves exp(-w) by w 2^-53 relative.
    near_zero <- cbind(grid > 0, grid < 0)
    allowed <- 1e-14 + near_zero * switch(link, probit = pmin(grid^2, 1e6) * 2^-53,
                                          cloglog = cbind(pmin(exp(grid), 1e6) * 2^-52, 0), 0)
    if (link == "cloglog") {
      far <- grid > 1
      reference[far, 1] <- log1p(-exp(-exp(grid[far])))
    }
    # The package's kernel runs the vector forms on processors with AVX2 or AVX-512 and the
    # scalar forms elsewhere, which above f = 1 are within 2^-53 of cloglog's log F only; the
    # vector forms are also checked as a baseline build compiles them.
    builds <- list(package = cbind(kernel_values(grid, link, 1, 0), kernel_values(grid, link, 0, 1)),
                   vector_forms = h$baseline_log_probabilities(grid, link))
    for (build in names(builds)) {
      computed <- builds[[build]]
      absolute <- matrix(1e-300, length(grid), 2)
      if (build == "package" && link == "cloglog") absolute[grid > 1, 1] <- 2^-53
      for (k in 1:2) {
        error <- abs(computed[, k] - reference[, k])
        error[computed[, k] == reference[, k]] <- 0  # the infinite ends
        worst <- which.max(error / pmax(abs(reference[, k]), 1e-300))
        expect_true(all(error <= allowed[, k] * abs(reference[, k]) + absolute[, k]),
                    label = sprintf("%s (%s build), column %d, worst at f = %g: %.17g against %.17g",
                                    link, build, k, grid[worst], computed[worst, k],
                                    reference[worst, k]))
      }
      expect_identical(is.nan(computed), is.nan(reference))
    }
  }
})

test_that("counts, weights and offsets weight the same log-probabilities", {
  skip_on_cran()
  h <- scalar_links()
  f <- grid[abs(grid) < 50]
  cases <- list(c(2.5, 0), c(0, 1.5), c(3, 7), c(0.25, 0.75), c(0, 0))
  for (link in c("probit", "logit", "cloglog", "cauchit")) {
    reference <- h$scalar_log_probabilities(f, link)
    for (counts in cases) {
      expected <- (if (counts[1] == 0) 0 else counts[1] * reference[, 1]) +
        (if (counts[2] == 0) 0 else counts[2] * reference[, 2]) + 0 * f
      computed <- kernel_values(f, link, counts[1], counts[2], offset = -1.7)
      expect_equal(computed, expected, tolerance = 1e-13,
                   info = sprintf("%s, counts %g and %g", link, counts[1], counts[2]))
    }
  }
})

test_that("a zero count adds nothing where its log-probability is infinite", {
  for (link in c("probit", "logit", "cloglog", "cauchit")) {
    expect_identical(kernel_values(c(-Inf, Inf), link, 0, 0), c(0, 0), info = link)
    expect_identical(kernel_values(c(-Inf, Inf), link, 1, 0), c(-Inf, 0), info = link)
    expect_identical(kernel_values(c(-Inf, Inf), link, 0, 1), c(0, -Inf), info = link)
  }
})

# The slope of a log F(f) + b log(1 - F(f)) in f, from the kernel's gradient in the single
# coefficient (x = 1).
kernel_slopes <- function(f, link, successes, failures) {
  drop(.Call(TAVRIN:::tavrin_draw_log_likelihood, matrix(1), 0, successes, failures,
             matrix(f), link, 1L, TRUE)$gradient)
}

test_that("the kernel's slopes of log F and log(1 - F) agree with R's densities", {
  # d log F / df = F'(f) / F(f) by R's log densities and log-probabilities; cloglog's log F by
  # log1p(-exp(-w)) above f = 1, where log(-expm1(-w)) rounds, and f - w/2 below f = -40,
  # where w = e^f underflows.
  cloglog_log_cdf <- function(f) {
    ifelse(f > 1, log1p(-exp(-exp(f))), ifelse(f < -40, f - exp(f) / 2, log(-expm1(-exp(f)))))
  }
  slopes <- list(
    probit = function(f) exp(dnorm(f, log = TRUE) - pnorm(f, log.p = TRUE)),
    logit = function(f) plogis(-f),
    cloglog = function(f) exp(f - exp(f) - cloglog_log_cdf(f)),
    cauchit = function(f) exp(dcauchy(f, log = TRUE) - pcauchy(f, log.p = TRUE)))
  complement_slopes <- list(probit = function(f) -slopes$probit(-f), logit = function(f) -plogis(f),
                            cloglog = function(f) -exp(f), cauchit = function(f) -slopes$cauchit(-f))
  f <- grid[abs(grid) <= 1e4 & grid < 700]
  for (link in names(slopes)) {
    # Probit's slope, exp(-f^2/2 - log Phi(f)) / sqrt(2 pi), carries the rounding of f^2 / 2,
    # cloglog's, exp(f - e^f - log F), that of e^f (in both computations).
    allowed <- 1e-13 + switch(link, probit = f^2 * 2^-52, cloglog = exp(f) * 2^-51, 0)
    for (k in 1:2) {
      expected <- if (k == 1) slopes[[link]](f) else complement_slopes[[link]](f)
      computed <- if (k == 1) kernel_slopes(f, link, 1, 0) else kernel_slopes(f, link, 0, 1)
      error <- abs(computed - expected) / pmax(abs(expected), 1e-300)
      error[computed == expected] <- 0
      expect_true(all(error <= allowed | abs(expected) < 1e-290),
                  label = sprintf("%s, %s, worst at f = %g", link, c("log F", "log(1 - F)")[k],
                                  f[which.max(error / allowed)]))
    }
  }
  # Far out every slope is finite, and near its limit: the Mills ratio -f for probit, 1 for
  # logit and cloglog, -1/f for cauchit.
  far <- -c(1e5, 1e20, 1e100, 1e300)
  limits <- list(probit = -far, logit = 1 + 0 * far, cloglog = 1 + 0 * far, cauchit = -1 / far)
  for (link in names(limits)) {
    expect_equal(kernel_slopes(far, link, 1, 0), limits[[link]], tolerance = 1e-9, info = link)
    expect_true(all(is.finite(kernel_slopes(c(far, -far), link, 2, 3))), info = link)
  }
})
