plot_fixture <- function() {
  d <- simulated_frame()
  d$b <- d$a^2 + 1
  ep_glm(y ~ scale(a) + log(b) + group, data = d, family = "logit")
}

test_that("the coefficient plot draws the credible intervals of the chosen coefficients", {
  fit <- plot_fixture()
  pdf(NULL)
  on.exit(dev.off())
  drawn <- plot(fit, parm = c("scale(a)", "groupw"), level = 0.8, main = "slopes")
  expect_identical(drawn$term, c("scale(a)", "groupw"))
  expect_identical(drawn$estimate, unname(coef(fit)[c("scale(a)", "groupw")]))
  expect_identical(unname(as.matrix(drawn[c("lower", "upper")])),
                   unname(confint(fit, c("scale(a)", "groupw"), level = 0.8)))
  expect_identical(nrow(plot(fit)), length(coef(fit)))
})

test_that("the effect plot varies one predictor and holds the others at typical values", {
  fit <- plot_fixture()
  d <- simulated_frame()
  d$b <- d$a^2 + 1
  most_frequent <- names(which.max(table(d$group)))
  pdf(NULL)
  on.exit(dev.off())
  numeric_effect <- plot(fit, which = "effect", variable = "b", level = 0.9, grid_points = 25)
  expect_identical(nrow(numeric_effect), 25L)
  expect_identical(range(numeric_effect$b), range(d$b))
  expect_identical(unique(numeric_effect$a), mean(d$a))
  expect_identical(unique(as.character(numeric_effect$group)), most_frequent)
  grid <- numeric_effect[c("a", "b", "group")]
  expect_identical(as.matrix(numeric_effect[c("fit", "lwr", "upr")]),
                   unname(predict(fit, grid, type = "response", interval = "credible",
                                  level = 0.9)), ignore_attr = TRUE)

  factor_effect <- plot(fit, which = "effect", variable = "group", ylim = c(0, 1))
  expect_identical(as.character(factor_effect$group), levels(d$group))
  expect_identical(unique(factor_effect$b), mean(d$b))
})

test_that("the effect plot needs a formula fit and one of its predictors", {
  fit <- plot_fixture()
  pdf(NULL)
  on.exit(dev.off())
  expect_error(plot(fit, which = "effect", variable = "y"),
               "'variable' must name one of the model's predictors: a, b, group")
  expect_error(plot(fit, which = "effect"), "'variable' must name")
  matrix_fit <- ep_glm_fit(model.matrix(fit), simulated_frame()$y)
  expect_error(plot(matrix_fit, which = "effect", variable = "a"), "needs a formula fit")
  expect_error(plot(fit, which = "effect", variable = "a", data = data.frame(a = 1)),
               "were not found; pass the data of the fit as 'data'")
})
