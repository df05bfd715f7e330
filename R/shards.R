#' Rows on the workers of a cluster
#'
#' `ep_shards()` loads the rows of a fit on the workers of a `parallel` cluster, each worker
#' reading its own shards, so that the rows never pass through the calling process. Handed to
#' [ep_glm()] as `data` or to [ep_glm_fit()] as `x`, it makes a sharded fit: the calling
#' process holds the posterior only (O(p^2) numbers) and runs the EP iteration, its start,
#' factorisation, convergence test, retries and checks of the result; in every sweep it
#' broadcasts the posterior mean and the Cholesky factor of the precision to the workers, and
#' each worker updates the EP sites of its rows, which it keeps between sweeps, and sends back
#' the partial sums of its shards (p(p + 1)/2 + p + 1 numbers each). The sums are added in the
#' order of the shards, so that the fit has the same bits on any number of workers, and the
#' same bits as the parallel schedule of one process on the same rows cut into the same
#' blocks.
#'
#' @section Clusters: `cluster` is a cluster of the `parallel` package: [parallel::makeCluster()]
#'   or [parallel::makePSOCKcluster()] with host names for workers on other machines, an MPI
#'   cluster, or a cluster of `mirai` daemons from `mirai::make_cluster()`. A `future` user
#'   gets one from `parallelly::makeClusterPSOCK()`, which `future`'s cluster plans use. Each
#'   worker needs TAVRIN installed. Shard `k` lives on worker `(k - 1) %% length(cluster) + 1`.
#'
#' @section Loading: `load(shard)` runs on a worker for each of its elements of `shards` (file
#'   names, say, or indices) and returns that shard's rows. It is sent to the workers with its
#'   environment, so it should name the packages it uses (`utils::read.csv()`,
#'   `arrow::read_parquet()`, [readRDS()]) and capture any other value it needs. For
#'   [ep_glm()] it returns a data frame with the variables of the formula; `weights`, `offset`
#'   and `subset` of `ep_glm()` are then evaluated in each shard's data frame, and `na.action`
#'   is [na.omit()] or [na.fail()] ([na.exclude()] acts as `na.omit()`: the rows stay on the
#'   workers). For [ep_glm_fit()] it returns a list with the design matrix `x` and the response
#'   `y`, and optionally `weights` and `offset`.
#'
#'   A first pass over the shards finds what the design needs from all rows: the levels of
#'   factors (a factor must have the same levels in every shard; the levels of a character
#'   variable are those found in any shard), the kind of response, the numbers of rows and the
#'   weighted means and standard deviations of the columns that autoscaled priors and the
#'   centred intercept take. A shard whose columns, levels or response do not fit the others is
#'   an error naming the shard. The workers keep the rows as loaded, for the fits that follow,
#'   and the engine's rows of the latest fit (a scaled copy, unless the Gaussian shorthand
#'   `prior_var` leaves a double design as it is) until the cluster is stopped.
#'
#' @section Faults and interrupts: A worker that dies, or that does not answer a call within
#'   `timeout` seconds, stops the fit with an error naming its shards; the timeout is enforced on
#'   socket clusters (those of `makeCluster()` and `makePSOCKcluster()`), other clusters wait as
#'   their own transport does. The workers are then out of step with the calling process, and
#'   the shards object refuses further use: make the cluster and the shards again. (Going on
#'   with a fresh worker would need the cluster to start one where the dead one ran, which the
#'   `parallel` interface does not offer.) An interrupt in the calling process stops the fit;
#'   workers on the same machine are sent an interrupt too, which stops their sweep, and the
#'   shards object is likewise spent.
#'
#' @section Checks of the fit: A sharded fit makes the attempts of [ep_glm_fit()] (an undamped
#'   attempt that stalls is stopped, and damped ones follow) and gives its warnings and errors:
#'   those that name coefficients whose posterior the prior alone determines (separated data,
#'   or columns that are combinations of others) or lies in the tail of a Student-t prior, and
#'   the error for a Cauchy or Student-t prior with at most 2 degrees of freedom on such a
#'   coefficient. Where a Student-t prior leaves the cavity of some row improper, which the
#'   workers check in one pass over their shards, the fit is made again with the precisions of
#'   those prior sites floored. The test for separation runs only when some coefficient keeps at
#'   least 5\% of its prior variance, and then takes a pass over the shards for each step of a
#'   penalised logistic fit (a few dozen).
#'
#' @section The fit: The fit is an `"ep_glm"` fit (of class `"ep_glm_shards"` too), without
#'   the model frame or the design (`model` and `x` of [ep_glm()] do not apply): [print()],
#'   [summary()], [coef()], [vcov()], [confint()], [predict()] with `newdata`, the draws,
#'   [bayes_factor()] and [prior_summary()][prior_summary.ep_glm] work as for any fit. The
#'   deviance is summed on the workers. [fitted()] and [residuals()] gather one number per row
#'   from the workers (while the shards are loaded); the fit's `y` holds sums of the responses
#'   of each shard, by which [bayes_factor()] tells fits of the same rows. What needs the design
#'   itself ([model.matrix()], [predict()] without `newdata`, the importance correction) is
#'   refused with an error that says so, and the effect plot takes its rows as `data`.
#'
#' @param cluster a cluster made by the `parallel` package (or one that presents its
#'   interface).
#' @param load a function of one shard, run on a worker, that returns the shard's rows.
#' @param shards the shards, each passed to `load()`: a vector or a list.
#' @param timeout the seconds a worker may take to answer one call (a load, or one sweep of its
#'   shards) before the fit stops.
#' @param threads the threads each worker uses for each of its shards.
#' @return An object of class `"ep_shards"`.
#' @examples
#' \donttest{
#' cl <- parallel::makeCluster(2)
#' data(Pima.tr, package = "MASS")
#' files <- file.path(tempdir(), c("pima1.rds", "pima2.rds"))
#' saveRDS(Pima.tr[1:100, ], files[1])
#' saveRDS(Pima.tr[101:200, ], files[2])
#' shards <- ep_shards(cl, readRDS, files)
#' fit <- ep_glm(type ~ glu + bmi + age, data = shards)
#' summary(fit)
#' parallel::stopCluster(cl)
#' }
#' @export
ep_shards <- function(cluster, load, shards = seq_along(cluster), timeout = 3600, threads = 1L) {
  if (!inherits(cluster, "cluster") || length(cluster) == 0L) {
    stop("'cluster' must be a cluster of the parallel package with at least one worker; found ",
         describe(cluster), call. = FALSE)
  }
  if (!is.function(load)) stop("'load' must be a function of one shard", call. = FALSE)
  if (length(shards) == 0L) stop("'shards' must have at least one element", call. = FALSE)
  if (!is_number(timeout, lower = 0)) {
    stop("'timeout' must be a single positive number of seconds", call. = FALSE)
  }
  if (!(is_number(threads, lower = 0) && threads == round(threads))) {
    stop("'threads' must be a single whole number of at least 1", call. = FALSE)
  }
  state <- new.env(parent = emptyenv())
  shard_counter$n <- shard_counter$n + 1L
  state$id <- sprintf("%d-%d-%s", Sys.getpid(), shard_counter$n, format(Sys.time(), "%s"))
  state$cluster <- cluster
  state$owner <- (seq_along(shards) - 1L) %% length(cluster) + 1L
  state$timeout <- timeout
  state$threads <- as.integer(threads)
  state$spent <- NULL
  # every worker takes part in every call (those without shards answer with nothing), so that
  # the cluster is used as made: some clusters cannot be subset
  workers <- seq_along(cluster)
  # known before the first long call, so that an interrupt can reach the workers
  state$process <- list()
  state$process <- shards_call(state, "starting", function(cl) {
    parallel::clusterCall(cl, function() list(pid = Sys.getpid(), host = Sys.info()[["nodename"]]))
  }, by_worker = TRUE)
  assignments <- lapply(workers, function(w) {
    held <- which(state$owner == w)
    list(index = held, shard = as.list(shards)[held])
  })
  answers <- shards_call(state, "loading the shards", function(cl) {
    parallel::clusterApply(cl, assignments, shard_load_task, state$id, load)
  })
  state$rows <- vapply(answers, function(a) as.double(a$rows), numeric(1))
  state$kind <- vapply(answers, function(a) a$kind, character(1))
  if (length(unique(state$kind)) > 1L) {
    first <- which(state$kind != state$kind[1])[1]
    stop(sprintf("shard %d's load() returned %s but shard 1's %s", first, state$kind[first],
                 state$kind[1]), call. = FALSE)
  }
  structure(list(state = state), class = "ep_shards")
}

