# Long and repeated runs of the sampler:
#   1. many consecutive fits in one R process (the R function and the native
#      routine, including failing runs and user prior functions): memory must
#      not grow beyond noise (R's heap by gc(), the process by VmRSS);
#   2. one run of a million iterations;
#   3. interruption: a child R process in a long native loop (built-in prior,
#      polled every 256 iterations) and one inside a user prior function get
#      SIGINT; the interrupt must reach R, and R's generator must stay usable
#      and reproducible afterwards.
#
#   Rscript tools/stress.R [--fits 1000] [--iterations 1e6] [--lib DIR]
#
# Without --lib the checkout is first installed into a private library.
# Exits non-zero when a check fails.

opt <- list(fits = 1000, iterations = 1e6, lib = "", child = "")
argv <- commandArgs(trailingOnly = TRUE)
for (k in seq(1L, length(argv), by = 2L)) {
  key <- sub("^--", "", argv[k])
  if (!key %in% names(opt) || k == length(argv)) stop("Unknown or incomplete option: ", argv[k], call. = FALSE)
  opt[[key]] <- if (is.numeric(opt[[key]])) as.numeric(argv[k + 1L]) else argv[k + 1L]
}

# The native routine centred, as the R function does, on the least-squares
# coefficients of the standardized data (a centre of exactly 0 is a pole of
# the horseshoe-type prior, where every update shrinks its bracket to nothing).
native <- function(Y, X, nsamps, burn = 0L, prior = NULL, prior_type = 1L, tau = 0.05) {
  p <- NCOL(X)
  beta_hat <- tryCatch(qr.solve(scale(X), scale(Y)), error = function(e) rep(0.1, p))
  .Call("quorvel_quorvel", Y, X, drop(beta_hat), rep(0, p), rep(1, p), prior_type, prior,
        1, 0, 0, as.integer(nsamps), as.integer(burn), 1L, tau, FALSE, PACKAGE = "quorvel")
}

# --- child mode: the process that gets interrupted ------------------------
if (nzchar(opt$child)) {
  .libPaths(c(opt$lib, .libPaths()))
  library(quorvel)
  dir <- opt$child
  mode <- readLines(file.path(dir, "mode"))
  set.seed(1)
  X <- matrix(rnorm(40), 20, 2)
  Y <- matrix(X %*% c(1, -1) + rnorm(20))
  seed_before <- .Random.seed
  prior <- if (mode == "user") {
    function(b, s) {
      Sys.sleep(0.001)  # long enough that the signal lands in R code
      sum(stats::dnorm(b, 0, s, log = TRUE))
    }
  }
  writeLines("started", file.path(dir, "started"))
  t0 <- proc.time()[["elapsed"]]
  outcome <- tryCatch({
    # 10^9 iterations of burn-in: hours, unless interrupted.
    native(Y, X, nsamps = 1L, burn = 1e9, prior = prior)
    "finished"
  }, interrupt = function(i) "interrupt", error = function(e) paste("error:", conditionMessage(e)))
  seed_after <- .Random.seed
  # The generator works and set.seed() reproduces runs after the interrupt.
  u <- tryCatch(runif(1), warning = function(w) NA)
  set.seed(5)
  a <- native(Y, X, nsamps = 5L)
  set.seed(5)
  b <- native(Y, X, nsamps = 5L)
  saveRDS(list(outcome = outcome, seconds = proc.time()[["elapsed"]] - t0,
               seed_moved = !identical(seed_before, seed_after),
               seed_valid = is.integer(seed_after) && length(seed_after) == length(seed_before),
               runif_ok = is.finite(u) && u > 0 && u < 1, reproducible = identical(a, b)),
          file.path(dir, "result.rds"))
  quit(status = 0L)
}

# --- parent ---------------------------------------------------------------
root <- {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(dirname(normalizePath(file))) else getwd()
}
setwd(root)
lib <- opt$lib
if (!nzchar(lib)) {
  source(file.path("tools", "deps.R"))
  lib <- quorvel_install(file.path(tempdir(), "quorvel-stress-lib"))
}
.libPaths(c(lib, .libPaths()))
library(quorvel)
failures <- character()
check <- function(ok, what) {
  cat(sprintf("  [%s] %s\n", if (isTRUE(ok)) "ok" else "FAIL", what))
  if (!isTRUE(ok)) failures <<- c(failures, what)
}

