# quorvel's Polya-Gamma draw PG(b, z) against its exact moments and the CRAN
# package pgdraw, in distribution and in speed.
#
#   Rscript bench/pg.R [--draws=1e5] [--reps=5] [LIB]
#
# LIB is a library holding the quorvel build to use; without it this checkout
# is installed into a private library first. pgdraw is read from the private
# peer library bench/lib (installed there from CRAN if missing; it is never a
# dependency of the package). quorvel's draws come from its test hook
# (`.Call("quorvel_rpg", n, b, z)`), one call per (b, z).
#
# Distribution: over a grid of b and z (z = 0, tiny, moderate and large),
# `draws` draws from each; z-scores of the sample mean and variance against
# the exact mean b tanh(z/2) / (2z) and variance
# b (sinh z - z) / (4 z^3 cosh^2(z/2)) (b/4 and b/24 at z = 0), and the
# two-sample Kolmogorov-Smirnov p-value against as many pgdraw draws.
# Speed: 10^6 draws of PG(1, z) at a few z, the median of `reps` interleaved
# repetitions, processor and elapsed time, draws per second of each and the
# ratio.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
source(file.path("bench", "common.R"))
n_draws <- as.integer(as.numeric(arg_value("draws", "1e5")))
reps <- as.integer(arg_value("reps", "5"))
lib_arg <- commandArgs(trailingOnly = TRUE)
lib_arg <- lib_arg[!grepl("^--", lib_arg)]
source(file.path("tools", "deps.R"))
if (length(lib_arg)) {
  .libPaths(c(lib_arg[1], .libPaths()))
} else {
  quorvel_deps()
  quorvel_install(file.path(tempdir(), "quorvel-pg-lib"))
}
peer_lib <- normalizePath(file.path("bench", "lib"), mustWork = FALSE)
dir.create(peer_lib, showWarnings = FALSE)
.libPaths(c(.libPaths()[1L], peer_lib, .libPaths()[-1L]))
if (!requireNamespace("pgdraw", quietly = TRUE)) install.packages("pgdraw", lib = peer_lib)
library(quorvel)
rpg <- function(n, b, z) .Call("quorvel_rpg", as.integer(n), as.integer(b), as.double(z),
                               PACKAGE = "quorvel")

pg_mean <- function(b, z) if (z == 0) b / 4 else b * tanh(z / 2) / (2 * z)
# For small z the closed form cancels; its series b (1/24 - z^2/60 + ...).
pg_var <- function(b, z) {
  if (abs(z) < 1e-3) return(b * (1 / 24 - z^2 / 60))
  b * (sinh(z) - z) / (4 * z^3 * cosh(z / 2)^2)
}

# 3.1 and 3.2 lie either side of the switch from the Levy to the inverse
# Gaussian proposal (|z| = 3.125).
grid <- expand.grid(z = c(0, 1e-3, 0.5, 1, 2.5, 3.1, 3.2, 5, 10, 40, 200), b = c(1L, 4L))
set.seed(20261224)
rows <- lapply(seq_len(nrow(grid)), function(i) {
  b <- grid$b[i]
  z <- grid$z[i]
  q <- rpg(n_draws, b, z)
  p <- pgdraw::pgdraw(rep(b, n_draws), rep(z, n_draws))
  mu <- pg_mean(b, z)
  v <- pg_var(b, z)
  m4 <- mean((q - mean(q))^4)
  data.frame(b = b, z = z, mean = mu, q_mean = mean(q), pg_mean = mean(p),
             z_mean = (mean(q) - mu) / sqrt(v / n_draws),
             z_var = (var(q) - v) / sqrt((m4 - var(q)^2) / n_draws),
             z_mean_pgdraw = (mean(p) - mu) / sqrt(v / n_draws),
             ks_p = suppressWarnings(stats::ks.test(q, p)$p.value),
             finite = all(is.finite(q)) && all(q > 0))
})
tab <- do.call(rbind, rows)
cat(sprintf("PG(b, z), %d draws each from quorvel and from pgdraw %s\n\n", n_draws,
            packageVersion("pgdraw")))
cat("| b | z | exact mean | quorvel mean | pgdraw mean | z mean (quorvel) | z variance (quorvel) | z mean (pgdraw) | KS p, quorvel vs pgdraw | all finite, > 0 |\n")
cat("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n")
cat(sprintf("| %d | %g | %.5g | %.5g | %.5g | %.2f | %.2f | %.2f | %.3f | %s |\n", tab$b, tab$z,
            tab$mean, tab$q_mean, tab$pg_mean, tab$z_mean, tab$z_var, tab$z_mean_pgdraw,
            tab$ks_p, tab$finite), sep = "")
cat(sprintf("\nlargest |z| of quorvel's moments %.2f; smallest KS p %.3f over %d cells\n",
            max(abs(c(tab$z_mean, tab$z_var))), min(tab$ks_p), nrow(tab)))

# Speed: 10^6 draws of PG(1, z), interleaved repetitions.
n_speed <- 1e6
speed <- lapply(c(0, 1, 2, 3, 5, 10, 25), function(z) {
  t_q <- t_p <- matrix(NA_real_, reps, 2)
  bvec <- rep(1, n_speed)
  zvec <- rep(z, n_speed)
  for (r in seq_len(reps)) {
    a <- system.time(rpg(n_speed, 1L, z))
    t_q[r, ] <- c(a[["user.self"]] + a[["sys.self"]], a[["elapsed"]])
    a <- system.time(pgdraw::pgdraw(bvec, zvec))
    t_p[r, ] <- c(a[["user.self"]] + a[["sys.self"]], a[["elapsed"]])
  }
  q <- apply(t_q, 2, median)
  p <- apply(t_p, 2, median)
  data.frame(z = z, q_cpu = q[1], q_wall = q[2], p_cpu = p[1], p_wall = p[2])
})
sp <- do.call(rbind, speed)
cat(sprintf("\nSpeed: %g draws of PG(1, z), median of %d repetitions\n\n", n_speed, reps))
cat("| z | quorvel CPU s | wall s | ns/draw (CPU) | pgdraw CPU s | wall s | ns/draw (CPU) | quorvel / pgdraw (CPU) | (wall) |\n")
cat("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
cat(sprintf("| %g | %.3f | %.3f | %.0f | %.3f | %.3f | %.0f | **%.2f** | %.2f |\n", sp$z,
            sp$q_cpu, sp$q_wall, 1e9 * sp$q_cpu / n_speed, sp$p_cpu, sp$p_wall,
            1e9 * sp$p_cpu / n_speed, sp$p_cpu / sp$q_cpu, sp$p_wall / sp$q_wall), sep = "")
cat(sprintf("\nR %s, %s\n", getRversion(), R.version$platform))
