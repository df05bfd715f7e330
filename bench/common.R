# Shared by the benchmark scripts: a probit-model design with an intercept and p - 1
# standardised predictors scaled so that the linear predictor has standard deviation about 1.
simulate <- function(n, p, seed = 1) {
  set.seed(seed)
  X <- cbind(1, matrix(rnorm(n * (p - 1)), n) / sqrt(p))
  y <- as.numeric(runif(n) < pnorm(drop(X %*% rnorm(p))))
  list(X = X, y = y, Y = matrix(y))
}