shard_counter <- new.env(parent = emptyenv())
shard_counter$n <- 0L

#' @export
print.ep_shards <- function(x, ...) {
  state <- x$state
  cat(sprintf("%d shards with %s rows in all on %d workers%s\n", length(state$owner),
              count(sum(state$rows)), length(unique(state$owner)),
              if (!is.null(state$spent)) " (spent: make them again)" else ""))
  invisible(x)
}

# ---- The workers' side ------------------------------------------------------------------

# What each worker holds, by shards object and shard: the loaded rows, then the engine's rows.
shard_store <- new.env(parent = emptyenv())

shard_load_task <- function(assignment, id, load) {
  held <- list()
  answers <- list()
  for (k in seq_along(assignment$index)) {
    index <- assignment$index[k]
    answers[[k]] <- shard_attempt(index, {
      data <- load(assignment$shard[[k]])
      kind <- if (is.data.frame(data)) {
        "a data frame"
      } else if (is.list(data) && !is.null(data$x) && !is.null(data$y)) {
        "a list of x and y"
      } else {
        stop("load() must return a data frame (for ep_glm()) or a list with the design 'x' ",
             "and the response 'y' (for ep_glm_fit()); found ", describe(data), call. = FALSE)
      }
      held[[as.character(index)]] <- list(data = data)
      list(rows = if (is.data.frame(data)) nrow(data) else NROW(data$x), kind = kind)
    })
  }
  shard_store[[id]] <- held
  stats::setNames(answers, assignment$index)
}

