# The only calls into compiled code. Each wrapper says what it passes; the
# callers have checked the arguments.

# One chain's run from the standardized statistics `data` (XtX or the
# standardized X and y, Xty, yty, n, beta_hat) and a control list from
# native_control(). Returns standardized draws and the run's counts.
native_run <- function(data, control) {
  .Call("quorvel_run", data, control, PACKAGE = "quorvel")
}

# The names and ranges the compiled code defines: the priors, the updates,
# the independence update's grid of tau and the correlation above which the
# blocked update joins columns into blocks.
native_constants <- function() .Call("quorvel_constants", PACKAGE = "quorvel")

# n, the (weighted) means and standard deviations, the standardized X'X, X'y
# and y'y of a double design, response and weights (NULL: unit weights), and
# whether every value was finite and which columns are exactly constant.
native_stats <- function(x, y, weights) {
  .Call("quorvel_stats", x, y, weights, PACKAGE = "quorvel")
}

# Count, weight, shifted means, centred cross-products and ranges of the
# columns `cols` of one chunk and its response, over rows of positive weight.
native_moments <- function(x, cols, y, weights, shift) {
  .Call("quorvel_moments", x, as.integer(cols), as.double(y),
        if (!is.null(weights)) as.double(weights), as.double(shift), PACKAGE = "quorvel")
}

# The built-in log prior of the penalized standardized coefficients `beta` at
# each scale in `tau` (without constants), exactly as the run evaluates it.
native_log_prior <- function(prior, beta, tau) {
  .Call("quorvel_log_prior", as.double(beta), as.double(tau), prior, PACKAGE = "quorvel")
}

# R-hat, bulk and tail ESS and MCSE of every column of the matrices (or
# vectors) in the list `draws`, `chains` chains one after another, over
# `threads` threads; with `detail` the pieces behind them too.
native_diagnostics <- function(draws, chains, threads, detail) {
  .Call("quorvel_diagnostics", draws, as.integer(chains), as.integer(threads), detail,
        PACKAGE = "quorvel")
}

# For each column of a draws matrix (`chains` chains one after another),
# whether some chain never moved: every draw equal to its first, none NaN.
native_frozen_columns <- function(draws, chains) {
  .Call("quorvel_frozen_columns", draws, as.integer(chains), PACKAGE = "quorvel")
}

# Each chain's quantiles at `prob` and 1 - `prob` of each column of a draws
# matrix (`chains` chains one after another), of the chains' second halves
# with `second_half`: 2 chains x columns, the lower and upper quantile of
# each chain in turn.
native_chain_tails <- function(draws, chains, prob, second_half = FALSE) {
  .Call("quorvel_chain_tails", draws, as.integer(chains), as.double(prob),
        as.logical(second_half), PACKAGE = "quorvel")
}

# A double matrix whose entries the caller sets: its pages are taken only as
# they are written.
native_alloc_matrix <- function(nrow, ncol) {
  .Call("quorvel_alloc_matrix", as.integer(nrow), as.integer(ncol), PACKAGE = "quorvel")
}

# A chain's draws (a double or integer matrix) written to the file `path` as
# they lie in memory, and read back into rows row0 + 1 to row0 + nrow of the
# matrix `dest` of the same type in place (the caller's own, unshared
# matrix), each without a copy.
native_write_draws <- function(x, path) {
  invisible(.Call("quorvel_write_draws", x, path, PACKAGE = "quorvel"))
}
native_read_draws <- function(dest, path, row0, nrow, ncol) {
  invisible(.Call("quorvel_read_draws", dest, path, as.integer(row0), as.integer(nrow),
                  as.integer(ncol), PACKAGE = "quorvel"))
}

# The summaries of coefficients whose draws were not kept, pooled over the
# chains' running summaries (see src/draws.cpp), at quantile probabilities
# `probs`.
native_pool_summaries <- function(sums, probs) {
  .Call("quorvel_pool_summaries", sums, as.double(probs), PACKAGE = "quorvel")
}

# The effective sample size of an iterations x chains matrix of split chains.
native_ess <- function(x) .Call("quorvel_ess", x, PACKAGE = "quorvel")
