# A small data frame with a numeric predictor, a factor and a binary response.
simulated_frame <- function(n = 300, seed = 30) {
  set.seed(seed)
  d <- data.frame(a = rnorm(n), group = factor(sample(c("u", "v", "w"), n, replace = TRUE)))
  eta <- -0.3 + 0.8 * d$a + c(u = 0, v = 0.7, w = -0.5)[as.character(d$group)]
  d$y <- as.numeric(runif(n) < pnorm(eta))
  d
}