# Runs task(shard, ...) on every shard this worker holds, in the order of the shards; task
# returns the value sent back, and the shard's new state as attribute "shard" when it changes.
shard_task <- function(id, task, ...) {
  held <- shard_store[[id]]
  if (is.null(held)) {
    return(list(failure = "this worker holds no rows of these shards (was it restarted?)"))
  }
  answers <- list()
  for (key in names(held)) {
    answers[[key]] <- shard_attempt(as.integer(key), {
      value <- task(held[[key]], ...)
      if (!is.null(attr(value, "shard"))) {
        held[[key]] <- attr(value, "shard")
        attr(value, "shard") <- NULL
        shard_store[[id]] <- held
      }
      value
    })
  }
  answers
}

# The value of expr, or the error it raised with the shard's number.
shard_attempt <- function(index, expr) {
  tryCatch(expr, error = function(e) {
    structure(list(shard = index, message = conditionMessage(e)), class = "ep_shard_failure")
  })
}

# ---- The calling process's side ---------------------------------------------------------

# Runs call(cluster of the workers that hold shards) with the shards' timeout, and returns the
# shards' answers in the order of the shards. A failure of the transport or an interrupt
# spends the shards; a shard's own error is reported with its number.
shards_call <- function(state, what, call, by_worker = FALSE) {
  if (!is.null(state$spent)) {
    stop("these shards are spent (", state$spent, "); stop the cluster, make it and the shards ",
         "again", call. = FALSE)
  }
  cl <- state$cluster
  workers <- seq_along(cl)
  # the socket of each node of a socket cluster, whose reads the timeout bounds
  sockets <- lapply(cl, function(node) {
    if (is.list(node) && inherits(node$con, "sockconn")) node$con
  })
  previous <- lapply(sockets, function(con) if (!is.null(con)) socketTimeout(con, state$timeout))
  on.exit(for (k in seq_along(sockets)) {
    if (!is.null(sockets[[k]])) try(socketTimeout(sockets[[k]], previous[[k]]), silent = TRUE)
  })
  failed_worker <- NA_integer_
  started <- Sys.time()
  answers <- tryCatch(
    withCallingHandlers(call(cl), error = function(e) {
      failed_worker <<- workers[node_in_frames(cl)]
    }),
    error = function(e) {
      if (is.na(failed_worker)) {
        # the transport worked, and a worker's R could not run the call
        state$spent <- sprintf("a worker failed while %s", what)
        stop_spent(sprintf(paste("a worker could not run TAVRIN's code while %s (is TAVRIN",
                                 "installed on every worker?): %s"), what, conditionMessage(e)))
      }
      held <- which(state$owner == failed_worker)
      named <- if (length(held) == 0L) {
        "a worker without shards"
      } else {
        sprintf("shard%s %s", if (length(held) > 1L) "s" else "", paste(held, collapse = ", "))
      }
      waited <- as.double(difftime(Sys.time(), started, units = "secs"))
      state$spent <- sprintf("%s failed while %s", named, what)
      stop_spent(sprintf(paste("%s (worker %d) failed while %s after %.1f s: it died or did not",
                               "answer within the timeout of %g s (%s)"),
                         named, failed_worker, what, waited, state$timeout, conditionMessage(e)))
    },
    interrupt = function(e) {
      state$spent <- paste("interrupted while", what)
      interrupt_local_workers(state)
      stop_spent(paste0("interrupted while ", what, "; the workers are out of step with this ",
                        "process"))
    })
  if (by_worker) return(answers)
  flat <- list()
  for (a in answers) {
    if (!is.null(a$failure)) {
      state$spent <- a$failure
      stop_spent(paste0("a worker failed while ", what, ": ", a$failure))
    }
    flat[names(a)] <- a
  }
  flat <- flat[as.character(seq_along(state$owner))]
  for (a in flat) {
    if (inherits(a, "ep_shard_failure")) {
      stop(sprintf("shard %d, while %s: %s", a$shard, what, a$message), call. = FALSE)
    }
  }
  unname(flat)
}

