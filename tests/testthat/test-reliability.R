# Inputs at the edges of double precision: non-finite values kept from the site routines,
# counts and linear predictors far out, separated data.

test_that("a non-finite cavity gives a NaN site for every link, at once", {
  for (link in c("probit", "logit", "cloglog", "cauchit")) {
    for (m in c(NaN, Inf, -Inf)) {
      u <- .Call(TAVRIN:::tavrin_site_updates, link, "exact", m, 1, 1, 0)
      expect_true(all(is.nan(unlist(u))), info = paste(link, m))
    }
    u <- .Call(TAVRIN:::tavrin_site_updates, link, "exact", 0.5, NaN, 1, 0)
    expect_true(all(is.nan(unlist(u))), info = link)
  }
})

test_that("predictions on rows with NA are NA and on no rows empty, for every link", {
  d <- simulated_frame(80)
  for (link in c("probit", "logit", "cloglog", "cauchit")) {
    fit <- ep_glm(y ~ a, d, family = link)
    new <- data.frame(a = c(NA, 0.3))
    reference <- predict(fit, data.frame(a = 0.3), type = "response", se.fit = TRUE)
    with_na <- predict(fit, new, type = "response", se.fit = TRUE)
    expect_identical(unname(with_na$fit[1]), NA_real_)
    expect_identical(unname(with_na$se.fit[1]), NA_real_)
    expect_equal(unname(with_na$fit[2]), unname(reference$fit), tolerance = 1e-14)
    expect_identical(unname(predict(fit, new, interval = "credible")[1, ]), rep(NA_real_, 3))
    for (type in c("link", "response")) {
      empty <- predict(fit, d[0, ], type = type, se.fit = TRUE)
      expect_length(empty$fit, 0L)
      expect_length(empty$se.fit, 0L)
      expect_identical(dim(predict(fit, d[0, ], type = type, interval = "credible")), c(0L, 3L))
    }
  }
  x <- cbind(1, d$a)
  fit <- ep_glm_fit(x, d$y, "cauchit")
  p <- predict(fit, rbind(c(1, NA), c(1, 0.3), c(1, Inf)), type = "response")
  expect_identical(is.na(p), c(TRUE, FALSE, TRUE))
})

test_that("weighted counts and offsets that overflow are refused, naming what overflows", {
  d <- data.frame(s = c(3e8, 1e8, 2e8), f = c(1e8, 2e8, 3e8))
  expect_error(ep_glm(cbind(s, f) ~ 1, d, weights = rep(1e300, 3)),
               "weighted counts overflow double precision at rows 1, 2, 3: 'weights'")
  expect_error(ep_glm(cbind(s, f) ~ 1, d, weights = c(1, 1e300, 1), family = "logit"),
               "at row 2: 'weights'")
  expect_error(ep_glm_fit(matrix(1, 3), c(0, 1, 1), offset = rep(1e308, 3), prior_mean = 1e308),
               "'offset' \\+ x %\\*% prior_mean, overflows at rows 1, 2, 3")
})

# 20 rows of logit counts, N trials each, with a flat prior: the posterior is glm()'s estimate
# to within a small fraction of its standard error.
count_table <- function(N, seed = 3) {
  set.seed(seed)
  x <- seq(-1, 1, length.out = 20)
  p <- stats::plogis(-0.3 + 0.8 * x)
  s <- round(N * p + stats::rnorm(20) * sqrt(N * p * (1 - p)))
  data.frame(x = x, s = s, f = N - s)
}

