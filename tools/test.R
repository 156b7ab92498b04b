# Installs what is missing, installs the package from this checkout and runs
# the whole test suite. Ends with one line "N passed, N failed, N skipped" and
# exits non-zero when any test failed or errored.
source(file.path("tools", "deps.R"))
# The full suite: the long statistical checks and the snapshots run too.
Sys.setenv(NOT_CRAN = "true")
quorvel_deps(extra = "testthat")
quorvel_install()
library(testthat)
# A log (CI, a pipe) gets one line per file instead of spinner frames.
reporter <- if (interactive() || isatty(stdout())) ProgressReporter$new(show_praise = FALSE) else
  SummaryReporter$new(show_praise = FALSE, max_reports = 50L)
res <- as.data.frame(test_dir("tests/testthat", package = "quorvel",
                              load_package = "installed",
                              reporter = reporter,
                              stop_on_failure = FALSE))
failed <- sum(res$failed) + sum(res$error)
passed <- sum(res$passed)
skipped <- sum(res$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1L else 0L)