# An error after which the shards are spent, of class "ep_shards_spent" so that no fit tries
# again on them.
stop_spent <- function(message) {
  stop(errorCondition(message, class = "ep_shards_spent", call = NULL))
}

# The position in cl of the node whose transport call raised the condition being handled, read
# from the frames of the parallel package's send and receive functions; NA when not found.
node_in_frames <- function(cl) {
  for (frame in rev(sys.frames())) {
    if (!exists("node", envir = frame, inherits = FALSE)) next
    node <- get("node", envir = frame, inherits = FALSE)
    for (k in seq_along(cl)) if (identical(node, cl[[k]])) return(k)
  }
  NA_integer_
}

# Sends an interrupt to the workers on this machine, which stops the sweep they run.
interrupt_local_workers <- function(state) {
  host <- Sys.info()[["nodename"]]
  for (process in state$process) {
    if (identical(process$host, host) && process$pid != Sys.getpid()) {
      tools::pskill(process$pid, tools::SIGINT)
    }
  }
}

# Runs task on every shard: the answers in the order of the shards.
shards_run <- function(shards, what, task, ...) {
  state <- shards$state
  arguments <- list(...)
  shards_call(state, what, function(cl) {
    do.call(parallel::clusterCall, c(list(cl, shard_task, state$id, task), arguments))
  })
}

# ---- The design across shards -----------------------------------------------------------

# What a formula's model frame of one shard says about its variables: the declared and used
# levels of factors, the values of character variables, and the kind of response.
frame_summary_task <- function(shard, formula, extras, na_action) {
  frame <- shard_model_frame(shard$data, formula, extras, na_action, NULL)
  variables <- lapply(frame, function(v) {
    if (is.factor(v)) {
      list(kind = "factor", levels = levels(v), used = levels(droplevels(v)))
    } else if (is.character(v)) {
      list(kind = "character", used = sort(unique(v)))
    } else {
      list(kind = "other")
    }
  })
  response <- stats::model.response(frame)
  list(variables = variables[-1L], names = names(frame)[-1L], response = response_kind(response))
}

response_kind <- function(response) {
  if (is.factor(response)) return(paste("a factor with levels", paste(levels(response), collapse = ", ")))
  if (is.matrix(response)) return(sprintf("a matrix of %d columns", ncol(response)))
  if (is.logical(response)) return("a logical vector")
  if (is.numeric(response)) return("a numeric vector")
  describe(response)
}

shard_model_frame <- function(data, formula, extras, na_action, xlev) {
  environment(formula) <- globalenv()
  call <- as.call(c(list(quote(stats::model.frame), formula = formula, data = quote(data)),
                    extras, list(na.action = na_action, drop.unused.levels = FALSE,
                                 xlev = xlev)))
  eval(call)
}

# The levels every shard's design takes: a factor's declared levels must agree, and those used
# in some shard are kept in their order; a character variable takes every value found.
global_levels <- function(summaries) {
  first <- summaries[[1]]
  for (s in seq_along(summaries)) {
    if (!identical(summaries[[s]]$response, first$response)) {
      stop(sprintf("shard %d's response is %s but shard 1's is %s", s,
                   summaries[[s]]$response, first$response), call. = FALSE)
    }
  }
  xlev <- list()
  for (name in first$names) {
    kinds <- vapply(summaries, function(s) s$variables[[name]]$kind, character(1))
    if (any(kinds != kinds[1])) {
      s <- which(kinds != kinds[1])[1]
      stop(sprintf("variable '%s' is %s in shard %d but %s in shard 1", name, kinds[s], s,
                   kinds[1]), call. = FALSE)
    }
    if (kinds[1] == "factor") {
      declared <- first$variables[[name]]$levels
      for (s in seq_along(summaries)) {
        here <- summaries[[s]]$variables[[name]]$levels
        if (!identical(here, declared)) {
          stop(sprintf("factor '%s' has levels %s in shard %d but %s in shard 1", name,
                       paste(here, collapse = ", "), s, paste(declared, collapse = ", ")),
               call. = FALSE)
        }
      }
      used <- unique(unlist(lapply(summaries, function(s) s$variables[[name]]$used)))
      xlev[[name]] <- declared[declared %in% used]
    } else if (kinds[1] == "character") {
      xlev[[name]] <- sort(unique(unlist(lapply(summaries, function(s) s$variables[[name]]$used))))
    }
  }
  xlev
}