test_that("very large counts: the parallel schedule matches glm, the sequential is refused", {
  for (N in c(1e8, 1e12)) {
    d <- count_table(N)
    reference <- suppressWarnings(glm(cbind(s, f) ~ x, family = binomial, data = d))
    sd <- sqrt(diag(vcov(reference)))
    for (schedule in c("parallel", "auto")) {
      fit <- ep_glm(cbind(s, f) ~ x, d, family = "logit", prior_var = 1e6,
                    control = ep_control(schedule = schedule, tolerance = 1e-8))
      expect_lt(max(abs(coef(fit) - coef(reference)) / sd), 1e-4)
      expect_lt(max(abs(sqrt(diag(vcov(fit))) / sd - 1)), 1e-4)
      expect_identical(fit$control$schedule, "parallel")
    }
    expect_error(ep_glm(cbind(s, f) ~ x, d, family = "logit",
                        control = ep_control(schedule = "sequential")),
                 "sequential schedule loses accuracy with more than 10000 trials in a row")
  }
  # fewer rows than coefficients would take the sequential schedule first; such counts do not
  plan <- TAVRIN:::retry_plan(TAVRIN:::resolve_control(ep_control(), list()), 2, 5,
                              list(successes = c(1e8, 3), failures = c(2, 1e8)))
  expect_identical(unique(plan$schedule), "parallel")
  small <- TAVRIN:::retry_plan(TAVRIN:::resolve_control(ep_control(), list()), 2, 5,
                               list(successes = c(10, 3), failures = c(2, 10)))
  expect_identical(small$schedule[1], "sequential")
})

test_that("far in the tails the sites keep their limits and fits stay finite", {
  # probit counts (3, 2) against a cavity N(m, 25) far below 0: at the tilted mode f*, log Phi
  # is -f^2/2 - log(-f) + O(f^-2), so the site precision tends to 3 and its shift to -6 / f*
  m <- -1e7
  s <- 25
  score <- function(f) {
    lambda <- function(z) exp(stats::dnorm(z, log = TRUE) - stats::pnorm(z, log.p = TRUE))
    3 * lambda(f) - 2 * lambda(-f) - (f - m) / s
  }
  mode <- stats::uniroot(score, c(m / 76 * 1.01, m / 76 * 0.99), tol = 1e-12)$root
  u <- .Call(TAVRIN:::tavrin_site_updates, "probit", "exact", m, s, 3, 2)
  expect_equal(u$tau[1], 3, tolerance = 1e-9)
  # the shift is a difference of two terms of 4e5 (the tilted mean's and the cavity's), so
  # that it keeps about ten of its digits
  expect_equal(u$nu[1], -6 / mode, tolerance = 1e-4)

  # linear predictors of 1e7 to 1e10 (offsets, prior means): each fit ends soon, with a
  # finite posterior or the error that lists the attempts (a cloglog failure at +1e9 has the
  # likelihood exp(-2 e^f), 0 in double precision)
  set.seed(2)
  d <- data.frame(x = rnorm(8), s = rpois(8, 3), f = rpois(8, 3))
  for (link in c("probit", "logit", "cloglog")) {
    for (o in c(1e7, 1e10, -1e10)) {
      d$o <- o * c(1, -1)
      fits <- list(
        tryCatch(ep_glm(cbind(s, f) ~ x, d, family = link, offset = o), error = identity),
        tryCatch(ep_glm(cbind(s, f) ~ x, d, family = link, prior_mean = o,
                        control = ep_control(schedule = "sequential")), error = identity))
      for (fit in fits) {
        if (inherits(fit, "error")) {
          expect_match(conditionMessage(fit), "^EP failed for this model", info = link)
        } else {
          expect_true(all(is.finite(c(coef(fit), vcov(fit)))), info = link)
        }
      }
    }
  }
  probit <- ep_glm(cbind(s, f) ~ x, d, family = "probit", offset = rep(c(1e10, -1e10), 4))
  expect_true(all(is.finite(c(coef(probit), vcov(probit)))))
})

test_that("separated data and aliased columns are reported, naming the coefficients", {
  separated <- data.frame(x = 1:6, y = c(0, 0, 0, 1, 1, 1))
  expect_warning(ep_glm(y ~ x, separated, family = "logit", prior_var = 25),
                 "data are separated.*posterior of \\(Intercept\\), x$")
  # with the intercept's prior at the centre of the data, the centred intercept is determined
  expect_warning(ep_glm(y ~ x, separated, family = "logit"), "posterior of x$")
  # one predictor separates; the other does not and is not named
  set.seed(5)
  quasi <- data.frame(x = c(rep(0, 10), rep(1, 10)), z = rnorm(20))
  quasi$y <- c(rep(0, 10), rbinom(10, 1, 0.5))
  quasi$y[11:12] <- c(0, 1)
  expect_warning(ep_glm(y ~ x + z, quasi, family = "probit", prior_var = 25),
                 "posterior of \\(Intercept\\), x$")
  aliased <- data.frame(x = 1:8, z = 2 * (1:8), y = c(0, 1, 0, 1, 1, 0, 1, 1))
  expect_warning(ep_glm(y ~ x + z, aliased, family = "logit"), "posterior of z$")
  # fewer rows than coefficients: some direction fits every row, whatever the responses
  set.seed(6)
  wide <- matrix(rnorm(24), 4, 6, dimnames = list(NULL, paste0("b", 1:6)))
  expect_warning(ep_glm_fit(wide, c(0, 1, 1, 0), "logit"),
                 "posterior of b1, b2, b3, b4, b5, b6$")
  expect_silent(ep_glm(y ~ a + group, simulated_frame(), family = "cloglog"))
})

