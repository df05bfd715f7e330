# The cost of one site's moments: nanoseconds per site of the undamped site update, for each
# link and moments, at small, moderate and unit cavity variance, and of the posterior predictive
# probability that fitted() and predict() take. Cavity means are spread as a fitted linear
# predictor is (normal, sd 2), half of the rows successes and half failures. The cost of the
# call itself (the loop, the indirect call, the result vectors) is the first row, a site with
# no counts, and is included in the others.
# Then whole fits at n = 1e6, p = 10.
#   R_LIBS=<lib> Rscript bench/site_cost.R [n] [reps]
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 1000000L
reps <- if (length(args) >= 2) as.integer(args[2]) else 5L
set.seed(1)
m <- rnorm(n, 0, 2)
success <- as.double(runif(n) < 0.5)

failure <- 1 - success
no_count <- rep(0, n)
variance <- list()
updates <- function(link, moments, s, a = success, b = failure, rows = n) {
  key <- format(s)
  if (is.null(variance[[key]])) variance[[key]] <<- rep(s, n)
  if (rows < n) {
    return(.Call(TAVRIN:::tavrin_site_updates, link, moments, m[seq_len(rows)],
                 variance[[key]][seq_len(rows)], a[seq_len(rows)], b[seq_len(rows)]))
  }
  .Call(TAVRIN:::tavrin_site_updates, link, moments, m, variance[[key]], a, b)
}
median_ns <- function(f, rows = n) {
  f()
  times <- vapply(seq_len(reps), function(r) system.time(f())[["elapsed"]], numeric(1))
  1e9 * stats::median(times) / rows
}
# the cauchit's quadrature costs a hundred times more: it is timed on the first rows only
cauchit_rows <- n %/% 50

cases <- list(
  list("call overhead", "probit", "exact", function(s) updates("probit", "exact", s, no_count, no_count)),
  list("probit closed form", "probit", "closed_form", NULL),
  list("probit exact", "probit", "exact", NULL),
  list("logit exact", "logit", "exact", NULL),
  list("logit closed form", "logit", "closed_form", NULL),
  list("cloglog exact", "cloglog", "exact", NULL),
  list("cauchit exact", "cauchit", "exact",
       function(s) updates("cauchit", "exact", s, rows = cauchit_rows), cauchit_rows))
variances <- c(1e-4, 1e-2, 0.3, 1)
rows <- list()
for (case in cases) {
  label <- case[[1]]
  for (s in variances) {
    run <- if (is.null(case[[4]])) function() updates(case[[2]], case[[3]], s) else
      function() case[[4]](s)
    timed_rows <- if (length(case) >= 5) case[[5]] else n
    rows[[length(rows) + 1]] <- data.frame(what = label, cavity_var = s,
                                           ns = median_ns(run, timed_rows))
  }
}
for (link in c("probit", "logit", "cloglog", "cauchit")) {
  predictive <- TAVRIN:::site_model(link, "exact")$predictive
  timed_rows <- if (link == "cauchit") cauchit_rows else n
  mean <- m[seq_len(timed_rows)]
  for (s in variances) {
    sd <- rep(sqrt(s), timed_rows)
    rows[[length(rows) + 1]] <- data.frame(what = paste(link, "predictive"), cavity_var = s,
                                           ns = median_ns(function() predictive(mean, sd), timed_rows))
  }
}
table <- do.call(rbind, rows)
wide <- reshape(table, idvar = "what", timevar = "cavity_var", direction = "wide")
names(wide) <- c("per site", paste0("ns at s = ", variances))
cat(sprintf("n = %d sites, median of %d runs; %s\n", n, reps, trimws(system("uptime", intern = TRUE))))
print(format(wide, digits = 3), row.names = FALSE, right = FALSE)

# Whole fits on one thread at n = 1e6, p = 10 (bench/common.R's design), where every sweep after
# the first has small cavity variances: seconds and nanoseconds per row and sweep.
source(file.path("bench", "common.R"))
d <- simulate(1e6, 10)
fits <- do.call(rbind, lapply(c("probit", "logit", "cloglog"), function(link) {
  TAVRIN::ep_glm_fit(d$X[1:1000, ], d$y[1:1000], family = link, prior_var = 25)
  fit <- NULL
  seconds <- stats::median(vapply(1:3, function(r) system.time(
    fit <<- TAVRIN::ep_glm_fit(d$X, d$y, family = link, prior_var = 25,
                               control = TAVRIN::ep_control(threads = 1)))[["elapsed"]], 1))
  data.frame(link = link, seconds = seconds, sweeps = fit$sweeps,
             ns_per_row_and_sweep = 1e9 * seconds / (nrow(d$X) * fit$sweeps))
}))
cat("\nWhole fits, n = 1e6, p = 10, one thread\n")
print(format(fits, digits = 3), row.names = FALSE, right = FALSE)
