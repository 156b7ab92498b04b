# Calls the native routine with positional arguments, defaults filled in for
# the ones a test does not care about.
call_native <- function(Y, X, beta_hat = rep(0, ncol(X)), beta_dev = rep(0, ncol(X)),
                        penalize = rep(1, ncol(X)), prior_type = 1L,
                        user_prior_function = NULL, sigma_init = 1, s0 = 0, nu0 = 0,
                        nsamps = 10L, burn = 0L, thin = 1L, tau = 0.05, verbose = FALSE) {
  .Call("quorvel_quorvel", Y, X, beta_hat, beta_dev, penalize, prior_type,
        user_prior_function, sigma_init, s0, nu0, nsamps, burn, thin, tau, verbose,
        PACKAGE = "quorvel")
}

# A small regression problem with its own seed.
small_problem <- function(n = 30, p = 3, seed = 11) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  Y <- matrix(X %*% seq_len(p) / p + rnorm(n))
  Xs <- scale(X)
  ys <- scale(Y)
  list(Y = Y, X = X, beta_hat = drop(solve(crossprod(Xs), crossprod(Xs, ys))))
}
