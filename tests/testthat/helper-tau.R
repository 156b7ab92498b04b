# The R function's run (quorvel_run) on a problem with raw Y and X: the data
# list from quorvel_stats(), the start at the problem's standardized
# least-squares coefficients, every column penalized and sigma started at 1
# on the data's scale unless the problem says otherwise, and the control
# elements the test gives. Draws come back on the standardized scale.
call_run <- function(pr, ..., n_draws = 1000L, burn = 500L, tau = 0.3) {
  st <- .Call("quorvel_stats", pr$X, drop(pr$Y), NULL, PACKAGE = "quorvel")
  p <- ncol(pr$X)
  beta_hat <- if (is.null(pr$beta_hat)) drop(solve(st$XtX, st$Xty)) else pr$beta_hat
  data <- list(XtX = st$XtX, Xty = st$Xty, yty = st$yty, n = st$n, beta_hat = beta_hat)
  sigma <- if (is.null(pr$sigma_init)) 1 else pr$sigma_init
  control <- list(beta = beta_hat, sigma = sigma / st$sdy, tau = tau,
                  penalize = if (is.null(pr$penalize)) rep(1, p) else pr$penalize,
                  prior = "horseshoe", prior_fun = NULL, s0 = 0, nu0 = 0, tau_scale = 1,
                  n_draws = as.integer(n_draws), burn = as.integer(burn), thin = 1L,
                  beta_update = "elliptical", tau_update = "random_walk", tau_step = NA_real_,
                  progress = FALSE)
  over <- list(...)
  control[names(over)] <- over
  .Call("quorvel_run", data, control, PACKAGE = "quorvel")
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
