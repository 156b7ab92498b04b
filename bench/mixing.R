# Mixing under the horseshoe: effective sample size per second of quorvel's
# two coefficient updates and of Gibbs samplers of other packages.
#
#   Rscript bench/mixing.R [--quick] [--only=1,3] [--samplers=coordinate,bayesreg]
#                          [--lib=DIR] [--out=FILE]
#
# Installs the peers (bayesreg and monomvn from CRAN, horseshoe 0.2.0 from
# CRAN's archive) into bench/lib, never as dependencies of the package, and
# this checkout into a private library unless --lib names an installed build.
# Each fit runs in its own child R process, for its time and peak memory
# (VmHWM of the child). Writes a markdown table to FILE (default
# bench/mixing.md) and the raw results beside it (.rds).
#
# Problems: X with iid N(0, 1) columns (or AR(1) columns, rho 0.9), ten
# non-zero coefficients 3, -3, 2, -2, 1.5, -1.5, 1, -1, 0.5, -0.5, sigma 1.
# ESS: posterior::ess_bulk and ess_tail (rank-normalized), the minimum over the
# coefficients, and bulk ESS of tau and sigma.

args <- commandArgs(trailingOnly = TRUE)
arg_value <- function(name, default = NULL) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}
bench_dir <- if (file.exists("bench/mixing.R")) "bench" else "."
peer_lib <- normalizePath(file.path(bench_dir, "lib"), mustWork = FALSE)

# ---- the child: one fit -------------------------------------------------------

make_problem <- function(n, p, rho, seed) {
  set.seed(seed)
  X <- matrix(stats::rnorm(n * p), n, p)
  if (rho > 0) {
    for (j in 2:p) X[, j] <- rho * X[, j - 1L] + sqrt(1 - rho^2) * X[, j]
  }
  b <- numeric(p)
  nz <- c(3, -3, 2, -2, 1.5, -1.5, 1, -1, 0.5, -0.5)
  b[seq_along(nz)] <- nz
  colnames(X) <- paste0("x", seq_len(p))
  list(X = X, y = drop(X %*% b) + stats::rnorm(n), b = b)
}

peak_mb <- function() {
  st <- readLines("/proc/self/status")
  kb <- as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", st, value = TRUE)))
  kb / 1024
}

