# Sharded fits: rows held by the workers of a local PSOCK cluster of two workers.

shard_cluster <- function(workers = 2L) {
  cl <- parallel::makePSOCKcluster(workers)
  parallel::clusterCall(cl, function(paths) invisible(.libPaths(paths)), .libPaths())
  cl
}

# Shards saved as files in a temporary directory, and the load() that reads shard k.
shard_files <- function(parts) {
  dir <- tempfile("shards")
  dir.create(dir)
  for (k in seq_along(parts)) saveRDS(parts[[k]], file.path(dir, paste0(k, ".rds")))
  local({
    dir <- dir
    function(k) readRDS(file.path(dir, paste0(k, ".rds")))
  })
}

logit_rows <- function(n, seed) {
  set.seed(seed)
  x <- cbind("(Intercept)" = 1, a = rnorm(n), b = rnorm(n, 3, 2), c = rbinom(n, 1, 0.3))
  y <- rbinom(n, 1, plogis(drop(x %*% c(-0.5, 1, -0.4, 0.8))))
  list(x = x, y = y)
}

test_that("a sharded fit has the bits of the parallel schedule on the same row blocks", {
  skip_on_cran()
  cl <- shard_cluster()
  on.exit(parallel::stopCluster(cl))
  rows <- logit_rows(900, seed = 1)
  # blocks of several groups of rows each, and one of a partial group
  blocks <- list(1:400, 401:830, 831:900)
  load <- shard_files(lapply(blocks, function(i) list(x = rows$x[i, ], y = rows$y[i])))
  control <- ep_control(schedule = "parallel")
  in_blocks <- control
  in_blocks$blocks <- as.double(lengths(blocks))
  priors <- list(shorthand = list(prior_var = 4),
                 heavy_tailed = list(prior = student_t(df = 3, scale = 2, autoscale = FALSE)))
  for (workers in list(1L, 1:2)) {
    shards <- ep_shards(cl[workers], load, seq_along(blocks))
    for (name in names(priors)) {
      one <- do.call(ep_glm_fit, c(list(rows$x, rows$y, control = in_blocks), priors[[name]]))
      sharded <- do.call(ep_glm_fit, c(list(shards, control = control), priors[[name]]))
      label <- sprintf("%s prior on %d worker(s)", name, length(workers))
      expect_identical(sharded$coefficients, one$coefficients, label = label)
      expect_identical(sharded$vcov, one$vcov, label = label)
      expect_identical(sharded$log_marginal_likelihood, one$log_marginal_likelihood, label = label)
      expect_identical(sharded$sweeps, one$sweeps, label = label)
      expect_equal(sharded$deviance, one$deviance, tolerance = 1e-12, label = label)
    }
  }
  # enough rows per coefficient for the Newton steps on runs of rows of each block first
  many <- logit_rows(40000, seed = 2)
  blocks <- list(1:15003, 15004:40000)
  shards <- ep_shards(cl, shard_files(lapply(blocks, function(i) {
    list(x = many$x[i, ], y = many$y[i])
  })), seq_along(blocks))
  in_blocks$blocks <- as.double(lengths(blocks))
  expect_identical(ep_glm_fit(shards, prior_var = 4, control = control)[c("coefficients", "vcov")],
                   ep_glm_fit(many$x, many$y, prior_var = 4,
                              control = in_blocks)[c("coefficients", "vcov")])
  # one block of all rows is the parallel schedule as it stands, a worker idle
  shards <- ep_shards(cl, shard_files(list(rows)), 1)
  expect_identical(ep_glm_fit(shards, prior_var = 4, control = control)$coefficients,
                   ep_glm_fit(rows$x, rows$y, prior_var = 4, control = control)$coefficients)
})

