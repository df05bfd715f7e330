# The benchmark data sets as design matrices (an intercept column and the predictors
# standardised by scale()) with 0/1 responses, built here so that neither the reference
# posteriors nor their comparison depend on TAVRIN's own model frames.

design <- function(predictors, outcome, positive) {
  X <- cbind("(Intercept)" = 1, as.matrix(predictors))
  list(X = X, y = as.numeric(outcome == positive))
}

standardised <- function(frame) {
  scaled <- scale(as.matrix(frame))
  attributes(scaled)[c("scaled:center", "scaled:scale")] <- NULL
  scaled
}

benchmark_data_sets <- function() {
  pima <- rbind(MASS::Pima.tr, MASS::Pima.te)
  biopsy <- stats::na.omit(MASS::biopsy)
  ionosphere <- get(utils::data("Ionosphere", package = "mlbench", envir = environment()))
  list(
    pima = design(standardised(pima[setdiff(names(pima), "type")]), pima$type, "Yes"),
    biopsy = design(standardised(biopsy[paste0("V", 1:9)]), biopsy$class, "malignant"),
    # V2 is constant; V1 is a 0/1 indicator and stays one.
    ionosphere = design(cbind(V1 = as.numeric(ionosphere$V1 == "1"),
                              standardised(ionosphere[paste0("V", 3:34)])),
                        ionosphere$Class, "good")
  )
}

# A simulated set that one observation keeps from complete separation: 120 rows, four
# standard normal predictors (standardised) and a logit model whose first slope is 20, so that
# the maximum-likelihood estimate exists (glm.fit converges to a slope of 28.6 on the first
# standardised predictor) but the likelihood is nearly flat towards larger slopes and the
# posterior is skewed and set by the prior's tail. The random-number state is left as it was.
nearly_separated_data_set <- function() {
  saved <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(saved)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", saved, envir = globalenv()))
  set.seed(20261227L, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  n <- 120L
  predictors <- matrix(stats::rnorm(n * 4L), n, dimnames = list(NULL, paste0("x", 1:4)))
  eta <- 0.5 + 20 * predictors[, 1] + 4 * predictors[, 2] - 2 * predictors[, 3]
  y <- as.numeric(stats::runif(n) < stats::plogis(eta))
  design(standardised(predictors), y, 1)
}
