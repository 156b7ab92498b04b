# Convergence diagnostics of Vehtari, Gelman, Simpson, Carpenter and Buerkner
# (2021): rank-normalized split R-hat, bulk and tail effective sample sizes
# and the Monte Carlo standard error of the mean. Each function takes an
# iterations x chains matrix (a vector is one chain) and follows the
# conventions of the posterior package, so that the numbers agree with
# posterior::rhat(), ess_bulk(), ess_tail() and mcse_mean() on the same draws.
# They return NA, never NaN, for a constant or non-finite input and for
# chains too short to split.

as_chain_matrix <- function(x) {
  if (is.null(dim(x))) x <- matrix(x, ncol = 1L)
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    abort("Diagnostics need a numeric iterations x chains matrix, not ",
          class(x)[1L], ".")
  }
  storage.mode(x) <- "double"
  x
}

# Undefined when anything is missing or infinite, or nothing varies.
diag_undefined <- function(x) {
  anyNA(x) || any(is.infinite(x)) || abs(max(x) - min(x)) < .Machine$double.eps
}

# Each chain cut into its first and second half; with an odd length the
# middle draw is dropped.
split_chains <- function(x) {
  n <- nrow(x)
  if (n < 2L) return(x)
  half <- n / 2
  cbind(x[seq_len(floor(half)), , drop = FALSE],
        x[seq.int(ceiling(half + 1), n), , drop = FALSE])
}

# Normal scores of the pooled ranks, with the fractional offset 3/8.
z_scale <- function(x) {
  r <- fast_rank(x)
  z <- stats::qnorm((r - 3 / 8) / (length(r) - 2 * 3 / 8 + 1))
  array(z, dim = dim(x))
}

# Average ranks; without ties (the usual case for continuous draws) the
# order's inverse, which is the same and several times faster than rank().
fast_rank <- function(x) {
  v <- as.vector(x)
  if (anyDuplicated(v)) return(rank(v, ties.method = "average"))
  r <- numeric(length(v))
  r[order(v)] <- seq_along(v)
  r
}

rhat_basic <- function(x) {
  if (nrow(x) < 2L || diag_undefined(x)) return(NA_real_)
  n <- nrow(x)
  means <- colMeans(x)
  within <- mean(apply(x, 2L, stats::var))
  between <- n * stats::var(means)
  sqrt((between / within + n - 1) / n)
}

# Autocovariances of every column at lags 0..n-1 (biased estimator, scaled
# as in the posterior package), by one FFT per column.
autocovariances <- function(x) {
  n <- nrow(x)
  m <- 2L * stats::nextn(n)
  centred <- x - rep(colMeans(x), each = n)
  padded <- rbind(centred, matrix(0, m - n, ncol(x)))
  f <- stats::mvfft(padded)
  # |f|^2 as Re^2 + Im^2: Mod() goes through hypot(), which is much slower.
  ac <- Re(stats::mvfft(Re(f)^2 + Im(f)^2, inverse = TRUE))[seq_len(n), , drop = FALSE]
  vars <- colSums(centred^2) / (n - 1)
  scale <- ifelse(ac[1L, ] > 0, vars * (n - 1) / n / ac[1L, ], 0)
  ac * rep(scale, each = n)
}

# Effective sample size of (already split) chains, from the multi-chain
# autocorrelations summed over Geyer's initial positive sequence made
# monotone, capped below at a tau of 1 / log10(total draws).
ess_basic <- function(x) {
  n <- nrow(x)
  chains <- ncol(x)
  if (n < 3L || diag_undefined(x)) return(NA_real_)
  acov <- autocovariances(x)
  acov_means <- rowMeans(acov)
  mean_var <- acov_means[1L] * n / (n - 1)
  var_plus <- mean_var * (n - 1) / n
  if (chains > 1L) var_plus <- var_plus + stats::var(colMeans(x))
  rho <- numeric(n)
  t <- 0L
  rho_even <- 1
  rho[1L] <- rho_even
  rho_odd <- 1 - (mean_var - acov_means[2L]) / var_plus
  rho[2L] <- rho_odd
  while (t < n - 5L && !is.nan(rho_even + rho_odd) && rho_even + rho_odd > 0) {
    t <- t + 2L
    rho_even <- 1 - (mean_var - acov_means[t + 1L]) / var_plus
    rho_odd <- 1 - (mean_var - acov_means[t + 2L]) / var_plus
    if (rho_even + rho_odd >= 0) {
      rho[t + 1L] <- rho_even
      rho[t + 2L] <- rho_odd
    }
  }
  max_t <- t
  if (rho_even > 0) rho[max_t + 1L] <- rho_even
  t <- 0L
  while (t <= max_t - 4L) {
    t <- t + 2L
    if (rho[t + 1L] + rho[t + 2L] > rho[t - 1L] + rho[t]) {
      rho[t + 1L] <- (rho[t - 1L] + rho[t]) / 2
      rho[t + 2L] <- rho[t + 1L]
    }
  }
  total <- chains * n
  # 1:max_t, not seq_len(): with no lag pair kept posterior still counts rho[1].
  tau_hat <- -1 + 2 * sum(rho[1:max_t]) + rho[max_t + 1L]
  total / max(tau_hat, 1 / log10(total))
}