rss_mb <- function() {
  if (!file.exists("/proc/self/status")) return(NA_real_)
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
heap_mb <- function() {
  g <- gc()
  sum(g[, 2L])  # megabytes in use: Ncells and Vcells
}

# 1. Repeated fits.
cat(sprintf("1. %d consecutive fits in one process\n", as.integer(opt$fits)))
set.seed(42)
n <- 60
p <- 5
X <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p)))
y <- drop(X %*% c(2, 0, 0, -1, 0) + rnorm(n))
Y <- matrix(y)
# A failing run, its error and Armadillo's console line swallowed.
quiet <- function(expr) invisible(utils::capture.output(try(expr, silent = TRUE)))
user_prior <- function(b, s) sum(stats::dnorm(b, 0, s, log = TRUE))
one_fit <- function(k) {
  switch(k %% 6 + 1,
    suppressWarnings(quorvel(X, y, n_draws = 200, burn = 100)),
    native(Y, X, nsamps = 300L, burn = 100L, prior_type = k %% 4 + 1L),
    native(Y, X, nsamps = 2L, burn = -1L, prior = user_prior),
    # Failing runs: in the conversions, in the set-up, and mid-run.
    quiet(native(Y, as.vector(X), nsamps = 10L)),
    quiet(native(Y[1:10, , drop = FALSE], X, nsamps = 10L)),
    quiet(native(Y, X, nsamps = 5L, prior = function(b, s) stop("failing prior"))))
}
warmup <- max(50, opt$fits %/% 10)
t0 <- proc.time()[["elapsed"]]
for (k in seq_len(warmup)) one_fit(k)
rss0 <- rss_mb()
heap0 <- heap_mb()
trace <- data.frame()
for (k in seq_len(opt$fits)) {
  one_fit(k)
  if (k %% (opt$fits / 5) == 0) {
    trace <- rbind(trace, data.frame(fits = k, heap_mb = heap_mb(), rss_mb = rss_mb()))
  }
}
seconds <- proc.time()[["elapsed"]] - t0
trace <- rbind(data.frame(fits = 0, heap_mb = heap0, rss_mb = rss0), trace)
print(trace, row.names = FALSE)
# Growth is judged from the first fifth on: the allocator's pools settle in
# the first few hundred fits (a one-off step), a leak grows with every fit.
growth <- utils::tail(trace, 1)[, -1] - trace[2, -1]
cat(sprintf("  %d fits after %d warm-up fits in %.1f s; from fit %d to the last: heap %+.2f MB, RSS %+.1f MB\n",
            as.integer(opt$fits), as.integer(warmup), seconds, as.integer(trace$fits[2]),
            growth$heap_mb, growth$rss_mb))
check(growth$heap_mb < 2, "R's heap does not grow (less than 2 MB)")
if (!is.na(rss0)) check(growth$rss_mb < 10, "the process does not grow (VmRSS less than 10 MB)")

# 2. A million iterations.
cat(sprintf("2. one run of %.0f iterations\n", opt$iterations))
t0 <- proc.time()[["elapsed"]]
res <- native(Y, X[, 1:2], nsamps = as.integer(opt$iterations) - 1L, burn = 0L)
seconds <- proc.time()[["elapsed"]] - t0
cat(sprintf("  %.1f s, %.2f microseconds per iteration\n", seconds, 1e6 * seconds / opt$iterations))
check(identical(dim(res$beta), c(as.integer(opt$iterations) - 1L, 2L)) && all(is.finite(res$beta)),
      "it completes with all draws finite and stored")
rm(res)

# 3. Interruption of a child process.
cat("3. interruption by SIGINT\n")
script <- file.path(root, "tools", "stress.R")
for (mode in c("builtin", "user")) {
  dir <- tempfile("stress-child-")
  dir.create(dir)
  writeLines(mode, file.path(dir, "mode"))
  # system2(wait = FALSE) gives no pid; the child is started through sh, which
  # execs Rscript, and reports its pid.
  pid_file <- file.path(dir, "pid")
  system(sprintf("sh -c 'echo $$ > %s; exec %s %s --child %s --lib %s' > %s 2>&1 &",
                 shQuote(pid_file), shQuote(file.path(R.home("bin"), "Rscript")),
                 shQuote(script), shQuote(dir), shQuote(lib), shQuote(file.path(dir, "log"))))
  waited <- 0
  while (!file.exists(file.path(dir, "started")) && waited < 60) {
    Sys.sleep(0.1)
    waited <- waited + 0.1
  }
  Sys.sleep(1.5)  # well inside the native loop
  pid <- as.integer(readLines(pid_file))
  tools::pskill(pid, tools::SIGINT)
  waited <- 0
  while (!file.exists(file.path(dir, "result.rds")) && waited < 60) {
    Sys.sleep(0.1)
    waited <- waited + 0.1
  }
  if (!file.exists(file.path(dir, "result.rds"))) {
    tools::pskill(pid, tools::SIGKILL)
    check(FALSE, sprintf("%s prior: the child answered the interrupt", mode))
    cat(readLines(file.path(dir, "log"), warn = FALSE), sep = "\n")
    next
  }
  r <- readRDS(file.path(dir, "result.rds"))
  cat(sprintf("  %s prior: outcome \"%s\" after %.1f s in the loop\n", mode, r$outcome, r$seconds))
  check(identical(r$outcome, "interrupt"), sprintf("%s prior: the interrupt reaches R as an interrupt condition", mode))
  check(r$seed_moved && r$seed_valid, sprintf("%s prior: .Random.seed holds the draws made before the interrupt", mode))
  check(r$runif_ok && r$reproducible, sprintf("%s prior: the generator works and set.seed() reproduces runs afterwards", mode))
}

if (length(failures)) {
  cat("FAILED:", paste(failures, collapse = "; "), "\n")
  quit(status = 1L)
}
cat("stress: all checks passed\n")
