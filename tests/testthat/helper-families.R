# Fixtures and exact references for the binomial and student families of the
# compiled run.

# The run's control list for a family run of p coefficients, the settings a
# test does not care about filled in.
family_control <- function(p, ...) {
  utils::modifyList(list(beta = rep(0.05, p), sigma = 1, tau = 0.5, penalize = rep(1, p),
                         prior = "horseshoe", prior_fun = NULL, s0 = 0, nu0 = 0, tau_scale = 1,
                         n_draws = 1000L, burn = 200L, thin = 1L, beta_update = "coordinate",
                         tau_update = "slice", tau_step = NA_real_, progress = FALSE,
                         family = "binomial", intercept_scale = 2.5),
                    list(...))
}

# The binomial moves that mix the intercept and the size of the linear
# predictor, off: the run of the Polya-Gamma draws (with the other moves).
moves_off <- list(joint_intercept = FALSE, block_newton = FALSE, eta_scale = FALSE)

# z-scores of the difference of two runs' means and of their second central
# moments, column by column of the draws a and b.
law_z <- function(a, b) {
  z <- vapply(seq_len(ncol(a)), function(j) ess_z2(a[, j], b[, j]), numeric(1))
  zs <- vapply(seq_len(ncol(a)), function(j) {
    ess_z2((a[, j] - mean(a[, j]))^2, (b[, j] - mean(b[, j]))^2)
  }, numeric(1))
  c(z, zs)
}

family_data <- function(X, y, ...) {
  c(list(X = X, y = as.double(y), n = nrow(X), beta_hat = rep(0, ncol(X))), list(...))
}

# One chain of the compiled run after set.seed(seed).
family_run <- function(data, control, seed = 1) {
  set.seed(seed)
  .Call("quorvel_run", data, control, PACKAGE = "quorvel")
}

rpg_draws <- function(n, b, z) {
  .Call("quorvel_rpg", as.integer(n), as.double(b), as.double(z), PACKAGE = "quorvel")
}

# PG(1, z) from its definition as an infinite sum of gammas,
# (1 / (2 pi^2)) sum_k g_k / ((k - 1/2)^2 + z^2 / (4 pi^2)), g_k ~ Exp(1),
# truncated at K terms; the mean of the terms left out is added.
pg_by_sum <- function(n, z, K = 2000) {
  d <- (seq_len(K) - 0.5)^2 + z^2 / (4 * pi^2)
  g <- matrix(stats::rexp(n * K), n, K)
  rest <- sum(1 / ((K + seq_len(2e5) - 0.5)^2 + z^2 / (4 * pi^2)))
  (drop(g %*% (1 / d)) + rest) / (2 * pi^2)
}

# Exact moments of PG(1, z).
pg_mean <- function(z) ifelse(z == 0, 1 / 4, tanh(z / 2) / (2 * z))
pg_var <- function(z) {
  ifelse(abs(z) < 1e-3, 1 / 24 - z^2 / 240,
         (sinh(z) - z) / (4 * z^3 * cosh(z / 2)^2))
}

# The densities g of the standardized coefficient, normalized, from their
# definitions: the horseshoe-type as the mixture over u | k ~ Cauchy(0, k),
# k ~ U(0, sqrt 2).
slab_density <- list(
  horseshoe = function(u) log1p(2 / u^2) / (2 * sqrt(2) * pi),
  laplace = function(u) exp(-abs(u)) / 2,
  normal = function(u) stats::dnorm(u),
  cauchy = function(u) stats::dcauchy(u)
)

