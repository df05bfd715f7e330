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
