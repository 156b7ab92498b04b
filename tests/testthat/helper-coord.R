# Fixtures and exact references for the coordinate-wise coefficient update.

# One predictor and few observations, so that the prior matters: the
# posterior of (beta, tau) is two-dimensional once the noise precision is
# integrated out, and its moments can be computed by numerical integration.
one_predictor_data <- function(n = 20, beta = 0.4, seed = 21) {
  set.seed(seed)
  x <- rnorm(n)
  data.frame(x = x, y = beta * x + rnorm(n))
}

# Log prior terms log f(u) of one standardized coefficient, as densities
# written from their definitions (constants do not matter here).
coord_log_f <- list(
  horseshoe = function(u) log(log1p(2 / u^2)),
  laplace = function(u) -abs(u),
  normal = function(u) -u^2 / 2,
  cauchy = function(u) -log1p(u^2)
)

# Posterior mean and sd of the data-scale slope and mean and sd of tau, for
# y = a + b x + e with flat priors on a, p(sigma) ~ 1/sigma (s0 = nu0 = 0),
# b | tau ~ f(b_std / tau) / tau and tau ~ N+(0, tau_scale^2) on the
# standardized scale. Integrating the intercept and the noise out leaves
# p(b_std, tau) ~ rss(b_std)^(-(n - 1) / 2) f(b_std / tau) / tau p(tau).
one_predictor_reference <- function(d, log_f, tau_scale = 1) {
  n <- nrow(d)
  xs <- drop(scale(d$x))
  ys <- drop(scale(d$y))
  xtx <- sum(xs^2)
  xty <- sum(xs * ys)
  yty <- sum(ys^2)
  bhat <- xty / xtx
  rss_min <- yty - xty^2 / xtx
  # log density in (b, eta = log tau): the -log tau of the prior and the
  # Jacobian tau of eta cancel.
  lp <- function(b, eta) {
    t <- exp(eta)
    -(n - 1) / 2 * log((yty - 2 * b * xty + b^2 * xtx) / rss_min) + log_f(b / t) -
      t^2 / (2 * tau_scale^2)
  }
  # Moments k of b and of tau (k = 0: the normalizing constant). The inner
  # integral over b: the likelihood is negligible beyond 30 of its sds from
  # bhat; within c of 0, where the horseshoe has a log singularity and the
  # prior's spike has width tau, b = +-c v^2 takes the singularity out.
  sdb <- sqrt(rss_min / (n - 2) / xtx)
  lim <- abs(bhat) + 30 * sdb
  inner <- function(eta, k) {
    t <- exp(eta)
    c0 <- min(50 * t, 0.01 * sdb)
    g <- function(b) b^k * exp(lp(b, eta))
    near <- function(sgn) function(v) g(sgn * c0 * v^2) * 2 * c0 * v
    int <- function(f, lo, hi) {
      stats::integrate(f, lo, hi, rel.tol = 1e-10, subdivisions = 1000L)$value
    }
    # beyond c, b = +-exp(w): the prior's tail and the likelihood's bump are
    # both smooth in w.
    far <- function(sgn) function(w) g(sgn * exp(w)) * exp(w)
    int(near(-1), 0, 1) + int(near(1), 0, 1) +
      int(far(-1), log(c0), log(lim)) + int(far(1), log(c0), log(lim))
  }
  outer <- function(kb, kt) {
    h <- Vectorize(function(eta) exp(kt * eta) * inner(eta, kb))
    stats::integrate(h, -25, log(10 * tau_scale) + 1, rel.tol = 1e-8,
                     subdivisions = 500L)$value
  }
  z <- outer(0, 0)
  mb <- outer(1, 0) / z
  vb <- outer(2, 0) / z - mb^2
  mt <- outer(0, 1) / z
  vt <- outer(0, 2) / z - mt^2
  to_data <- stats::sd(d$y) / stats::sd(d$x)
  c(b_mean = mb * to_data, b_sd = sqrt(vb) * to_data, tau_mean = mt, tau_sd = sqrt(vt))
}

# z-scores of a chain's mean and sd against reference values, with Monte
# Carlo standard errors from rank-normalized bulk effective sample sizes (for
# the sd by the delta method on the second central moment).
ess_z <- function(x, ref_mean, ref_sd) {
  m <- mean(x)
  sq <- (x - m)^2
  s <- sqrt(mean(sq))
  se_m <- stats::sd(x) / sqrt(posterior::ess_bulk(x))
  se_s <- stats::sd(sq) / sqrt(posterior::ess_bulk(sq)) / (2 * s)
  c(mean = (m - ref_mean) / se_m, sd = (s - ref_sd) / se_s)
}

# z-scores of the difference of two chains' means, with their combined
# Monte Carlo standard error.
ess_z2 <- function(x, y) {
  se <- sqrt(stats::var(x) / posterior::ess_bulk(x) + stats::var(y) / posterior::ess_bulk(y))
  (mean(x) - mean(y)) / se
}

# A sparse regression: n rows, p columns, the first few coefficients non-zero.
sparse_data <- function(n, p, rho = 0, seed = 31, nz = c(2, -1.5, 1, -0.5)) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  if (rho > 0) for (j in 2:p) X[, j] <- rho * X[, j - 1] + sqrt(1 - rho^2) * X[, j]
  colnames(X) <- paste0("x", seq_len(p))
  b <- numeric(p)
  b[seq_along(nz)] <- nz
  list(x = X, y = drop(X %*% b) + rnorm(n), b = b)
}

# quorvel() with the state form of the coordinate update forced.
with_state_form <- function(form, expr) {
  old <- options(quorvel.state_form = form)
  on.exit(options(old))
  expr
}

# The run routine on a small problem with a start of the test's choosing,
# for states that quorvel() never starts from.
run_native_coord <- function(d, beta_start, tau = 0.5, n_draws = 50L, burn = 0L,
                             prior = "horseshoe") {
  st <- .Call("quorvel_stats", d$x, d$y, NULL, PACKAGE = "quorvel")
  p <- ncol(d$x)
  data <- list(XtX = st$XtX, Xty = st$Xty, yty = st$yty, n = st$n, beta_hat = beta_start)
  control <- list(beta = beta_start, sigma = 1, tau = tau, penalize = rep(1, p),
                  prior = prior, prior_fun = NULL, s0 = 0, nu0 = 0, tau_scale = 1,
                  n_draws = n_draws, burn = burn, thin = 1L, tau_update = "slice",
                  tau_step = NA_real_, beta_update = "coordinate", progress = FALSE)
  .Call("quorvel_run", data, control, PACKAGE = "quorvel")
}
