#' Which penalized coefficients matter: a variable-selection summary
#'
#' For each penalized coefficient, the posterior probability that its size
#' exceeds a practical threshold, whether its central credible interval
#' excludes zero, and its rank by that probability.
#'
#' **How to read it.** `prob` is the share of posterior draws in which
#' \eqn{|\beta_j| > } `size`. On the standardized scale (the default) a
#' coefficient is the change in the response, in its standard deviations,
#' per standard deviation of the predictor, so `size = 0.1` asks "does this
#' predictor move the response by at least a tenth of its sd?", for the
#' gaussian and the Student-t families alike (the sd of the response, not the
#' t scale `sigma`). A binomial fit's response is not scaled:
#' there a standardized coefficient is the change in the log-odds per standard
#' deviation of the predictor (with the trials as frequency weights), so
#' `size = 0.1` asks whether one sd of the predictor moves the odds by more
#' than about 10 %. On the scale of the data it is the change in the log-odds
#' per unit of the predictor. The printed header names the scale. A `prob`
#' near 1 says the data and the prior put the coefficient clearly beyond that
#' size; near 0 that it is clearly smaller; near 0.5 that the draws cannot
#' tell. `excludes_zero` is the classical check of the `level` central
#' interval; `rank` orders the coefficients by `prob` (ties by the size of
#' the posterior mean), 1 being the most clearly relevant. `prob_mcse` is the
#' Monte Carlo standard error of `prob`, from the effective sample size of
#' the indicator over the chains (`NA` when every draw agrees).
#'
#' **Limits.** This is a summary of the draws under the fitted shrinkage
#' prior, not the posterior probability of a model or of a coefficient being
#' exactly zero: continuous shrinkage priors put no mass at zero. The
#' probabilities depend on `size`, on the scale, and on the prior and its
#' global scale; correlated predictors can share an effect so that each
#' looks weaker alone than the pair is. A threshold on `prob` (such as 0.5)
#' is a decision rule you choose, not something this summary calibrates.
#'
#' @param fit A `"quorvel"` fit.
#' @param size The practical size, a non-negative number: on the
#'   standardized scale with `standardize = TRUE`, else in the units of the
#'   data (response units, or log-odds for a binomial fit, per unit of the
#'   predictor).
#' @param level Probability of the central credible interval.
#' @param standardize If `TRUE` (default), judge the coefficients on the
#'   scale the sampler works on (multiplied by the sd of their column and
#'   divided by that of the response), where predictors in different units
#'   compare.
#' @param x A `"quorvel_selection"` object.
#' @param digits Significant digits to print.
#' @param top Largest number of coefficients to print or plot, best ranked
#'   first.
#' @param ... Passed to [graphics::plot.default()] by `plot()`; unused by
#'   `print()`.
#' @return `selection()` returns an object of class `"quorvel_selection"`: a
#'   data frame with one row per penalized coefficient, in the order of the
#'   design, and columns `term`, `mean`, `lower`, `upper` (the interval, on
#'   the chosen scale), `prob`, `prob_mcse`, `excludes_zero` and `rank`; its
#'   attributes hold `size`, `level`, `standardize`, `family` (the family's
#'   name) and the number of draws and chains. `plot()` draws `prob` per coefficient (filled points where
#'   the interval excludes zero) and returns the object invisibly.
#' @seealso To decide which predictors to keep, projection predictive
#'   selection: `projpred::cv_varsel(fit)` takes a quorvel fit (see
#'   [quorvel-integrations]).
#' @examples
#' set.seed(1)
#' fit <- quorvel(mpg ~ ., data = mtcars, n_draws = 1000, burn = 500)
#' sel <- selection(fit, size = 0.1)
#' sel
#' plot(sel)
#' @export
selection <- function(fit, size = 0.1, level = 0.95, standardize = TRUE) {
  if (!inherits(fit, "quorvel")) {
    abort("`fit` must be a \"quorvel\" fit, not ", class(fit)[1L], ".")
  }
  size <- check_number(size, "size", 0, "a non-negative finite number")
  level <- check_number(level, "level", 0, "a probability strictly between 0 and 1")
  if (level <= 0 || level >= 1) {
    abort("`level` must be a probability strictly between 0 and 1, not ", level, ".")
  }
  standardize <- check_flag(standardize, "standardize")
  pen <- fit$penalize
  if (!any(pen)) {
    abort("No coefficient of this fit is penalized (`penalize`), so there is nothing ",
          "to select among; fit with a shrinkage prior on the candidate terms.")
  }
  if (!all(names(pen)[pen] %in% colnames(fit$draws))) {
    need_all_draws(fit, "selection()")
  }
  shape <- fit_chains(fit)
  beta <- fit$draws[, names(pen)[pen], drop = FALSE]
  if (standardize) {
    if (!has_rows(fit) || family_name(fit) != "gaussian") {
      # A fit from statistics, or of a family: the scales it was standardized
      # by (the response unscaled for binomial).
      beta <- sweep(beta, 2L, fit$scales$x[pen] / fit$scales$y, `*`)
    } else {
      sx <- apply(fit_design(fit)[, names(pen)[pen], drop = FALSE], 2L, stats::sd)
      beta <- sweep(beta, 2L, sx / stats::sd(fit$y), `*`)
    }
  }
  a <- (1 - level) / 2
  q <- apply(beta, 2L, stats::quantile, c(a, 1 - a), names = FALSE)
  big <- abs(beta) > size
  prob <- colMeans(big)
  mcse <- vapply(seq_len(ncol(big)), function(j) {
    ind <- param_chains(as.double(big[, j]), shape)
    ess <- if (diag_undefined(ind)) NA_real_ else ess_basic(split_chains(ind))
    sqrt(prob[j] * (1 - prob[j]) / ess)
  }, numeric(1L))
  means <- colMeans(beta)
  ord <- order(-prob, -abs(means))
  rank <- integer(length(prob))
  rank[ord] <- seq_along(ord)
  out <- data.frame(term = colnames(beta), mean = means, lower = q[1L, ], upper = q[2L, ],
                    prob = prob, prob_mcse = mcse,
                    excludes_zero = q[1L, ] > 0 | q[2L, ] < 0, rank = rank,
                    stringsAsFactors = FALSE)
  rownames(out) <- NULL
  structure(out, class = c("quorvel_selection", "data.frame"), size = size,
            level = level, standardize = standardize, family = family_name(fit),
            ndraws = NROW(fit$draws), chains = shape$chains)
}

