# Fixtures and reference computations for the global-scale updates.

# The sampler with a choice of global-scale update (1: random walk on log tau).
# Penalizes every column and starts sigma at 1 unless the problem says otherwise.
call_sample <- function(pr, prior_type = 1L, user_prior_function = NULL,
                        penalize = NULL, nsamps = 1000L, burn = 500L, thin = 1L,
                        tau = 0.3, tau_method = 1L, tau_step = NA_real_, tau_target = 0.44,
                        sigma_init = NULL) {
  if (is.null(penalize)) penalize <- if (is.null(pr$penalize)) rep(1, ncol(pr$X)) else pr$penalize
  if (is.null(sigma_init)) sigma_init <- if (is.null(pr$sigma_init)) 1 else pr$sigma_init
  .Call("quorvel_sample", pr$Y, pr$X, pr$beta_hat, rep(0, ncol(pr$X)), penalize,
        prior_type, user_prior_function, sigma_init, 0, 0, nsamps, burn, thin, tau,
        FALSE, tau_method, tau_step, tau_target, PACKAGE = "quorvel")
}

# A regression whose fit is exact to about 1e-5 of the response's spread, so
# the coefficient posterior on the standardized scale has a spread of about
# 1e-6: the coefficients stay at beta_hat, and tau's conditional law given
# them is its whole posterior. The last column is left unpenalized.
pinned_problem <- function(beta = c(1, -0.6, 0.3, 0.8), n = 40, seed = 5) {
  set.seed(seed)
  p <- length(beta)
  X <- matrix(rnorm(n * p), n, p)
  Y <- matrix(X %*% beta + rnorm(n, sd = 1e-5))
  Xs <- scale(X)
  ys <- scale(Y)
  list(Y = Y, X = X, beta_hat = drop(solve(crossprod(Xs), crossprod(Xs, ys))),
       penalize = c(rep(1, p - 1), 0), sigma_init = 1e-5)
}

# mtcars, mpg on the other ten columns: few observations and a collinear
# design, so the coefficients follow tau closely (a small tau pulls them in).
mtcars_problem <- function() {
  X <- as.matrix(mtcars[, -1])
  Y <- matrix(mtcars$mpg)
  Xs <- scale(X)
  fit <- lm.fit(Xs, drop(scale(Y)))
  list(Y = Y, X = X, beta_hat = unname(fit$coefficients),
       sigma_init = sqrt(sum(fit$residuals^2) / (nrow(X) - ncol(X) - 1)) * sd(Y))
}

# Coefficient draws brought back to the standardized scale.
standardized_beta <- function(pr, beta) {
  sweep(beta, 2, apply(pr$X, 2, sd), "*") / sd(pr$Y)
}

# Log densities of the penalized coefficients b at a common scale t, written
# from the densities themselves (constants do not matter).
tau_log_priors <- list(
  horseshoe = function(b, t) sum(log(log1p(2 * t^2 / b^2)) - log(t)),
  laplace = function(b, t) sum(-abs(b) / t - log(t)),
  normal = function(b, t) sum(dnorm(b, 0, t, log = TRUE)),
  cauchy = function(b, t) sum(dcauchy(b, 0, t, log = TRUE))
)

# Mean and sd of the density proportional to exp(log_prior(b, t)) * dnorm(t)
# on t > 0, by numerical integration around its mode.
tau_target_moments <- function(log_prior, b) {
  lt <- Vectorize(function(t) log_prior(b, t) + dnorm(t, log = TRUE))
  mode <- optimize(lt, c(1e-6, 10), maximum = TRUE)
  dens <- function(t) exp(lt(t) - mode$objective)
  moment <- function(k) {
    g <- function(t) t^k * dens(t)
    integrate(g, 0, mode$maximum, rel.tol = 1e-10)$value +
      integrate(g, mode$maximum, Inf, rel.tol = 1e-10)$value
  }
  z <- moment(0)
  m1 <- moment(1) / z
  c(mean = m1, sd = sqrt(moment(2) / z - m1^2))
}

# Monte Carlo standard error of a chain's mean by batch means.
batch_se <- function(x, batches = 50) {
  x <- x[seq_len(length(x) - length(x) %% batches)]
  sd(colMeans(matrix(x, ncol = batches))) / sqrt(batches)
}

# z-scores of a chain's mean and sd against reference values, with Monte Carlo
# standard errors from batch means (they account for the autocorrelation).
batch_z <- function(x, ref, batches = 50) {
  m <- mean(x)
  sq <- (x - m)^2
  s <- sqrt(mean(sq))
  c(mean = (m - ref[["mean"]]) / batch_se(x, batches),
    sd = (s - ref[["sd"]]) / (batch_se(sq, batches) / (2 * s)))
}
