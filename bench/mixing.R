# Mixing under the horseshoe: effective sample size per second of quorvel's
# two coefficient updates and of Gibbs samplers of other packages.
#
#   Rscript bench/mixing.R [--quick] [--lib=DIR] [--out=FILE]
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
    coordinate = , elliptical = {
      suppressPackageStartupMessages(library(quorvel))
      fit <- suppressWarnings(quorvel(pr$X, pr$y, prior = "horseshoe", n_draws = draws,
                                      burn = burn, beta_update = sampler,
                                      s0 = if (wide) 1 else 0, nu0 = if (wide) 1 else 0,
                                      progress = FALSE))
      list(beta = fit$draws[, -1L, drop = FALSE], tau = fit$tau, sigma = fit$sigma,
           note = paste0(fit$tau_info$update, if (wide) ", s0 = nu0 = 1"))
    },
    bayesreg = {
      suppressPackageStartupMessages(library(bayesreg, lib.loc = peer_lib))
      df <- data.frame(y = pr$y, pr$X)
      fit <- bayesreg::bayesreg(y ~ ., data = df, model = "normal", prior = "horseshoe",
                                n.samples = draws, burnin = burn, thin = 1, n.cores = 1)
      list(beta = t(fit$beta), tau = sqrt(drop(fit$tau2)), sigma = sqrt(drop(fit$sigma2)),
           note = "")
    },
    horseshoe = {
      suppressPackageStartupMessages(library(horseshoe, lib.loc = peer_lib))
      fit <- horseshoe::horseshoe(pr$y - mean(pr$y), scale(pr$X, scale = FALSE),
                                  method.tau = "halfCauchy", method.sigma = "Jeffreys",
                                  burn = burn, nmc = draws, thin = 1)
      list(beta = t(fit$BetaSamples), tau = drop(fit$TauSamples),
           sigma = sqrt(drop(fit$Sigma2Samples)), note = "centred data")
    },
    monomvn = {
      suppressPackageStartupMessages(library(monomvn, lib.loc = peer_lib))
      fit <- monomvn::bhs(pr$X, pr$y, T = draws + burn, RJ = FALSE, verb = 0)
      keep <- seq.int(burn + 1L, burn + draws)
      list(beta = fit$beta[keep, , drop = FALSE], tau = sqrt(fit$lambda2[keep]),
           sigma = sqrt(fit$s2[keep]), note = "")
    },
    stop("unknown sampler ", sampler))
}