test_that("the formula interface across shards is the fit of all rows", {
  skip_on_cran()
  skip_if_not_installed("MASS")
  cl <- shard_cluster()
  on.exit(parallel::stopCluster(cl))
  data(Pima.tr, package = "MASS")
  d <- Pima.tr
  d$group <- factor(rep(c("x", "y", "z"), length.out = nrow(d)), levels = c("x", "y", "z", "w"))
  d$clinic <- rep(c("north", "south"), each = 100)  # a character variable, one value per shard
  d$w <- rep(1:2, length.out = nrow(d))
  d$o <- seq(-0.2, 0.2, length.out = nrow(d))
  d$bmi[5] <- NA
  halves <- list(d[1:100, ], d[101:200, ])
  shards <- ep_shards(cl, shard_files(halves), 1:2)
  model <- type ~ glu + bmi + group + clinic + offset(o)
  whole <- ep_glm(model, data = d, weights = w, subset = age > 21)
  sharded <- ep_glm(model, data = shards, weights = w, subset = age > 21)
  expect_equal(coef(sharded), coef(whole), tolerance = 1e-10)
  expect_equal(vcov(sharded), vcov(whole), tolerance = 1e-10)
  expect_equal(sharded$log_marginal_likelihood, whole$log_marginal_likelihood, tolerance = 1e-10)
  expect_equal(sharded$deviance, whole$deviance, tolerance = 1e-10)
  expect_equal(nobs(sharded), nobs(whole))
  expect_equal(prior_summary(sharded)$priors, prior_summary(whole)$priors, tolerance = 1e-12)
  expect_equal(unname(fitted(sharded)), unname(fitted(whole)), tolerance = 1e-10)
  expect_equal(unname(residuals(sharded, "pearson")), unname(residuals(whole, "pearson")),
               tolerance = 1e-9)
  expect_equal(predict(sharded, newdata = d[1:5, ], type = "response"),
               predict(whole, newdata = d[1:5, ], type = "response"), tolerance = 1e-10)
  expect_equal(confint(sharded), confint(whole), tolerance = 1e-9)
  expect_output(print(summary(sharded)), "group")
  smaller <- update(sharded, . ~ . - clinic)
  expect_equal(bayes_factor(sharded, smaller)$log_bayes_factor,
               bayes_factor(whole, update(whole, . ~ . - clinic))$log_bayes_factor,
               tolerance = 1e-8)
  expect_error(bayes_factor(sharded, update(sharded, subset = age > 30)), "same responses")
  expect_error(model.matrix(sharded), "stays on the workers")
  expect_error(predict(sharded), "give 'newdata'")
  expect_error(importance_correction(sharded, draws = 100), "stays on the workers")
  expect_error(loo.ep_glm(sharded), "stay on the workers of a sharded fit")
})

test_that("the workers of a mirai cluster hold shards too", {
  skip_on_cran()
  skip_if_not_installed("mirai")
  skip_if_not_installed("MASS")
  cl <- mirai::make_cluster(2)
  on.exit(mirai::stop_cluster(cl))
  parallel::clusterCall(cl, function(paths) invisible(.libPaths(paths)), .libPaths())
  data(Pima.tr, package = "MASS")
  shards <- ep_shards(cl, shard_files(list(Pima.tr[1:120, ], Pima.tr[121:200, ])), 1:2)
  expect_equal(coef(ep_glm(type ~ glu + bmi, data = shards)),
               coef(ep_glm(type ~ glu + bmi, data = Pima.tr)), tolerance = 1e-10)
})

test_that("shards that do not fit together are errors naming the shard", {
  skip_on_cran()
  cl <- shard_cluster()
  on.exit(parallel::stopCluster(cl))
  rows <- logit_rows(200, seed = 3)
  frame <- data.frame(y = rows$y, a = rows$x[, "a"], g = factor(rep(c("p", "q"), 100)))
  other_levels <- frame[101:200, ]
  other_levels$g <- factor(as.character(other_levels$g), levels = c("q", "p"))
  other_response <- frame[101:200, ]
  other_response$y <- other_response$y == 1
  renamed <- list(x = rows$x[101:200, c(1, 3, 2, 4)], y = rows$y[101:200])
  cases <- list(
    list(parts = list(frame[1:100, ], other_levels), fit = "formula",
         message = "factor 'g' has levels q, p in shard 2 but p, q in shard 1"),
    list(parts = list(frame[1:100, ], other_response), fit = "formula",
         message = "shard 2's response is a logical vector but shard 1's is a numeric vector"),
    list(parts = list(list(x = rows$x[1:100, ], y = rows$y[1:100]), renamed), fit = "matrix",
         message = "shard 2's design has the columns \\(Intercept\\), b, a, c"),
    list(parts = list(list(x = rows$x[1:100, ], y = rows$y[1:100] + 2), renamed), fit = "matrix",
         message = "shard 1, while reading the designs: 'y' must be 0/1"))
  for (case in cases) {
    shards <- ep_shards(cl, shard_files(case$parts), 1:2)
    expect_error(if (case$fit == "formula") ep_glm(y ~ a + g, data = shards) else ep_glm_fit(shards),
                 case$message)
  }
  shards <- ep_shards(cl, shard_files(list(frame)), 1)
  expect_error(ep_glm_fit(shards), "needs shards whose load\\(\\) returns a list of x and y")
  expect_error(ep_shards(cl, function(k) stop("no file ", k), 1:2), "shard 1.*no file 1")
  expect_error(ep_shards(cl, function(k) 1:3, 1), "must return a data frame")
})

