# The whole call: what a default quorvel() fit costs from the user's call to
# the returned fit, where that time goes, and what more cores buy.
#
#   Rscript bench/whole-call.R              # installs this checkout privately (about 10 min)
#   Rscript bench/whole-call.R --lib=DIR    # times the build installed in DIR instead
#   Rscript bench/whole-call.R --reps=3 --only=1,2
#   Rscript bench/whole-call.R --parts=iter  # only the iteration against its floor
#
# One child R process per problem, BLAS on one thread. Per problem:
#
# - the default call, quorvel(x, y) with 4 chains of 2000 draws after 1000
#   (s0 = nu0 = 1 where p > n, given, and there by default 2000 draws of
#   every 3rd iteration after 2000), on one core and on four: wall time and CPU
#   time of the process and its forked workers, median of `reps` interleaved
#   repetitions; with four cores also the CPU time of the parent alone, the
#   part that does not run in the workers (set-up, stacking, diagnostics);
# - the diagnostics (R-hat, bulk and tail ESS, MCSE of every parameter):
#   diagnostics_table() of the fit, timed alone, as a share of the one-core
#   call's CPU time;
# - the iteration: one chain of burn = B + K against one of burn = B (the
#   rest of the call cancels), over K, the fastest of `reps` repetitions of
#   each, against the floor measured in the same process, also the fastest: p axpys of length p over X'X (bench/floor-sweep.cpp), the update of
#   X'X beta that a coordinate sweep cannot avoid, or, in the residual form
#   (p much larger than n), p dot products and p axpys of length n over X.
#
# Results are printed as markdown tables.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
source(file.path("bench", "common.R"))

problems <- list(
  list(label = "iid (1000, 100)", n = 1000, p = 100, wide = FALSE),
  list(label = "iid (2000, 400)", n = 2000, p = 400, wide = FALSE),
  list(label = "(100, 2000), s0 = nu0 = 1", n = 100, p = 2000, wide = TRUE)
)

# ---- the child: one problem ---------------------------------------------------

child <- function(k, lib, reps, calls = TRUE) {
  .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(quorvel))
  ns <- asNamespace("quorvel")
  pr <- problems[[k]]
  d <- make_problem(pr$n, pr$p, 0, seed = 1)
  d <- list(x = d$X, y = d$y)
  prior_args <- if (pr$wide) list(s0 = 1, nu0 = 1) else list()
  fit_call <- function(cores, ...) {
    set.seed(7)
    do.call(quorvel, c(list(d$x, d$y, cores = cores, progress = FALSE), prior_args,
                       list(...)))
  }
  # Wall and CPU seconds, the CPU of forked workers included.
  timed <- function(expr) {
    expr <- substitute(expr)
    env <- parent.frame()
    invisible(gc(FALSE))
    t0 <- proc.time()
    value <- suppressWarnings(eval(expr, env))
    t1 <- proc.time()
    dt <- t1 - t0
    list(value = value, wall = dt[["elapsed"]],
         cpu = sum(dt[c("user.self", "sys.self", "user.child", "sys.child")], na.rm = TRUE),
         parent = sum(dt[c("user.self", "sys.self")]))
  }
  invisible(timed(fit_call(1L, n_draws = 20, burn = 20, chains = 2)))  # warm-up

  one <- four <- diag <- list()
  mix <- c(min_ess_coef = NA, ess_tau = NA, ess_sigma = NA, rhat_max = NA)
  same <- NA
  for (r in seq_len(if (calls) reps else 0L)) {
    a <- timed(fit_call(1L))
    one[[r]] <- c(wall = a$wall, cpu = a$cpu)
    b <- timed(fit_call(4L))
    four[[r]] <- c(wall = b$wall, cpu = b$cpu, parent = b$parent)
    g <- timed(ns$diagnostics_table(a$value))
    diag[[r]] <- c(wall = g$wall, cpu = g$cpu)
    if (r == 1L) {
      dt <- a$value$diagnostics
      ess <- pmin(dt[, "ess_bulk"], dt[, "ess_tail"])
      coef <- !rownames(dt) %in% c("(Intercept)", "sigma", "tau")
      mix <- c(min_ess_coef = min(ess[coef], na.rm = TRUE), ess_tau = ess[["tau"]],
               ess_sigma = ess[["sigma"]], rhat_max = max(dt[, "rhat"], na.rm = TRUE))
      same <- isTRUE(all.equal(a$value$draws, b$value$draws, tolerance = 0))
    }
    rm(a, b, g)
  }
  med <- function(l, keys) {
    if (!length(l)) return(stats::setNames(rep(NA_real_, length(keys)), keys))
    apply(do.call(rbind, l), 2L, stats::median)
  }
  one <- med(one, c("wall", "cpu"))
  four <- med(four, c("wall", "cpu", "parent"))
  diag <- med(diag, c("wall", "cpu"))

  # Per iteration, against the floor: K more burn-in iterations, K chosen
  # from a pilot so that they take about 0.6 s; the fastest of `reps`
  # interleaved repetitions of each timing (the least disturbed by other work
  # on the machine), as bench/speed.R does.
  iter_fit <- function(burn) {
    timed(fit_call(1L, chains = 1, n_draws = 10, burn = burn))$cpu
  }
  B <- 200L
  pilot <- max(1e-6, (iter_fit(B + 500L) - iter_fit(B)) / 500)
  K <- as.integer(min(50000, max(500, round(0.6 / pilot))))
  Rcpp::sourceCpp(file.path("bench", "floor-sweep.cpp"), cacheDir = file.path(tempdir(), "floor"))
  xs <- scale(d$x)
  xtx <- crossprod(xs)
  t_short <- t_long <- t_floor <- Inf
  for (r in seq_len(reps)) {
    t_short <- min(t_short, iter_fit(B))
    t_long <- min(t_long, iter_fit(B + K))
    t_floor <- min(t_floor, if (pr$wide) axpy_floor_resid(xs, K)$seconds else
      axpy_floor(xtx, K)$seconds)
  }
  per <- (t_long - t_short) / K
  fl <- t_floor / K
  data.frame(problem = pr$label, n = pr$n, p = pr$p, reps = reps,
             wall1 = one[["wall"]], cpu1 = one[["cpu"]],
             wall4 = four[["wall"]], cpu4 = four[["cpu"]], parent4 = four[["parent"]],
             speedup_wall = one[["wall"]] / four[["wall"]],
             diag_wall = diag[["wall"]], diag_cpu = diag[["cpu"]],
             diag_share = diag[["cpu"]] / one[["cpu"]],
             iter_us = 1e6 * per, floor_us = 1e6 * fl, ratio = per / fl, K = K,
             min_ess_coef = mix[["min_ess_coef"]], ess_tau = mix[["ess_tau"]],
             ess_sigma = mix[["ess_sigma"]], rhat_max = mix[["rhat_max"]],
             same_draws_1_4 = same)
}

