test_that("the control prints its settings, not a list", {
  expect_output(print(ep_control()),
                "tolerance:  default \\(1e-4 with the exact moments\\).*damping:    1 \\(a fit")
  expect_output(print(ep_control(tolerance = 1e-6, max_sweeps = 20, damping = 0.5,
                                 schedule = "parallel", threads = 2)),
                "tolerance:  1e-06\n  max_sweeps: 20\n  damping:    0.5\n  schedule:   parallel, threads: 2")
})