# The design, response and offset of a shard, from its data frame and the global levels.
formula_rows_task <- function(shard, formula, extras, na_action, xlev, contrasts) {
  frame <- shard_model_frame(shard$data, formula, extras, na_action, xlev)
  terms <- attr(frame, "terms")
  design <- stats::model.matrix(terms, frame, contrasts)
  response <- stats::model.response(frame)
  rows <- list(design = design, response = binomial_response(response, stats::model.weights(frame)),
               offset = model_offset(frame, NROW(response)))
  design_summary(shard, rows, list(terms = terms, contrasts = attr(design, "contrasts")))
}

# The same from a shard's list of x, y, weights and offset.
matrix_rows_task <- function(shard) {
  data <- shard$data
  response <- binomial_response(data$y, data$weights)
  n <- length(response$y)
  design <- check_design(data$x, n)
  offset <- data$offset
  if (!is.null(offset) && (!is.numeric(offset) || length(offset) != n || !all(is.finite(offset)))) {
    stop(sprintf("'offset' must be %d finite numbers, one per row", n), call. = FALSE)
  }
  rows <- list(design = design, response = response,
               offset = if (!is.null(offset)) as.double(offset))
  design_summary(shard, rows, list())
}

# What the calling process needs from a shard's rows, which stay on the worker with the data
# they were built from.
design_summary <- function(shard, rows, extra) {
  design <- rows$design
  if (!is.double(design)) storage.mode(design) <- "double"
  rows$design <- design
  response <- rows$response
  w <- response$prior.weights
  trials <- response$successes + response$failures
  summary <- c(extra, list(
    names = colnames(design), columns = ncol(design), rows = nrow(design), nobs = sum(w != 0), weight = sum(w),
    weighted_sums = drop(crossprod(w, design)),
    ones = vapply(seq_len(ncol(design)), function(j) all(design[, j] == 1), logical(1)),
    non_integer = any(abs(response$successes - round(response$successes)) > 1e-7),
    single_outcomes = all((response$successes == 0 | response$failures == 0) & trials %in% c(0, 1)),
    unit_binary = all(trials == 1) && all(response$successes %in% c(0, 1)),
    signed = signed_row_count(response),
    has_offset = !is.null(rows$offset)))
  shard$rows <- rows
  structure(summary, shard = shard)
}

spread_task <- function(shard, mean) {
  design <- shard$rows$design
  w <- shard$rows$response$prior.weights
  vapply(seq_len(ncol(design)), function(j) sum(w * (design[, j] - mean[j])^2), numeric(1))
}

# The engine's rows of a shard: the design scaled and centred as the prior asks, and the
# offsets, held by the C++ row block that keeps the sites between sweeps.
engine_rows_task <- function(shard, priors, link, moments, threads) {
  rows <- shard$rows
  problem <- engine_problem(rows$design, rows$offset, priors)
  check_numeric_range(problem$x, problem$v)
  check_linear_predictor_offsets(problem$offset)
  response <- rows$response
  engine <- list(x = problem$x, offset = problem$offset,
                 successes = as.double(response$successes), failures = as.double(response$failures))
  engine$pointer <- .Call(tavrin_shard_rows, engine$x, engine$offset, engine$successes,
                          engine$failures, link, moments, as.double(threads))
  structure(TRUE, shard = list(data = shard$data, engine = engine,
                               response = response[c("y", "prior.weights")]))
}

sweep_task <- function(shard, mode, damping, mean, packed) {
  sums <- .Call(tavrin_shard_sweep, shard$engine$pointer, mode, damping, mean, packed)
  list(cross = drop(sums$cross), h = drop(sums$h), z = sums$z)
}

reset_task <- function(shard) {
  .Call(tavrin_shard_reset, shard$engine$pointer)
  TRUE
}

# The checks of a fit's result over a shard's rows (see rows_on_shards()).
shard_site_precisions <- function(shard) {
  drop(.Call(tavrin_shard_site_precisions, shard$engine$pointer)$precision)
}

cavity_task <- function(shard, V) {
  improper_cavity_count(shard$engine$x, V, shard_site_precisions(shard))
}

site_share_task <- function(shard, columns) {
  row_precision_share(shard$engine$x, shard_site_precisions(shard), columns)
}

signed_rows_task <- function(shard) signed_rows(shard$engine$x, shard$engine)

