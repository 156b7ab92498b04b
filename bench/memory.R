# Memory at p >> n: the peak memory of a whole quorvel() fit at (500, 20000),
# from the operating system, against the size of the draws it keeps.
#
#   Rscript bench/memory.R                  # installs this checkout privately
#   Rscript bench/memory.R --lib=DIR        # measures the build installed in DIR
#   Rscript bench/memory.R --only=1,3 --out=FILE.rds
#   Rscript bench/memory.R --only=5         # the logistic fit alone
#
# One child R process per problem (BLAS on one thread). The parent samples,
# every 0.2 s while the child runs, the memory of the child's whole process
# tree (the child and the worker processes it forks for its chains): the sum
# of their resident set sizes (RSS, which counts pages shared between the
# parent and its forks once per process) and of their proportional set sizes
# (PSS, which splits shared pages among the processes that map them, so that
# the sum is the memory the tree takes). The child reports its own VmHWM
# (the kernel's high-water mark of its resident set), its memory before the
# fit (R, quorvel and the simulated data), and its wall and CPU time (its
# workers' included). With chains in workers the table also gives the PSS
# while they run (the 90th percentile of the samples with every worker
# alive) and the peak over it: what handing their draws back adds.
#
# Problems: X with iid N(0, 1) columns, ten non-zero coefficients (as in
# bench/common.R), s0 = nu0 = 1; 1 chain of 5000 draws after 1000, and the
# default 4 chains of 2000 draws after 1000 with cores = 4; each with every
# coefficient's draws kept and with the draws of 20 coefficients kept
# (keep_draws = 1:20; builds without keep_draws skip these); and a logistic
# fit of the same design (the default slab), 1 chain of 2000 draws.
local({
  file_arg <- grep("^--file=.*memory[.]R$", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
source(file.path("bench", "common.R"))

problems <- list(
  list(label = "1 chain x 5000, all kept", chains = 1L, cores = 1L, n_draws = 5000L,
       keep = NULL),
  list(label = "4 chains x 2000, cores = 4, all kept", chains = 4L, cores = 4L,
       n_draws = 2000L, keep = NULL),
  list(label = "1 chain x 5000, keep_draws = 1:20", chains = 1L, cores = 1L,
       n_draws = 5000L, keep = 1:20),
  list(label = "4 chains x 2000, cores = 4, keep_draws = 1:20", chains = 4L, cores = 4L,
       n_draws = 2000L, keep = 1:20),
  list(label = "binomial, 1 chain x 2000, all kept", chains = 1L, cores = 1L,
       n_draws = 2000L, keep = NULL, family = "binomial")
)
n <- as.integer(arg_value("n", "500"))
p <- as.integer(arg_value("p", "20000"))
burn <- as.integer(arg_value("burn", "1000"))

# ---- the child: one problem -----------------------------------------------

kb_of <- function(field, pid = "self") {
  s <- readLines(file.path("/proc", pid, "status"))
  line <- grep(paste0("^", field, ":"), s, value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}

child <- function(k, lib, out) {
  .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(quorvel))
  pr <- problems[[k]]
  has_keep <- "keep_draws" %in% names(formals(quorvel:::check_settings))
  if (!is.null(pr$keep) && !has_keep) {
    saveRDS(list(skipped = TRUE), out)
    return(invisible())
  }
  d <- make_problem(n, p, 0, seed = 1)
  args <- list(d$X, d$y, s0 = 1, nu0 = 1, chains = pr$chains, cores = pr$cores,
               n_draws = pr$n_draws, burn = burn, thin = 1L, progress = FALSE)
  if (identical(pr$family, "binomial")) {
    # The same design, a 0/1 response from half its linear predictor.
    args[[2L]] <- stats::rbinom(n, 1, stats::plogis((d$y - stats::rnorm(n)) / 2))
    args$s0 <- args$nu0 <- NULL
    args$family <- stats::binomial()
  }
  if (!is.null(pr$keep)) args$keep_draws <- pr$keep
  invisible(gc(FALSE))
  before <- kb_of("VmRSS")
  set.seed(7)
  t0 <- proc.time()
  fit <- suppressWarnings(do.call(quorvel, args))
  dt <- proc.time() - t0
  # The fit's own peak: what follows is the benchmark's.
  hwm <- kb_of("VmHWM")
  file.create(paste0(out, ".done"))
  dg <- fit$diagnostics
  coef_rows <- setdiff(rownames(dg), c("sigma", "tau"))
  # The quantiles of every coefficient, after the clock: from the draws, or
  # from the summaries of those not kept.
  probs <- c(0.025, 0.5, 0.975)
  quants <- quorvel:::coef_quantiles(fit, coef_rows, probs)
  saveRDS(list(
    diagnostics = dg, quantiles = quants, sd = quorvel:::coef_sd(fit, coef_rows),
    wall = dt[["elapsed"]],
    cpu = sum(dt[c("user.self", "sys.self", "user.child", "sys.child")], na.rm = TRUE),
    hwm = hwm, before = before,
    draws_bytes = as.double(object.size(fit$draws)),
    kept = ncol(fit$draws),
    min_ess = min(pmin(dg[coef_rows, "ess_bulk"], dg[coef_rows, "ess_tail"]), na.rm = TRUE),
    ess_tau = min(dg["tau", c("ess_bulk", "ess_tail")]),
    ess_sigma = if ("sigma" %in% rownames(dg)) min(dg["sigma", c("ess_bulk", "ess_tail")]) else NA,
    fit_bytes = as.double(object.size(fit))), paste0(out, ".part"))
  # Renamed once written: the parent reads it as soon as it appears.
  file.rename(paste0(out, ".part"), out)
}

# ---- the parent: the process tree's memory --------------------------------

descendants <- function(pid) {
  stats <- list.files("/proc", pattern = "^[0-9]+$")
  ppid <- vapply(stats, function(s) {
    line <- tryCatch(readLines(file.path("/proc", s, "stat"), warn = FALSE),
                     error = function(e) "")
    if (!length(line) || !nzchar(line)) return(NA_integer_)
    as.integer(strsplit(sub(".*\\) ", "", line), " ")[[1L]][2L])
  }, integer(1L))
  tree <- as.character(pid)
  repeat {
    more <- setdiff(names(ppid)[!is.na(ppid) & ppid %in% as.integer(tree)], tree)
    if (!length(more)) return(tree)
    tree <- c(tree, more)
  }
}

tree_memory <- function(pid) {
  tree <- descendants(pid)
  rss <- pss <- 0
  for (q in tree) {
    r <- tryCatch(kb_of("VmRSS", q), error = function(e) 0)
    s <- tryCatch({
      l <- readLines(file.path("/proc", q, "smaps_rollup"), warn = FALSE)
      as.numeric(gsub("[^0-9]", "", grep("^Pss:", l, value = TRUE)[1L])) * 1024
    }, error = function(e) 0)
    if (length(r) && !is.na(r)) rss <- rss + r
    if (length(s) && !is.na(s)) pss <- pss + s
  }
  c(rss = rss, pss = pss, procs = length(tree))
}

run_problem <- function(k, lib) {
  out <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf("setwd(%s)", deparse(getwd())),
               sprintf("source(%s)", deparse(file.path(getwd(), "bench", "memory.R"))),
               sprintf("child(%d, %s, %s)", k, deparse(lib), deparse(out))), script)
  cmd <- sprintf("OMP_NUM_THREADS=1 QUORVEL_BENCH_CHILD=1 %s --vanilla %s > %s 2>&1 & echo $!",
                 shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script),
                 shQuote(paste0(out, ".log")))
  pid <- as.integer(system(cmd, intern = TRUE))
  peak <- c(rss = 0, pss = 0, procs = 0)
  trace <- list()
  t0 <- Sys.time()
  # Sampled until the child has its fit (it then computes the comparisons).
  while (file.exists(file.path("/proc", pid)) && !file.exists(paste0(out, ".done"))) {
    st <- tryCatch(readLines(file.path("/proc", pid, "stat"), warn = FALSE),
                   error = function(e) "")
    if (length(st) && grepl("\\) Z ", st)) break
    m <- suppressWarnings(tree_memory(pid))
    peak <- pmax(peak, m)
    trace[[length(trace) + 1L]] <- c(t = as.double(Sys.time() - t0, units = "secs"), m)
    Sys.sleep(0.2)
  }
  while (file.exists(file.path("/proc", pid)) && !file.exists(out)) Sys.sleep(0.5)
  if (!file.exists(out)) {
    stop("problem ", k, " failed:\n", paste(readLines(paste0(out, ".log")), collapse = "\n"))
  }
  trace <- do.call(rbind, trace)
  # The level while the chains run: the 90th percentile of the PSS while
  # every worker was alive (the hand-back of the draws, a second or so, lies
  # above it when it makes a copy); the peak against it is the hand-back's.
  workers <- max(trace[, "procs"]) - 1
  running <- if (workers > 0) {
    stats::quantile(trace[trace[, "procs"] == workers + 1, "pss"], 0.9, names = FALSE)
  } else NA
  c(readRDS(out), list(peak_rss = peak[["rss"]], peak_pss = peak[["pss"]],
                       procs = peak[["procs"]], running_pss = running, trace = trace))
}

