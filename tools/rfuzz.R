# Fuzz campaign of the functions users call: quorvel() (matrix and formula
# interfaces), regression_stats(), stats_from_summary(), predict() and the
# methods, with hostile values in one to three arguments (the generator is
# tests/testthat/helper-rfuzz.R, shared with the suite's slice).
#
#   Rscript tools/rfuzz.R [--calls 5000] [--seed 1] [--lib DIR]
#
# Every call must end in a value (a fit with finite coefficients) or in an
# error of quorvel's own; a call that takes more than a minute counts as a
# hang. Prints the counts per target and every problem with its call number
# (rerun one with rfuzz_run(rfuzz_case(i, seed))), and checks that no worker
# process is left. Exits non-zero on any problem.

opt <- list(calls = 5000, seed = 1, lib = "")
argv <- commandArgs(trailingOnly = TRUE)
for (k in seq(1L, length(argv), by = 2L)) {
  key <- sub("^--", "", argv[k])
  if (!key %in% names(opt) || k == length(argv)) stop("Unknown or incomplete option: ", argv[k])
  opt[[key]] <- if (is.numeric(opt[[key]])) as.numeric(argv[k + 1L]) else argv[k + 1L]
}
if (!nzchar(opt$lib)) {
  source(file.path("tools", "deps.R"))
  quorvel_deps(extra = c("testthat", "withr"))
  quorvel_install()
} else {
  .libPaths(c(opt$lib, .libPaths()))
}
suppressPackageStartupMessages(library(quorvel))
env <- new.env(parent = asNamespace("quorvel"))
sys.source(file.path("tests", "testthat", "helper-rfuzz.R"), envir = env)

rows <- vector("list", opt$calls)
started <- Sys.time()
for (i in seq_len(opt$calls)) {
  case <- env$rfuzz_case(i, opt$seed)
  res <- tryCatch({
    setTimeLimit(elapsed = 60, transient = TRUE)
    on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
    env$rfuzz_run(case)
  }, error = function(e) {
    if (grepl("time limit", conditionMessage(e))) list(status = "hang") else
      list(status = "problem", problem = conditionMessage(e))
  })
  setTimeLimit(elapsed = Inf)
  rows[[i]] <- data.frame(i = i, target = case$target, status = res$status,
                          hostile = paste(case$hostile, collapse = ", "),
                          problem = if (is.null(res$problem)) "" else res$problem,
                          stringsAsFactors = FALSE)
}
out <- do.call(rbind, rows)
cat(sprintf("%d calls, seed %d, %.0f s\n", opt$calls, opt$seed,
            as.numeric(difftime(Sys.time(), started, units = "secs"))))
print(table(target = out$target, outcome = out$status))
bad <- out[out$status %in% c("problem", "hang"), ]
for (k in seq_len(nrow(bad))) {
  cat(sprintf("call %d (%s; %s): %s\n", bad$i[k], bad$target[k], bad$hostile[k],
              bad$problem[k]))
}
left <- env$child_processes()
if (length(left)) cat("worker processes left running:", left, "\n")
cat(sprintf("%d returned normally, %d refused with quorvel's own error, %d internal errors, %d hangs, %d workers left\n",
            sum(out$status == "ok"), sum(out$status == "error"), sum(out$status == "problem"),
            sum(out$status == "hang"), length(left)))
quit(status = if (nrow(bad) || length(left)) 1L else 0L)
