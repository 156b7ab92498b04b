# The logistic and Student-t families: effective sample size per second of
# the whole call, quorvel against bayesreg (logistic and t models) and
# rstanarm's stan_glm(prior = hs()).
#
#   Rscript bench/families.R [--quick] [--seeds=3] [--stan-seeds=1] [--jobs=1]
#                            [--only=iid,ar,t,separable,imbalanced]
#                            [--samplers=quorvel,bayesreg,rstanarm]
#                            [--timeout=1200] [--lib=DIR] [--out=FILE]
#   Rscript bench/families.R --summarize=bench/families.rds [--out=FILE]
#
# The peers (bayesreg from CRAN into bench/lib; rstanarm from Debian,
# r-cran-rstanarm) are never dependencies of the package; this checkout is
# installed into a private library unless --lib names an installed build.
# Each fit runs in its own child R process (BLAS and OpenMP on one thread),
# the packages loaded before the clock starts; `--jobs` children run at a
# time. Times are of the whole call (for quorvel the default call: 4 chains
# of 2000 draws after 1000, one core, diagnostics included), elapsed and
# processor time (user + system, children included). ESS: posterior's
# rank-normalized bulk and tail ESS, the minimum over the coefficients (the
# intercept apart), and the intercept, tau and sigma on their own; ESS/s per processor
# second and per elapsed second. Each figure is the median over `seeds`
# seeds of the data and the sampler (`stan-seeds` for rstanarm, which is
# slow). A fit still running after `timeout` seconds is stopped and
# reported as such (rstanarm at (200, 1000) takes well over an hour).
# Writes a markdown table to FILE (default bench/families.md) and the
# raw results beside it (.rds); --summarize makes the table again from such
# a file without running anything.
#
# Problems (X iid N(0, 1) columns or AR(1) columns with rho 0.9; the ten
# non-zero coefficients 3, -3, 2, -2, 1.5, -1.5, 1, -1, 0.5, -0.5 of the
# other benchmarks, halved on the logit scale):
#   iid         logistic, (1000, 100), intercept 0
#   ar          logistic, AR(0.9) design, (500, 100)
#   t           Student-t errors (df 5, scale 1), (1000, 100); fitted with df 5
#   separable   logistic, (200, 1000): p > n, the classes separable
#   imbalanced  logistic, (1000, 100), intercept set for 5 % ones
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
source(file.path("bench", "common.R"))
args <- commandArgs(trailingOnly = TRUE)
peer_lib <- normalizePath(file.path("bench", "lib"), mustWork = FALSE)

problem_table <- list(
  iid = list(label = "iid logistic (1000, 100)", n = 1000, p = 100, rho = 0, family = "binomial"),
  ar = list(label = "AR(0.9) logistic (500, 100)", n = 500, p = 100, rho = 0.9,
            family = "binomial"),
  t = list(label = "Student-t df 5 (1000, 100)", n = 1000, p = 100, rho = 0, family = "student"),
  separable = list(label = "separable logistic (200, 1000)", n = 200, p = 1000, rho = 0,
                   family = "binomial"),
  imbalanced = list(label = "imbalanced logistic, 5 % ones (1000, 100)", n = 1000, p = 100,
                    rho = 0, family = "binomial", ones = 0.05))

make_family_problem <- function(key, seed) {
  s <- problem_table[[key]]
  pr <- make_problem(s$n, s$p, s$rho, seed)
  if (s$family == "student") {
    b <- c(3, -3, 2, -2, 1.5, -1.5, 1, -1, 0.5, -0.5, numeric(s$p - 10))
    pr$y <- drop(pr$X %*% b) + stats::rt(s$n, 5)
    return(pr)
  }
  b <- c(3, -3, 2, -2, 1.5, -1.5, 1, -1, 0.5, -0.5, numeric(s$p - 10)) / 2
  eta <- drop(pr$X %*% b)
  a <- if (is.null(s$ones)) 0 else
    stats::uniroot(function(a) mean(stats::plogis(a + eta)) - s$ones, c(-30, 30))$root
  pr$y <- stats::rbinom(s$n, 1, stats::plogis(a + eta))
  pr
}

# ---- the child: one fit -------------------------------------------------------

