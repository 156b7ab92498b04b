# Set-up cost of a fit at large n: a 1-draw fit, through the matrix and the
# formula interface, against one crossprod(x) of the same matrix in the same
# run.
#
#   Rscript bench/setup.R [LIB]
#
# LIB is a library holding the quorvel build to time; without it this
# checkout is installed into a private library first (as bench/speed.R does).
# About 4 minutes; needs some 4 GB of memory at n = 10^6, p = 50.
#
# A fit with n_draws = 1 and burn = 0 is all set-up: checks, one pass of
# sufficient statistics, the rank check and least squares on p x p
# cross-products, one iteration, fitted values and residuals. crossprod(x) is
# the yardstick: one pass over the n x p design at p^2 / 2 multiply-adds per
# row, through the same BLAS, which no implementation that forms X'X can
# avoid. Times are elapsed seconds, the median of `reps` interleaved
# repetitions (crossprod, matrix fit, formula fit, in turn).
#
# Memory is the growth of the peak resident set size during the call: the
# kernel's high-water mark (VmHWM) is reset to the current size just before
# it through /proc/self/clear_refs and read just after, so it counts native
# allocations as well as R's. Also shown: R's own peak vector heap above what
# was in use (gc()'s "max used", reset before the call). Both in units of the
# design's size, 8 n p bytes.
#
# Then it times the pieces of the matrix-interface fit separately (the NA
# check of the design, the sufficient statistics, the fitted values) and
# profiles a fit with Rprof, to say where the remaining time goes.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
lib_arg <- commandArgs(trailingOnly = TRUE)
source(file.path("tools", "deps.R"))
if (length(lib_arg)) {
  .libPaths(c(lib_arg[1], .libPaths()))
} else {
  quorvel_deps()
  quorvel_install(file.path(tempdir(), "quorvel-setup-lib"))
}
library(quorvel)

sizes <- list(c(n = 1e5, p = 50), c(n = 1e6, p = 50), c(n = 1e6, p = 10))
reps <- 5L

problem <- function(n, p, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  beta <- numeric(p)
  beta[1:5] <- c(1.5, -1, 0.8, -0.6, 0.4)
  y <- drop(x %*% beta) + rnorm(n)
  list(x = x, y = y, data = data.frame(y = y, x))
}

# kB of the resident set: current and peak.
rss_kb <- function() {
  s <- readLines("/proc/self/status")
  v <- function(key) as.numeric(gsub("[^0-9]", "", grep(paste0("^", key, ":"), s, value = TRUE)))
  c(now = v("VmRSS"), peak = v("VmHWM"))
}
can_reset_peak <- tryCatch({
  writeLines("5", "/proc/self/clear_refs")
  TRUE
}, error = function(e) FALSE, warning = function(w) FALSE)

# Elapsed time of expr, growth of the peak resident set (MB) and R's peak
# vector heap above the starting use (MB).
measure <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  invisible(gc(FALSE))
  g0 <- gc(reset = TRUE)
  if (can_reset_peak) writeLines("5", "/proc/self/clear_refs")
  r0 <- rss_kb()
  t0 <- proc.time()[["elapsed"]]
  res <- eval(expr, env)
  t1 <- proc.time()[["elapsed"]]
  r1 <- rss_kb()
  g1 <- gc()
  rm(res)
  vcell_mb <- function(g) g["Vcells", grep("max used", colnames(g))[1]] * 8 / 2^20
  c(time = t1 - t0,
    rss = if (can_reset_peak) (r1[["peak"]] - r0[["now"]]) / 1024 else NA_real_,
    heap = vcell_mb(g1) - g0["Vcells", "used"] * 8 / 2^20)
}

fit_matrix <- function(d) {
  suppressWarnings(quorvel(d$x, d$y, n_draws = 1, burn = 0, chains = 1, progress = FALSE))
}
fit_formula <- function(d) {
  suppressWarnings(quorvel(y ~ ., data = d$data, n_draws = 1, burn = 0, chains = 1,
                           progress = FALSE))
}

