#' Plots of a quorvel fit
#'
#' `type = "intervals"` draws the posterior mean of every coefficient with its
#' 50 % and `level` credible intervals (the intercept left out by default: it
#' lives on another scale). `type = "trace"` and `type = "density"` draw trace
#' plots (the chains overlaid, one colour each) or kernel density estimates
#' (of the chains pooled) of the chosen parameters.
#'
#' @param x A `"quorvel"` fit.
#' @param type `"intervals"` (default), `"trace"` or `"density"`.
#' @param pars Names of the parameters to show: coefficient names, `"sigma"`,
#'   `"tau"` (when some coefficient is penalized). Default: for intervals every coefficient but the intercept; for
#'   trace and density plots up to four coefficients, `sigma` and `tau`.
#' @param level Probability of the outer interval (intervals plot); at most
#'   0.99 for coefficients whose draws were not kept (`keep_draws`).
#' @param standardize If `TRUE`, the intervals plot shows the coefficients on
#'   the standardized scale (multiplied by the standard deviation of their
#'   column and divided by that of the response, weighted as in the fit), where predictors measured
#'   in different units can be compared. The sampler works on that scale.
#' @param ... Further graphical arguments passed to the plotting functions.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' fit <- quorvel(mpg ~ wt + hp + qsec, data = mtcars)
#' plot(fit)
#' plot(fit, standardize = TRUE)
#' plot(fit, type = "trace", pars = c("wt", "tau"))  # one colour per chain
#' plot(fit, type = "density", pars = c("wt", "sigma"))
#' @export
plot.quorvel <- function(x, type = c("intervals", "trace", "density"), pars = NULL,
                         level = 0.95, standardize = FALSE, ...) {
  type <- if (identical(type, c("intervals", "trace", "density"))) "intervals" else
    check_choice(type, c("intervals", "trace", "density"), "type")
  m <- as.matrix.quorvel(x)
  params <- fit_params(x)
  # Traces and densities need draws: of the coefficients whose draws were kept.
  coefs <- if (type == "intervals") names(x$coefficients) else colnames(x$draws)
  if (is.null(pars)) {
    pars <- if (type == "intervals") setdiff(coefs, "(Intercept)") else
      intersect(c(utils::head(setdiff(coefs, "(Intercept)"), 4L), "sigma", "tau"),
                colnames(m))
  }
  if (!is.character(pars) || !length(pars) || !all(pars %in% params)) {
    bad <- if (is.character(pars)) setdiff(pars, params) else pars
    abort("`pars` must name parameters of the fit (",
          paste(utils::head(params, 10L), collapse = ", "),
          if (length(params) > 10L) ", ...", "); unknown: ",
          paste(bad, collapse = ", "), ".")
  }
  if (type != "intervals" && !all(pars %in% colnames(m))) {
    abort("A ", type, " plot needs the draws of ",
          paste0("`", utils::head(setdiff(pars, colnames(m)), 5L), "`", collapse = ", "),
          ", which this fit did not keep (`keep_draws`); refit keeping them, or plot ",
          "`type = \"intervals\"`, which works from their summaries.")
  }
  if (type == "intervals") {
    level <- check_number(level, "level", 0, "a probability strictly between 0 and 1")
    if (level <= 0.5 || level >= 1) abort("`level` must lie strictly between 0.5 and 1.")
    standardize <- check_flag(standardize, "standardize")
    a <- (1 - level) / 2
    q <- param_quantiles(x, pars, c(a, 0.25, 0.75, 1 - a), "level")
    mid <- param_means(x, pars)
    if (standardize) {
      sdx <- stats::setNames(x$scales$x, names(x$coefficients)[-1L])
      slopes <- intersect(pars, names(sdx))
      f <- sdx[slopes] / x$scales$y
      q[slopes, ] <- q[slopes, , drop = FALSE] * f
      mid[slopes] <- mid[slopes] * f
    }
    plot_intervals(q, mid, level, if (standardize) "standardized coefficient" else
      "coefficient (scale of the data)", ...)
  } else {
    old <- graphics::par(mfrow = grid_dims(length(pars)), mar = c(4, 4, 2, 1))
    on.exit(graphics::par(old))
    s <- x$settings
    shape <- fit_chains(x)
    iter <- s$thin * ((s$burn + 1L) %/% s$thin + seq_len(shape$n_draws))
    for (nm in pars) {
      v <- m[, nm]
      if (type == "trace") {
        # One line per chain, overlaid, as chains that disagree show at once.
        graphics::matplot(iter, matrix(v, shape$n_draws), type = "l", lty = 1,
                          col = trace_colours(shape$chains), xlab = "iteration", ylab = nm,
                          main = nm, ...)
      } else if (all(is.finite(v)) && stats::sd(v) > 0) {
        graphics::plot(stats::density(v), xlab = nm, main = nm, ...)
      } else {
        graphics::plot.new()
        graphics::title(main = nm)
        graphics::text(0.5, 0.5, "constant draws")
      }
    }
  }
  invisible(x)
}

trace_colours <- function(k) {
  if (k == 1L) return("black")
  grDevices::adjustcolor(grDevices::hcl.colors(k, "Dark 3"), alpha.f = 0.7)
}

grid_dims <- function(k) {
  cols <- ceiling(sqrt(k))
  c(ceiling(k / cols), cols)
}

# `q`: one row per parameter, the quantiles at a, 0.25, 0.75 and 1 - a;
# `mid` the means.
plot_intervals <- function(q, mid, level, xlab, ...) {
  labels <- rownames(q)
  q <- t(q)
  k <- ncol(q)
  ypos <- rev(seq_len(k))
  old <- graphics::par(mar = c(4, max(4, 0.5 * max(nchar(labels)) + 1), 2, 1))
  on.exit(graphics::par(old))
  graphics::plot(range(q, finite = TRUE), c(0.5, k + 0.5), type = "n", yaxt = "n",
                 xlab = xlab, ylab = "",
                 main = sprintf("Posterior means, 50%% and %g%% intervals", 100 * level),
                 ...)
  graphics::abline(v = 0, col = "grey60", lty = 2)
  graphics::segments(q[1L, ], ypos, q[4L, ], ypos, lwd = 1)
  graphics::segments(q[2L, ], ypos, q[3L, ], ypos, lwd = 4)
  graphics::points(mid, ypos, pch = 21, bg = "white")
  graphics::axis(2, at = ypos, labels = labels, las = 1)
}
