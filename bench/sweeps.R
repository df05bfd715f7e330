# The parallel schedule's sweeps, and how close its fits come to fits iterated to 1e-12, on the
# benchmark data sets (bench/reference/data_sets.R, with Sonar; probit, logit and cloglog;
# the prior N(0, 25), cauchy() and laplace()) and on 300 random small designs (n = 30 to 2000,
# p = 2 to 40, the three links, five priors, fixed seed). Fits that warn or fail are listed as
# such. Run it against two installed builds and compare them to see what a change of the
# iteration does:
#   R_LIBS=<lib> Rscript bench/sweeps.R [out.csv, by default bench/sweeps.csv]
#   Rscript bench/sweeps.R compare <before.csv> <after.csv>
command <- commandArgs(trailingOnly = TRUE)
if (identical(command[1], "compare")) {
  before <- utils::read.csv(command[2])
  after <- utils::read.csv(command[3])
  both <- merge(before, after, by = c("set", "case"), suffixes = c("_before", "_after"))
  for (set in unique(both$set)) {
    rows <- both[both$set == set, ]
    fitted <- !is.na(rows$sweeps_before) & !is.na(rows$sweeps_after)
    change <- rows$sweeps_after[fitted] - rows$sweeps_before[fitted]
    cat(sprintf("%s: %d fits without a warning (%d and %d failed or warned), sweeps %d -> %d\n",
                set, sum(fitted), sum(is.na(rows$sweeps_before)), sum(is.na(rows$sweeps_after)),
                sum(rows$sweeps_before[fitted]), sum(rows$sweeps_after[fitted])))
    print(table(sweeps_after_minus_before = change))
    cat(sprintf("  retries %d -> %d; largest distance from the tight fit %.2g -> %.2g sd\n",
                sum(rows$attempt_before > 1, na.rm = TRUE), sum(rows$attempt_after > 1, na.rm = TRUE),
                max(rows$mean_err_before, na.rm = TRUE), max(rows$mean_err_after, na.rm = TRUE)))
  }
  quit(save = "no")
}
library(TAVRIN)
source(file.path("bench", "reference", "data_sets.R"))

# The fit with the default control and with tolerance 1e-12: its sweeps, its attempt, and the
# largest distance of its means from the tight fit's in their posterior sds; NA where either
# warns or fails.
compare_fit <- function(args) {
  quietly <- function(control) {
    tryCatch(do.call(ep_glm_fit, c(args, list(control = control))),
             error = function(e) NULL, warning = function(w) NULL)
  }
  fit <- quietly(ep_control(schedule = "parallel"))
  tight <- quietly(ep_control(schedule = "parallel", tolerance = 1e-12, max_sweeps = 1000))
  if (is.null(fit) || is.null(tight)) {
    return(data.frame(sweeps = NA, attempt = NA, mean_err = NA))
  }
  data.frame(sweeps = fit$sweeps, attempt = fit$control$attempt,
             mean_err = max(abs(fit$coefficients - tight$coefficients) / sqrt(diag(tight$vcov))))
}
priors <- list(normal = NULL, cauchy = cauchy(), laplace = laplace())
with_prior <- function(args, name) {
  if (name == "normal") c(args, list(prior_var = 25)) else c(args, list(prior = priors[[name]]))
}

rows <- list()
data_sets <- benchmark_data_sets()
data_sets$separated <- nearly_separated_data_set()
sonar <- get(utils::data("Sonar", package = "mlbench", envir = environment()))
data_sets$sonar <- design(standardised(sonar[1:60]), sonar$Class, "M")
for (name in names(data_sets)) {
  for (link in c("probit", "logit", "cloglog")) {
    for (prior in names(priors)) {
      args <- with_prior(list(data_sets[[name]]$X, data_sets[[name]]$y, family = link), prior)
      rows[[length(rows) + 1L]] <- cbind(set = "benchmark data",
                                         case = paste(name, link, prior), compare_fit(args))
    }
  }
}
set.seed(42)
for (k in 1:300) {
  n <- sample(c(30, 60, 120, 400, 2000), 1)
  p <- sample(c(2, 5, 10, 20, 40), 1)
  if (p >= n) next
  X <- cbind(1, matrix(rnorm(n * (p - 1)), n) * sample(c(0.3, 1, 3), 1))
  beta <- rnorm(p, sd = sample(c(0.5, 1, 3), 1))
  link <- sample(c("probit", "logit", "cloglog"), 1)
  y <- as.numeric(runif(n) < binomial(link)$linkinv(drop(X %*% beta)))
  prior <- sample(c("var", "normal", "cauchy", "laplace", "student"), 1)
  args <- list(X, y, family = link)
  args <- if (prior == "var") c(args, list(prior_var = 25)) else
    c(args, list(prior = switch(prior, normal = normal(), cauchy = cauchy(), laplace = laplace(),
                                student = student_t(3))))
  rows[[length(rows) + 1L]] <- cbind(set = "random designs", case = paste(k, n, p, link, prior),
                                     compare_fit(args))
}
table <- do.call(rbind, rows)
utils::write.csv(table, if (is.na(command[1])) file.path("bench", "sweeps.csv") else command[1],
                 row.names = FALSE)
print(aggregate(sweeps ~ set, table, sum))
