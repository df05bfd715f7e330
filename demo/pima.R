# TAVRIN on the Pima Indians diabetes data (MASS): EP fits beside glm()'s maximum-likelihood
# fits, credible intervals, predictions for the held-out rows of Pima.te, and a Bayes factor
# of the probit against the logit model. The default priors, normal(0, 2.5) scaled to each
# predictor's standard deviation with the intercept's at the centre of the data, are weak and
# do not depend on the predictors' units.
library(TAVRIN)
data(Pima.tr, package = "MASS")
data(Pima.te, package = "MASS")

model <- type ~ npreg + glu + bp + skin + bmi + ped + age

probit <- ep_glm(model, data = Pima.tr, family = binomial(link = "probit"))
logit <- ep_glm(model, data = Pima.tr, family = binomial(link = "logit"))
print(summary(probit))

cat("Posterior means and sds beside glm()'s estimates and standard errors:\n")
for (fit in list(probit, logit)) {
  ml <- summary(glm(model, data = Pima.tr, family = binomial(fit$link)))$coefficients
  cat("\n", fit$link, " link\n", sep = "")
  print(round(cbind(EP_mean = coef(fit), glm_estimate = ml[, 1],
                    EP_sd = sqrt(diag(vcov(fit))), glm_se = ml[, 2]), 4))
}

cat("\n90% credible intervals (probit):\n")
print(round(confint(probit, level = 0.9), 3))

held_out <- Pima.te
p_probit <- predict(probit, held_out, type = "response")
p_logit <- predict(logit, held_out, type = "response")
observed <- as.numeric(held_out$type == "Yes")
cat("\nPosterior predictive probabilities for the first held-out rows:\n")
print(data.frame(observed = held_out$type, probit = round(p_probit, 3),
                 logit = round(p_logit, 3))[1:8, ])
log_score <- function(p) mean(observed * log(p) + (1 - observed) * log(1 - p))
cat(sprintf("\nHeld-out rows: %d. Accuracy at 0.5: probit %.3f, logit %.3f. Mean log score: probit %.4f, logit %.4f\n",
            nrow(held_out), mean((p_probit > 0.5) == observed), mean((p_logit > 0.5) == observed),
            log_score(p_probit), log_score(p_logit)))

cat("\n")
print(bayes_factor(probit, logit))