# log Z(r) = log E_g[exp(-(r u)^2 / 2)] by adaptive quadrature: for r <= 1
# as log(1 - E_g[1 - exp(-(r u)^2 / 2)]) in pieces split at 1 and 1 / r
# (the heavy tails' mass lies beyond), for r > 1 after u = v / r, so the
# integrand has the width of the Gaussian factor.
slab_log_mass_ref <- function(prior, r) {
  g <- slab_density[[prior]]
  int <- function(f, lo, hi) {
    stats::integrate(f, lo, hi, rel.tol = 1e-11, subdivisions = 2000L)$value
  }
  # 1 - Z at small r, from the tails (see the test of log Z): c / u^2 tails
  # give r c sqrt(2 pi), light ones r^2 E u^2 / 2. Their error O(r^2) is
  # far below what a chain can see at r < 1e-3.
  small <- switch(prior, horseshoe = function(r) r / sqrt(pi),
                  cauchy = function(r) r * sqrt(2 / pi), laplace = function(r) r^2,
                  normal = function(r) r^2 / 2)
  vapply(r, function(r) {
    if (r < 1e-3) {
      log1p(-small(r))
    } else if (r <= 1) {
      f <- function(u) -g(u) * expm1(-(r * u)^2 / 2)
      log1p(-2 * (int(f, 0, 1) + int(f, 1, 1 / r) + int(f, 1 / r, Inf)))
    } else {
      log(2 / r * int(function(v) g(v / r) * exp(-v^2 / 2), 0, Inf))
    }
  }, numeric(1))
}

# Posterior mean and sd of one penalized standardized coefficient b and of
# tau, by numerical integration over (b, log tau), for a log likelihood
# loglik(b) (vectorized) with its maximum near bhat and curvature sd sdb, the
# prior g(b / tau) / tau exp(-b^2 / (2 c^2)) / Z(tau / c) (c = Inf: no slab)
# and tau ~ N+(0, tau_scale^2). As one_predictor_reference(): the
# horseshoe's log singularity at 0 taken out by b = +-c0 v^2.
penalized_one_reference <- function(loglik, prior, bhat, sdb, c = Inf, tau_scale = 1) {
  log_f <- function(u) log(slab_density[[prior]](u))
  l0 <- loglik(bhat)
  log_z <- function(t) if (is.finite(c)) slab_log_mass_ref(prior, t / c) else 0
  lim <- abs(bhat) + 30 * sdb
  inner <- function(eta, k) {
    t <- exp(eta)
    lz <- log_z(t)
    lp <- function(b) loglik(b) - l0 + log_f(b / t) - b^2 / (2 * c^2) - lz - t^2 / (2 * tau_scale^2)
    c0 <- min(50 * t, 0.01 * sdb)
    g <- function(b) b^k * exp(lp(b))
    near <- function(sgn) function(v) g(sgn * c0 * v^2) * 2 * c0 * v
    far <- function(sgn) function(w) g(sgn * exp(w)) * exp(w)
    int <- function(f, lo, hi) {
      stats::integrate(f, lo, hi, rel.tol = 1e-10, subdivisions = 1000L)$value
    }
    int(near(-1), 0, 1) + int(near(1), 0, 1) +
      int(far(-1), log(c0), log(lim)) + int(far(1), log(c0), log(lim))
  }
  moments <- function(kb, kt) {
    h <- Vectorize(function(eta) exp(kt * eta) * inner(eta, kb))
    stats::integrate(h, -20, log(10 * tau_scale) + 1, rel.tol = 1e-8, subdivisions = 500L)$value
  }
  z <- moments(0, 0)
  mb <- moments(1, 0) / z
  mt <- moments(0, 1) / z
  c(b_mean = mb, b_sd = sqrt(moments(2, 0) / z - mb^2),
    tau_mean = mt, tau_sd = sqrt(moments(0, 2) / z - mt^2))
}

# Binomial log likelihood of the linear predictor a + x b + offset.
binomial_loglik <- function(x, s, m, offset = 0, a = 0) {
  function(b) {
    vapply(b, function(bb) {
      eta <- a + x * bb + offset
      sum(s * eta - m * log1p(exp(eta)))
    }, numeric(1))
  }
}

# One standardized column of 30 rows with 1 or 3 trials and an offset:
# the data, its log likelihood in the slope (intercept 0), and glm()'s
# estimate and standard error.
one_column_binomial <- function() {
  set.seed(103)
  n <- 30
  x <- drop(scale(rnorm(n)))
  m <- rep(c(1, 3), length.out = n)
  off <- rep(c(-0.2, 0.3), length.out = n)
  s <- stats::rbinom(n, m, stats::plogis(1.2 * x + off))
  fit <- stats::glm(cbind(s, m - s) ~ x - 1 + offset(off), family = stats::binomial)
  list(x = x, m = m, off = off, s = s, loglik = binomial_loglik(x, s, m, off),
       bhat = unname(stats::coef(fit)), sdb = sqrt(unname(stats::vcov(fit)[1, 1])))
}
