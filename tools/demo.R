# Both EP engines on the Pima Indians diabetes data (MASS), beside glm()'s maximum-likelihood
# estimates. Predictors are standardised, so the prior N(0, 25 I) is weak.
library(TAVRIN)
data(Pima.tr, package = "MASS")

predictors <- c("npreg", "glu", "bp", "skin", "bmi", "ped", "age")
X <- cbind("(Intercept)" = 1, scale(Pima.tr[, predictors]))
y <- as.numeric(Pima.tr$type == "Yes")

for (link in c("probit", "logit")) {
  engine <- if (link == "probit") EPprobitCxx else EPlogitCxx
  ep <- engine(X, matrix(y), 25)
  ml <- glm.fit(X, y, family = binomial(link))
  cat(sprintf("\n%s link, n = %d, p = %d: log marginal likelihood (EP) %.4f\n",
              link, nrow(X), ncol(X), ep$Z))
  print(round(cbind(EP_mean = drop(ep$m), EP_sd = sqrt(diag(ep$V)),
                    glm_estimate = coef(ml)), 4))
}
