# Each case is list(call, pattern): evaluated in the caller's frame, the call must fail with an
# R error whose message matches the pattern and which names no call (call. = FALSE).
expect_refusals <- function(cases, env = parent.frame()) {
  for (case in cases) {
    condition <- tryCatch(eval(case[[1]], env), error = function(e) e)
    expect_s3_class(condition, "error")
    expect_match(conditionMessage(condition), case[[2]], label = deparse(case[[1]]))
    expect_null(conditionCall(condition))
  }
}
