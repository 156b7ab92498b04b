# Statistics from summaries published elsewhere: correlations, z-scores,
# the number of observations, scales and means.

#' Regression statistics from published summary statistics
#'
#' Builds the statistics a fit needs from summaries computed elsewhere: the
#' correlation matrix of the predictors, their correlations (or simple
#' regression z-scores) with the response, the number of observations and
#' optionally the scales and means. [quorvel()] fits from the result as it
#' would from the rows the summaries came from: with `sd_y`, `sd_x`, `mean_y`
#' and `mean_x` left at their defaults, the coefficients are those of the
#' standardized predictors and response.
#'
#' The statistics must describe one data set: the joint correlation matrix
#' of the predictors and the response, `rbind(cbind(cor_x, r), c(r, 1))`, must
#' be symmetric and positive semi-definite. Correlations computed on
#' different samples (for example a reference panel for `cor_x` and a study's
#' z-scores) often violate this; the error says by how much, and shrinking
#' `cor_x` toward the identity (`(1 - a) * cor_x + a * diag(p)`) or a larger
#' sample for it is the usual remedy.
#'
#' @param cor_x Correlation matrix of the predictors (p x p, symmetric,
#'   positive semi-definite, unit diagonal); its column names name the
#'   coefficients (default `x1`, `x2`, ...).
#' @param cor_xy Correlations of the predictors with the response, one per
#'   column of `cor_x` (matched by name when both have names). Give this or
#'   `z`.
#' @param z Marginal z-scores (t statistics) of the predictors, each from the
#'   simple regression of the response on that predictor alone, converted by
#'   \eqn{r = z / \sqrt{n - 2 + z^2}}.
#' @param n Number of observations behind the statistics (at least 3).
#' @param sd_y,sd_x Standard deviations of the response and of the
#'   predictors; the defaults (1) report coefficients on the standardized
#'   scale.
#' @param mean_y,mean_x Means of the response and of the predictors, for the
#'   intercept (default 0).
#' @param tol Tolerance of the checks: of symmetry and of the unit diagonal
#'   (absolute), and of the smallest eigenvalue of the joint correlation
#'   matrix (relative to `p + 1`).
#' @return An object of class `"quorvel_stats"`, as [regression_stats()]
#'   returns, without a source to read fitted values from.
#' @seealso [regression_stats()] to compute the statistics from data.
#' @examples
#' # the summaries of mtcars, as a study might publish them
#' vars <- c("wt", "hp", "qsec")
#' st <- stats_from_summary(cor(mtcars[vars]), cor(mtcars[vars], mtcars$mpg)[, 1],
#'                          n = nrow(mtcars), sd_y = sd(mtcars$mpg),
#'                          sd_x = sapply(mtcars[vars], sd), mean_y = mean(mtcars$mpg),
#'                          mean_x = colMeans(mtcars[vars]))
#' st
#' set.seed(1)
#' coef(quorvel(st, n_draws = 500, burn = 200, chains = 2))
#'
#' # z-scores of the simple regressions give the same correlations
#' z <- sapply(vars, function(v) coef(summary(lm(mtcars$mpg ~ mtcars[[v]])))[2, 3])
#' st_z <- stats_from_summary(cor(mtcars[vars]), z = z, n = nrow(mtcars))
#' all.equal(st_z$Xty, st$Xty)
#' @export
stats_from_summary <- function(cor_x, cor_xy = NULL, z = NULL, n, sd_y = 1, sd_x = NULL,
                               mean_y = 0, mean_x = NULL, tol = 1e-8) {
  tol <- check_positive(tol, "tol")
  if (is.data.frame(cor_x)) cor_x <- as.matrix(cor_x)
  if (is.numeric(cor_x) && is.null(dim(cor_x)) && length(cor_x) == 1L) cor_x <- matrix(cor_x)
  if (!is.matrix(cor_x) || !is.numeric(cor_x) || nrow(cor_x) != ncol(cor_x) ||
      !all(is.finite(cor_x))) {
    abort("`cor_x` must be a square numeric matrix of finite correlations (p x p for p ",
          "predictors)", if (is.matrix(cor_x)) paste0("; it is ", nrow(cor_x), " x ",
                                                     ncol(cor_x)), ".")
  }
  p <- ncol(cor_x)
  columns <- colnames(cor_x) %||% rownames(cor_x) %||% paste0("x", seq_len(p))
  if (anyDuplicated(columns)) abort("`cor_x` has duplicated column names.")
  asym <- max(abs(cor_x - t(cor_x)))
  if (asym > tol) {
    abort("`cor_x` must be symmetric; it differs from its transpose by up to ",
          format(signif(asym, 3)), ".")
  }
  if (any(abs(diag(cor_x) - 1) > tol)) {
    abort("`cor_x` must be a correlation matrix with 1 on the diagonal; entries ",
          paste(utils::head(which(abs(diag(cor_x) - 1) > tol), 5L), collapse = ", "),
          " of its diagonal are not. Convert a covariance matrix with `cov2cor()`.")
  }
  if (any(abs(cor_x) > 1 + tol)) abort("`cor_x` has entries outside [-1, 1].")
  n <- check_number(n, "n", 3, "a number of observations of at least 3")
  if (is.null(cor_xy) == is.null(z)) {
    abort("Give exactly one of `cor_xy` (correlations with the response) and `z` ",
          "(z-scores of simple regressions).")
  }
  arg <- if (is.null(z)) "cor_xy" else "z"
  r <- if (is.null(z)) cor_xy else z
  if (is.matrix(r) && 1L %in% dim(r)) r <- stats::setNames(as.vector(r), rownames(r) %||% colnames(r))
  if (!is.numeric(r) || !is.null(dim(r)) || length(r) != p || !all(is.finite(r))) {
    abort("`", arg, "` must be a numeric vector of ", p, " finite values, one per column of ",
          "`cor_x`", if (is.numeric(r)) paste0("; it has ", length(r)), ".")
  }
  r <- match_names(r, columns, arg)
  if (!is.null(z)) r <- z_to_r(r, n)
  if (any(abs(r) > 1 + tol)) {
    abort("`cor_xy` must hold correlations between -1 and 1; ",
          paste(columns[abs(r) > 1 + tol], collapse = ", "), " are not.")
  }
  full <- rbind(cbind(cor_x, r), c(r, 1))
  ev <- eigen(full, symmetric = TRUE, only.values = TRUE)$values
  if (min(ev) < -tol * (p + 1)) {
    abort("The correlations are not consistent: the joint correlation matrix of the ",
          "predictors and the response is not positive semi-definite (smallest ",
          "eigenvalue ", format(signif(min(ev), 3)), "). Check that `cor_x` and `", arg,
          "` come from the same data; see ?stats_from_summary for remedies.")
  }
  sd_y <- check_positive(sd_y, "sd_y")
  mean_y <- check_number(mean_y, "mean_y")
  sd_x <- scale_vector(sd_x, 1, p, columns, "sd_x", positive = TRUE)
  mean_x <- scale_vector(mean_x, 0, p, columns, "mean_x", positive = FALSE)
  new_stats(list(n = n, sum_w = n, xbar = mean_x, ybar = mean_y, sdx = sd_x, sdy = sd_y,
                 XtX = unname((n - 1) * cor_x), Xty = unname((n - 1) * r), yty = n - 1,
                 columns = columns, origin = "summary statistics"), response = "`sd_y`")
}

z_to_r <- function(z, n) z / sqrt(n - 2 + z^2)

# Orders a per-predictor vector by the predictors' names when it has names.
match_names <- function(v, columns, arg) {
  if (is.null(names(v))) return(unname(as.double(v)))
  if (!setequal(names(v), columns) || anyDuplicated(names(v))) {
    abort("The names of `", arg, "` must be those of the columns of `cor_x` (",
          paste(utils::head(columns, 6L), collapse = ", "), if (length(columns) > 6L) ", ...",
          "); drop the names to match by position.")
  }
  unname(as.double(v[columns]))
}

scale_vector <- function(v, default, p, columns, arg, positive) {
  if (is.null(v)) return(rep(default, p))
  ok <- is.numeric(v) && length(v) == p && all(is.finite(v)) && (!positive || all(v > 0))
  if (!ok) {
    abort("`", arg, "` must hold ", p, " finite", if (positive) " positive", " numbers, one ",
          "per predictor.")
  }
  match_names(v, columns, arg)
}

