# Fuzz campaign of the native routines: thousands of calls with hostile
# arguments (the generator is tests/testthat/helper-fuzz.R), run in child R
# processes so that a crash or a hang is caught and reported with the call
# that caused it.
#
#   Rscript tools/fuzz.R --calls 5000 --seed 1 [--batch 250] [--timeout 300]
#                        [--lib DIR] [--out DIR]
#
# Without --lib the checkout is first installed into a private library.
# Each child saves the arguments of the call it is about to make (saveRDS)
# before making it; when a child dies or times out, that file names the
# offending call, which is copied to OUT/crash-<i>.rds and reported, and the
# campaign goes on after it. Exits non-zero when any call crashed, hung or had
# an undocumented outcome.

opt <- list(calls = 5000L, seed = 1L, batch = 250L, timeout = 300, lib = "", out = "",
            child = FALSE, from = 1L, to = 0L, state = "", record = "")
argv <- commandArgs(trailingOnly = TRUE)
i <- 1L
while (i <= length(argv)) {
  key <- sub("^--", "", argv[i])
  if (key == "child") {
    opt$child <- TRUE
    i <- i + 1L
    next
  }
  if (!key %in% names(opt) || i == length(argv)) stop("Unknown or incomplete option: ", argv[i], call. = FALSE)
  val <- argv[i + 1L]
  opt[[key]] <- if (is.numeric(opt[[key]])) as.numeric(val) else val
  i <- i + 2L
}

find_root <- function() {
  args <- commandArgs(FALSE)
  file <- sub("^--file=", "", args[grepl("^--file=", args)])
  root <- if (length(file)) dirname(dirname(normalizePath(file))) else getwd()
  if (!file.exists(file.path(root, "DESCRIPTION"))) root <- getwd()
  root
}
root <- find_root()

if (opt$child) {
  .libPaths(c(opt$lib, .libPaths()))
  suppressPackageStartupMessages(library(quorvel))
  source(file.path(root, "tests", "testthat", "helper-fuzz.R"))
  for (k in seq.int(opt$from, opt$to)) {
    case <- fuzz_case(k, opt$seed)
    saveRDS(case, opt$state)
    res <- fuzz_run(case)
    rec <- fuzz_record(case, res)
    utils::write.table(rec, opt$record, sep = "\t", quote = TRUE, row.names = FALSE,
                       col.names = !file.exists(opt$record), append = file.exists(opt$record))
  }
  quit(status = 0L)
}

setwd(root)
out <- if (nzchar(opt$out)) opt$out else file.path(tempdir(), "fuzz")
dir.create(out, recursive = TRUE, showWarnings = FALSE)
lib <- opt$lib
if (!nzchar(lib)) {
  source(file.path("tools", "deps.R"))
  lib <- quorvel_install(file.path(tempdir(), "quorvel-fuzz-lib"))
}
record <- file.path(out, "record.tsv")
unlink(record)
state <- file.path(out, "current.rds")
rscript <- file.path(R.home("bin"), "Rscript")
script <- file.path(root, "tools", "fuzz.R")

# Each child's standard error (R's warnings at exit, sanitizer reports) is
# kept, all batches in one file.
batch_err <- file.path(out, "batch-stderr.txt")
all_err <- file.path(out, "child-stderr.txt")
unlink(all_err)
invisible(file.create(all_err))
failures <- list()
next_call <- 1L
started <- Sys.time()
while (next_call <= opt$calls) {
  last <- min(next_call + opt$batch - 1L, opt$calls)
  unlink(state)
  status <- system2(rscript, c(shQuote(script), "--child", "--from", next_call, "--to", last,
                               "--seed", opt$seed, "--lib", shQuote(lib),
                               "--state", shQuote(state), "--record", shQuote(record)),
                    stdout = FALSE, stderr = batch_err, timeout = opt$timeout)
  cat(readLines(batch_err, warn = FALSE), file = all_err, sep = "\n", append = TRUE)
  done <- if (file.exists(record)) utils::read.delim(record, stringsAsFactors = FALSE)$i else integer()
  if (status == 0L && last %in% done) {
    next_call <- last + 1L
    next
  }
  # The child died or hung: the saved arguments are those of the call it was making.
  bad <- if (file.exists(state)) readRDS(state) else NULL
  bad_i <- if (!is.null(bad)) bad$i else max(c(next_call - 1L, done)) + 1L
  kind <- if (status == 124L) "hang" else sprintf("crash (exit status %d)", status)
  if (!is.null(bad)) saveRDS(bad, file.path(out, sprintf("crash-%d.rds", bad_i)))
  cat(sprintf("call %d: %s\n", bad_i, kind))
  if (!is.null(bad)) utils::str(stats::setNames(bad$args, bad$names), max.level = 1L,
                                vec.len = 3L, give.attr = FALSE)
  cat(tail(readLines(batch_err, warn = FALSE), 20L), sep = "\n")
  failures[[length(failures) + 1L]] <- list(i = bad_i, kind = kind)
  next_call <- bad_i + 1L
}

rec <- if (file.exists(record)) utils::read.delim(record, stringsAsFactors = FALSE) else
  data.frame(i = integer(), routine = character(), status = character(), class = character(),
             problems = character())
rec$problems[is.na(rec$problems)] <- ""
tried <- nrow(rec) + length(failures)
normal <- sum(rec$status == "ok")
undocumented <- rec[nzchar(rec$problems), , drop = FALSE]
cat(sprintf("Fuzz campaign, seed %d: %d calls tried in %.0f s; %d returned normally, %d ended in a documented R error, %d had an undocumented outcome, %d crashed or hung.\n",
            as.integer(opt$seed), tried, as.numeric(difftime(Sys.time(), started, units = "secs")),
            normal, sum(rec$status == "error" & !nzchar(rec$problems)), nrow(undocumented),
            length(failures)))
cat("By routine and outcome:\n")
print(table(rec$routine, rec$status))
cat("Normal returns holding NaN or infinite numbers, by routine:\n")
print(table(rec$routine[rec$status == "ok"], rec$nonfinite[rec$status == "ok"]))
cat("Error classes:\n")
print(sort(table(rec$class[rec$status == "error"]), decreasing = TRUE))
if (nrow(undocumented)) {
  cat("Undocumented outcomes:\n")
  print(utils::head(undocumented[, c("i", "routine", "status", "class", "problems", "message")], 50L))
}
cat("Record:", record, "\n")
quit(status = if (length(failures) || nrow(undocumented)) 1L else 0L)