run_child <- function(a) {
  sampler <- a[["sampler"]]
  lib <- a[["lib"]]
  .libPaths(c(if (nzchar(lib)) lib, peer_lib, .libPaths()))
  pr <- make_problem(as.integer(a[["n"]]), as.integer(a[["p"]]), as.numeric(a[["rho"]]),
                     as.integer(a[["seed"]]))
  draws <- as.integer(a[["draws"]])
  burn <- as.integer(a[["burn"]])
  set.seed(as.integer(a[["seed"]]) + 1L)
  t0 <- proc.time()
  res <- fit_one(sampler, pr, draws, burn)
  el <- proc.time() - t0
  secs <- el[["user.self"]] + el[["sys.self"]] + el[["user.child"]] + el[["sys.child"]]
  bulk <- apply(res$beta, 2L, posterior::ess_bulk)
  tail <- apply(res$beta, 2L, posterior::ess_tail)
  out <- list(sampler = sampler, secs = secs, elapsed = el[["elapsed"]],
              iters = draws + burn, draws = draws,
              min_bulk = min(bulk), min_tail = min(tail),
              tau_bulk = posterior::ess_bulk(res$tau), sigma_bulk = posterior::ess_bulk(res$sigma),
              rmse = sqrt(mean((colMeans(res$beta) - pr$b)^2)),
              tau_mean = mean(res$tau), peak_mb = peak_mb(), note = res$note)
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

# (n, p, rho) and which samplers run with how many draws: the Gibbs peers draw
# p local scales and solve a p x p (or n x n) system per iteration, so at the
# largest sizes they get shorter runs (ESS per second is what is compared).
grid <- if (quick) {
  list(list(n = 1000, p = 100, rho = 0, draws = 2000, burn = 500,
            peers = c("bayesreg" = 2000)),
       list(n = 100, p = 500, rho = 0, draws = 2000, burn = 500,
            peers = c("bayesreg" = 1000)))
} else {
  list(list(n = 1000, p = 100, rho = 0, draws = 5000, burn = 1000,
            peers = c(bayesreg = 5000, horseshoe = 5000, monomvn = 5000)),
       list(n = 2000, p = 400, rho = 0, draws = 5000, burn = 1000,
            peers = c(bayesreg = 5000, horseshoe = 2000, monomvn = 1000)),
       list(n = 10000, p = 100, rho = 0, draws = 5000, burn = 1000,
            peers = c(bayesreg = 5000, horseshoe = 5000, monomvn = 2000)),
       list(n = 1000, p = 100, rho = 0.9, draws = 5000, burn = 1000,
            peers = c(bayesreg = 5000, horseshoe = 5000, monomvn = 5000)),
       list(n = 100, p = 500, rho = 0, draws = 5000, burn = 1000,
            peers = c(bayesreg = 5000, horseshoe = 2000, monomvn = 1000)),
       list(n = 200, p = 2000, rho = 0, draws = 5000, burn = 1000,
            peers = c(bayesreg = 1000, horseshoe = 500)),
       list(n = 500, p = 20000, rho = 0, draws = 5000, burn = 1000,
            peers = c(bayesreg = 100)))
}
time_limit <- if (quick) 300 else 1200

results <- list()
for (g in grid) {
  samplers <- c(coordinate = g$draws, elliptical = if (g$n >= g$p + 2) g$draws, g$peers)
  for (s in names(samplers)) {
    draws <- unname(samplers[[s]])
    burn <- if (draws < g$draws) max(100L, as.integer(draws / 5)) else g$burn
    rds <- tempfile(fileext = ".rds")
    cargs <- c(file.path(bench_dir, "mixing.R"), "--child", paste0("sampler=", s),
               paste0("n=", g$n), paste0("p=", g$p), paste0("rho=", g$rho), "seed=2026",
               paste0("draws=", draws), paste0("burn=", burn), paste0("lib=", lib),
               paste0("out=", rds))
    message(sprintf("(%d, %d, rho %g) %s: %d draws after %d", g$n, g$p, g$rho, s, draws, burn))
    status <- system2("timeout", c(time_limit, file.path(R.home("bin"), "Rscript"), cargs),
                      stdout = FALSE, stderr = FALSE,
                      env = c("OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1"))
    r <- if (file.exists(rds)) readRDS(rds) else
      list(sampler = s, note = if (status == 124) paste("over", time_limit, "s") else "failed")
    r$problem <- sprintf("(%d, %d)%s", g$n, g$p, if (g$rho > 0) sprintf(" AR(%g)", g$rho) else "")
    results[[length(results) + 1L]] <- r
    saveRDS(results, sub("\\.md$", ".rds", out_file))
  }
}

fmt <- function(x, d = 3) if (is.null(x) || is.na(x)) "-" else formatC(signif(x, d), format = "fg", digits = d, big.mark = ",")
lines <- c("| problem | sampler | draws | ms / iteration | min bulk ESS | min tail ESS | min-ESS/s | tau ESS/s | sigma ESS/s | RMSE | peak MB | note |",
           "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
for (r in results) {
  if (is.null(r$secs)) {
    lines <- c(lines, sprintf("| %s | %s | - | - | - | - | - | - | - | - | - | %s |", r$problem, r$sampler, r$note))
    next
  }
  lines <- c(lines, sprintf("| %s | %s | %d | %s | %s | %s | **%s** | %s | %s | %s | %s | %s |",
                            r$problem, r$sampler, r$draws, fmt(1000 * r$secs / r$iters),
                            fmt(r$min_bulk), fmt(r$min_tail), fmt(r$min_bulk / r$secs),
                            fmt(r$tau_bulk / r$secs), fmt(r$sigma_bulk / r$secs),
                            fmt(r$rmse), fmt(r$peak_mb), r$note))
}
writeLines(c(sprintf("Run of %s, %s.", format(Sys.Date()), if (quick) "--quick" else "full grid"),
             "", lines), out_file)
cat(lines, sep = "\n")
