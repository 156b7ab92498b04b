# Wall-clock time of several chains on 1, 2 and 4 cores, and of the
# convergence diagnostics of a fit, at the sizes where they matter.
#
#   Rscript bench/chains.R [LIB]
#
# LIB: a library holding the quorvel to measure (default: the installed one).
args <- commandArgs(TRUE)
if (length(args)) .libPaths(c(args[1L], .libPaths()))
library(quorvel)
ns <- asNamespace("quorvel")

# Four horseshoe chains at (n, p) = (1000, 100), run through sample_chains()
# as quorvel() does: dispersed least-squares starts, one native run each.
set.seed(1)
n <- 1000
p <- 100
x <- matrix(rnorm(n * p), n, dimnames = list(NULL, paste0("x", seq_len(p))))
y <- drop(x[, 1:5] %*% c(2, -1.5, 1, 0.5, 0.25)) + rnorm(n)
xs <- scale(x)
ys <- (y - mean(y)) / sd(y)
qx <- qr(xs)
beta_hat <- drop(qr.coef(qx, ys))
s2 <- sum(qr.resid(qx, ys)^2) / (n - p - 1)
se <- sqrt(diag(chol2inv(qr.R(qx)))[order(qx$pivot)] * s2)
start <- list(beta = beta_hat, beta_se = se, sigma = sqrt(s2), tau = 0.05)
run_one <- local({
  st <- .Call("quorvel_stats", x, y, NULL, PACKAGE = "quorvel")
  data <- list(XtX = st$XtX, Xty = st$Xty, yty = st$yty, n = st$n, beta_hat = beta_hat)
  control <- list(beta = beta_hat, sigma = 1, tau = 0.05, penalize = rep(1, ncol(x)),
                  prior = "horseshoe", prior_fun = NULL, s0 = 0, nu0 = 0, tau_scale = 1,
                  n_draws = 2000L, burn = 1000L, thin = 1L, beta_update = "elliptical",
                  tau_update = "random_walk", tau_step = NA_real_, progress = FALSE)
  function(init) {
    control$beta <- init$beta
    control$sigma <- init$sigma
    control$tau <- init$tau
    .Call("quorvel_run", data, control, PACKAGE = "quorvel")
  }
})
cat("4 chains of 3000 iterations at (n, p) = (1000, 100):\n")
for (cores in c(1L, 2L, 4L)) {
  set.seed(2)
  inits <- ns$disperse_inits(start, 4L)
  t <- system.time(res <- ns$sample_chains(run_one, inits, 4L, cores))[["elapsed"]]
  cat(sprintf("  cores = %d: %6.2f s\n", cores, t))
}

# diagnostics_table() of 4 chains x 1000 draws, for p + 2 parameters.
for (p in c(100L, 1000L)) {
  d <- matrix(rnorm(4000 * p), 4000, dimnames = list(NULL, paste0("b", seq_len(p))))
  fit <- structure(list(draws = d, sigma = rnorm(4000), tau = rnorm(4000),
                        settings = list(chains = 4L, n_draws = 1000L)), class = "quorvel")
  t <- system.time(ns$diagnostics_table(fit))[["elapsed"]]
  cat(sprintf("diagnostics of %4d parameters, 4 x 1000 draws: %6.2f s\n", p + 2L, t))
}
