# R values of every storage type and shape, for feeding the engines arbitrary arguments.
fuzz_values <- function() {
  list(
    NULL, NA, NaN, Inf, -Inf, 0, -0, 1, 2L, TRUE, 1e308, 5e-324, "1", 1i, as.raw(1),
    c(1, 0, 1), numeric(), character(), list(1, 0), list(),
    matrix(numeric(), 0, 2), matrix(numeric(), 3, 0), matrix(numeric(), 0, 0),
    matrix(c(1, 0, 1)), matrix(c(0, 1, NA)), matrix(c(NaN, Inf, -Inf)),
    matrix(c(1e308, -1e308, 5e-324, 1, -1, 0), 3), matrix(1:6, 3), matrix(c(TRUE, FALSE), 2, 3),
    matrix(c(1i, 2, -1i), 3), matrix(as.raw(0:5), 3), matrix("a", 3, 2), matrix(list(1), 3, 1),
    array(1, c(3, 2, 1)), array(1, 3), data.frame(a = 1:3, b = c(0, 1, 0)),
    factor(c("a", "b", "a")), structure(matrix(c(1, 0, 1)), class = "foo"),
    diag(3), matrix(rnorm(12), 3) * 1e300, matrix(rnorm(12), 3) * 1e-300,
    matrix(0, 0, 65536), sum, new.env(), quote(x), as.name("y")
  )
}

# Calls `engine` on the triple and reports "list", "error", or what else came back; fails the
# test when an argument was modified.
fuzz_call <- function(engine, X, Y, v) {
  # deep copies in fresh memory; an environment is compared with itself
  copies <- lapply(list(X, Y, v), function(a) {
    if (is.environment(a)) a else unserialize(serialize(a, NULL))
  })
  outcome <- tryCatch(
    suppressWarnings(utils::capture.output(result <- engine(X, Y, v))),
    error = function(e) "error")
  kind <- if (identical(outcome, "error")) "error" else class(result)[1]
  unchanged <- mapply(identical, list(X, Y, v), copies,
                      MoreArgs = list(ignore.environment = TRUE, ignore.bytecode = TRUE))
  list(kind = kind, unchanged = all(unchanged))
}

# A random call of the user layer: data of a few rows with extreme predictors, counts, weights,
# offsets and priors, a link, moments and control, fitted by ep_glm() or ep_glm_fit(); then
# every method on the fit, with new data that has NA, infinite and no rows. Returns
# "fit" when the fit and its methods returned, "error" for an R error on the way.
fuzz_user_case <- function() {
  pick <- function(values, ...) values[[sample(length(values), 1)]]
  extreme <- c(0, 1, -1, 0.5, 3, -7, 1e-300, 1e7, -1e10, 1e150, 1e308, NA, NaN, Inf, -Inf)
  maybe <- function(values, p) if (stats::runif(1) < p) sample(values, 1) else NULL
  n <- pick(list(0, 1, 2, 3, 5, 8, 20, 20, 50))
  k <- pick(list(1, 2, 3))
  x <- matrix(stats::rnorm(n * k), n, k)
  if (stats::runif(1) < 0.4 && n > 0) x[sample(length(x), 1)] <- sample(extreme, 1)
  counts <- stats::runif(1) < 0.4
  y <- if (counts) {
    cbind(stats::rpois(n, pick(list(1, 3, 1e8, 1e12))), stats::rpois(n, pick(list(1, 3, 1e8))))
  } else {
    stats::rbinom(n, 1, 0.5)
  }
  if (stats::runif(1) < 0.1 && n > 0) y[sample(length(y), 1)] <- sample(c(NA, -1, 2, 1e300), 1)
  scalar_or_rows <- function(values) {
    v <- sample(values, 1)
    if (stats::runif(1) < 0.5) rep(v, n) else v
  }
  link <- sample(c("probit", "logit", "cloglog", "cauchit", "binomial", "loglog"), 1,
                 prob = c(5, 5, 5, 5, 1, 1))
  args <- list(family = link)
  if (stats::runif(1) < 0.3) args$weights <- rep_len(sample(c(0, 1, 2.5, 1e300, -1, NA), 1), n)
  if (stats::runif(1) < 0.3) args$offset <- scalar_or_rows(c(0, 2, -1e7, 1e10, -1e10, NA, Inf))
  if (stats::runif(1) < 0.3) args$prior_mean <- sample(c(0, 50, -3, 1e10, NA), 1)
  if (stats::runif(1) < 0.3) args$prior_var <- sample(c(25, 1e-8, 1e8, 1e20, 0, Inf), 1)
  if (stats::runif(1) < 0.1) args$moments <- "closed_form"
  control <- list()
  if (stats::runif(1) < 0.4) control$schedule <- sample(c("auto", "parallel", "sequential"), 1)
  if (stats::runif(1) < 0.3) control$damping <- sample(c(1, 0.5, 1e-4), 1)
  if (stats::runif(1) < 0.3) control$max_sweeps <- sample(c(1, 5, 5, 5, 2^31), 1)
  if (stats::runif(1) < 0.2) control$threads <- sample(c(1, 2, 2, 2, 1e10), 1)
  if (stats::runif(1) < 0.2) control$tolerance <- sample(c(1e-9, 0.1), 1)
  formula_fit <- stats::runif(1) < 0.5
  function() {
    fit <- if (formula_fit) {
      d <- data.frame(x, check.names = TRUE)
      d$y <- y
      if (!is.null(args$offset) && length(args$offset) != n) args$offset <- rep_len(args$offset, n)
      call_args <- c(list(y ~ ., data = d), args)
      call_args$control <- do.call(ep_control, control)
      do.call(ep_glm, call_args)
    } else {
      call_args <- c(list(cbind(1, x), y), args)
      call_args$control <- do.call(ep_control, control)
      do.call(ep_glm_fit, call_args)
    }
    new <- rbind(x[seq_len(min(n, 2)), , drop = FALSE], NA, Inf, 1e10)
    newdata <- if (formula_fit) data.frame(new) else cbind(1, new)
    empty <- newdata[0, , drop = FALSE]
    utils::capture.output({
      print(fit)
      print(summary(fit))
      coef(fit)
      vcov(fit)
      confint(fit)
      fitted(fit)
      residuals(fit)
      predict(fit)
      predict(fit, newdata, type = "response", se.fit = TRUE, interval = "credible")
      predict(fit, empty, type = "response")
      predict(fit, empty, type = "link", interval = "credible")
      log_marginal_likelihood(fit)
      posterior_epred(fit, newdata, draws = 5, seed = 1)
      if (formula_fit) stats::update(fit, family = "logit")
    })
    "fit"
  }
}

# Runs case() in a forked child process with a watchdog: "fit" or "error" as the case says,
# "hang" when it has not returned within `seconds` (it is then killed: a loop that ignores
# interrupts and time limits counts too), and "crash" when the child died without a result.
with_watchdog <- function(case, seconds) {
  job <- parallel::mcparallel(
    tryCatch(suppressWarnings(case()), error = function(e) "error"), silent = TRUE)
  result <- parallel::mccollect(job, wait = FALSE, timeout = seconds)
  if (is.null(result)) {
    tools::pskill(job$pid, tools::SIGKILL)
    parallel::mccollect(job, wait = TRUE)
    return("hang")
  }
  outcome <- result[[1]]
  if (is.character(outcome) && length(outcome) == 1L && outcome %in% c("fit", "error")) {
    return(outcome)
  }
  "crash"
}