# ---- the parent ---------------------------------------------------------------

child_k <- arg_value("child")
if (!is.null(child_k)) {
  res <- child(as.integer(child_k), arg_value("lib"), as.integer(arg_value("reps", "5")),
               calls = !identical(arg_value("parts"), "iter"))
  saveRDS(res, arg_value("out"))
  quit(save = "no")
}

source(file.path("tools", "deps.R"))
quorvel_deps(extra = "RcppArmadillo")
lib <- arg_value("lib")
if (is.null(lib)) lib <- quorvel_install(file.path(tempdir(), "quorvel-whole-lib"))
lib <- normalizePath(lib)
reps <- arg_value("reps", "5")
only <- arg_value("only")
which_p <- if (is.null(only)) seq_along(problems) else as.integer(strsplit(only, ",")[[1L]])

cat("nproc:", parallel::detectCores(), " load average:",
    paste(readLines("/proc/loadavg", warn = FALSE)), "\n")
cat("build:", lib, "\n", R.version.string, "\n\n")
rows <- list()
for (k in which_p) {
  out <- tempfile(fileext = ".rds")
  env <- c("OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1", "MKL_NUM_THREADS=1")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("bench/whole-call.R", paste0("--child=", k), paste0("--lib=", lib),
                      paste0("--reps=", reps), paste0("--out=", out),
                      if (!is.null(arg_value("parts"))) paste0("--parts=", arg_value("parts"))),
                    env = env)
  if (status != 0 || !file.exists(out)) stop("problem ", k, " failed", call. = FALSE)
  rows[[length(rows) + 1L]] <- readRDS(out)
  cat("done:", problems[[k]]$label, "\n")
}
res <- do.call(rbind, rows)
saveRDS(res, file.path(tempdir(), "whole-call.rds"))

f <- function(x, d = 2) formatC(x, format = "f", digits = d)
cat("\nDefault call, 4 chains x 2000 after 1000 (median of", reps, "repetitions)\n\n")
cat("| problem | 1 core: wall s | CPU s | 4 cores: wall s | CPU s | of which the parent | speed-up (wall) |",
    "diagnostics: CPU s | share of the 1-core CPU | same draws on 1 and 4 cores |\n")
cat("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|\n")
for (i in seq_len(nrow(res))) {
  r <- res[i, ]
  cat(sprintf("| %s | %s | %s | %s | %s | %s | **%s** | %s | **%s %%** | %s |\n", r$problem,
              f(r$wall1), f(r$cpu1), f(r$wall4), f(r$cpu4), f(r$parent4), f(r$speedup_wall),
              f(r$diag_cpu, 3), f(100 * r$diag_share, 1), r$same_draws_1_4))
}
cat("\nPer iteration (one chain, burn-in difference), against the floor in the same process\n\n")
cat("| problem | K | iteration us | floor us | ratio | min ESS coefficients | ESS tau | ESS sigma | max R-hat |\n")
cat("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n")
for (i in seq_len(nrow(res))) {
  r <- res[i, ]
  cat(sprintf("| %s | %d | %s | %s | **%s** | %.0f | %.0f | %.0f | %.3f |\n", r$problem, r$K,
              f(r$iter_us, 1), f(r$floor_us, 1), f(r$ratio), r$min_ess_coef, r$ess_tau,
              r$ess_sigma, r$rhat_max))
}
