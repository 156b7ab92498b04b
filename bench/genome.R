# Genome-scale numbers of predictors: many thousands of candidate columns on a
# few hundred observations, what expression and genotype data look like.
#
#   Rscript bench/genome.R                         # every problem, this checkout (about 30 min)
#   Rscript bench/genome.R --only=p20k,bayesreg    # some of them
#   Rscript bench/genome.R --ref-lib=DIR           # also time the build installed in DIR
#   Rscript bench/genome.R --lib=DIR --seeds=1,2,3 --only=p2k,p20k
#
# Problems (iid N(0, 1) columns, the ten non-zero coefficients of
# bench/common.R, noise sd 1, s0 = nu0 = 1):
#
#   p2k       (200, 2000): the default fit, 4 chains of 2000 after 1000, cores = 4;
#   p20k      (500, 20000): the same default fit;
#   p100k     (1000, 100000): 4 chains, thin = 10, --draws100k draws after
#             --burn100k iterations (default 400 and 3000), cores = 4;
#   bayesreg  (500, 20000): bayesreg's horseshoe, one chain of --bayesreg
#             draws (default 40) after 20, from bench/lib (bench/setup.R);
#   iter2k, iter20k  one iteration at (200, 2000) and (500, 20000) against
#             the floor of its sweep, and the cost of an exact joint draw
#             of the coefficients through the n x n system (see
#             iteration_child()).
#
# One child R process per problem and seed, BLAS on one thread. The parent
# times nothing itself: each child reports the wall and CPU time of the call
# (its forked workers' CPU included), and the parent samples the memory of
# the child and all its descendants from /proc every 2 s (reading the smaps
# of a large process walks its page tables; more often takes most of a
# core): the largest sum of their proportional set sizes (Pss, shared pages
# split among the processes that map them, so the design that forked
# workers share counts once) and of their resident sizes (Rss, shared pages
# counted in each).
# ESS is rank-normalized over the pooled chains (the fit's own diagnostics
# for quorvel's coefficients, posterior's ess_bulk and ess_tail otherwise);
# "min-ESS/s" is the smaller of the minimum bulk and minimum tail ESS over
# the coefficients per second of wall time of the whole call.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
source(file.path("bench", "common.R"))
peer_lib <- normalizePath(file.path("bench", "lib"), mustWork = FALSE)

problems <- list(
  p2k = list(n = 200, p = 2000, label = "(200, 2000)"),
  p20k = list(n = 500, p = 20000, label = "(500, 20000)"),
  p100k = list(n = 1000, p = 1e5, label = "(1000, 100000), thin = 10"),
  bayesreg = list(n = 500, p = 20000, label = "(500, 20000), bayesreg"),
  iter2k = list(n = 200, p = 2000, label = "(200, 2000), one iteration"),
  iter20k = list(n = 500, p = 20000, label = "(500, 20000), one iteration")
)

# One iteration of the default sampler against the floor of its sweep, in
# the same process: one chain with burn = 100 + K against one with burn = 100
# (everything else cancels), over K, against p dot products and p axpys of
# length n over X (bench/floor-sweep.cpp), 2 n p multiply-adds; processor
# time, the fastest of 3 interleaved repetitions. Also what one exact joint
# draw of the coefficients given local variances through the n x n system
# costs at its core: X D X' (n^2 p / 2 multiply-adds) and its Cholesky factor.
iteration_child <- function(pr, lib) {
  .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(quorvel))
  d <- make_problem(pr$n, pr$p, 0, 1)
  cpu <- function(expr) {
    t0 <- proc.time()
    force(expr)
    sum((proc.time() - t0)[c("user.self", "sys.self")])
  }
  fit_burn <- function(burn) {
    set.seed(7)
    cpu(suppressWarnings(quorvel(d$X, d$y, s0 = 1, nu0 = 1, chains = 1, n_draws = 10,
                                 burn = burn, thin = 1L, progress = FALSE)))
  }
  K <- if (pr$p > 5000) 150L else 1500L
  Rcpp::sourceCpp(file.path("bench", "floor-sweep.cpp"),
                  cacheDir = file.path(tempdir(), "floor"))
  xs <- scale(d$X)
  w <- sqrt(stats::rexp(pr$p))
  short <- long <- fl <- joint <- Inf
  for (r in 1:3) {
    short <- min(short, fit_burn(100L))
    long <- min(long, fit_burn(100L + K))
    fl <- min(fl, axpy_floor_resid(xs, K)$seconds)
    joint <- min(joint, cpu({
      M <- tcrossprod(sweep(xs, 2L, w, `*`))
      diag(M) <- diag(M) + 1
      chol(M)
    }))
  }
  per <- (long - short) / K
  list(problem = "iter", label = pr$label, n = pr$n, p = pr$p, K = K, iter_ms = 1e3 * per,
       floor_ms = 1e3 * fl / K, ratio = per / (fl / K), joint_ms = 1e3 * joint,
       joint_iters = joint / per)
}