# Each sampler returns the draws of the coefficients as an iterations x
# chains x p array, of tau and sigma as iterations x chains matrices (NULL
# where the sampler does not report them), and the warnings of the call.
fit_one <- function(sampler, key, pr, quick) {
  s <- problem_table[[key]]
  warned <- character()
  keep_warning <- function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  }
  df <- data.frame(y = pr$y, pr$X)
  res <- withCallingHandlers(switch(sampler,
    quorvel = {
      fam <- if (s$family == "student") quorvel::student(5) else stats::binomial()
      fit <- quorvel::quorvel(pr$X, pr$y, family = fam, cores = 1L, progress = FALSE,
                              n_draws = if (quick) 500L else 2000L,
                              burn = if (quick) 250L else 1000L)
      a <- as.array(fit)
      list(beta = a[, , colnames(pr$X), drop = FALSE], tau = a[, , "tau"],
           intercept = a[, , "(Intercept)"],
           sigma = if (s$family == "student") a[, , "sigma"],
           rhat_quorvel = max(fit$diagnostics[, "rhat"], na.rm = TRUE))
    },
    bayesreg = {
      draws <- if (quick) 1000L else 4000L
      if (s$family == "binomial") df$y <- factor(df$y)
      fit <- bayesreg::bayesreg(y ~ ., data = df,
                                model = if (s$family == "student") "t" else "logistic",
                                prior = "horseshoe", n.samples = draws,
                                burnin = if (quick) 500L else 1000L, thin = 1, t.dof = 5,
                                n.cores = 1)
      list(beta = array(t(fit$beta), c(draws, 1L, ncol(pr$X))),
           tau = matrix(sqrt(drop(fit$tau2))), intercept = matrix(drop(fit$beta0)),
           sigma = if (s$family == "student") matrix(sqrt(drop(fit$sigma2))))
    },
    rstanarm = {
      fit <- rstanarm::stan_glm(y ~ ., data = df, family = stats::binomial(),
                                prior = rstanarm::hs(), chains = 4, cores = 1,
                                iter = if (quick) 1000L else 2000L, refresh = 0,
                                seed = pr$seed)
      a <- as.array(fit)
      list(beta = a[, , colnames(pr$X), drop = FALSE], intercept = a[, , "(Intercept)"])
    },
    stop("unknown sampler ", sampler)), warning = keep_warning)
  res$warnings <- unique(warned)
  res
}

run_child <- function(a) {
  writeLines(as.character(Sys.getpid()), paste0(a[["out"]], ".pid"))
  .libPaths(c(if (nzchar(a[["lib"]])) a[["lib"]], peer_lib, .libPaths()))
  key <- a[["problem"]]
  seed <- as.integer(a[["seed"]])
  pr <- make_family_problem(key, seed)
  pr$seed <- seed
  sampler <- a[["sampler"]]
  suppressPackageStartupMessages(library(sampler, character.only = TRUE))
  suppressPackageStartupMessages(library(posterior))
  set.seed(seed + 1000L)
  t0 <- proc.time()
  res <- fit_one(sampler, key, pr, a[["quick"]] == "1")
  el <- proc.time() - t0
  cpu <- el[["user.self"]] + el[["sys.self"]] + el[["user.child"]] + el[["sys.child"]]
  two <- function(m) c(bulk = posterior::ess_bulk(m), tail = posterior::ess_tail(m))
  e <- apply(res$beta, 3L, function(m) two(matrix(m, nrow = dim(res$beta)[1L])))
  rh <- apply(res$beta, 3L, function(m) posterior::rhat(matrix(m, nrow = dim(res$beta)[1L])))
  out <- list(sampler = sampler, problem = key, seed = seed, cpu = cpu,
              wall = el[["elapsed"]], min_bulk = min(e["bulk", ]), min_tail = min(e["tail", ]),
              worst = dimnames(res$beta)[[3L]][which.min(pmin(e["bulk", ], e["tail", ]))],
              max_rhat = max(rh),
              tau = if (!is.null(res$tau)) two(res$tau) else c(bulk = NA, tail = NA),
              sigma = if (!is.null(res$sigma)) two(res$sigma) else c(bulk = NA, tail = NA),
              intercept = two(res$intercept),
              max_abs_beta = max(abs(res$beta)), warnings = res$warnings,
              draws = prod(dim(res$beta)[1:2]))
  saveRDS(out, a[["out"]])
}

if (length(args) && args[1L] == "--child") {
  kv <- strsplit(args[-1L], "=", fixed = TRUE)
  run_child(stats::setNames(vapply(kv, function(x) paste(x[-1L], collapse = "="), ""),
                            vapply(kv, `[`, "", 1L)))
  quit(save = "no")
}

# ---- the parent ---------------------------------------------------------------

