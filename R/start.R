# Starting values of the chain, on the standardized scale where it runs.

# The built-in log priors as the sampler evaluates them (without their
# normalising constants), for the start of tau and the check of the start.
# The horseshoe term log(log(1 + 2/u^2)) is formed without overflow, as in the
# sampler: log1p, and log(log 2 - 2 log|u|) where 2/u^2 would overflow.
log_prior_r <- function(code, beta, scale) {
  u <- beta / scale
  switch(code,
    sum(horseshoe_term(u)) - sum(log(scale)),
    -sum(abs(u)) - sum(log(scale)),
    -0.5 * sum(u^2) - sum(log(scale)),
    -sum(log(u^2 + 1)) - sum(log(scale))
  )
}

horseshoe_term <- function(u) {
  a <- abs(u)
  tiny <- a < 1e-100
  out <- log(log1p(2 / a^2))
  out[tiny] <- log(log(2) - 2 * log(a[tiny]))
  out
}

# Log density of tau given the penalized coefficients: the log prior at
# scale tau plus the half-normal log density of scale tau_scale, the target
# of the global-scale updates.
tau_log_density <- function(prior, beta_pen, tau_scale = 1) {
  m <- length(beta_pen)
  b <- matrix(beta_pen, ncol = 1L)
  function(tau) {
    lp <- if (is.null(prior$fun)) {
      log_prior_r(prior$code, beta_pen, rep(tau, m))
    } else {
      val <- tryCatch(prior$fun(b, matrix(tau, m, 1L)), error = function(e) NaN)
      if (is.numeric(val) || is.logical(val)) as.double(val) else NaN
    }
    if (length(lp) != 1L || !is.finite(lp)) return(-Inf)
    lp + stats::dnorm(tau, 0, tau_scale, log = TRUE)
  }
}

# Mode over tau > 0 of tau_log_density(): a coarse log grid finds the best
# region (the density can have a long flat tail), then optimize() refines it.
tau_mode <- function(prior, beta_pen, tau_scale = 1, lower = 1e-6 * tau_scale,
                     upper = 1e3 * tau_scale) {
  f <- tau_log_density(prior, beta_pen, tau_scale)
  grid <- exp(seq(log(lower), log(upper), length.out = 121L))
  vals <- vapply(grid, f, numeric(1))
  if (!any(is.finite(vals))) return(NA_real_)
  k <- which.max(vals)
  lo <- log(grid[max(k - 1L, 1L)])
  hi <- log(grid[min(k + 1L, length(grid))])
  opt <- stats::optimize(function(l) f(exp(l)), c(lo, hi), maximum = TRUE)
  if (is.finite(opt$objective) && opt$objective >= vals[k]) exp(opt$maximum) else grid[k]
}

# Range of the independence update's proposal grid: a start outside it is
# practically never left, because the fitted gamma proposal puts no mass there.
# The native code's own grid, so that the two cannot disagree.
tau_grid_range <- function() .Call("quorvel_constants", PACKAGE = "quorvel")$tau_grid