# ---- the child: one fit ---------------------------------------------------------

child <- function(a) {
  writeLines(as.character(Sys.getpid()), a$pidfile)
  pr <- problems[[a$problem]]
  if (startsWith(a$problem, "iter")) return(iteration_child(pr, a$lib))
  seed <- as.integer(a$seed)
  d <- make_problem(pr$n, pr$p, 0, seed)
  b_true <- numeric(pr$p)
  b_true[1:10] <- c(3, -3, 2, -2, 1.5, -1.5, 1, -1, 0.5, -0.5)
  timed <- function(expr) {
    invisible(gc(FALSE))
    t0 <- proc.time()
    value <- force(expr)
    dt <- proc.time() - t0
    list(value = value, wall = dt[["elapsed"]],
         cpu = sum(dt[c("user.self", "sys.self", "user.child", "sys.child")], na.rm = TRUE))
  }
  if (a$problem == "bayesreg") {
    .libPaths(c(peer_lib, .libPaths()))
    suppressPackageStartupMessages(library(bayesreg))
    df <- data.frame(y = d$y, d$X)
    rm(d)
    draws <- as.integer(a$bayesreg)
    set.seed(seed + 1L)
    t <- timed(bayesreg::bayesreg(y ~ ., data = df, model = "normal", prior = "horseshoe",
                                  n.samples = draws, burnin = 20L, thin = 1, n.cores = 1))
    beta <- t(t$value$beta)
    tau <- sqrt(drop(t$value$tau2))
    sigma <- sqrt(drop(t$value$sigma2))
    chains <- 1L
    rhat <- NA_real_
    info <- sprintf("%d draws after 20", draws)
  } else {
    .libPaths(c(a$lib, .libPaths()))
    suppressPackageStartupMessages(library(quorvel))
    big <- a$problem == "p100k"
    args <- list(d$X, d$y, s0 = 1, nu0 = 1, cores = 4L, progress = FALSE)
    if (big) {
      args <- c(args, list(n_draws = as.integer(a$draws100k), burn = as.integer(a$burn100k),
                           thin = 10L))
    }
    rm(d)
    set.seed(seed + 1L)
    t <- timed(suppressWarnings(do.call(quorvel, args)))
    fit <- t$value
    rm(args)
    beta <- fit$draws[, -1L, drop = FALSE]
    tau <- fit$tau
    sigma <- fit$sigma
    chains <- fit$settings$chains
    rhat <- max(fit$diagnostics[, "rhat"], na.rm = TRUE)
    # quorvel's own rank-normalized ESS (compiled; the same values as
    # posterior's to about 1e-14), which posterior would take 10 ms per
    # parameter to recompute: 20 minutes at p = 100000.
    dg <- fit$diagnostics
    info <- sprintf("%d x %d after %d%s, %s / %s", chains, fit$settings$n_draws,
                    fit$settings$burn, if (big) ", thin 10" else "", fit$settings$beta_update,
                    fit$tau_info$update %||% "")
    rm(fit)
  }
  as_chains <- function(v) matrix(v, ncol = chains)
  ess2 <- function(v) {
    m <- as_chains(v)
    c(bulk = posterior::ess_bulk(m), tail = posterior::ess_tail(m))
  }
  if (exists("dg", inherits = FALSE)) {
    coef_rows <- setdiff(rownames(dg), c("(Intercept)", "sigma", "tau"))
    e <- t(dg[coef_rows, c("ess_bulk", "ess_tail")])
  } else {
    e <- vapply(seq_len(ncol(beta)), function(j) ess2(beta[, j]), numeric(2))
  }
  worst <- which.min(pmin(e[1L, ], e[2L, ]))
  mu <- colMeans(beta)
  list(problem = a$problem, label = pr$label, seed = seed, info = info,
       wall = t$wall, cpu = t$cpu, draws_mb = 8 * length(beta) / 2^20,
       min_bulk = min(e[1L, ]), min_tail = min(e[2L, ]), worst = worst,
       worst_true = b_true[worst],
       tau = ess2(tau), sigma = ess2(sigma), rhat = rhat,
       rmse = sqrt(mean((mu - b_true)^2)), tau_mean = mean(tau))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

if (!is.null(arg_value("child"))) {
  keys <- c("problem", "seed", "lib", "out", "pidfile", "bayesreg", "draws100k", "burn100k")
  a <- stats::setNames(lapply(keys, arg_value, default = ""), keys)
  a$problem <- arg_value("child")
  saveRDS(child(a), a$out)
  quit(save = "no")
}

# ---- the parent: one child per problem, its memory sampled ----------------------

# Pss and Rss (kB) summed over pid and its descendants, found through the
# kernel's lists of each thread's children.
tree_memory <- function(pid) {
  children <- function(p) {
    tasks <- list.files(file.path("/proc", p, "task"))
    kids <- unlist(lapply(tasks, function(t) {
      x <- tryCatch(readLines(file.path("/proc", p, "task", t, "children"), warn = FALSE),
                    error = function(e) character(), warning = function(w) character())
      if (length(x)) as.integer(strsplit(trimws(x), " +")[[1L]])
    }))
    kids[!is.na(kids)]
  }
  tree <- pid
  todo <- pid
  while (length(todo)) {
    more <- setdiff(unlist(lapply(todo, children)), tree)
    tree <- c(tree, more)
    todo <- more
  }
  kb <- function(p, key) {
    x <- tryCatch(readLines(file.path("/proc", p, "smaps_rollup"), warn = FALSE),
                  error = function(e) character(), warning = function(w) character())
    v <- grep(paste0("^", key, ":"), x, value = TRUE)
    if (length(v)) as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", v[1L])) else 0
  }
  c(pss = sum(vapply(tree, kb, 0, key = "Pss")), rss = sum(vapply(tree, kb, 0, key = "Rss")),
    procs = length(tree))
}

run_problem <- function(problem, seed, lib, opts) {
  out <- tempfile(fileext = ".rds")
  pidfile <- tempfile()
  cargs <- c(if (problem == "bayesreg") "--max-ppsize=500000", "bench/genome.R",
             paste0("--child=", problem), paste0("--seed=", seed), paste0("--lib=", lib),
             paste0("--out=", out), paste0("--pidfile=", pidfile),
             paste0("--", names(opts), "=", unlist(opts)))
  env <- c(OPENBLAS_NUM_THREADS = "1", OMP_NUM_THREADS = "1", MKL_NUM_THREADS = "1")
  old <- Sys.getenv(names(env), unset = NA)
  do.call(Sys.setenv, as.list(env))
  on.exit(for (k in names(old)) if (is.na(old[[k]])) Sys.unsetenv(k) else
    do.call(Sys.setenv, stats::setNames(list(old[[k]]), k)), add = TRUE)
  system2(file.path(R.home("bin"), "Rscript"), cargs, wait = FALSE)
  peak <- c(pss = 0, rss = 0, procs = 0)
  pid <- NA
  repeat {
    Sys.sleep(2)
    if (is.na(pid) && file.exists(pidfile)) pid <- as.integer(readLines(pidfile, warn = FALSE))
    if (!is.na(pid)) {
      if (!file.exists(file.path("/proc", pid))) break
      m <- tree_memory(pid)
      peak <- c(pss = max(peak[["pss"]], m[["pss"]]), rss = max(peak[["rss"]], m[["rss"]]),
                procs = max(peak[["procs"]], m[["procs"]]))
    }
  }
  if (!file.exists(out)) stop("problem ", problem, " (seed ", seed, ") failed", call. = FALSE)
  res <- readRDS(out)
  res$peak_pss_mb <- peak[["pss"]] / 1024
  res$peak_rss_mb <- peak[["rss"]] / 1024
  res$procs <- peak[["procs"]]
  res
}

if (!requireNamespace("posterior", quietly = TRUE)) {
  stop("posterior is needed: on Debian `apt-get install -y r-cran-posterior`.", call. = FALSE)
}
lib <- arg_value("lib")
if (is.null(lib)) {
  source(file.path("tools", "deps.R"))
  quorvel_deps()
  lib <- quorvel_install(file.path(tempdir(), "quorvel-genome-lib"))
}
libs <- c(this = normalizePath(lib))
if (!is.null(arg_value("ref-lib"))) libs <- c(libs, reference = normalizePath(arg_value("ref-lib")))
only <- arg_value("only")
which_p <- if (is.null(only)) names(problems) else strsplit(only, ",")[[1L]]
seeds <- as.integer(strsplit(arg_value("seeds", "1"), ",")[[1L]])
opts <- list(bayesreg = arg_value("bayesreg", "40"), draws100k = arg_value("draws100k", "400"),
             burn100k = arg_value("burn100k", "3000"))
if ("bayesreg" %in% which_p &&
    !requireNamespace("bayesreg", lib.loc = c(peer_lib, .libPaths()), quietly = TRUE)) {
  stop("bayesreg is not in bench/lib: run Rscript bench/setup.R or install it there.",
       call. = FALSE)
}

cat("nproc:", parallel::detectCores(), " load average:",
    readLines("/proc/loadavg", warn = FALSE), "\n", R.version.string, "\n")
rows <- list()
for (problem in which_p) {
  for (seed in seeds) {
    for (build in if (problem == "bayesreg") "this" else names(libs)) {
      r <- run_problem(problem, seed, libs[[build]], opts)
      r$build <- if (problem == "bayesreg") "bayesreg" else build
      rows[[length(rows) + 1L]] <- r
      cat(sprintf("done: %s seed %d %s (%.0f s)\n", problem, seed, r$build, r$wall %||% NA))
      saveRDS(rows, arg_value("rds", file.path(tempdir(), "genome.rds")))
    }
  }
}

f <- function(x, d = 2) formatC(x, format = "fg", digits = d, flag = "#")
its <- Filter(function(r) identical(r$problem, "iter"), rows)
rows <- Filter(function(r) !identical(r$problem, "iter"), rows)
if (length(its)) {
  cat("\n| problem | build | K | iteration ms | floor ms | ratio | n x n joint draw ms | in iterations |\n")
  cat("|---|---|---:|---:|---:|---:|---:|---:|\n")
  for (r in its) {
    cat(sprintf("| %s | %s | %d | %.2f | %.2f | **%.2f** | %.0f | %.0f |\n", r$label, r$build,
                r$K, r$iter_ms, r$floor_ms, r$ratio, r$joint_ms, r$joint_iters))
  }
}
cat("\n| problem | build | seed | run | wall s | CPU s | peak Pss MB | peak Rss MB |",
    "draws MB | min bulk ESS | min tail ESS | worst (true) | min-ESS/s |",
    "tau bulk / tail ESS | tau ESS/s | sigma bulk / tail | max R-hat | RMSE |\n")
cat("|---|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|\n")
for (r in rows) {
  me <- min(r$min_bulk, r$min_tail)
  cat(sprintf("| %s | %s | %d | %s | %.1f | %.1f | %.0f | %.0f | %.0f | %.1f | %.1f | x%d (%g) | **%s** | %.0f / %.0f | %s | %.0f / %.0f | %.3f | %.5f |\n",
              r$label, r$build, r$seed, r$info, r$wall, r$cpu, r$peak_pss_mb, r$peak_rss_mb,
              r$draws_mb, r$min_bulk, r$min_tail, r$worst, r$worst_true, f(me / r$wall, 3),
              r$tau[["bulk"]], r$tau[["tail"]], f(min(r$tau) / r$wall, 3),
              r$sigma[["bulk"]], r$sigma[["tail"]], r$rhat, r$rmse))
}