quick <- "--quick" %in% args
seeds <- as.integer(arg_value("seeds", if (quick) "1" else "3"))
stan_seeds <- as.integer(arg_value("stan-seeds", "1"))
jobs <- as.integer(arg_value("jobs", "1"))
timeout <- as.numeric(arg_value("timeout", "1200"))
only <- strsplit(arg_value("only", paste(names(problem_table), collapse = ",")), ",")[[1]]
samplers <- strsplit(arg_value("samplers", "quorvel,bayesreg,rstanarm"), ",")[[1]]
out_file <- arg_value("out", file.path("bench", if (quick) "families-quick.md" else "families.md"))
lib <- arg_value("lib", "")
summarizing <- !is.null(arg_value("summarize"))
if (!summarizing && "quorvel" %in% samplers && !nzchar(lib)) {
  source(file.path("tools", "deps.R"))
  lib <- quorvel_install(file.path(tempdir(), "quorvel-families-lib"))
}
if (!summarizing && "bayesreg" %in% samplers && !requireNamespace("bayesreg", lib.loc = peer_lib, quietly = TRUE)) {
  dir.create(peer_lib, showWarnings = FALSE)
  install.packages("bayesreg", lib = peer_lib)
}
if (!summarizing && "rstanarm" %in% samplers && !requireNamespace("rstanarm", quietly = TRUE)) {
  stop("rstanarm is needed (Debian: apt-get install r-cran-rstanarm), or leave it out ",
       "with --samplers=quorvel,bayesreg.", call. = FALSE)
}

summarize <- arg_value("summarize")
if (is.null(summarize)) {
  tasks <- list()
  for (key in only) for (sampler in samplers) {
    # rstanarm has no Student-t family.
    if (sampler == "rstanarm" && problem_table[[key]]$family == "student") next
    for (k in seq_len(if (sampler == "rstanarm") stan_seeds else seeds)) {
      tasks[[length(tasks) + 1L]] <- list(problem = key, sampler = sampler, seed = 100L * k + 1L,
                                          out = tempfile(fileext = ".rds"))
    }
  }
  script <- normalizePath(file.path("bench", "families.R"))
  launch <- function(tk) {
    cmd <- file.path(R.home("bin"), "Rscript")
    a <- c("--vanilla", shQuote(script), "--child", paste0("problem=", tk$problem),
           paste0("sampler=", tk$sampler), paste0("seed=", tk$seed), paste0("out=", tk$out),
           paste0("lib=", lib), paste0("quick=", as.integer(quick)))
    log <- paste0(tk$out, ".log")
    system2(cmd, a, stdout = log, stderr = log, wait = FALSE,
            env = c("OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1", "MKL_NUM_THREADS=1"))
  }
  # A pool of `jobs` children, polled.
  pending <- seq_along(tasks)
  running <- integer()
  started <- numeric(length(tasks))
  while (length(pending) || length(running)) {
    done <- running[vapply(running, function(i) file.exists(tasks[[i]]$out) ||
                             !is.null(tasks[[i]]$failed), logical(1))]
    for (i in running) {
      # A child that died leaves its log and no result: give up after a while.
      pid_file <- paste0(tasks[[i]]$out, ".pid")
      if (!file.exists(tasks[[i]]$out) && file.exists(pid_file) &&
          proc.time()[["elapsed"]] - started[[i]] > timeout) {
        tools::pskill(as.integer(readLines(pid_file, warn = FALSE)))
        tasks[[i]]$failed <- sprintf("stopped after %.0f s (--timeout)", timeout)
        done <- c(done, i)
        next
      }
      if (!file.exists(tasks[[i]]$out) && file.exists(paste0(tasks[[i]]$out, ".log"))) {
        lg <- readLines(paste0(tasks[[i]]$out, ".log"), warn = FALSE)
        if (any(grepl("^Execution halted", lg))) {
          tasks[[i]]$failed <- paste(tail(lg, 5), collapse = "\n")
          done <- c(done, i)
        }
      }
    }
    for (i in unique(done)) {
      tk <- tasks[[i]]
      if (is.null(tk$failed)) {
        Sys.sleep(0.2)
        r <- readRDS(tk$out)
        cat(sprintf("%-11s %-9s seed %3d: %7.1f s CPU, %7.1f s wall, min bulk %6.0f, tail %6.0f, tau %6.0f, R-hat %.3f%s\n",
                    tk$problem, tk$sampler, tk$seed, r$cpu, r$wall, r$min_bulk, r$min_tail,
                    r$tau[["bulk"]], r$max_rhat,
                    if (length(r$warnings)) paste0("\n    warned: ", paste(r$warnings, collapse = " | ")) else ""))
        tasks[[i]]$result <- r
      } else {
        cat(sprintf("%-11s %-9s seed %3d FAILED:\n%s\n", tk$problem, tk$sampler, tk$seed, tk$failed))
      }
    }
    running <- setdiff(running, done)
    while (length(pending) && length(running) < jobs) {
      i <- pending[1L]
      pending <- pending[-1L]
      launch(tasks[[i]])
      started[i] <- proc.time()[["elapsed"]]
      running <- c(running, i)
    }
    Sys.sleep(1)
  }

  results <- Filter(Negate(is.null), lapply(tasks, `[[`, "result"))
  if (!length(results)) stop("No fit finished; see the messages above.", call. = FALSE)
  saveRDS(results, sub("\\.md$", ".rds", out_file))
} else {
  results <- readRDS(summarize)
}
flat <- do.call(rbind, lapply(results, function(r) data.frame(
  problem = r$problem, sampler = r$sampler, seed = r$seed, cpu = r$cpu, wall = r$wall,
  min_bulk = r$min_bulk, min_tail = r$min_tail, max_rhat = r$max_rhat,
  tau_bulk = r$tau[["bulk"]], tau_tail = r$tau[["tail"]], sigma_bulk = r$sigma[["bulk"]],
  sigma_tail = r$sigma[["tail"]],
  icpt_bulk = if (is.null(r$intercept)) NA else r$intercept[["bulk"]],
  icpt_tail = if (is.null(r$intercept)) NA else r$intercept[["tail"]],
  max_abs_beta = r$max_abs_beta,
  warned = length(r$warnings) > 0, draws = r$draws)))
