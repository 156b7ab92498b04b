# The blocked coefficient update (src/update_beta_block.cpp): its settings,
# and the rule by which beta_update = "auto" chooses among the updates.

# The automatic coefficient update for the built-in priors, from the size of
# the problem and the design's correlation. `XtX` is the standardized
# cross-product matrix (NULL in the residual form, where it is never formed).
#
# - p > 2n (the residual form): the coordinate sweep, O(n) per coefficient;
#   a block draw needs (X'X)_.B, O(p) per coefficient, and posterior
#   correlation there comes from the rank of X'X, not from blocks.
# - Some pair of columns with |r| > 0.3: "blocked". The sweep's ESS per draw
#   falls with the correlation of neighbouring columns; the blocked draws
#   barely notice it.
# - Otherwise, small problems (p <= 30, n >= p + 2) keep "mixed" and the rest
#   "coordinate"; with no correlated pair every block is a single column
#   and the blocked update is a Gibbs sweep given local variances.
auto_beta_update <- function(n, p, form, XtX, blocks = TRUE) {
  if (form == "residual" || is.null(XtX)) return("coordinate")
  if (blocks && any_correlated(XtX, native_constants()$block_threshold)) return("blocked")
  if (n >= p + 2 && p <= mixed_max_p) "mixed" else "coordinate"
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
# "blocked" under the gaussian family's rule (some pair of columns with
# |r| > 0.3, from the standardized design's cross-products, and p <= 2n),
# else the coordinate sweep. A prior function or prior terms resolved to
# "coordinate" already (family_beta_update()).
family_auto_update <- function(beta_update, X) {
  if (beta_update != "auto") return(beta_update)
  if (ncol(X) > 2 * nrow(X)) return("coordinate")
  if (any_correlated(crossprod(X), native_constants()$block_threshold)) "blocked" else
    "coordinate"
}

# The blocked update's settings in the control list of the run: blocks of at
# most 10 columns and no coordinate sweep; 4 passes per iteration for the
# gaussian family; for the others (whose passes each cost O(n) per
# coefficient, as much as a sweep) family_block_passes passes, each drawing
# a block and its local variances family_block_repeats times given the rest.
# options(quorvel.blocks = list(block_size =, block_passes =, block_sweep =,
# block_repeats =)) overrides them, for benchmarks.
block_settings <- function(family = "gaussian") {
  out <- if (identical(family, "gaussian")) {
    list(block_size = 10L, block_passes = 4L, block_sweep = FALSE)
  } else {
    list(block_size = 10L, block_passes = family_block_passes, block_sweep = FALSE,
         block_repeats = family_block_repeats)
  }
  utils::modifyList(out, getOption("quorvel.blocks", list()))
}
family_block_passes <- 2L
family_block_repeats <- 8L