# What a coefficient of selection() measures, for the header: a binomial
# fit's response is the log-odds, never scaled.
selection_scale <- function(x) {
  logit <- identical(attr(x, "family"), "binomial")
  if (attr(x, "standardize")) {
    paste0("standardized scale (", if (logit) "log-odds" else "sds of the response",
           " per sd of the predictor)")
  } else {
    paste0("scale of the data (", if (logit) "log-odds" else "response units",
           " per unit of the predictor)")
  }
}

#' @rdname selection
#' @export
print.quorvel_selection <- function(x, digits = 3, top = 20, ...) {
  top <- check_count(top, "top", 1)
  scale <- selection_scale(x)
  lev <- paste0(format(100 * attr(x, "level")), "%")
  cat("Variable selection summary (quorvel)\n")
  cat("prob = P(|beta| > ", format(attr(x, "size")), ") on the ", scale, "\n", lev,
      " central intervals; ", attr(x, "ndraws"), " draws",
      if (attr(x, "chains") > 1L) paste0(" from ", attr(x, "chains"), " chains"),
      "\n\n", sep = "")
  df <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  df <- df[order(df$rank), , drop = FALSE]
  shown <- utils::head(df, top)
  tab <- data.frame(rank = shown$rank,
                    mean = formatC(signif(shown$mean, digits), digits = digits, format = "fg"),
                    lower = formatC(signif(shown$lower, digits), digits = digits, format = "fg"),
                    upper = formatC(signif(shown$upper, digits), digits = digits, format = "fg"),
                    prob = formatC(shown$prob, format = "f", digits = 3),
                    mcse = ifelse(is.na(shown$prob_mcse), "-",
                                  formatC(shown$prob_mcse, format = "f", digits = 3)),
                    `excl. 0` = ifelse(shown$excludes_zero, "yes", "no"),
                    row.names = shown$term, check.names = FALSE)
  print(tab, right = TRUE)
  if (nrow(df) > top) cat("... and", nrow(df) - top, "more (print(x, top = ) for more)\n")
  cat("\nA summary of the draws under the shrinkage prior, not a model probability;",
      "see ?selection.\n")
  invisible(x)
}

#' @rdname selection
#' @export
plot.quorvel_selection <- function(x, top = 30, ...) {
  top <- check_count(top, "top", 1)
  df <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  df <- utils::head(df[order(df$rank), , drop = FALSE], top)
  k <- nrow(df)
  y <- rev(seq_len(k))
  old <- graphics::par(mar = c(4.5, max(4, 0.6 * max(nchar(df$term))) + 1, 3, 1))
  on.exit(graphics::par(old))
  scale <- if (attr(x, "standardize")) "standardized" else "data scale"
  graphics::plot(df$prob, y, xlim = c(0, 1), ylim = c(0.5, k + 0.5), yaxt = "n",
                 pch = ifelse(df$excludes_zero, 19, 1), ylab = "",
                 xlab = paste0("P(|beta| > ", format(attr(x, "size")), "), ", scale),
                 main = "Variable selection summary", ...)
  graphics::abline(h = y, col = "grey90")
  graphics::abline(v = 0.5, lty = 2, col = "grey50")
  graphics::points(df$prob, y, pch = ifelse(df$excludes_zero, 19, 1))
  graphics::axis(2L, at = y, labels = df$term, las = 1L, cex.axis = 0.8)
  graphics::legend("bottomright", bty = "n", cex = 0.8, pch = c(19, 1),
                   legend = paste0(format(100 * attr(x, "level")), "% interval ",
                                   c("excludes 0", "covers 0")))
  invisible(x)
}