logistic_task <- function(shard, beta, derivatives) {
  logistic_sums(signed_rows(shard$engine$x, shard$engine), beta, derivatives)
}

# The triangular factor R of the QR decomposition of the shard's design with its columns in
# their own order, so that R'R = x'x: stacked over the shards, the rows of a design whose QR
# decomposition has the columns, rank and pivots of the whole design's, up to rounding.
aliasing_task <- function(shard) {
  x <- shard$engine$x
  if (nrow(x) == 0L) return(x)
  decomposition <- qr(x)
  qr.R(decomposition)[, order(decomposition$pivot), drop = FALSE]
}

# The posterior moments of the linear predictors of the shard's rows from the posterior of the
# engine's coefficients, the fitted values, and the shard's part of the deviance.
outcome_task <- function(shard, m, V, link, moments) {
  engine <- shard$engine
  predictor <- .Call(tavrin_row_moments, engine$x, as.double(m), V)
  eta <- drop(predictor$mean) + engine$offset
  fitted <- site_model(link, moments)$predictive(eta, sqrt(pmax(drop(predictor$var), 0)))
  y <- shard$response$y
  w <- shard$response$prior.weights
  shard$fitted <- list(linear.predictors = eta, fitted.values = fitted)
  # sums that tell the responses of one set of rows from another's, in their order
  position <- seq_along(y) / length(y)
  fingerprint <- c(length(y), sum(w), sum(w * y), sum(w * y * position), sum(w^2 * y * position))
  structure(list(deviance = sum(stats::binomial(link)$dev.resids(y, fitted, w)),
                 fingerprint = fingerprint), shard = shard)
}

rows_task <- function(shard) {
  c(shard$fitted, shard$response)
}

# ---- Fits --------------------------------------------------------------------------------

# ep_glm() with data = shards.
shards_glm <- function(call, formula, shards, family, prior, prior_intercept, prior_var,
                       prior_mean, na.action, contrasts, moments, control, prior_given,
                       prior_intercept_given, keep_x = FALSE) {
  if (isTRUE(keep_x)) {
    stop("'x = TRUE' would bring the design of every shard into this process; the design of a ",
         "sharded fit stays on the workers", call. = FALSE)
  }
  link <- link_from_family(family)
  check_shards(shards, "a data frame", "ep_glm(formula, data = <shards>)")
  extras <- Filter(Negate(is.null), as.list(call)[c("subset", "weights", "offset")])
  na_action <- shard_na_action(na.action)
  summaries <- shards_run(shards, "reading the model frames", frame_summary_task, formula,
                          extras, na_action)
  xlev <- global_levels(summaries)
  described <- shards_run(shards, "building the designs", formula_rows_task, formula, extras,
                          na_action, xlev, contrasts)
  check_same_columns(described)
  terms <- described[[1]]$terms
  names <- described[[1]]$names
  if (length(names) == 0L) {
    stop("the model has no coefficients; EP needs at least one (an intercept: y ~ 1)",
         call. = FALSE)
  }
  has_intercept <- attr(terms, "intercept") == 1L && "(Intercept)" %in% names
  if (!has_intercept && prior_intercept_given) {
    stop("'prior_intercept' is given but the model has no intercept", call. = FALSE)
  }
  fit <- shards_fit(shards, described, link, prior, if (has_intercept) prior_intercept,
                    prior_var, prior_mean, moments, control, prior_given, prior_intercept_given,
                    intercept = if (has_intercept) match("(Intercept)", names) else NA_integer_)
  fit$call <- call
  fit$formula <- formula(terms)
  fit$terms <- terms
  predictors <- all.vars(stats::delete.response(terms))
  fit$xlevels <- if (length(xlev)) xlev[names(xlev) %in% predictors]
  fit$contrasts <- described[[1]]$contrasts
  fit
}

# ep_glm_fit() with x = shards.
shards_glm_fit <- function(shards, family, prior, prior_intercept, prior_var, prior_mean,
                           moments, control, prior_given, rows_given) {
  link <- link_from_family(family)
  check_shards(shards, "a list of x and y", "ep_glm_fit(x = <shards>)")
  if (length(rows_given)) {
    stop("with shards, ", paste0("'", rows_given, "'", collapse = ", "), " come from the ",
         "shards: return them from load() as elements of its list", call. = FALSE)
  }
  described <- shards_run(shards, "reading the designs", matrix_rows_task)
  check_same_columns(described)
  names <- described[[1]]$names
  intercept <- NA_integer_
  if (!is.null(prior_intercept)) {
    named <- which(names == "(Intercept)")
    ones <- Reduce(`&`, lapply(described, function(d) d$ones))
    intercept <- if (length(named)) named[1] else which(ones)[1]
    if (is.na(intercept)) {
      stop("'prior_intercept' is given but 'x' has no intercept column (one named ",
           "\"(Intercept)\" or of ones)", call. = FALSE)
    }
  }
  shards_fit(shards, described, link, prior, prior_intercept, prior_var, prior_mean, moments,
             control, prior_given, !is.null(prior_intercept), intercept)
}

