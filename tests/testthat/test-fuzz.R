# A deterministic slice of the fuzz campaign (tools/fuzz.R runs thousands):
# hostile objects in every argument position of the native routine and of
# the statistics routines, and in every element of the run's two lists.
# Every call must end normally with the documented shapes or in an R error of
# the documented condition classes; a crash would end the test run itself.
test_that("hostile arguments give documented errors or documented results", {
  old_seed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old_seed)) assign(".Random.seed", old_seed, globalenv()), add = TRUE)
  outcomes <- lapply(seq_len(300L), function(i) {
    case <- fuzz_case(i, seed = 7L, user_limit = 2)
    res <- fuzz_run(case)
    data.frame(i = i, routine = case$routine, status = res$status,
               problems = paste(res$problems, collapse = "; "), stringsAsFactors = FALSE)
  })
  outcomes <- do.call(rbind, outcomes)
  expect_identical(outcomes$problems[nzchar(outcomes$problems)], character(0))
  # The slice reaches both sides: runs that succeed and runs refused.
  expect_gt(sum(outcomes$status == "ok"), 50)
  expect_gt(sum(outcomes$status == "error"), 50)
  expect_setequal(unique(outcomes$routine),
                  c("quorvel_quorvel", "quorvel_run", "quorvel_stats", "quorvel_moments"))
  for (r in c("quorvel_quorvel", "quorvel_run")) {
    expect_gt(sum(outcomes$routine == r & outcomes$status == "ok"), 10, label = r)
  }
})
