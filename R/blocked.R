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

# The blocked update's settings in the control list of the run: blocks of at
# most 10 columns, 4 passes per iteration, no coordinate sweep.
# options(quorvel.blocks = list(block_size =, block_passes =, block_sweep =))
# overrides them, for benchmarks.
block_settings <- function() {
  utils::modifyList(list(block_size = 10L, block_passes = 4L, block_sweep = FALSE),
                    getOption("quorvel.blocks", list()))
}