flat$min_ess <- pmin(flat$min_bulk, flat$min_tail)
flat$ess_cpu <- flat$min_ess / flat$cpu
flat$ess_wall <- flat$min_ess / flat$wall
med <- do.call(rbind, lapply(split(flat, list(flat$problem, flat$sampler), drop = TRUE),
  function(d) {
    num <- vapply(d[, c("cpu", "wall", "min_bulk", "min_tail", "max_rhat", "tau_bulk",
                        "tau_tail", "sigma_bulk", "sigma_tail", "icpt_bulk", "icpt_tail",
                        "max_abs_beta", "ess_cpu",
                        "ess_wall")], stats::median, 0)
    data.frame(problem = d$problem[1], sampler = d$sampler[1], runs = nrow(d),
               t(num), range_cpu = sprintf("%.2f-%.2f", min(d$ess_cpu), max(d$ess_cpu)),
               warned = sum(d$warned))
  }))
med$ratio_cpu <- NA_real_
med$ratio_wall <- NA_real_
med$ratio_stan <- NA_real_
for (i in seq_len(nrow(med))) {
  ref <- med[med$problem == med$problem[i] & med$sampler == "bayesreg", ]
  if (nrow(ref)) {
    med$ratio_cpu[i] <- med$ess_cpu[i] / ref$ess_cpu
    med$ratio_wall[i] <- med$ess_wall[i] / ref$ess_wall
  }
  ref <- med[med$problem == med$problem[i] & med$sampler == "rstanarm", ]
  if (nrow(ref)) med$ratio_stan[i] <- med$ess_cpu[i] / ref$ess_cpu
}
med <- med[order(match(med$problem, names(problem_table)),
                 match(med$sampler, c("quorvel", "bayesreg", "rstanarm"))), ]
fmt <- function(x, d = 0) ifelse(is.na(x), "-", formatC(x, format = "f", digits = d))
lines <- c(
  sprintf("Written by bench/families.R%s on %s: median over the runs (seeds) of each figure.",
          if (quick) " --quick" else "", format(Sys.time(), "%Y-%m-%d %H:%M %Z")),
  "min ESS = min over the coefficients of bulk and tail ESS; ESS/s per CPU and per wall second of the whole call.",
  "",
  paste("| problem | sampler | runs | CPU s | wall s | min bulk | min tail | ESS tau bulk/tail |",
        "ESS sigma bulk/tail | ESS intercept bulk/tail | max R-hat | min ESS/s (CPU) | range | min ESS/s (wall) |",
        "vs bayesreg (CPU) | (wall) | vs rstanarm (CPU) | runs warned |"),
  "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | %d | %.1f | %.1f | %.0f | %.0f | %s / %s | %s / %s | %s / %s | %.3f | %.2f | %s | %.2f | %s | %s | %s | %d |",
          vapply(med$problem, function(k) problem_table[[k]]$label, ""), med$sampler, med$runs,
          med$cpu, med$wall, med$min_bulk, med$min_tail, fmt(med$tau_bulk), fmt(med$tau_tail),
          fmt(med$sigma_bulk), fmt(med$sigma_tail), fmt(med$icpt_bulk), fmt(med$icpt_tail),
          med$max_rhat, med$ess_cpu, med$range_cpu,
          med$ess_wall, ifelse(is.na(med$ratio_cpu), "-", sprintf("**%.1f**", med$ratio_cpu)),
          fmt(med$ratio_wall, 1), fmt(med$ratio_stan, 1), med$warned),
  "",
  sprintf("R %s, %s; BLAS %s; load average at the end %s", getRversion(), R.version$platform,
          basename(sessionInfo()$BLAS), paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
writeLines(lines, out_file)
cat("\n", lines, sep = "\n")
# Every run, for the record.
cat("\nAll runs:\n")
print(flat[, c("problem", "sampler", "seed", "cpu", "wall", "min_bulk", "min_tail", "tau_bulk",
               "sigma_bulk", "icpt_bulk", "max_rhat", "max_abs_beta", "warned")], digits = 3,
      row.names = FALSE)
