# The importance correction (importance_correction()) at its default settings against
# reference posteriors, and the Pareto k diagnostic against the number of draws.
#
# Data sets: Pima, biopsy and Ionosphere (both links), Sonar (mlbench; 208 x 61, separable) and
# a simulated nearly separated set (200 x 20) with the logit link, all under the prior
# N(0, 25) on an intercept and standardised predictors. The references are those of
# bench/reference/precise_reference.R (plain R, without TAVRIN; errors at most about 0.001
# posterior sd) where it has the posterior, else those of bench/reference.R.
#
# For each fit and seed: the method that made the draws (importance sampling or, where its
# first draws are too uneven, Hamiltonian Monte Carlo), the draws chosen, the seconds taken
# (one thread), the effective sample size per draw, Pareto k (of the importance draws), the
# largest error of a corrected mean in reference sds (`mean_err`, beside EP's), the range of
# corrected sd / reference sd, and the error of the log marginal likelihood (`log_ev_err`,
# beside its Monte Carlo error).
# Then Pareto k of the t proposal and of EP's Gaussian at 4,000 to 128,000 draws.
#
# Usage, from the repository root after `R CMD INSTALL .` (needs loo and mlbench; about four
# minutes on one core):
#   Rscript bench/importance.R
library(TAVRIN)
options(width = 160)
source(file.path("bench", "reference", "data_sets.R"))

prior_var <- 25
seeds <- 1:4

extra_data_sets <- function() {
  sonar <- get(utils::data("Sonar", package = "mlbench", envir = environment()))
  set.seed(20261224)
  n <- 200
  p <- 20
  X <- cbind("(Intercept)" = 1,
             matrix(stats::rnorm(n * (p - 1)), n, dimnames = list(NULL, paste0("x", 1:(p - 1)))))
  eta <- drop(X %*% c(0.5, stats::rnorm(p - 1, sd = 1.6)))
  list(sonar = design(standardised(sonar[paste0("V", 1:60)]), sonar$Class, "M"),
       separated = list(X = X, y = as.numeric(stats::runif(n) < stats::plogis(eta))))
}

data_sets <- c(benchmark_data_sets(), extra_data_sets())
read_reference <- function(name) {
  path <- file.path("bench", "reference", name)
  if (file.exists(path)) utils::read.csv(path)
}
coefficient_sets <- list(read_reference("precise_coefficients.csv"),
                         read_reference("coefficients.csv"))
evidence_sets <- list(read_reference("precise_log_evidence.csv"),
                      read_reference("log_evidence.csv"))

fit_of <- function(data, link) {
  ep_glm_fit(data_sets[[data]]$X, data_sets[[data]]$y, family = link, prior_var = prior_var)
}

# The posterior of each data set and link from the first reference file that has it.
references <- list()
for (data in names(data_sets)) {
  for (link in c("logit", "probit")) {
    pick <- function(tables) {
      for (table in tables) {
        rows <- table[table$data == data & table$link == link, , drop = FALSE]
        if (nrow(rows) > 0L) return(rows)
      }
      NULL
    }
    rows <- pick(coefficient_sets)
    if (is.null(rows)) next
    rows <- rows[match(colnames(data_sets[[data]]$X), rows$term), ]
    evidence <- pick(evidence_sets)
    references[[paste(data, link)]] <- list(
      mean = rows$mean, sd = rows$sd,
      log_evidence = if (is.null(evidence)) NA else evidence$log_evidence[1])
  }
}

runs <- rbind(expand.grid(link = c("logit", "probit"), data = c("pima", "biopsy", "ionosphere"),
                          stringsAsFactors = FALSE),
              data.frame(link = "logit", data = c("separated", "sonar")))
table <- list()
for (k in seq_len(nrow(runs))) {
  data <- runs$data[k]
  link <- runs$link[k]
  fit <- fit_of(data, link)
  exact <- references[[paste(data, link)]]
  for (seed in seeds) {
    started <- proc.time()[["elapsed"]]
    corrected <- suppressWarnings(importance_correction(fit, seed = seed))
    seconds <- proc.time()[["elapsed"]] - started
    row <- data.frame(data = data, link = link, seed = seed, method = corrected$method,
                      draws = length(corrected$weights),
                      seconds = seconds, ess_per_draw = corrected$ess / length(corrected$weights),
                      pareto_k = corrected$pareto_k, mcse = corrected$mcse,
                      mean_err = NA, ep_mean_err = NA, sd_ratio_min = NA, sd_ratio_max = NA,
                      log_ev_err = NA, log_ev_mcse = corrected$log_evidence_mcse)
    if (!is.null(exact)) {
      ratios <- range(corrected$estimates[, "SD"] / exact$sd)
      row$mean_err <- max(abs(corrected$estimates[, "Mean"] - exact$mean) / exact$sd)
      row$ep_mean_err <- max(abs(fit$coefficients - exact$mean) / exact$sd)
      row$sd_ratio_min <- ratios[1]
      row$sd_ratio_max <- ratios[2]
      row$log_ev_err <- corrected$log_evidence - exact$log_evidence
    }
    table[[length(table) + 1L]] <- row
  }
}
table <- do.call(rbind, table)
utils::write.csv(table, file.path("bench", "importance.csv"), row.names = FALSE)
cat("\nimportance_correction() at its defaults, one thread\n")
print(table, digits = 3, row.names = FALSE)

# Pareto k against the number of draws, for the t proposal and EP's Gaussian.
birthwt <- MASS::birthwt
khat_sets <- list(birthwt = list(X = cbind(1, birthwt$smoke, scale(birthwt$age), scale(birthwt$lwt)),
                                 y = birthwt$low))
khat_sets <- c(khat_sets, data_sets)
khat <- list()
for (data in names(khat_sets)) {
  fit <- ep_glm_fit(khat_sets[[data]]$X, khat_sets[[data]]$y, family = "logit",
                    prior_var = prior_var)
  for (proposal in c("t", "gaussian")) {
    for (draws in c(4000, 16000, 64000, 128000)) {
      k <- vapply(seeds, function(seed) {
        suppressWarnings(importance_correction(fit, draws = draws, proposal = proposal,
                                               seed = seed, method = "importance"))$pareto_k
      }, numeric(1))
      khat[[length(khat) + 1L]] <- data.frame(data = data, proposal = proposal, draws = draws,
                                              k_min = min(k), k_max = max(k))
    }
  }
}
khat <- do.call(rbind, khat)
cat("\nPareto k over the seeds (logit link)\n")
print(khat, digits = 2, row.names = FALSE)