test_that("a worker that hangs or dies stops the fit within the timeout, naming its shard", {
  skip_on_cran()
  skip_on_os("windows")
  rows <- logit_rows(200, seed = 4)
  load <- shard_files(list(list(x = rows$x[1:100, ], y = rows$y[1:100]),
                           list(x = rows$x[101:200, ], y = rows$y[101:200])))
  for (fault in c("hangs", "dies")) {
    cl <- shard_cluster()
    pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
    shards <- ep_shards(cl, load, 1:2, timeout = 2)
    tools::pskill(pids[2], if (fault == "hangs") tools::SIGSTOP else tools::SIGKILL)
    started <- Sys.time()
    expect_error(ep_glm_fit(shards), "shard 2 \\(worker 2\\) failed while reading the designs",
                 label = fault)
    expect_lt(as.double(difftime(Sys.time(), started, units = "secs")), 10)
    expect_error(ep_glm_fit(shards), "these shards are spent")
    tools::pskill(pids, tools::SIGKILL)
    for (node in cl) close(node$con)
  }
})

test_that("an interrupt stops the fit and the work of the workers on this machine", {
  skip_on_cran()
  skip_on_os("windows")
  # an interrupt comes from outside the process: a child R session runs the fit
  script <- tempfile(fileext = ".R")
  ready <- tempfile()
  result <- tempfile()
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(TAVRIN)",
    "cl <- parallel::makePSOCKcluster(2)",
    "invisible(parallel::clusterCall(cl, function(paths) .libPaths(paths), .libPaths()))",
    "files <- commandArgs(TRUE)",
    "writeLines('ready', files[1])",
    "started <- Sys.time()",
    "message <- tryCatch({",
    "  ep_shards(cl, function(k) { Sys.sleep(60); data.frame(y = 1) }, 1:2)",
    "  'finished'",
    "}, error = conditionMessage)",
    "waited <- as.double(difftime(Sys.time(), started, units = 'secs'))",
    "answer <- system.time(again <- parallel::clusterCall(cl, function() 42))[['elapsed']]",
    "saveRDS(list(message = message, waited = waited, again = unlist(again), answer = answer),",
    "        files[2])",
    "parallel::stopCluster(cl)"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  pid <- as.integer(system(sprintf("'%s' '%s' '%s' '%s' > /dev/null 2>&1 & echo $!", rscript,
                                   script, ready, result), intern = TRUE))
  on.exit(tools::pskill(pid, tools::SIGKILL))
  wait_for <- function(file, seconds) {
    for (k in seq_len(seconds * 10)) if (file.exists(file)) return(TRUE) else Sys.sleep(0.1)
    FALSE
  }
  expect_true(wait_for(ready, 60))
  Sys.sleep(2)
  tools::pskill(pid, tools::SIGINT)
  expect_true(wait_for(result, 30))
  Sys.sleep(0.5)  # the file is complete once saveRDS() has returned
  got <- readRDS(result)
  expect_match(got$message, "interrupted while loading the shards")
  expect_lt(got$waited, 20)
  # the workers stopped loading and answer the next call at once
  expect_identical(got$again, c(42, 42))
  expect_lt(got$answer, 5)
})