if (!nzchar(Sys.getenv("QUORVEL_BENCH_CHILD"))) {
  lib <- arg_value("lib")
  if (is.null(lib)) {
    source(file.path("tools", "deps.R"))
    lib <- quorvel_install(file.path(tempdir(), "quorvel-memory-lib"))
  }
  lib <- normalizePath(lib)
  only <- arg_value("only")
  ks <- if (is.null(only)) seq_along(problems) else as.integer(strsplit(only, ",")[[1L]])
  results <- list()
  cat("| problem | draws' own size (GB) | fit$draws (GB) | before the fit (GB) | VmHWM (GB) |",
      "peak tree RSS (GB) | peak tree PSS (GB) | (PSS - before) / fit$draws | wall (s) |",
      "CPU (s) | min coefficient ESS | tau ESS | sigma ESS | PSS while the workers run (GB) |",
      "peak / that |\n")
  cat("|---|", rep("---:|", 14), "\n", sep = "")
  for (k in ks) {
    r <- run_problem(k, lib)
    results[[problems[[k]]$label]] <- r
    if (isTRUE(r$skipped)) next
    gb <- 2^30
    pr <- problems[[k]]
    own <- 8 * pr$chains * pr$n_draws * (p + 1)
    cat(sprintf(paste0("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.0f | %.0f ",
                       "| %.3g | %.3g | %.3g | %.2f | %.3f |\n"),
                pr$label, own / gb, r$draws_bytes / gb, r$before / gb, r$hwm / gb,
                r$peak_rss / gb, r$peak_pss / gb,
                (r$peak_pss - r$before) / max(r$draws_bytes, 1), r$wall, r$cpu,
                r$min_ess, r$ess_tau, r$ess_sigma, r$running_pss / gb,
                r$peak_pss / r$running_pss))
  }
  out <- arg_value("out")
  if (!is.null(out)) saveRDS(results, out)
  # The summaries of the coefficients not kept against the exact estimators
  # on the same draws (the same seed, every draw kept).
  for (pair in list(c(1L, 3L), c(2L, 4L))) {
    a <- results[[problems[[pair[1L]]]$label]]
    b <- results[[problems[[pair[2L]]]$label]]
    if (is.null(a) || is.null(b) || isTRUE(b$skipped)) next
    rows <- setdiff(rownames(b$diagnostics), c("(Intercept)", paste0("x", problems[[pair[2L]]]$keep),
                                               "sigma", "tau"))
    cat("\n", problems[[pair[2L]]]$label, ": summaries of ", length(rows),
        " coefficients against the full fit\n", sep = "")
    err <- abs(b$quantiles[rows, ] - a$quantiles[rows, ]) / a$sd[rows]
    cat("  |quantile error| / sd at 2.5, 50, 97.5 %: median",
        paste(signif(apply(err, 2L, median), 2), collapse = ", "), "; 99th percentile",
        paste(signif(apply(err, 2L, quantile, 0.99), 2), collapse = ", "), "; max",
        paste(signif(apply(err, 2L, max), 2), collapse = ", "), "\n")
    cat("  |R-hat difference|: median", signif(median(abs(b$diagnostics[rows, "rhat"] -
                                                            a$diagnostics[rows, "rhat"])), 2),
        "; max", signif(max(abs(b$diagnostics[rows, "rhat"] - a$diagnostics[rows, "rhat"])), 2),
        "\n")
    for (k in c("ess_bulk", "ess_tail", "mcse")) {
      r <- b$diagnostics[rows, k] / a$diagnostics[rows, k]
      cat("  ", k, " ratio to the exact: quantiles 5, 50, 95 %: ",
          paste(signif(quantile(r, c(0.05, 0.5, 0.95), na.rm = TRUE), 3), collapse = ", "),
          "; share within a factor 2.5: ", signif(mean(r > 0.4 & r < 2.5, na.rm = TRUE), 3),
          if (k != "mcse") paste0("; minimum ", signif(min(a$diagnostics[rows, k]), 3),
                                  " exact, ", signif(min(b$diagnostics[rows, k]), 3),
                                  " from the summaries"), "\n", sep = "")
    }
  }
}
