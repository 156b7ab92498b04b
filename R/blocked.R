# The blocked coefficient update (src/update_beta_block.cpp): its settings,
# and the rule by which beta_update = "auto" chooses among the updates.

# The automatic coefficient update for the built-in priors, from the size of
# the problem and the design's correlation. `XtX` is the standardized
# cross-product matrix (NULL in the residual form, where it is never formed).
#
# - p > 2n (the residual form): the coordinate sweep, O(n) per coefficient;
#   a block draw needs (X'X)_.B, O(p) per coefficient, and posterior
#   correlation there comes from the rank of X'X, not from blocks.
# - The correlation matrix's condition number above blocked_kappa (and so
#   some pair of columns with |r| > 0.3 to form blocks from): "blocked".
#   The sweep's ESS per draw falls as the design grows collinear; the
#   blocked draws barely notice it, but cost twice a sweep per iteration
#   and mix its small coefficients less well, so below the crossover the
#   sweep is faster (bench/ar-sweep.R).
# - Otherwise, small problems (p <= 30, n >= p + 2) keep "mixed" and the rest
#   "coordinate".
auto_beta_update <- function(n, p, form, XtX, blocks = TRUE) {
  if (form == "residual" || is.null(XtX)) return("coordinate")
  if (blocks && blocked_design(XtX)) return("blocked")
  if (n >= p + 2 && p <= mixed_max_p) "mixed" else "coordinate"
}

# The crossover of the coordinate and blocked updates in the condition
# number of the correlation matrix: on AR(1) designs (1000, 100) the two
# draw the same min ESS per second at rho 0.6 (kappa 27), the sweep leads by
# 1.5x at 0.5 (kappa 16) and the blocked update by 1.15x at 0.65 (kappa 36).
blocked_kappa <- 30

# Whether the design is collinear enough for the blocked update: some pair
# of columns with |r| above the block threshold (else every block would be
# a single column) and the condition number of the correlation matrix,
# from `XtX`, above blocked_kappa.
blocked_design <- function(XtX) {
  if (!any_correlated(XtX, native_constants()$block_threshold)) return(FALSE)
  s <- 1 / sqrt(diag(XtX))
  e <- eigen(XtX * tcrossprod(s), symmetric = TRUE, only.values = TRUE)$values
  e[1L] > blocked_kappa * max(e[length(e)], 0)
}

# Whether some pair of columns has |correlation| above `threshold`, from
# cross-products, a column at a time (no p x p copy) and stopping at the
# first such pair.
any_correlated <- function(XtX, threshold) {
  p <- ncol(XtX)
  if (p < 2L) return(FALSE)
  s <- 1 / sqrt(diag(XtX))
  for (j in seq_len(p - 1L)) {
    k <- seq.int(j + 1L, p)
    if (any(abs(XtX[k, j]) * s[k] * s[j] > threshold)) return(TRUE)
  }
  FALSE
}

# The automatic coefficient update of the binomial and student families:
# "blocked" under the gaussian family's rule (blocked_design() of the
# standardized design's cross-products, and p <= 2n), else the coordinate
# sweep. A prior function or prior terms resolved to "coordinate" already
# (family_beta_update()).
family_auto_update <- function(beta_update, X) {
  if (beta_update != "auto") return(beta_update)
  if (ncol(X) > 2 * nrow(X)) return("coordinate")
  if (blocked_design(crossprod(X))) "blocked" else "coordinate"
}

# The blocked update's settings in the control list of the run, with no
# coordinate sweep: for the gaussian family the block cap and the passes
# chosen by the run from X'X (block_size = 0, block_passes = 0:
# plan_blocks() in src/update_beta_block.cpp); for the others blocks of at
# most 10 columns and family_block_passes passes (each costs O(n) per
# coefficient, as much as a sweep), each drawing a block and its local
# variances family_block_repeats times given the rest.
# options(quorvel.blocks = list(block_size =, block_passes =, block_sweep =,
# block_repeats =)) overrides them, for benchmarks.
block_settings <- function(family = "gaussian") {
  out <- if (identical(family, "gaussian")) {
    list(block_size = 0L, block_passes = 0L, block_sweep = FALSE)
  } else {
    list(block_size = 10L, block_passes = family_block_passes, block_sweep = FALSE,
         block_repeats = family_block_repeats)
  }
  utils::modifyList(out, getOption("quorvel.blocks", list()))
}
family_block_passes <- 2L
family_block_repeats <- 8L
