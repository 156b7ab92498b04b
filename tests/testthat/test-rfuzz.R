# A slice of the R-level fuzz campaign (tools/rfuzz.R runs thousands):
# hostile values in the arguments of quorvel(), regression_stats(),
# stats_from_summary(), predict() and the methods. Every call ends in a
# value or in quorvel's own error, never an internal one, and leaves no
# worker process behind.
test_that("hostile arguments end in a fit or in an error of quorvel's own", {
  skip_on_cran()
  skip_if_not_installed("rstantools")
  skip_if_not_installed("posterior")
  outcomes <- lapply(seq_len(150L), function(i) {
    case <- rfuzz_case(i, seed = 3L)
    res <- rfuzz_run(case)
    data.frame(i = i, target = case$target, status = res$status,
               hostile = paste(case$hostile, collapse = ", "),
               problem = if (is.null(res$problem)) "" else res$problem,
               stringsAsFactors = FALSE)
  })
  outcomes <- do.call(rbind, outcomes)
  bad <- outcomes[outcomes$status == "problem", ]
  expect_identical(paste(bad$i, bad$target, bad$hostile, bad$problem), character(0))
  expect_gt(sum(outcomes$status == "ok"), 20)
  expect_gt(sum(outcomes$status == "error"), 20)
  expect_identical(child_processes(), integer(0))
})
