# Calls the native routine with positional arguments, defaults filled in for
# the ones a test does not care about.
call_native <- function(Y, X, beta_hat = rep(0, NCOL(X)), beta_dev = rep(0, NCOL(X)),
                        penalize = rep(1, NCOL(X)), prior_type = 1L,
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

# call_native() on a small_problem(), after set.seed(seed).
run_seeded <- function(pr, ..., beta_hat = pr$beta_hat, seed = 1) {
  set.seed(seed)
  call_native(pr$Y, pr$X, beta_hat = beta_hat, ...)
}

# Captures what a call prints on the console and the error it ends with, if any.
console_of <- function(expr) {
  err <- NULL
  out <- utils::capture.output(
    err <- tryCatch({ force(expr); NULL }, error = function(e) e),
    type = "output")
  list(out = out, error = err)
}

# A prior function that counts its calls, for the iteration counts of a run.
counting_prior <- function() {
  env <- new.env()
  env$calls <- 0
  env$fn <- function(b, s) {
    env$calls <- env$calls + 1
    0
  }
  env
}

# Prior evaluations made by a run of `iters` iterations whose coefficient updates
# made `shrinks` bracket shrinks in all.
prior_calls <- function(iters, shrinks = 0) {
  2 * iters + shrinks + 1000 * min(iters, 50) + 2 * iters
}

# The four built-in log priors written in R, with the same operations in the
# same order, so that for one or two coefficients they agree to the last bit.
ref_log_prior <- function(type, b, s) {
  u <- drop(b) / drop(s)
  L <- sum(log(drop(s)))
  switch(type,
         sum(log(log(2 / u^2 + 1))) - L,
         sum(-abs(u)) - L,
         (sum(u^2) * -0.5) - L,
         (-sum(log(u^2 + 1))) - L)
}

# The sampler recomputed in R from R's own random-number routines, step by step
# and draw by draw, with the same argument order as call_native(). `prior` is a
# function(b, s) of the two m x 1 matrices; NULL stands for a log prior of 0.
# Returns the result list and the fitted gamma proposals.
ref_chain <- function(Y, X, beta_hat, beta_dev = rep(0, ncol(X)),
                      penalize = rep(1, ncol(X)), prior = NULL, sigma_init = 1,
                      s0 = 0, nu0 = 0, nsamps = 5L, burn = 0L, thin = 1L, tau = 0.05) {
  if (is.null(prior)) prior <- function(b, s) 0
  n <- nrow(X)
  p <- ncol(X)
  sdy <- sd(Y)
  sdx <- apply(X, 2, sd)
  std <- function(A) sweep(sweep(A, 2, colMeans(A)), 2, apply(A, 2, sd), "/")
  Ys <- std(Y)
  Xs <- std(X)
  yty <- drop(crossprod(Ys, Ys))
  ytx <- drop(crossprod(Ys, Xs))
  xtx <- crossprod(Xs)
  pen <- which(penalize > 0)
  m <- length(pen)
  sv <- svd(xtx)
  root <- sweep(sv$u, 2, 1 / sqrt(sv$d), "*")
  lp <- function(b, t) prior(matrix(b[pen], m, 1), matrix(rep(t, m), m, 1))
  grid <- (seq_len(1000) / 100) * 0.01
  # gamma draws with the substitute values of degenerate parameters, no draw made
  draw_gamma <- function(shape, scale) {
    if (!is.finite(shape) || !is.finite(scale) || shape < 0 || scale <= 0) {
      return(if (isTRUE(scale == 0)) 0 else NaN)
    }
    if (shape == 0) 0 else rgamma(1, shape, scale = scale)
  }

  dev <- beta_dev
  sigma <- sigma_init / sdy
  shape <- 1
  scale <- 1
  fits <- list()
  iter <- 0L
  kept <- list()
  while (length(kept) < nsamps) {
    # coefficients: elliptical slice step
    z <- rnorm(p)
    aux <- drop(root %*% z) * sigma
    u <- runif(1)
    log_slice <- lp(beta_hat + dev, tau) + log(u)
    theta <- runif(1, 0, 2 * pi)
    lo <- theta - 2 * pi
    hi <- theta
    shrinks <- 0
    repeat {
      prop <- dev * cos(theta) + aux * sin(theta)
      if (!isTRUE(log_slice > lp(beta_hat + prop, tau))) break
      shrinks <- shrinks + 1
      if (theta < 0) lo <- theta else hi <- theta
      theta <- runif(1, lo, hi)
    }
    dev <- prop
    # noise precision
    b <- beta_hat + dev
    rss <- (yty - 2 * sum(ytx * b)) + drop(crossprod(b, xtx %*% b))
    precision <- draw_gamma((n + nu0) * 0.5, 2 / (rss + s0))
    # global scale: proposal fits in the first 50 iterations, then the MH step
    if (length(fits) < 50) {
      w <- vapply(grid, function(t) lp(b, t), 0) + dnorm(grid, log = TRUE)
      w <- w / sum(w)
      mu <- sum(grid * w)
      v <- sum((grid - mu)^2 * w)
      scale <- (2 * v) / mu
      shape <- mu / scale
      fits[[length(fits) + 1]] <- c(mu = mu, v = v, shape = shape, scale = scale)
    }
    tau_star <- draw_gamma(shape, scale)
    a <- lp(b, tau_star)
    bb <- dnorm(tau_star, log = TRUE)
    c <- suppressWarnings(dgamma(tau, shape, scale = scale, log = TRUE))
    d <- lp(b, tau)
    e <- dnorm(tau, log = TRUE)
    f <- suppressWarnings(dgamma(tau_star, shape, scale = scale, log = TRUE))
    u <- runif(1)
    r <- exp(((a + bb) + c) - ((d + e) + f))
    if (isTRUE(u < r)) tau <- tau_star
    iter <- iter + 1L
    sigma <- 1 / sqrt(precision)
    if (burn + 1 < iter && iter %% thin == 0) {
      kept[[length(kept) + 1]] <- list(loops = shrinks, sigma = sigma * sdy, tau = tau,
                                       beta = (b / sdx) * sdy)
    }
  }
  col <- function(name) matrix(vapply(kept, `[[`, 0, name), ncol = 1)
  list(result = list(loops = col("loops"), sigma = col("sigma"), vglobal = col("tau"),
                     beta = do.call(rbind, lapply(kept, `[[`, "beta"))),
       fits = do.call(rbind, fits))
}

# base with the elements of changes set, NULL values included.
with_args <- function(base, changes) {
  for (name in names(changes)) base[name] <- list(changes[[name]])
  base
}