# Each sampler returns the kept draws of the coefficients (draws x p), tau and sigma.
fit_one <- function(sampler, pr, draws, burn) {
  n <- nrow(pr$X)
  p <- ncol(pr$X)
  wide <- n < p + 2
  switch(sampler,
    coordinate = , elliptical = , coordinate4 = {
      chains <- if (sampler == "coordinate4") 4L else 1L
      update <- if (sampler == "elliptical") "elliptical" else "coordinate"
      fit <- suppressWarnings(quorvel(pr$X, pr$y, prior = "horseshoe", n_draws = draws,
                                      burn = burn, beta_update = update, chains = chains,
                                      cores = 1L, s0 = if (wide) 1 else 0,
                                      nu0 = if (wide) 1 else 0, thin = 1L, progress = FALSE))
      list(beta = fit$draws[, -1L, drop = FALSE], tau = fit$tau, sigma = fit$sigma,
           chains = chains, fit = fit,
           note = paste0(fit$tau_info$update, if (chains > 1L) ", 4 chains, pooled",
                         if (wide) ", s0 = nu0 = 1"))
    },
    bayesreg = {
      df <- data.frame(y = pr$y, pr$X)
      fit <- bayesreg::bayesreg(y ~ ., data = df, model = "normal", prior = "horseshoe",
                                n.samples = draws, burnin = burn, thin = 1, n.cores = 1)
      list(beta = t(fit$beta), tau = sqrt(drop(fit$tau2)), sigma = sqrt(drop(fit$sigma2)),
           note = "")
    },
    horseshoe = {
      fit <- horseshoe::horseshoe(pr$y - mean(pr$y), scale(pr$X, scale = FALSE),
                                  method.tau = "halfCauchy", method.sigma = "Jeffreys",
                                  burn = burn, nmc = draws, thin = 1)
      list(beta = t(fit$BetaSamples), tau = drop(fit$TauSamples),
           sigma = sqrt(drop(fit$Sigma2Samples)), note = "centred data")
    },
    monomvn = {
      fit <- monomvn::bhs(pr$X, pr$y, T = draws + burn, RJ = FALSE, verb = 0)
      keep <- seq.int(burn + 1L, burn + draws)
      list(beta = fit$beta[keep, , drop = FALSE], tau = sqrt(fit$lambda2[keep]),
           sigma = sqrt(fit$s2[keep]), note = "")
    },
    stop("unknown sampler ", sampler))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

run_child <- function(a) {
  sampler <- a[["sampler"]]
  lib <- a[["lib"]]
  .libPaths(c(if (nzchar(lib)) lib, peer_lib, .libPaths()))
  pr <- make_problem(as.integer(a[["n"]]), as.integer(a[["p"]]), as.numeric(a[["rho"]]),
                     as.integer(a[["seed"]]))
  draws <- as.integer(a[["draws"]])
  burn <- as.integer(a[["burn"]])
  # Loaded before the clock starts: package start-up is not the sampler's time.
  pkg <- if (sampler %in% c("coordinate", "coordinate4", "elliptical")) "quorvel" else sampler
  suppressPackageStartupMessages(library(pkg, character.only = TRUE))
  set.seed(as.integer(a[["seed"]]) + 1L)
  t0 <- proc.time()
  res <- fit_one(sampler, pr, draws, burn)
  el <- proc.time() - t0
  secs <- el[["user.self"]] + el[["sys.self"]] + el[["user.child"]] + el[["sys.child"]]
  peak <- peak_mb()
  # The diagnostics that quorvel() computes count in its time; timed again
  # here, off the clock, to say how much of it they are.
  if (!is.null(res$fit)) {
    res$diag_secs <- system.time(quorvel:::diagnostics_table(res$fit))[["elapsed"]]
    res$fit <- NULL
  }
  # Draws of a fit with k chains are stacked chain after chain: an
  # iterations x chains matrix per parameter gives the pooled ESS.
  k <- res$chains %||% 1L
  as_chains <- function(v) matrix(v, ncol = k)
  ess2 <- function(v) {
    m <- as_chains(v)
    c(bulk = posterior::ess_bulk(m), tail = posterior::ess_tail(m))
  }
  e <- apply(res$beta, 2L, ess2)
  mu <- colMeans(res$beta)
  mcse <- apply(res$beta, 2L, function(v) posterior::mcse_mean(as_chains(v)))
  err <- mu - pr$b
  rmse <- sqrt(mean(err^2))
  out <- list(sampler = sampler, secs = secs, elapsed = el[["elapsed"]],
              iters = k * (draws + burn), draws = draws, chains = k,
              min_bulk = min(e["bulk", ]), min_tail = min(e["tail", ]),
              worst = colnames(res$beta)[which.min(pmin(e["bulk", ], e["tail", ]))],
              tau_ess = ess2(res$tau), sigma_ess = ess2(res$sigma),
              # Delta method: d RMSE = sum(err_j d mu_j) / (p RMSE).
              rmse = rmse, rmse_mcse = sqrt(sum((err * mcse)^2)) / (length(err) * rmse),
              tau_mean = mean(res$tau), peak_mb = peak, diag_secs = res$diag_secs,
              note = res$note)
  saveRDS(out, a[["out"]])
}

if (length(args) && args[1L] == "--child") {
  kv <- strsplit(args[-1L], "=", fixed = TRUE)
  run_child(stats::setNames(vapply(kv, `[`, "", 2L), vapply(kv, `[`, "", 1L)))
  quit(save = "no")
}

# ---- the parent: set-up, grid, table ------------------------------------------

quick <- "--quick" %in% args
out_file <- arg_value("out", file.path(bench_dir, if (quick) "mixing-quick.md" else "mixing.md"))

if (!requireNamespace("posterior", quietly = TRUE)) {
  stop("posterior is needed: on Debian `apt-get install -y r-cran-posterior`, ",
       "otherwise install.packages(\"posterior\").", call. = FALSE)
}

install_peers <- function() {
  dir.create(peer_lib, showWarnings = FALSE, recursive = TRUE)
  .libPaths(c(peer_lib, .libPaths()))
  have <- function(pkg) requireNamespace(pkg, lib.loc = c(peer_lib, .libPaths()), quietly = TRUE)
  cran <- c("bayesreg", "monomvn")
  miss <- cran[!vapply(cran, have, logical(1))]
  if (length(miss)) utils::install.packages(miss, lib = peer_lib, quiet = TRUE)
  if (!have("horseshoe")) {
    url <- paste0(sub("/$", "", getOption("repos")[["CRAN"]]),
                  "/src/contrib/Archive/horseshoe/horseshoe_0.2.0.tar.gz")
    tgz <- file.path(tempdir(), "horseshoe_0.2.0.tar.gz")
    utils::download.file(url, tgz, quiet = TRUE)
    utils::install.packages(tgz, repos = NULL, type = "source", lib = peer_lib, quiet = TRUE)
  }
}
install_peers()

lib <- arg_value("lib", "")
if (!nzchar(lib)) {
  source(file.path(bench_dir, "..", "tools", "deps.R"), chdir = FALSE)
  old <- setwd(file.path(bench_dir, ".."))
  lib <- quorvel_install(file.path(tempdir(), "quorvel-mixing-lib"))
  setwd(old)
}

# (n, p, rho) and the draws of each sampler. quorvel's fits are one chain
# each (ESS per chain), plus the default update with 4 chains run one after
# another (pooled ESS over the total time). The Gibbs peers draw p local
# scales and solve a p x p (or n x n) system per iteration; where they are
# very slow they get shorter runs (ESS per second is what is compared), and
# monomvn, at 125 ms per iteration at (1000, 100) and unable to finish 30
# iterations at (2000, 400) in 9 minutes, runs at the two smallest problems
# only.
grid <- if (quick) {
  list(list(n = 1000, p = 100, rho = 0, draws = 2000, burn = 500,
            samplers = c(coordinate = 2000, coordinate4 = 2000, elliptical = 2000,
                         bayesreg = 2000)),
       list(n = 100, p = 500, rho = 0, draws = 2000, burn = 500,
            samplers = c(coordinate = 2000, bayesreg = 1000)))
} else {
  q4 <- c(coordinate = 5000, coordinate4 = 5000, elliptical = 5000)
  list(list(n = 1000, p = 100, rho = 0, draws = 5000, burn = 1000,
            samplers = c(q4, bayesreg = 5000, horseshoe = 5000, monomvn = 500)),
       list(n = 2000, p = 400, rho = 0, draws = 5000, burn = 1000,
            samplers = c(q4, bayesreg = 5000, horseshoe = 2000)),
       list(n = 10000, p = 100, rho = 0, draws = 5000, burn = 1000,
            samplers = c(q4, bayesreg = 5000, horseshoe = 5000)),
       list(n = 1000, p = 100, rho = 0.9, draws = 5000, burn = 1000,
            samplers = c(q4, bayesreg = 5000, horseshoe = 5000, monomvn = 500)),
       list(n = 100, p = 500, rho = 0, draws = 5000, burn = 1000,
            samplers = c(coordinate = 5000, coordinate4 = 5000, bayesreg = 5000,
                         horseshoe = 5000)),
       list(n = 200, p = 2000, rho = 0, draws = 5000, burn = 1000,
            samplers = c(coordinate = 5000, bayesreg = 1000, horseshoe = 1000)),
       list(n = 500, p = 20000, rho = 0, draws = 5000, burn = 1000,
            samplers = c(coordinate = 5000, bayesreg = 30)))
}
only <- arg_value("only", "")
if (nzchar(only)) grid <- grid[as.integer(strsplit(only, ",")[[1L]])]
which_samplers <- arg_value("samplers", "")
if (nzchar(which_samplers)) {
  keep <- strsplit(which_samplers, ",")[[1L]]
  grid <- lapply(grid, function(g) {
    g$samplers <- g$samplers[names(g$samplers) %in% keep]
    g
  })
}
time_limit <- if (quick) 300 else 1200

results <- list()
for (g in grid) {
  for (s in names(g$samplers)) {
    draws <- unname(g$samplers[[s]])
    burn <- if (draws < g$draws) max(20L, as.integer(draws / 5)) else g$burn
    rds <- tempfile(fileext = ".rds")
    cargs <- c(file.path(bench_dir, "mixing.R"), "--child", paste0("sampler=", s),
               paste0("n=", g$n), paste0("p=", g$p), paste0("rho=", g$rho), "seed=2026",
               paste0("draws=", draws), paste0("burn=", burn), paste0("lib=", lib),
               paste0("out=", rds))
    message(sprintf("(%d, %d, rho %g) %s: %d draws after %d", g$n, g$p, g$rho, s, draws, burn))
    # bayesreg builds a formula of every column: 20000 terms need a deeper
    # protection stack than the default.
    status <- system2("timeout", c(time_limit, file.path(R.home("bin"), "Rscript"),
                                   "--max-ppsize=500000", cargs),
                      stdout = FALSE, stderr = FALSE,
                      env = c("OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1"))
    r <- if (file.exists(rds)) readRDS(rds) else
      list(sampler = s, note = if (status == 124) paste("over", time_limit, "s") else "failed")
    r$problem <- sprintf("(%d, %d)%s", g$n, g$p, if (g$rho > 0) sprintf(" AR(%g)", g$rho) else "")
    r$burn <- burn
    results[[length(results) + 1L]] <- r
    saveRDS(results, sub("\\.md$", ".rds", out_file))
  }
}

# ESS below is the smaller of bulk and tail ESS; per second of the whole
# quorvel() call or peer call (set-up, sampling and, for quorvel, its own
# diagnostics), on one thread.
fmt <- function(x, d = 3) {
  if (is.null(x) || !is.finite(x)) return("-")
  formatC(signif(x, d), format = "fg", digits = d, big.mark = ",")
}
label <- c(coordinate = "coordinate", coordinate4 = "coordinate, 4 chains",
           elliptical = "elliptical", bayesreg = "bayesreg", horseshoe = "horseshoe",
           monomvn = "monomvn")
lines <- c(paste("| problem | sampler | draws | ms / iteration | min bulk ESS | min tail ESS |",
                 "min-ESS/s | min-ESS/s without diagnostics | tau ESS/s | sigma ESS/s |",
                 "RMSE (MCSE) | peak MB | note |"),
           "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
ratio_lines <- character()
for (r in results) {
  if (is.null(r$secs)) {
    lines <- c(lines, sprintf("| %s | %s | - | - | - | - | - | - | - | - | - | - | %s |",
                              r$problem, label[[r$sampler]], r$note))
    next
  }
  note <- r$note
  if (!is.null(r$diag_secs)) note <- paste0(note, sprintf("; diagnostics %.1f s of %.1f s",
                                                          r$diag_secs, r$secs))
  if (r$chains > 1L) note <- paste0(note, "; ms / iteration over all chains")
  lines <- c(lines, sprintf("| %s | %s | %s | %s | %s | %s | **%s** | %s | %s | %s | %s (%s) | %s | %s |",
                            r$problem, label[[r$sampler]],
                            paste0(if (r$chains > 1L) paste0(r$chains, " x "), r$draws,
                                   " + ", r$burn),
                            fmt(1000 * r$secs / r$iters),
                            fmt(r$min_bulk), fmt(r$min_tail),
                            fmt(min(r$min_bulk, r$min_tail) / r$secs),
                            fmt(min(r$min_bulk, r$min_tail) / (r$secs - (r$diag_secs %||% 0))),
                            fmt(min(r$tau_ess) / r$secs), fmt(min(r$sigma_ess) / r$secs),
                            fmt(r$rmse, 4), fmt(r$rmse_mcse, 2), fmt(r$peak_mb), note))
}
# Ratios of the coordinate update (one chain) to the best peer on each problem.
for (pb in unique(vapply(results, `[[`, "", "problem"))) {
  rs <- Filter(function(r) r$problem == pb && !is.null(r$secs), results)
  ess_s <- function(r) min(r$min_bulk, r$min_tail) / r$secs
  ess_nd <- function(r) min(r$min_bulk, r$min_tail) / (r$secs - (r$diag_secs %||% 0))
  tau_s <- function(r) min(r$tau_ess) / r$secs
  co <- Filter(function(r) r$sampler == "coordinate", rs)
  peers <- Filter(function(r) r$sampler %in% c("bayesreg", "horseshoe", "monomvn"), rs)
  if (!length(co) || !length(peers)) next
  co <- co[[1L]]
  best <- peers[[which.max(vapply(peers, ess_s, 0))]]
  best_tau <- peers[[which.max(vapply(peers, tau_s, 0))]]
  best_rmse <- peers[[which.min(vapply(peers, `[[`, 0, "rmse"))]]
  ratio_lines <- c(ratio_lines, sprintf(
    "| %s | %s (%s) | %s | %s (%s) | %s (%s) vs %s (%s, %s) |", pb,
    fmt(ess_s(co) / ess_s(best), 3), best$sampler, fmt(ess_nd(co) / ess_s(best), 3), fmt(tau_s(co) / tau_s(best_tau), 3),
    best_tau$sampler, fmt(co$rmse, 4), fmt(co$rmse_mcse, 2), fmt(best_rmse$rmse, 4),
    fmt(best_rmse$rmse_mcse, 2), best_rmse$sampler))
}
ratio_lines <- c(paste("| problem | coefficient min-ESS/s, coordinate / best peer |",
                       "the same, quorvel's diagnostics left out |",
                       "tau ESS/s, coordinate / best peer | RMSE (MCSE), coordinate vs best peer |"),
                 "|---|---:|---:|---:|---|", ratio_lines)
writeLines(c(sprintf("Run of %s, %s.", format(Sys.Date()), if (quick) "--quick" else "full grid"),
             "", lines, "", ratio_lines), out_file)
cat(lines, "", ratio_lines, sep = "\n")
