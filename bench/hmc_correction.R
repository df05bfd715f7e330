# A peer of importance_correction() on the two posteriors where it misses its accuracy goals,
# Ionosphere and Sonar (logit, prior N(0, 25)): Hamiltonian Monte Carlo on the exact posterior,
# started from and whitened by EP's Gaussian, in plain R around the package's compiled
# log-likelihood and gradient of many draws at once.
#
# 1,000 chains run as the rows of one matrix, each started at a draw of EP's Gaussian (so at
# about the posterior already), in the coordinates z with beta = m + L z (V = L L' EP's
# covariance), where the posterior is close to a standard normal: a fixed number of leapfrog
# steps with a step size jittered by +-20%, tuned in the first iterations towards acceptance
# 0.8 (those iterations are not kept). A mean is estimated with the same Stein control as the
# importance sampler's: x - a h, h = V g with g the gradient of the log posterior, whose mean
# is 0 under the posterior; its Monte Carlo error is the spread of the chains' own estimates,
# the chains being independent. Errors are in reference sds (bench/reference), beside EP's and
# the importance correction's at its defaults (bench/importance.csv).
#
# Usage, from the repository root after `R CMD INSTALL .` (needs mlbench; about a minute):
#   Rscript bench/hmc_correction.R
library(TAVRIN)
options(width = 160)
source(file.path("bench", "reference", "data_sets.R"))
ns <- asNamespace("TAVRIN")

hmc_means <- function(fit, chains = 1000L, iterations = 100L, steps = 4L, tuning = 30L) {
  rows <- ns$likelihood_rows(fit)
  centre <- fit$coefficients
  V <- fit$vcov
  root <- t(chol(V))
  p <- length(centre)
  at <- function(z) {
    beta <- z %*% t(root) + rep(centre, each = nrow(z))
    posterior <- ns$log_posterior(fit, beta, rows, gradient = TRUE)
    list(value = posterior$value, slope = posterior$gradient %*% root, beta = beta,
         h = posterior$gradient %*% V)
  }
  z <- matrix(rnorm(chains * p), chains)
  state <- at(z)
  step_size <- 0.9 * p^(-1 / 4)
  sums <- list(beta = 0, h = 0, beta_h = 0, h_h = 0)
  acceptance <- numeric(0)
  for (iteration in seq_len(tuning + iterations)) {
    momentum <- matrix(rnorm(chains * p), chains)
    step <- step_size * runif(1, 0.8, 1.2)
    proposal <- z
    moving <- momentum + step / 2 * state$slope
    for (s in seq_len(steps)) {
      proposal <- proposal + step * moving
      end <- at(proposal)
      moving <- moving + (if (s < steps) step else step / 2) * end$slope
    }
    log_ratio <- end$value - rowSums(moving^2) / 2 - state$value + rowSums(momentum^2) / 2
    accepted <- !is.na(log_ratio) & log(runif(chains)) < log_ratio
    z[accepted, ] <- proposal[accepted, ]
    state$value[accepted] <- end$value[accepted]
    for (name in c("slope", "beta", "h")) state[[name]][accepted, ] <- end[[name]][accepted, ]
    rate <- mean(pmin(1, exp(log_ratio)), na.rm = TRUE)
    if (iteration <= tuning) {
      step_size <- step_size * exp((rate - 0.8) / 2)
      next
    }
    acceptance <- c(acceptance, rate)
    sums$beta <- sums$beta + state$beta
    sums$h <- sums$h + state$h
    sums$beta_h <- sums$beta_h + state$beta * state$h
    sums$h_h <- sums$h_h + state$h^2
  }
  chain_beta <- sums$beta / iterations
  chain_h <- sums$h / iterations
  plain <- colMeans(chain_beta)
  slope <- (colMeans(sums$beta_h) / iterations - plain * colMeans(chain_h)) /
    (colMeans(sums$h_h) / iterations - colMeans(chain_h)^2)
  controlled <- chain_beta - chain_h * rep(slope, each = chains)
  list(plain = plain, controlled = colMeans(controlled),
       controlled_mcse = apply(controlled, 2, stats::sd) / sqrt(chains),
       evaluations = chains * steps * (tuning + iterations), acceptance = mean(acceptance))
}

sonar <- get(utils::data("Sonar", package = "mlbench", envir = environment()))
data_sets <- list(ionosphere = benchmark_data_sets()$ionosphere,
                  sonar = design(standardised(sonar[paste0("V", 1:60)]), sonar$Class, "M"))
references <- utils::read.csv(file.path("bench", "reference", "precise_coefficients.csv"))
importance <- utils::read.csv(file.path("bench", "importance.csv"))
table <- list()
for (data in names(data_sets)) {
  d <- data_sets[[data]]
  fit <- suppressWarnings(ep_glm_fit(d$X, d$y, family = "logit", prior_var = 25))
  ref <- references[references$data == data & references$link == "logit", ]
  ref <- ref[match(colnames(d$X), ref$term), ]
  error <- function(estimate) max(abs(estimate - ref$mean) / ref$sd)
  corrected <- importance$mean_err[importance$data == data & importance$link == "logit"]
  for (seed in 1:3) {
    set.seed(seed)
    seconds <- system.time(run <- hmc_means(fit))[["elapsed"]]
    table[[length(table) + 1L]] <- data.frame(
      data = data, seed = seed, gradients = run$evaluations, seconds = seconds,
      acceptance = run$acceptance, mean_err = error(run$plain),
      controlled_err = error(run$controlled), controlled_mcse = max(run$controlled_mcse / ref$sd),
      ep_err = error(fit$coefficients),
      importance_err = sprintf("%.4f-%.4f", min(corrected), max(corrected)))
  }
}
cat("EP-whitened HMC, 1,000 chains, plain R around the compiled likelihood, one thread\n")
print(do.call(rbind, table), digits = 3, row.names = FALSE)
