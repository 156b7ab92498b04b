# Where an iteration of the logistic sampler spends its time at n >> p: the
# n Polya-Gamma draws against the rest (the weighted sweep, the intercept,
# tau).
#
#   Rscript bench/families-profile.R [--reps=3] [LIB]
#
# LIB is a library holding the quorvel build to use; without it this checkout
# is installed into a private library first. For each (n, p), in one
# process:
#   - one iteration: a chain with burn = B + K against one with burn = B, the
#     processor-time difference over K (the fastest of `reps`);
#   - the PG draws of one iteration: PG(1, z_i) at the z_i = |eta_i| of the
#     fit's posterior mean linear predictor, timed through the test hook in
#     blocks of draws at 200 of the z_i (one call per z, 2000 draws each), the
#     mean time per draw times n;
#   - their share of the iteration. The remainder is the sweep over the design
#     (O(n p)), the intercept, tau and the bookkeeping.
# For the functions themselves, `perf record --call-graph dwarf` on a long
# chain (Debian: linux-perf) gives the same split; see bench/README.md.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
source(file.path("bench", "common.R"))
reps <- as.integer(arg_value("reps", "3"))
lib_arg <- commandArgs(trailingOnly = TRUE)
lib_arg <- lib_arg[!grepl("^--", lib_arg)]
source(file.path("tools", "deps.R"))
if (length(lib_arg)) {
  .libPaths(c(lib_arg[1], .libPaths()))
} else {
  quorvel_deps()
  quorvel_install(file.path(tempdir(), "quorvel-profile-lib"))
}
library(quorvel)
rpg <- function(n, b, z) .Call("quorvel_rpg", as.integer(n), as.integer(b), as.double(z),
                               PACKAGE = "quorvel")

cpu <- function(expr) {
  t <- system.time(expr)
  t[["user.self"]] + t[["sys.self"]]
}
sizes <- list(c(1000, 100), c(5000, 20), c(20000, 10), c(5000, 100))
rows <- list()
for (sz in sizes) {
  n <- sz[1]
  p <- sz[2]
  pr <- make_problem(n, p, 0, 7)
  b <- c(3, -3, 2, -2, 1.5, -1.5, 1, -1, 0.5, -0.5, numeric(max(0, p - 10)))[seq_len(p)] / 2
  y <- rbinom(n, 1, plogis(drop(pr$X %*% b)))
  fit1 <- function(burn) {
    suppressWarnings(quorvel(pr$X, y, family = binomial(), chains = 1, n_draws = 10,
                             burn = burn, progress = FALSE))
  }
  B <- 200
  K <- max(200, round(4e6 / (n * (p + 20))))
  t_short <- min(vapply(seq_len(reps), function(r) cpu(fit1(B)), 0))
  t_long <- min(vapply(seq_len(reps), function(r) cpu(fit1(B + K)), 0))
  iter_us <- (t_long - t_short) / K * 1e6
  fit <- suppressWarnings(quorvel(pr$X, y, family = binomial(), progress = FALSE))
  eta <- colMeans(rstantools::posterior_linpred(fit))
  zs <- sample(abs(eta), min(200, n))
  per_draw <- min(vapply(seq_len(reps), function(r) {
    cpu(for (z in zs) rpg(2000L, 1L, z)) / (2000 * length(zs))
  }, 0))
  pg_us <- per_draw * n * 1e6
  rows[[length(rows) + 1L]] <- data.frame(n = n, p = p, K = K, iter_us = iter_us,
                                          pg_us = pg_us, ns_per_draw = per_draw * 1e9,
                                          share = pg_us / iter_us,
                                          median_abs_eta = median(abs(eta)))
  cat(sprintf("(%d, %d): iteration %.0f us, PG draws %.0f us (%.0f ns each, median |eta| %.2f): %.0f %%\n",
              n, p, iter_us, pg_us, per_draw * 1e9, median(abs(eta)), 100 * pg_us / iter_us))
}
tab <- do.call(rbind, rows)
cat("\n| n | p | K | iteration us | n PG draws us | ns per draw | PG share | rest us | median \\|eta\\| |\n")
cat("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
cat(sprintf("| %d | %d | %d | %.0f | %.0f | %.0f | **%.0f %%** | %.0f | %.2f |\n", tab$n, tab$p,
            tab$K, tab$iter_us, tab$pg_us, tab$ns_per_draw, 100 * tab$share,
            tab$iter_us - tab$pg_us, tab$median_abs_eta), sep = "")
cat(sprintf("\nR %s, %s; processor time, the fastest of %d repetitions\n", getRversion(),
            R.version$platform, reps))
