# Time per sampler iteration after the 50 proposal fits, against the
# arithmetic floor of the same iteration measured in the same run.
#
#   Rscript bench/speed.R            # from the checkout (or give its path)
#   Rscript bench/speed.R --quick    # fewer repetitions, for a rough look
#   Rscript bench/speed.R --lib=DIR  # time the build installed in DIR instead
#
# Installs what is missing, installs the package from this checkout into a
# private library and compiles bench/floor.cpp on the fly.
#
# The sampler's time per iteration is the difference of two runs that differ
# only in K more burn-in iterations (nsamps = 1), so the set-up and the first
# 50 iterations with their proposal fits cancel. The chain of the longer run
# is the chain of a run with burn = 50 and nsamps = K, whose "loops" give the
# mean shrink count of exactly those K iterations, hence the number of prior
# evaluations the floor must make: 2 + shrinks in the coefficient update and
# 2 in the global scale update.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
cli <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% cli
lib_arg <- sub("^--lib=", "", grep("^--lib=", cli, value = TRUE))
source(file.path("tools", "deps.R"))
quorvel_deps(extra = "RcppArmadillo")
if (length(lib_arg)) {
  .libPaths(c(lib_arg[1], .libPaths()))  # an installed build to time instead
} else {
  quorvel_install(file.path(tempdir(), "quorvel-bench-lib"))
}
library(quorvel)
Rcpp::sourceCpp(file.path("bench", "floor.cpp"), cacheDir = file.path(tempdir(), "floor"))

reps <- if (quick) 2L else 6L
target_seconds <- if (quick) 0.5 else 1.2  # length of the K extra iterations

problem <- function(n, p, seed = 1) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  beta <- numeric(p)
  beta[seq_len(min(p, 5))] <- c(1.5, -1, 0.8, -0.6, 0.4)[seq_len(min(p, 5))]
  Y <- matrix(X %*% beta + rnorm(n))
  Xs <- scale(X)
  list(Y = Y, X = X, beta_hat = drop(solve(crossprod(Xs), crossprod(Xs, scale(Y)))))
}

run <- function(d, burn, nsamps = 1L, prior_type = 1L) {
  set.seed(42)
  .Call("quorvel_quorvel", d$Y, d$X, d$beta_hat, rep(0, ncol(d$X)), rep(1, ncol(d$X)),
        prior_type, NULL, sd(d$Y), 0, 0, as.integer(nsamps), as.integer(burn), 1L, 0.05,
        FALSE, PACKAGE = "quorvel")
}

# Processor time of this process (user + system), so that time the process
# spends waiting for a processor on a shared machine is not counted.
cpu_time <- function(expr) {
  gc(FALSE)
  t0 <- proc.time()
  force(expr)
  t1 <- proc.time()
  (t1[["user.self"]] + t1[["sys.self"]]) - (t0[["user.self"]] + t0[["sys.self"]])
}

bench_one <- function(n, p, prior_type = 1L) {
  d <- problem(n, p)
  # Choose K so that the extra iterations take about target_seconds and no
  # less than the short run itself: grow a pilot K until its extra time
  # stands well above the noise of the short run.
  short1 <- min(replicate(2L, cpu_time(run(d, 50L, prior_type = prior_type))))
  want <- max(target_seconds, 1.5 * short1)
  K <- 100L
  repeat {
    extra <- cpu_time(run(d, 50L + K, prior_type = prior_type)) - short1
    if (extra > want / 2 || K >= 1e6) break
    K <- 4L * K
  }
  K <- as.integer(min(4e6, max(100, K * want / max(extra, 1e-3))))

  kept <- run(d, 50L, nsamps = K, prior_type = prior_type)
  shrinks <- mean(kept$loops)
  evals <- 4 + shrinks
  # The floor works on the standardized coefficients and scale of the chain.
  beta_std <- kept$beta[K, ] * apply(d$X, 2, sd) / sd(d$Y)
  tau <- kept$vglobal[K]
  xtx <- crossprod(scale(d$X))
  e <- eigen(xtx, symmetric = TRUE)
  root <- e$vectors %*% diag(1 / sqrt(e$values), p)
  rm(kept)

  # Interleaved repetitions; the fastest of each kind is the least disturbed.
  t_short <- t_long <- t_floor <- Inf
  for (r in seq_len(reps)) {
    t_short <- min(t_short, cpu_time(run(d, 50L, prior_type = prior_type)))
    t_long <- min(t_long, cpu_time(run(d, 50L + K, prior_type = prior_type)))
    t_floor <- min(t_floor, cpu_time(floor_loop(root, xtx, beta_std, tau, K, evals)))
  }
  sampler <- (t_long - t_short) / K
  fl <- t_floor / K
  part <- function(bits) {
    min(replicate(2L, cpu_time(floor_loop(root, xtx, beta_std, tau, K, evals, bits)))) / K
  }
  data.frame(n = n, p = p, K = K, shrinks = round(shrinks, 2), evals = round(evals, 2),
             sampler_us = 1e6 * sampler, floor_us = 1e6 * fl, ratio = sampler / fl,
             normals_us = 1e6 * part(1L), matvec_us = 1e6 * part(2L),
             quad_us = 1e6 * part(4L), priors_us = 1e6 * part(8L))
}

cat("nproc:", parallel::detectCores(), "\n")
cpu <- grep("^model name", readLines("/proc/cpuinfo", warn = FALSE), value = TRUE)
cat("CPU:", if (length(cpu)) sub(".*:\\s*", "", cpu[1]) else "unknown", "\n")
si <- sessionInfo()
cat("BLAS:", si$BLAS, "\nLAPACK:", si$LAPACK, "\n")
cat(R.version.string, "\n\n")

res <- do.call(rbind, list(
  bench_one(1000, 10),
  bench_one(1000, 100),
  bench_one(1000, 500),
  bench_one(10000, 100)
))
fmt <- res
for (k in c("sampler_us", "floor_us", "normals_us", "matvec_us", "quad_us", "priors_us")) {
  fmt[[k]] <- sprintf("%.2f", res[[k]])
}
fmt$ratio <- sprintf("%.2f", res$ratio)
cat("Horseshoe prior, every coefficient penalized; times in microseconds per iteration.\n")
cat("floor = normals + matvec + quad + priors in one loop; the last four columns are\n")
cat("each part alone.\n\n")
cat("|", paste(names(fmt), collapse = " | "), "|\n")
cat("|", paste(rep("---", ncol(fmt)), collapse = " | "), "|\n")
for (i in seq_len(nrow(fmt))) cat("|", paste(fmt[i, ], collapse = " | "), "|\n")

target <- res$p >= 100
if (all(res$ratio[target] <= 1.5)) {
  cat("\nTarget met: within 1.5 x of the floor at p = 100 and 500.\n")
} else {
  cat("\nTarget missed at p =", paste(res$p[target & res$ratio > 1.5], collapse = ", "), "\n")
}
