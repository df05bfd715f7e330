# The cost of the exact log-likelihood of coefficient draws, the work of importance_correction():
# 1,000 draws over n = 10^6 rows with p = 10 for each link, on one and on three threads, alone
# and with its gradient (which importance_correction() computes for its control variates),
# against the same sum in plain R (matrix product and the link's log-probabilities, in blocks
# of draws) for 20 draws, scaled to 1,000.
#
# Usage, from the repository root after `R CMD INSTALL .` (about three minutes):
#   Rscript bench/draw_likelihood.R
library(TAVRIN)
options(width = 120)
source(file.path("bench", "common.R"))

n <- 1e6
p <- 10
draws <- 1000L
d <- simulate(n, p)
fit <- ep_glm_fit(d$X, d$y, family = "logit", prior_var = 25)
set.seed(2)
beta <- TAVRIN:::proposal_draws(TAVRIN:::proposal_distribution(fit, 10, 1.03), draws)$beta
rows <- TAVRIN:::likelihood_rows(fit)

# the shortest of three calls: single calls moved by a quarter from run to run on a shared server
compiled_seconds <- function(link, threads, gradient = FALSE) {
  min(replicate(3, system.time(.Call(TAVRIN:::tavrin_draw_log_likelihood, rows$x, rows$offset,
                                     rows$successes, rows$failures, beta, link,
                                     as.integer(threads), gradient))[["elapsed"]]))
}
plain_seconds <- function(link) {
  few <- beta[1:20, , drop = FALSE]
  family <- binomial(link)
  1000 / 20 * system.time({
    eta <- tcrossprod(few, rows$x)
    probability <- family$linkinv(eta)
    rowSums(rep(rows$successes, each = 20) * log(probability) +
              rep(rows$failures, each = 20) * log1p(-probability))
  })[["elapsed"]]
}

table <- do.call(rbind, lapply(c("logit", "probit", "cloglog", "cauchit"), function(link) {
  data.frame(link = link, one_thread = compiled_seconds(link, 1),
             three_threads = compiled_seconds(link, 3),
             gradient_one_thread = compiled_seconds(link, 1, TRUE),
             gradient_three_threads = compiled_seconds(link, 3, TRUE), plain_r = plain_seconds(link))
}))
cat(sprintf("Seconds for the log-likelihood of %d draws, n = %g, p = %d\n", draws, n, p))
print(table, digits = 3, row.names = FALSE)
