# A plain R transcription of the EP iteration, written with full matrices and no rank-one
# shortcuts, against which the C++ engines are checked.

site_reference <- function(cav_mean, cav_var, link) {
  if (link == "probit") {
    w <- 1 + cav_var
    z <- cav_mean / sqrt(w)
    G <- pnorm(z)
    g <- dnorm(z)
    c_b <- -0.5
  } else {
    w <- 1 + (pi / 8) * cav_var
    z <- cav_mean / sqrt(w)
    G <- plogis(z)
    g <- dlogis(z)
    c_b <- -pi / 16
  }
  G <- min(max(G, 1e-7), 0.9999999)
  a <- g / sqrt(w)
  beta <- (a / G)^2 - 2 * c_b * g * z / (w * G)
  list(mean = cav_mean + cav_var * a / G, var = cav_var - beta * cav_var^2, norm = G)
}

ep_reference <- function(X, Y, v, link = c("probit", "logit"), damping = 1) {
  link <- match.arg(link)
  tol <- if (link == "probit") 0.001 else 0.01
  n <- nrow(X)
  p <- ncol(X)
  negative <- Y[seq_len(n), 1] == 0
  negative[is.na(negative)] <- FALSE
  X[negative, ] <- -X[negative, ]
  Q <- diag(1 / v, p)
  Sigma <- diag(v, p)
  h <- mu <- matrix(0, p, 1)
  tau <- nu <- numeric(n)
  h_old <- h
  sweeps <- 0
  repeat {
    Z <- 0
    for (i in seq_len(n)) {
      x <- X[i, , drop = FALSE]
      xx <- t(x) %*% x
      h_cav <- h - nu[i] * t(x)
      Q_cav <- Q - tau[i] * xx
      s <- tau[i] * drop(x %*% Sigma %*% t(x))
      Sigma_cav <- Sigma + tau[i] * (Sigma %*% xx %*% Sigma) / (1 - s)
      mu_cav <- Sigma_cav %*% h_cav
      cav_mean <- drop(x %*% mu_cav)
      cav_var <- drop(x %*% Sigma_cav %*% t(x))
      if (!isTRUE(cav_var > -1)) next
      tilted <- site_reference(cav_mean, cav_var, link)
      if (cav_var == 0) {
        Z <- Z + log(tilted$norm)
        next
      }
      tau_new <- (1 / tilted$var - 1 / cav_var) * damping + tau[i] * (1 - damping)
      nu_new <- (tilted$mean / tilted$var - cav_mean / cav_var) * damping + nu[i] * (1 - damping)
      tau[i] <- tau_new
      nu[i] <- nu_new
      Sigma <- Sigma_cav - (Sigma_cav %*% xx %*% Sigma_cav) / (1 / tau_new + cav_var)
      Q <- Q_cav + tau_new * xx
      h <- h_cav + nu_new * t(x)
      mu <- Sigma %*% h
      E <- 1 / cav_var + tau_new
      D <- cav_mean / cav_var + nu_new
      Z <- Z + log(tilted$norm) + cav_mean^2 / (2 * cav_var) - D^2 / (2 * E) +
        0.5 * log(cav_var * E)
    }
    norm2 <- function(a) sqrt(sum(a^2))
    rel_change <- norm2(h - h_old) / max(0.001, norm2(h), norm2(h_old))
    h_old <- h
    log_det <- if (p > 0) determinant(Sigma, logarithm = TRUE)$modulus else 0
    Z <- Z + 0.5 * log_det - p / 2 * log(v) + 0.5 * drop(t(mu) %*% Q %*% mu)
    sweeps <- sweeps + 1
    if (!(isTRUE(rel_change > tol) && sweeps < 10)) break
  }
  list(m = mu, V = Sigma, Z = as.numeric(Z), sweeps = sweeps)
}

engine_function <- function(link) {
  switch(link, probit = EPprobitCxx, logit = EPlogitCxx)
}

# Seeded design with an intercept and correlated predictors, and responses drawn from the link.
simulate_binary <- function(n, p, seed, link = "probit", scale = 1) {
  set.seed(seed)
  Z <- matrix(rnorm(n * (p - 1)), n)
  X <- cbind(1, Z + 0.3 * Z[, 1])
  beta <- scale * seq(-1, 1, length.out = p)
  inverse_link <- if (link == "probit") pnorm else plogis
  Y <- matrix(as.numeric(runif(n) < inverse_link(drop(X %*% beta))))
  list(X = X, Y = Y)
}