test_that("sharded fits give the warnings, errors, retries and floored fallback of in-memory ones", {
  skip_on_cran()
  cl <- shard_cluster()
  on.exit(parallel::stopCluster(cl))
  # The value of expr, or its error's message, with the messages of its warnings.
  outcome <- function(expr) {
    warnings <- character()
    value <- withCallingHandlers(
      tryCatch(expr, error = function(e) conditionMessage(e)),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    list(value = value, warnings = warnings)
  }
  # 120 rows that one observation keeps from complete separation along x1 (the undamped
  # parallel schedule cycles there and is stopped), the same rows separated along x1, and 31
  # rows of counts whose last alone has `lone`, which a Student-t prior leaves with an improper
  # cavity unless its site's precision is floored
  set.seed(20261227L)
  x <- matrix(rnorm(480), 120, dimnames = list(NULL, paste0("x", 1:4)))
  near <- list(x = cbind("(Intercept)" = 1, scale(x)),
               y = as.numeric(runif(120) < plogis(0.5 + 20 * x[, 1] + 4 * x[, 2] - 2 * x[, 3])))
  separated <- list(x = near$x, y = as.numeric(x[, 1] > 0))
  set.seed(3)
  a <- rnorm(30)
  successes <- rbinom(30, 3, plogis(0.3 + a))
  lone <- list(x = cbind("(Intercept)" = 1, a = c(a, 0), lone = c(numeric(30), 1)),
               y = cbind(c(successes, 60), c(3 - successes, 1)))
  cases <- list(
    list(rows = near, prior = cauchy(0, 2.5, autoscale = FALSE),
         expect = "posterior of x1 lies in the tail of its Student-t prior"),
    list(rows = separated, prior = student_t(3, 0, 2.5, autoscale = FALSE),
         expect = "the prior alone determines the posterior of .*x1"),
    list(rows = separated, prior = cauchy(0, 2.5, autoscale = FALSE),
         expect = "separated along .*x1.*no finite variance"),
    list(rows = lone, prior = student_t(3, 0, 0.5, autoscale = FALSE), floored = TRUE,
         expect = "posterior of lone lies in the tail"))
  control <- ep_control(schedule = "parallel")
  for (case in cases) {
    n <- NROW(case$rows$y)
    blocks <- list(seq_len(n %/% 2), (n %/% 2 + 1):n)
    parts <- lapply(blocks, function(i) list(x = case$rows$x[i, ], y = as.matrix(case$rows$y)[i, ]))
    load <- shard_files(parts)
    in_blocks <- control
    in_blocks$blocks <- as.double(lengths(blocks))
    one <- outcome(ep_glm_fit(case$rows$x, case$rows$y, prior = case$prior, control = in_blocks))
    label <- case$expect
    expect_match(c(one$warnings, if (is.character(one$value)) one$value), case$expect,
                 all = FALSE, label = label)
    sharded <- list()
    for (workers in list(1L, 1:2)) {
      shards <- ep_shards(cl[workers], load, 1:2)
      sharded <- outcome(ep_glm_fit(shards, prior = case$prior, control = control))
      expect_identical(sharded$warnings, one$warnings, label = label)
      if (is.character(one$value)) {
        expect_identical(sharded$value, one$value, label = label)
        next
      }
      for (part in c("coefficients", "vcov", "log_marginal_likelihood", "deviance")) {
        expect_equal(sharded$value[[part]], one$value[[part]], tolerance = 1e-8,
                     label = paste(label, part))
      }
      # the same attempts: on the nearly separated rows the undamped one stalls
      expect_identical(sharded$value$control[c("damping", "attempt", "attempts", "tried")],
                       one$value$control[c("damping", "attempt", "attempts", "tried")],
                       label = label)
    }
    if (isTRUE(case$floored)) {
      # the attempts with the Student-t sites' precisions as they come leave the lone row's
      # cavity improper, as counted in this process and on the workers
      problem <- TAVRIN:::engine_problem(case$rows$x, NULL, one$value$prior)
      response <- TAVRIN:::binomial_response(case$rows$y)
      unfloored <- c(one$value$control, list(floor_prior_tails = FALSE))
      for (rows in list(TAVRIN:::rows_in_memory(problem$x, problem$offset, response, "logit",
                                                "exact", 1),
                        TAVRIN:::rows_on_shards(shards, n, colnames(case$rows$x),
                                                TAVRIN:::signed_row_count(response)))) {
        run <- TAVRIN:::attempts_of_fit(rows, problem$v, unfloored, problem$prior_sites)
        expect_identical(rows$improper_cavities(run$posterior), 1L)
      }
    }
  }
})

test_that("a shard's factor for the aliasing test keeps the cross products of its rows", {
  set.seed(5)
  x <- cbind(1, rnorm(8), 0, rnorm(8))
  x[, 3] <- x[, 2] - x[, 4]  # aliased, so that R's QR pivots
  for (rows in list(x, x[1:2, ], x[0, ])) {
    factor <- TAVRIN:::aliasing_task(list(engine = list(x = rows)))
    expect_equal(crossprod(factor), crossprod(rows), tolerance = 1e-12)
  }
  stacked <- qr(rbind(TAVRIN:::aliasing_task(list(engine = list(x = x[1:3, ]))),
                      TAVRIN:::aliasing_task(list(engine = list(x = x[4:8, ])))))
  expect_identical(stacked$rank, qr(x)$rank)
  expect_identical(stacked$pivot, qr(x)$pivot)
})

test_that("a fit whose workers failed is not made again with floored prior sites", {
  calls <- 0L
  rows <- list(n = 10, p = 1, names = "a", moments = "exact", response = NULL,
               engine = function(attempt, prior_var, prior_sites) {
                 calls <<- calls + 1L
                 TAVRIN:::stop_spent("shard 2 (worker 2) failed while sweeping")
               })
  control <- TAVRIN:::resolve_control(ep_control(schedule = "parallel"),
                                      TAVRIN:::site_model("logit", "exact"))
  expect_error(TAVRIN:::checked_run(rows, 1, control, list(family = "student_t", df = 3)),
               "shard 2 \\(worker 2\\) failed while sweeping", class = "ep_shards_spent")
  expect_identical(calls, 1L)
})