check_shards <- function(shards, kind, use) {
  state <- shards$state
  if (state$kind[1] != kind) {
    stop(sprintf("%s needs shards whose load() returns %s; these return %s", use, kind,
                 state$kind[1]), call. = FALSE)
  }
}

shard_na_action <- function(na.action) {
  if (is.null(na.action)) na.action <- getOption("na.action", "na.omit")
  if (is.function(na.action)) {
    known <- list(na.omit = stats::na.omit, na.exclude = stats::na.exclude, na.fail = stats::na.fail)
    match <- names(known)[vapply(known, identical, logical(1), na.action)]
    na.action <- if (length(match)) match else ""
  }
  if (!is.character(na.action) || !na.action %in% c("na.omit", "na.exclude", "na.fail")) {
    stop("with shards, 'na.action' must be na.omit, na.exclude or na.fail", call. = FALSE)
  }
  if (na.action == "na.exclude") "na.omit" else na.action
}

check_same_columns <- function(described) {
  first <- described[[1]]$names
  for (s in seq_along(described)) {
    here <- described[[s]]$names
    if (described[[s]]$columns != described[[1]]$columns) {
      stop(sprintf("shard %d's design has %d columns but shard 1's %d", s,
                   described[[s]]$columns, described[[1]]$columns), call. = FALSE)
    }
    if (!identical(here, first)) {
      stop(sprintf("shard %d's design has the columns %s but shard 1's %s", s,
                   paste(here, collapse = ", "), paste(first, collapse = ", ")), call. = FALSE)
    }
  }
}

# The fit from the shards' designs, held on the workers: the prior from the combined column
# moments, the engine's rows on the workers, the iteration in this process with the attempts
# and checks of the in-memory fits (checked_run()), and the outcomes summed on the workers.
shards_fit <- function(shards, described, link, prior, prior_intercept, prior_var, prior_mean,
                       moments, control, prior_given, prior_intercept_given, intercept) {
  moments <- match.arg(moments, c("exact", "closed_form"))
  if (moments != "exact") {
    stop("sharded fits take the exact moments only (moments = \"exact\")", call. = FALSE)
  }
  model <- site_model(link, moments)
  control <- resolve_control(control, model)
  if (control$schedule == "sequential") {
    stop("sharded fits run the parallel schedule; the sequential one needs every row in one ",
         "process", call. = FALSE)
  }
  control$schedule <- "parallel"
  names <- coefficient_names(matrix(0, 0, described[[1]]$columns,
                                    dimnames = list(NULL, described[[1]]$names)))
  n <- sum(vapply(described, function(d) as.double(d$rows), numeric(1)))
  total <- sum(vapply(described, function(d) d$weight, numeric(1)))
  if (!(total > 0)) {
    stop("every observation has weight 0 (or no trials): there is nothing to fit", call. = FALSE)
  }
  if (any(vapply(described, function(d) d$non_integer, logical(1)))) {
    warning("non-integer numbers of successes: for a response of proportions give the numbers ",
            "of trials as 'weights' (weights that are not whole numbers act as powers of the ",
            "likelihood)", call. = FALSE)
  }
  if (link == "cauchit" && !all(vapply(described, function(d) d$single_outcomes, logical(1)))) {
    stop("the cauchit link takes single outcomes (0/1 responses with weights 0 or 1): its ",
         "likelihood is not log-concave, and the moments of counts under it are not computed",
         call. = FALSE)
  }

  shorthand <- uses_shorthand(prior_var, prior_mean, prior_given || prior_intercept_given)
  if (shorthand) {
    priors <- shorthand_priors(prior_var, prior_mean, names)
  } else {
    sums <- Reduce(`+`, lapply(described, function(d) d$weighted_sums))
    mean <- sums / total
    squares <- Reduce(`+`, shards_run(shards, "computing the column spreads", spread_task, mean))
    column <- list(mean = mean, sd = column_spread(squares, total, mean))
    priors <- coefficient_priors(prior, prior_intercept, NULL, names, intercept, NULL,
                                         moments = column)
  }
  problem <- engine_problem(matrix(0, 0, length(names)), NULL, priors)
  sites <- problem$prior_sites
  state <- shards$state
  shards_run(shards, "preparing the engine's rows", engine_rows_task, priors,
             link, moments, state$threads)
  signed <- sum(vapply(described, function(d) d$signed, numeric(1)))
  run <- checked_run(rows_on_shards(shards, n, names, signed), problem$v, control, sites)
  posterior <- run$posterior
  estimate <- original_scale(posterior, problem, names)
  nobs <- sum(vapply(described, function(d) d$nobs, numeric(1)))
  outcomes <- shards_run(shards, "computing the fitted values", outcome_task, posterior$m,
                         posterior$V, link, moments)
  fit <- list(coefficients = estimate$coefficients, vcov = estimate$covariance,
              log_marginal_likelihood = posterior$Z, link = link, moments = moments,
              family = stats::binomial(link), prior = priors,
              prior_var = priors$shorthand_var, prior_mean = priors$shorthand_mean,
              nobs = nobs, df.residual = nobs - length(names),
              sweeps = as.integer(posterior$sweeps), converged = posterior$converged == 1,
              rel_change = posterior$rel_change, control = run$control,
              deviance = sum(vapply(outcomes, function(o) o$deviance, numeric(1))),
              y = structure(lapply(outcomes, function(o) o$fingerprint),
                            class = "ep_shard_responses"),
              shards = shards, prior_tails = run$prior_tails,
              has_offset = any(vapply(described, function(d) d$has_offset, logical(1))))
  class(fit) <- c("ep_glm_shards", "ep_glm")
  warn_unconverged(fit)
  fit
}

