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
  expect_equal(unique(numeric_effect$a), mean(d$a))
  expect_identical(unique(as.character(numeric_effect$group)), most_frequent)
  grid <- numeric_effect[c("a", "b", "group")]
  expect_identical(as.matrix(numeric_effect[c("fit", "lwr", "upr")]),
                   unname(predict(fit, grid, type = "response", interval = "credible",
                                  level = 0.9)), ignore_attr = TRUE)

  factor_effect <- plot(fit, which = "effect", variable = "group", ylim = c(0, 1))
  expect_identical(as.character(factor_effect$group), levels(d$group))
  expect_equal(unique(factor_effect$b), mean(d$b))

  held <- plot(fit, which = "effect", variable = "b", at = list(group = "w", a = 1),
               col = "red", lwd = 3, lty = 2, grid_points = 5)
  expect_identical(unique(as.character(held$group)), "w")
  expect_identical(unique(held$a), 1)
  expect_error(plot(fit, which = "effect", variable = "b", at = list(group = "z")),
               "not one of its levels: u, v, w")
  expect_error(plot(fit, which = "effect", variable = "b", at = list(c = 1)),
               "'at' names c, which is not among the other predictors: a, group")
  expect_error(plot(fit, which = "effect", variable = "b", at = list(1)), "named list")
})

test_that("the effect plot holds the others at the values of the weighted data", {
  # a table of counts: 90 rows of group "u" with weight 1 against 30 of "w" with weight 5
  table <- data.frame(group = factor(rep(c("u", "w"), c(90, 30))), a = c(rep(0, 90), rep(2, 30)),
                      y = rep(c(0, 1), 60))
  table$n <- ifelse(table$group == "w", 5, 1)
  fit <- ep_glm(y ~ a + group, data = table, weights = n)
  pdf(NULL)
  on.exit(dev.off())
  by_a <- plot(fit, which = "effect", variable = "a", grid_points = 3)
  expect_identical(unique(as.character(by_a$group)), "w")
  by_group <- plot(fit, which = "effect", variable = "group")
  expect_equal(unique(by_group$a), weighted.mean(table$a, table$n))
  # data given by the user are not the fit's rows and count alike
  unweighted <- plot(fit, which = "effect", variable = "group", data = table)
  expect_equal(unique(unweighted$a), mean(table$a))
})

# The graphics calls of a plot, from the device's display list: each the name of the C
# routine (C_plotXY for lines(), C_polygon, C_mtext, ...) and its arguments.
drawn_calls <- function(code) {
  pdf(NULL)
  dev.control("enable")
  on.exit(dev.off())
  force(code)
  lapply(recordPlot()[[1]], function(entry) {
    list(name = entry[[2]][[1]]$name, args = entry[[2]][-1])
  })
}

test_that("graphical parameters reach the line and the band, and the held values the margin", {
  fit <- plot_fixture()
  calls <- drawn_calls(plot(fit, which = "effect", variable = "a", col = "red", lwd = 3,
                            main = "effect of a"))
  named <- function(name) Filter(function(call) call$name == name, calls)
  line <- Filter(function(call) identical(call$args[[2]], "l"), named("C_plotXY"))[[1]]$args
  expect_identical(line[[5]], "red")
  expect_identical(line[[8]], 3)
  band <- named("C_polygon")[[1]]$args
  expect_identical(band[[3]], grDevices::adjustcolor("red", alpha.f = 0.25))
  margin <- vapply(named("C_mtext"), function(call) as.character(call$args[[1]]), "")
  expect_true(any(grepl("^Held at: b = [0-9.]+, group = [uvw]$", margin)))
  expect_true("effect of a" %in% unlist(lapply(named("C_title"), `[[`, "args")))
})