test_that("the site routines' entry refuses counts of another length than the cavities", {
  # a shorter count vector was read past its end
  expect_error(.Call(TAVRIN:::tavrin_site_updates, "logit", "exact", c(0, 1), c(1, 1), 1, 0),
               "must be doubles of one length")
  expect_error(.Call(TAVRIN:::tavrin_site_updates, "logit", "exact", c(0, 1), c(1, 1), 1:2,
                     c(0, 0)), "must be doubles of one length")
  ok <- .Call(TAVRIN:::tavrin_site_updates, "logit", "exact", c(0, 1), c(1, 1), c(1, 1), c(0, 0))
  # (integrate()'s default tolerance leaves 2e-8 of log Z here)
  reference <- integrate(function(f) plogis(f) * dnorm(f, 1), -Inf, Inf, rel.tol = 1e-12)$value
  expect_equal(drop(ok$log_norm), log(c(0.5, reference)), tolerance = 1e-8)
})

test_that("the checks' passes count values and bound row norms as plain R does", {
  # whole numbers and halves near 2^51 and 2^52, where rounding by adding a power of two is
  # delicate, non-finite values (never outside, never "not whole") and rows in several chunks
  big <- c(2^51 + c(-1, 0, 0.5, 1, 1.5), 2^52 + c(0, 2), 2^53, 1e300)
  v <- c(0, 1, 0.5, -0.5, 2.5, 3 + 2e-7, 3 + 5e-8, -7, 1e-8, big, -big, NaN, Inf, -Inf)
  v <- rep(v, length.out = 20000)
  counts <- .Call(TAVRIN:::tavrin_count_values, v, 0, 1, 1e-7, 3L)
  finite <- is.finite(v)
  expect_identical(counts$outside, as.double(sum(v[!is.nan(v)] < 0 | v[!is.nan(v)] > 1)))
  expect_identical(counts$not_whole, as.double(sum(abs(v[finite] - round(v[finite])) > 1e-7)))

  # rows with largest elements from subnormal to 1e200, with and without a column map
  set.seed(21)
  sizes <- c(1, 1e-320, 1e-200, 1e-130, 1e100, 1e140, 1e200, 0)
  x <- matrix(rnorm(9000 * 4), 9000) * rep_len(sizes, 9000)
  plain <- function(x, limit) {
    m <- apply(abs(x), 1, max)
    norm <- ifelse(m > 0, rowSums((x / pmax(m, 1e-320))^2) * m * m, 0)
    list(too_large = sum(norm > limit), first = utils::head(which(norm > limit), 5),
         largest = max(norm[norm <= limit]))
  }
  centre <- c(0, 1e-3, -2, 0.5)
  scale <- c(1, 2, 0.25, 3)
  for (mapped in c(FALSE, TRUE)) {
    read <- if (mapped) sweep(sweep(x, 2, centre), 2, scale, `*`) else x
    summary <- .Call(TAVRIN:::tavrin_row_norm_summary, x, if (mapped) centre else numeric(0),
                     if (mapped) scale else numeric(0), 1e150, 3L)
    expected <- plain(read, 1e150)
    expect_identical(summary$too_large, as.double(expected$too_large))
    expect_identical(drop(summary$first_too_large), as.double(expected$first))
    expect_equal(summary$largest, expected$largest, tolerance = 1e-13)
  }
})
