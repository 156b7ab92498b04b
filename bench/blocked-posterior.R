# Does the blocked update sample the same posterior as long runs of the
# coordinate-wise update?
#
#   Rscript bench/blocked-posterior.R [--lib=DIR] [--cores=N]
#
# For each case, quorvel() with beta_update = "blocked" (4 chains of 20000
# draws) and with beta_update = "coordinate" (4 chains of 50000), both after
# 2000 burn-in, the slice + scale update of tau in both. Compares the
# posterior mean and sd of every coefficient, tau and sigma:
# z = difference / sqrt(MCSE_blocked^2 + MCSE_coordinate^2), MCSEs from
# posterior::mcse_mean and mcse_sd over the chains. Under agreement the z
# are about standard normal: none should exceed 4 and some 5 % should exceed 2.
# One child process per case, `cores` of them at a time (default 4). The
# cases "blocks of 100" draw all columns as one block, for the law of a large
# block.
Sys.setenv(OPENBLAS_NUM_THREADS = "1", OMP_NUM_THREADS = "1")
args <- commandArgs(trailingOnly = TRUE)
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
source(file.path("bench", "common.R"))

cases <- expand.grid(design = c("AR(0.9) (1000, 100)", "AR(0.95) (1000, 100)",
                                "iid (1000, 100)", "p > n (100, 150)",
                                "AR(0.9) (1000, 100), blocks of 100"),
                     prior = c("horseshoe", "laplace"), stringsAsFactors = FALSE)
designs <- list("AR(0.9) (1000, 100)" = c(1000, 100, 0.9), "AR(0.95) (1000, 100)" = c(1000, 100, 0.95),
                "iid (1000, 100)" = c(1000, 100, 0), "p > n (100, 150)" = c(100, 150, 0),
                "AR(0.9) (1000, 100), blocks of 100" = c(1000, 100, 0.9))
# Cases whose blocked fit draws all columns as one block (the cap from the
# design would keep blocks of 10 there), for the law of a large block.
one_block <- "AR(0.9) (1000, 100), blocks of 100"

run_case <- function(k, lib) {
  .libPaths(c(if (nzchar(lib)) lib, .libPaths()))
  suppressPackageStartupMessages(library(quorvel))
  cs <- cases[k, ]
  dz <- designs[[cs$design]]
  n <- dz[1]
  p <- dz[2]
  rho <- dz[3]
  set.seed(100 + k)
  X <- matrix(stats::rnorm(n * p), n, p)
  if (rho > 0) for (j in 2:p) X[, j] <- rho * X[, j - 1L] + sqrt(1 - rho^2) * X[, j]
  colnames(X) <- paste0("x", seq_len(p))
  b <- numeric(p)
  b[1:10] <- c(3, -3, 2, -2, 1.5, -1.5, 1, -1, 0.5, -0.5)
  y <- drop(X %*% b) + stats::rnorm(n)
  wide <- n < p + 2
  fit <- function(update, draws) {
    set.seed(7)
    suppressWarnings(quorvel(X, y, prior = cs$prior, beta_update = update, n_draws = draws,
                             burn = 2000, chains = 4, s0 = if (wide) 1 else 0,
                             nu0 = if (wide) 1 else 0, thin = 1L, progress = FALSE))
  }
  if (cs$design %in% one_block) options(quorvel.blocks = list(block_size = p, block_passes = 2L))
  a <- fit("blocked", 20000)
  options(quorvel.blocks = NULL)
  r <- fit("coordinate", 50000)
  stopifnot(a$settings$beta_update == "blocked")
  moments <- function(f) {
    m <- as.matrix(f)
    lapply(colnames(m), function(j) {
      v <- matrix(m[, j], ncol = 4)
      c(mean = mean(v), sd = stats::sd(c(v)), se_mean = posterior::mcse_mean(v),
        se_sd = posterior::mcse_sd(v))
    })
  }
  ma <- moments(a)
  mr <- moments(r)
  z <- do.call(rbind, Map(function(x, y) {
    c(mean = (x[["mean"]] - y[["mean"]]) / sqrt(x[["se_mean"]]^2 + y[["se_mean"]]^2),
      sd = (x[["sd"]] - y[["sd"]]) / sqrt(x[["se_sd"]]^2 + y[["se_sd"]]^2))
  }, ma, mr))
  rownames(z) <- colnames(as.matrix(a))
  list(design = cs$design, prior = cs$prior, z = z)
}

if (length(args) && args[1L] == "--child") {
  k <- as.integer(arg_value("case"))
  saveRDS(run_case(k, arg_value("lib", "")), arg_value("out"))
  quit(save = "no")
}

lib <- arg_value("lib", "")
if (!nzchar(lib)) {
  source(file.path("tools", "deps.R"))
  lib <- quorvel_install(file.path(tempdir(), "quorvel-blocked-lib"))
}
par_n <- as.integer(arg_value("cores", "4"))
outs <- vapply(seq_len(nrow(cases)), function(k) tempfile(fileext = ".rds"), "")
script <- normalizePath(file.path("bench", "blocked-posterior.R"))
ks <- seq_len(nrow(cases))
for (batch in split(ks, ceiling(ks / par_n))) {
  for (k in batch) {
    system2(file.path(R.home("bin"), "Rscript"),
            c(shQuote(script), "--child", paste0("--case=", k), paste0("--lib=", lib),
              paste0("--out=", outs[k])), wait = FALSE)
  }
  while (!all(file.exists(outs[batch]))) Sys.sleep(2)
}
Sys.sleep(1)
cat("| design | prior | parameters | max abs z (mean) | max abs z (sd) | share abs z > 2 | worst |\n")
cat("|---|---|---:|---:|---:|---:|---|\n")
for (k in ks) {
  r <- readRDS(outs[k])
  z <- r$z
  worst <- rownames(z)[which.max(apply(abs(z), 1L, max))]
  cat(sprintf("| %s | %s | %d | %.2f | %.2f | %.1f %% | %s |\n", r$design, r$prior, nrow(z),
              max(abs(z[, "mean"])), max(abs(z[, "sd"])), 100 * mean(abs(z) > 2), worst))
}
