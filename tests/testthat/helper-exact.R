# Exact posteriors that the sampler's output is checked against.

# The flat-prior posterior of a linear model fitted by lm(): (alpha, beta) is
# multivariate t with df = n - p - 1 around least squares, scale matrix
# vcov(), so sd = sqrt(diag(vcov) * df / (df - 2)) and kurtosis
# 3 + 6 / (df - 4); E[sigma^2] = rss / (df - 2).
exact_flat <- function(l) {
  df <- stats::df.residual(l)
  list(mean = stats::coef(l), sd = sqrt(diag(stats::vcov(l)) * df / (df - 2)),
       kurtosis = 3 + 6 / (df - 4), sigma2 = stats::deviance(l) / (df - 2))
}

# Simulated data with known coefficients, for coverage.
flat_sim_truth <- c(2, 1, -0.5)
flat_sim_data <- function(n = 40, seed = 3) {
  set.seed(seed)
  x1 <- rnorm(n)
  x2 <- rnorm(n) + 0.5 * x1
  data.frame(x1 = x1, x2 = x2,
             y = flat_sim_truth[1] + flat_sim_truth[2] * x1 + flat_sim_truth[3] * x2 +
               rnorm(n, sd = 1.5))
}

# Standardized coefficients b ~ N(0, v I) a priori, flat intercept, p(sigma)
# proportional to 1 / sigma, on the standardized data. Given the precision phi,
# b | phi, y ~ N(phi A^-1 X'y, A^-1) with A = phi X'X + I / v; integrating the
# intercept and b out leaves
#   log p(phi | y) = ((n - 1) / 2 - 1) log phi - log|A| / 2 - phi y'y / 2
#                    + phi^2 y'X A^-1 X'y / 2,
# integrated here on a fine grid.
exact_fixed_normal <- function(x, y, v) {
  xs <- scale(x)
  ys <- drop(scale(y))
  n <- nrow(xs)
  xtx <- crossprod(xs)
  xty <- drop(crossprod(xs, ys))
  yty <- sum(ys^2)
  logpost <- function(phi) {
    A <- phi * xtx + diag(1 / v, ncol(xs))
    ((n - 1) / 2 - 1) * log(phi) - 0.5 * as.numeric(determinant(A)$modulus) -
      phi * yty / 2 + phi^2 * sum(xty * solve(A, xty)) / 2
  }
  phi_ls <- (n - ncol(xs) - 1) / (yty - sum(xty * solve(xtx, xty)))
  grid <- seq(phi_ls / 20, phi_ls * 6, length.out = 4000)
  lp <- vapply(grid, logpost, numeric(1))
  w <- exp(lp - max(lp))
  w <- w / sum(w)
  mean_b <- Reduce(`+`, Map(function(phi, wk) {
    wk * phi * solve(phi * xtx + diag(1 / v, ncol(xs)), xty)
  }, grid, w))
  list(beta = drop(mean_b), sigma = sum(w / sqrt(grid)))
}