# The rows of a sharded fit as checked_run() reaches them (see rows_in_memory()): each attempt
# resets the sites on the workers, and each check is one pass over the shards whose sums are
# added in the order of the shards.
rows_on_shards <- function(shards, n, names, signed_count) {
  p <- length(names)
  total <- function(what, task, ...) Reduce(`+`, shards_run(shards, what, task, ...))
  gather <- function(mode, damping, mean, packed) {
    shards_run(shards, "sweeping", sweep_task, mode, damping, mean, packed)
  }
  list(
    n = n, p = p, names = names, moments = "exact", response = NULL,
    engine = function(attempt, prior_var, prior_sites) {
      check_problem_size(matrix(0, 0, p), "parallel")
      shards_run(shards, "resetting the sites", reset_task)
      .Call(tavrin_fit_shards, as.double(n), as.double(p), prior_var, attempt,
            prior_sites$family, as.double(prior_sites$df), gather)
    },
    improper_cavities = function(posterior) {
      total("checking the rows' cavities", cavity_task, posterior$V)
    },
    site_share = function(posterior, columns) {
      total("summing the rows' site precisions", site_share_task, columns)
    },
    signed_count = signed_count,
    signed_rows = function() {
      do.call(rbind, shards_run(shards, "gathering the signed rows", signed_rows_task))
    },
    aliasing = function() {
      qr(do.call(rbind, shards_run(shards, "decomposing the designs", aliasing_task)))
    },
    logistic = function(beta, derivatives) {
      parts <- shards_run(shards, "testing for separation", logistic_task, beta, derivatives)
      Reduce(function(a, b) Map(`+`, a, b), parts)
    })
}

# ---- Methods of sharded fits -------------------------------------------------------------

# The rows' outcomes, gathered from the workers: linear predictors, fitted values, proportions
# and prior weights, one per row in the order of the shards.
shard_outcomes <- function(object) {
  parts <- shards_run(object$shards, "gathering the fitted values", rows_task)
  fields <- c("linear.predictors", "fitted.values", "y", "prior.weights")
  stats::setNames(lapply(fields, function(f) unlist(lapply(parts, `[[`, f), use.names = FALSE)),
                  fields)
}

#' @export
fitted.ep_glm_shards <- function(object, ...) shard_outcomes(object)$fitted.values

#' @export
residuals.ep_glm_shards <- function(object, type = c("deviance", "pearson", "response"), ...) {
  local <- object
  class(local) <- "ep_glm"
  local[c("linear.predictors", "fitted.values", "y", "prior.weights")] <- shard_outcomes(object)
  stats::residuals(local, type = type, ...)
}

#' @export
model.matrix.ep_glm_shards <- function(object, ...) {
  stop("the design of a sharded fit stays on the workers of its cluster; build it there",
       call. = FALSE)
}

#' @export
predict.ep_glm_shards <- function(object, newdata = NULL, ...) {
  if (is.null(newdata)) {
    stop("the rows of a sharded fit stay on the workers of its cluster: give 'newdata', or use ",
         "fitted() for the fitted values of the rows", call. = FALSE)
  }
  NextMethod()
}
