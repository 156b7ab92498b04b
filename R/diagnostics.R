# Convergence diagnostics of Vehtari, Gelman, Simpson, Carpenter and Buerkner
# (2021): rank-normalized split R-hat, bulk and tail effective sample sizes
# and the Monte Carlo standard error of the mean, computed in compiled code
# (src/diagnostics.cpp) for every parameter at once. They follow the
# conventions of the posterior package, so that the numbers agree with
# posterior::rhat(), ess_bulk(), ess_tail() and mcse_mean() on the same draws.
# Each function of one parameter takes an iterations x chains matrix (a vector
# is one chain). They return NA, never NaN, for a constant or non-finite input
# and for chains too short to split.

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

# Effective sample size of (already split) chains, from the multi-chain
# autocorrelations summed over Geyer's initial positive sequence made
# monotone, capped below at a tau of 1 / log10(total draws).
ess_basic <- function(x) {
  x <- as_chain_matrix(x)
  native_ess(x)
}

# The diagnostics of the columns of the elements of `draws` (matrices or
# vectors of `chains` chains one after another), one row per column:
# rhat, ess_bulk, ess_tail, mcse, and with `detail` the pieces behind them
# (the bulk and tail R-hat, the ESS of the 5 % and 95 % quantile indicators,
# the ESS of the mean).
diagnostics_of <- function(draws, chains, threads = 1L, detail = FALSE) {
  draws <- lapply(draws, function(d) {
    if (!is.double(d)) storage.mode(d) <- "double"
    d
  })
  out <- native_diagnostics(draws, chains, threads, detail)
  colnames(out) <- c("rhat", "ess_bulk", "ess_tail", "mcse",
                     if (detail) c("rhat_bulk", "rhat_tail", "ess_q05", "ess_q95",
                                   "ess_mean"))
  out
}

# The four diagnostics of one parameter, an iterations x chains matrix.
diagnose <- function(x, detail = FALSE) {
  x <- as_chain_matrix(x)
  d <- diagnostics_of(list(as.vector(x)), ncol(x), detail = detail)
  stats::setNames(d[1L, ], colnames(d))
}

# Rank-normalized split R-hat: the larger of the bulk R-hat (normal scores of
# the draws) and the tail R-hat (normal scores of their distance from the
# median).
rhat_rank <- function(x) diagnose(x)[["rhat"]]

# Bulk ESS: the ESS of the normal scores of the split chains.
ess_bulk <- function(x) diagnose(x)[["ess_bulk"]]

# Tail ESS: the smaller ESS of the 5 % and 95 % quantile indicators.
ess_tail <- function(x) diagnose(x)[["ess_tail"]]

# Monte Carlo standard error of the posterior mean: the sd over the square
# root of the (not rank-normalized) split-chain ESS.
mcse_mean <- function(x) diagnose(x)[["mcse"]]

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

# Which chains of one parameter's draws (the chains one after another) never
# moved: every draw equal to the chain's first. A chain with a NaN moved
# nowhere sound, and the warning of degenerate draws says so instead.
frozen_chains <- function(v, chains) {
  m <- matrix(v, ncol = chains)
  colSums(m != rep(m[1L, ], each = nrow(m)) | is.na(m)) == 0
}

# The draws of one parameter as an iterations x chains matrix.
param_chains <- function(v, shape) matrix(v, shape$n_draws, shape$chains)

# One row per parameter of as.matrix(fit): rank-normalized split R-hat, bulk
# and tail ESS, and the Monte Carlo standard error of the mean.
# The parameters are those of as.matrix(fit), read in place without forming
# that matrix (a copy of every draw); with `cores` > 1 they are shared among
# as many threads.
diagnostics_table <- function(fit) {
  shape <- fit_chains(fit)
  d <- fit$draws
  extra <- if (!is.null(fit$sigma)) list(sigma = fit$sigma) else list()
  if (fit$tau_info$applicable) extra$tau <- fit$tau
  threads <- fit$settings$cores %||% 1L
  out <- diagnostics_of(c(list(d), unname(extra)), shape$chains, threads = threads)
  rownames(out) <- c(colnames(d), names(extra))
  out
}