# Rank-normalized split R-hat: the larger of the bulk R-hat (normal scores of
# the draws) and the tail R-hat (normal scores of their distance from the
# median).
rhat_rank <- function(x) {
  x <- as_chain_matrix(x)
  if (diag_undefined(x)) return(NA_real_)
  bulk <- rhat_basic(z_scale(split_chains(x)))
  tail <- rhat_basic(z_scale(split_chains(abs(x - stats::median(x)))))
  if (is.na(bulk) || is.na(tail)) return(NA_real_)
  max(bulk, tail)
}

# Bulk ESS: the ESS of the normal scores of the split chains.
ess_bulk <- function(x) {
  x <- as_chain_matrix(x)
  if (diag_undefined(x)) return(NA_real_)
  ess_basic(z_scale(split_chains(x)))
}

# ESS of the indicator of the draws at or below their `prob` quantile.
ess_quantile <- function(x, prob) {
  x <- as_chain_matrix(x)
  if (diag_undefined(x)) return(NA_real_)
  ind <- x <= stats::quantile(x, prob, names = FALSE)
  storage.mode(ind) <- "double"
  ess_basic(split_chains(ind))
}

# Tail ESS: the smaller ESS of the 5 % and 95 % quantile indicators.
ess_tail <- function(x) {
  lo <- ess_quantile(x, 0.05)
  hi <- ess_quantile(x, 0.95)
  if (is.na(lo) || is.na(hi)) return(NA_real_)
  min(lo, hi)
}

# Monte Carlo standard error of the posterior mean: the sd over the square
# root of the (not rank-normalized) split-chain ESS.
mcse_mean <- function(x) {
  x <- as_chain_matrix(x)
  ess <- if (diag_undefined(x)) NA_real_ else ess_basic(split_chains(x))
  if (is.na(ess)) return(NA_real_)
  stats::sd(as.vector(x)) / sqrt(ess)
}

# Number of chains and kept draws per chain of a fit.
fit_chains <- function(fit) {
  chains <- fit$settings$chains
  n_draws <- fit$settings$n_draws
  total <- NROW(fit$draws)
  if (n_draws * chains != total) {
    abort("The fit holds ", total, " draws, which is not ", chains, " chains of ",
          n_draws, " draws; it is damaged.")
  }
  list(chains = as.integer(chains), n_draws = as.integer(n_draws))
}

# The draws of one parameter as an iterations x chains matrix.
param_chains <- function(v, shape) matrix(v, shape$n_draws, shape$chains)

# One row per parameter of as.matrix(fit): rank-normalized split R-hat, bulk
# and tail ESS, and the Monte Carlo standard error of the mean.
# The parameters are those of as.matrix(fit), taken column by column without
# forming that matrix (a copy of every draw).
diagnostics_table <- function(fit) {
  shape <- fit_chains(fit)
  d <- fit$draws
  extra <- list(sigma = fit$sigma)
  if (fit$tau_info$applicable) extra$tau <- fit$tau
  k <- ncol(d)
  out <- matrix(NA_real_, k + length(extra), 4L,
                dimnames = list(c(colnames(d), names(extra)),
                                c("rhat", "ess_bulk", "ess_tail", "mcse")))
  for (j in seq_len(k)) out[j, ] <- diagnose(param_chains(d[, j], shape))
  for (e in seq_along(extra)) out[k + e, ] <- diagnose(param_chains(extra[[e]], shape))
  out
}

# The four diagnostics of one parameter at once, sharing the split chains and
# their normal scores; the same values as the functions above.
diagnose <- function(x) {
  if (diag_undefined(x)) return(c(rhat = NA_real_, ess_bulk = NA_real_,
                                  ess_tail = NA_real_, mcse = NA_real_))
  split <- split_chains(x)
  z <- z_scale(split)
  rhat_tail <- rhat_basic(z_scale(split_chains(abs(x - stats::median(x)))))
  rhat_bulk <- rhat_basic(z)
  rhat <- if (is.na(rhat_bulk) || is.na(rhat_tail)) NA_real_ else max(rhat_bulk, rhat_tail)
  q <- stats::quantile(x, c(0.05, 0.95), names = FALSE)
  tails <- vapply(1:2, function(i) {
    ind <- x <= q[i]
    storage.mode(ind) <- "double"
    if (diag_undefined(ind)) NA_real_ else ess_basic(split_chains(ind))
  }, numeric(1L))
  ess_mean <- ess_basic(split)
  c(rhat = rhat, ess_bulk = ess_basic(z),
    ess_tail = if (anyNA(tails)) NA_real_ else min(tails),
    mcse = if (is.na(ess_mean)) NA_real_ else stats::sd(as.vector(x)) / sqrt(ess_mean))
}