rows <- list()
pieces <- list()
profiles <- list()
for (sz in sizes) {
  n <- sz[["n"]]
  p <- sz[["p"]]
  cat(sprintf("n = %g, p = %d\n", n, p))
  d <- problem(n, p)
  design_mb <- 8 * n * p / 2^20
  invisible(fit_matrix(d))  # warm up: first-call costs (loading, byte-compiling)
  m <- list(cp = list(), mat = list(), frm = list())
  for (r in seq_len(reps)) {
    m$cp[[r]] <- measure(crossprod(d$x))
    m$mat[[r]] <- measure(fit_matrix(d))
    m$frm[[r]] <- measure(fit_formula(d))
  }
  med <- lapply(m, function(l) apply(do.call(rbind, l), 2, median))
  rows[[length(rows) + 1L]] <- data.frame(
    n = n, p = p, crossprod = med$cp[["time"]], matrix = med$mat[["time"]],
    ratio_matrix = med$mat[["time"]] / med$cp[["time"]], formula = med$frm[["time"]],
    ratio_formula = med$frm[["time"]] / med$cp[["time"]],
    rss_matrix = med$mat[["rss"]] / design_mb, heap_matrix = med$mat[["heap"]] / design_mb,
    rss_formula = med$frm[["rss"]] / design_mb, heap_formula = med$frm[["heap"]] / design_mb,
    design_mb = design_mb)
  cat(sprintf("   crossprod %.3f s, matrix fit %.3f s (%.2f x), formula fit %.3f s (%.2f x)\n",
              med$cp[["time"]], med$mat[["time"]], med$mat[["time"]] / med$cp[["time"]],
              med$frm[["time"]], med$frm[["time"]] / med$cp[["time"]]))

  # The pieces of the matrix fit, each timed alone (median of reps).
  b <- rnorm(p)
  tm <- function(expr) {
    expr <- substitute(expr)
    env <- parent.frame()
    median(vapply(seq_len(reps), function(i) {
      invisible(gc(FALSE))
      system.time(eval(expr, env))[["elapsed"]]
    }, numeric(1)))
  }
  pc <- c(
    "NA check of the design, anyNA(x)" = tm(anyNA(d$x)),
    "sufficient statistics (native, 3 passes)" =
      tm(.Call("quorvel_stats", d$x, d$y, NULL, PACKAGE = "quorvel")),
    "fitted values, x %*% beta" = tm(drop(d$x %*% b)),
    "residuals, y - fitted" = tm(d$y - d$y),
    "formula: model.frame" = tm(model.frame(y ~ ., d$data)),
    "formula: model.matrix (its model.frame included)" = tm(model.matrix(y ~ ., d$data)))
  pieces[[length(pieces) + 1L]] <- data.frame(n = n, p = p, piece = names(pc), time = pc,
                                              row.names = NULL)

  # Where a fit's time goes, by Rprof (total time of each function, its
  # callees included), over reps fits of each interface.
  for (iface in c("matrix", "formula")) {
    prof <- tempfile()
    Rprof(prof, interval = 0.002)
    for (r in seq_len(reps)) invisible(if (iface == "matrix") fit_matrix(d) else fit_formula(d))
    Rprof(NULL)
    tot <- summaryRprof(prof)$by.total
    tot$fun <- rownames(tot)
    tot$per_fit <- tot$total.time / reps
    profiles[[length(profiles) + 1L]] <- data.frame(n = n, p = p, interface = iface,
                                                    tot[, c("fun", "per_fit", "total.pct")],
                                                    row.names = NULL)
    unlink(prof)
  }
  rm(d)
  invisible(gc(FALSE))
}

tab <- do.call(rbind, rows)
pieces <- do.call(rbind, pieces)
profiles <- do.call(rbind, profiles)

cat("\nSet-up: 1-draw fit against one crossprod(x) of the same matrix (median of",
    reps, "repetitions, elapsed s)\n\n")
cat("| n | p | crossprod(x) | matrix fit | ratio | formula fit | ratio | peak RSS growth, matrix | R heap, matrix | peak RSS growth, formula | R heap, formula |\n")
cat("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
cat(sprintf("| %g | %d | %.3f | %.3f | **%.2f** | %.3f | %.2f | %.2f | %.2f | %.2f | %.2f |\n",
            tab$n, tab$p, tab$crossprod, tab$matrix, tab$ratio_matrix, tab$formula,
            tab$ratio_formula, tab$rss_matrix, tab$heap_matrix, tab$rss_formula,
            tab$heap_formula), sep = "")
cat("\nMemory columns in units of the design's size (8 n p bytes:",
    paste(sprintf("%.0f MB", unique(tab$design_mb)), collapse = ", "), ")",
    if (!can_reset_peak) "; peak RSS not measurable here (/proc/self/clear_refs not writable)",
    "\n")

cat("\nPieces timed alone (median elapsed s)\n\n")
pieces$size <- sprintf("n = %g, p = %d", pieces$n, pieces$p)
sizes_lab <- unique(pieces$size)
cat("| piece |", paste(sizes_lab, collapse = " | "), "|\n")
cat("|---|", paste(rep("---:", length(sizes_lab)), collapse = "|"), "|\n")
for (pc in unique(pieces$piece)) {
  cat("|", pc, "|", paste(sprintf("%.3f", pieces$time[pieces$piece == pc]), collapse = " | "),
      "|\n")
}

cat("\nRprof, seconds per fit spent in each function (callees included); the",
    "functions of the fit's path\n")
keep <- c("quorvel", "quorvel.default", "quorvel.formula", "quorvel_fit", "check_design",
          "anyNA", "check_response", "sufficient_stats", "least_squares", "data_scale_draws",
          ".Call", "%*%", "drop", "as.matrix.quorvel", "apply", "FUN", "warn_fit",
          "stats::model.frame", "model.frame.default", "model.matrix", "model.matrix.default",
          "[", "[.data.frame", "-", "names<-", "setNames", "gc")
for (iface in c("matrix", "formula")) {
  for (sz in sizes) {
    pr <- profiles[profiles$interface == iface & profiles$n == sz[["n"]] &
                     profiles$p == sz[["p"]] & profiles$fun %in% sprintf('"%s"', keep), ]
    cat(sprintf("\n%s interface, n = %g, p = %d:\n", iface, sz[["n"]], sz[["p"]]))
    cat(sprintf("  %-24s %.3f s (%4.1f %%)\n", gsub('"', "", pr$fun), pr$per_fit,
                pr$total.pct), sep = "")
  }
}
cat(sprintf("\nR %s, %s; BLAS %s\n", getRversion(), R.version$platform,
            basename(sessionInfo()$BLAS)))
