# The compiled run of the binomial and student families: Polya-Gamma draws
# per second, and the time per iteration at (n, p) against the Gaussian
# run's residual-form iteration on the same design, measured in the same run.
#
#   Rscript bench/families-native.R              # n = 1000, p = 100
#   Rscript bench/families-native.R --n=5000 --p=50 --reps=7
#   Rscript bench/families-native.R --lib=DIR     # time the build installed in DIR
#
# Time per iteration is the difference of two runs that differ only in K more
# burn-in iterations, so the set-up cancels; each figure is the median over
# the repetitions, wall and CPU time both. The share of the n PG draws is
# their time through the test hook at the chain's own linear predictors.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
source(file.path("bench", "common.R"))
lib <- arg_value("lib")
source(file.path("tools", "deps.R"))
quorvel_deps()
if (is.null(lib)) quorvel_install(file.path(tempdir(), "quorvel-bench-lib")) else .libPaths(c(lib, .libPaths()))
library(quorvel)
n <- as.integer(arg_value("n", 1000))
p <- as.integer(arg_value("p", 100))
reps <- as.integer(arg_value("reps", 5))
K <- as.integer(arg_value("iters", 1000))

timed <- function(f) {
  t0 <- proc.time()
  f()
  d <- proc.time() - t0
  c(wall = unname(d[["elapsed"]]), cpu = unname(d[["user.self"]] + d[["sys.self"]]))
}
med <- function(m) apply(m, 1, stats::median)

cat(sprintf("PG(1, z) draws, 1e6 per call, median of %d\n", reps))
for (z in c(0, 1, 4, 20)) {
  t <- med(vapply(seq_len(reps), function(r) timed(function()
    .Call("quorvel_rpg", 1000000L, 1, z, PACKAGE = "quorvel")), numeric(2)))
  cat(sprintf("  z = %4g: %5.2f M draws/s wall, %5.2f M/s CPU\n", z, 1 / t[["wall"]], 1 / t[["cpu"]]))
}

pr <- make_problem(n, p, 0, 1)
X <- scale(pr$X)
eta <- drop(X %*% c(rep(0.5, 10), rep(0, p - 10)) * 0.5)
ybin <- stats::rbinom(n, 1, stats::plogis(eta))
ystu <- drop(scale(pr$y))
base <- list(beta = rep(0.05, p), sigma = 1, tau = 0.1, penalize = rep(1, p), prior = "horseshoe",
             prior_fun = NULL, s0 = 0, nu0 = 0, tau_scale = 1, n_draws = 1L, thin = 1L,
             beta_update = "coordinate", tau_update = "slice", tau_step = NA_real_,
             progress = FALSE)
runs <- list(
  gaussian = list(data = list(X = X, y = ystu, n = n, beta_hat = rep(0, p)), control = base),
  binomial = list(data = list(X = X, y = as.double(ybin), n = n, beta_hat = rep(0, p)),
                  control = c(base, list(family = "binomial", slab_scale = 2.5,
                                         intercept_scale = 2.5))),
  student = list(data = list(X = X, y = ystu, n = n, beta_hat = rep(0, p)),
                 control = c(base, list(family = "student", df = 4, intercept_scale = Inf)))
)
per_iter <- function(run, burn) {
  ctl <- run$control
  ctl$burn <- as.integer(burn)
  set.seed(1)
  timed(function() .Call("quorvel_run", run$data, ctl, PACKAGE = "quorvel"))
}
cat(sprintf("\nTime per iteration at (n, p) = (%d, %d), median of %d differences of %d iterations\n",
            n, p, reps, K))
res <- list()
for (nm in names(runs)) {
  d <- vapply(seq_len(reps), function(r) per_iter(runs[[nm]], 100 + K) - per_iter(runs[[nm]], 100),
              numeric(2))
  res[[nm]] <- med(d) / K
}
# The PG draws' share: n draws at the median |eta| of the design's signal.
z_typ <- stats::median(abs(eta))
pg <- med(vapply(seq_len(reps), function(r) timed(function()
  .Call("quorvel_rpg", 1000000L, 1, z_typ, PACKAGE = "quorvel")), numeric(2))) * n / 1e6
for (nm in names(res)) {
  cat(sprintf("  %-9s %7.1f us wall, %7.1f us CPU  (%.2fx the gaussian, wall)\n", nm,
              1e6 * res[[nm]][["wall"]], 1e6 * res[[nm]][["cpu"]],
              res[[nm]][["wall"]] / res$gaussian[["wall"]]))
}
cat(sprintf("  of the binomial iteration, the %d PG draws: %.1f us wall (%.0f%%)\n", n,
            1e6 * pg[["wall"]], 100 * pg[["wall"]] / res$binomial[["wall"]]))
