# The standardized statistics a fit samples from: their class, how rows in
# memory and merged chunk moments become them, and the one check of them
# that every source shares (rows in memory, chunks, databases, summaries).
#
# Standardized statistics are a list with `n` (observations of positive
# weight), `sum_w`, `xbar`, `ybar`, `sdx`, `sdy`, the standardized `XtX`,
# `Xty`, `yty` (n - 1 times correlations) and `columns`; in the residual
# form `XtX` is NULL and the standardized design `X` and response `y` come
# instead.

# Builds the class after the shared check; `constant` flags the columns found
# exactly constant (their range is 0), `y_constant` the response.
new_stats <- function(st, weighted = FALSE, response = "`y`", constant = NULL,
                      y_constant = FALSE) {
  check_stats(st, weighted, response, constant, y_constant)
  structure(st, class = "quorvel_stats")
}

# What no source may give: fewer than two observations, a column or a
# response without spread (it cannot be standardized).
check_stats <- function(st, weighted, response, constant, y_constant) {
  columns <- st$columns
  if (st$n < 2) too_few(st$n, length(columns), weighted, wide_ok = TRUE)
  const <- !(st$sdx > 0) | !is.finite(st$sdx)
  if (!is.null(constant)) const <- const | constant
  if (any(const)) {
    abort("Constant column", if (sum(const) > 1L) "s", " in the design: ",
          paste0("`", columns[const], "`", collapse = ", "),
          ". A column with zero standard deviation cannot be standardized; remove ",
          if (sum(const) > 1L) "them" else "it", " (the intercept is always fitted).")
  }
  if (y_constant || !(st$sdy > 0)) {
    abort(response, " is constant", if (weighted) " among the rows of positive weight",
          "; there is nothing to regress.")
  }
  invisible()
}

# Too few rows: at least 2 to centre and scale (`wide_ok`, the coordinate
# update), at least p + 2 for the updates that start from least squares.
too_few <- function(n, p, weighted, wide_ok = FALSE) {
  rows <- paste0("Too few observations: ", n, " rows", if (weighted) " of positive weight")
  if (wide_ok) {
    abort(rows, "; quorvel() needs at least 2 to centre and scale the data.")
  }
  abort(rows, " for ", p, " predictors and the intercept. The elliptical slice update ",
        "needs at least ", p + 2L, " (n > p + 1) so that X'X has full rank and the ",
        "noise has a residual; use `beta_update = \"coordinate\"`, drop predictors or ",
        "add data.")
}

# Standardized statistics of rows in memory: the cross-products in compiled
# code ("gram"), or the standardized design and response themselves
# ("residual", X'X never formed), with the design's problems named.
stats_from_rows <- function(x, y, weights, columns, form) {
  weighted <- !is.null(weights)
  rows <- if (weighted) sum(weights > 0) else nrow(x)
  if (rows < 2L) too_few(rows, length(columns), weighted, wide_ok = TRUE)
  if (form == "residual") return(residual_stats(x, y, weights, columns))
  st <- native_stats(x, y, weights)
  if (!st$finite) {
    bad <- rowSums(!is.finite(x)) > 0
    if (any(bad)) abort_infinite_x(bad)
    abort_infinite_y(y)
  }
  st$columns <- columns
  st$origin <- "rows in memory"
  constant <- st$constant
  new_stats(st[setdiff(names(st), c("finite", "constant"))], weighted, constant = constant)
}

abort_infinite_x <- function(bad) {
  abort("`x` has infinite values (rows ", which_rows(bad), "); remove them.")
}

abort_infinite_y <- function(y) {
  abort("`y` minus `offset` is not finite in rows ", which_rows(!is.finite(y)),
        "; check the offset.")
}

# The standardized (weighted) design and response themselves, with the same
# means and scales as the cross-products but without X'X.
residual_stats <- function(x, y, weights, columns) {
  if (any(!is.finite(y))) abort_infinite_y(y)
  if (!is.null(weights)) {
    keep <- weights > 0
    x <- x[keep, , drop = FALSE]
    y <- y[keep]
    w <- weights[keep]
  } else {
    w <- rep(1, length(y))
  }
  bad <- rowSums(!is.finite(x)) > 0
  if (any(bad)) abort_infinite_x(bad)
  n <- nrow(x)
  sw <- sum(w)
  denom <- sw * (n - 1) / n
  xbar <- drop(crossprod(w, x)) / sw
  ybar <- sum(w * y) / sw
  rw <- sqrt(w)
  xs <- sweep(x, 2L, xbar) * rw
  rm(x)
  sdx <- sqrt(colSums(xs^2) / denom)
  yc <- (y - ybar) * rw
  sdy <- sqrt(sum(yc^2) / denom)
  st <- list(n = n, sum_w = sw, xbar = xbar, ybar = ybar, sdx = sdx, sdy = sdy,
             columns = columns)
  check_stats(st, !is.null(weights), "`y`", NULL, FALSE)
  xs <- sweep(xs, 2L, sdx, `/`)
  ys <- yc / sdy
  c(st, list(XtX = NULL, Xty = drop(crossprod(xs, ys)), yty = sum(ys^2), X = xs, y = ys))
}

# Standardized statistics from merged chunk moments (see sources.R): `acc`
# holds the count, total weight, means `mu`, centred cross-products `M` and
# ranges `lo`, `hi` of the columns and, last, the response.
stats_from_moments <- function(acc, columns, weighted) {
  p <- length(columns)
  n <- acc$n
  if (n < 2) too_few(n, p, TRUE, wide_ok = TRUE)
  if (any(!is.finite(acc$M))) {
    abort("The centred cross-products overflow: the data's values are too large to square ",
          "in double precision; rescale the columns.")
  }
  denom <- acc$sw * (n - 1) / n
  sd <- sqrt(diag(acc$M) / denom)
  jx <- seq_len(p)
  std <- acc$M / tcrossprod(sd)
  new_stats(list(n = n, sum_w = acc$sw, xbar = unname(acc$mu[jx]),
                 ybar = unname(acc$mu[p + 1L]), sdx = unname(sd[jx]), sdy = unname(sd[p + 1L]),
                 XtX = unname(std[jx, jx, drop = FALSE]), Xty = unname(std[jx, p + 1L]),
                 yty = std[p + 1L, p + 1L], columns = columns),
            weighted, "The response", constant = acc$lo[jx] == acc$hi[jx],
            y_constant = acc$lo[p + 1L] == acc$hi[p + 1L])
}

# With n < p + 2 the fit can be exact, and with s0 = 0 (given: the default
# there is positive) the posterior is then improper (its mass runs off to
# sigma = 0); the flat-prior columns must still be of full rank.
check_wide <- function(st, pen, s0) {
  p <- length(pen)
  if (s0 <= 0) {
    abort("With ", st$n, " observations for ", p, " predictors (fewer than p + 2) the ",
          "fit can be exact, and with `s0` = 0 the posterior is improper: it puts ",
          "unbounded mass near sigma = 0. Give a positive `s0`, or leave `s0` and `nu0` ",
          "unset: their default there is `s0 = 1, nu0 = 1`, a weak prior that centres the ",
          "standardized noise scale near 1.")
  }
  k <- sum(!pen)
  if (k == 0L) return(invisible())
  if (k >= st$n - 1) {
    abort("With ", st$n, " observations, ", k, " coefficients without shrinkage ",
          "(`penalize`) leave no residual: at most ", st$n - 2, " may be unpenalized.")
  }
  G <- if (is.null(st$XtX)) crossprod(st$X[, !pen, drop = FALSE]) else
    st$XtX[!pen, !pen, drop = FALSE]
  refuse_aliased(G / (st$n - 1), st$columns[!pen])
}

# Refuses unpenalized columns that are aliased (rank deficient), by a pivoted
# Cholesky of their scaled cross-products G, naming them as lm() does: each
# column that is a combination of those before it (and the intercept).
refuse_aliased <- function(G, columns) {
  k <- length(columns)
  R <- suppressWarnings(chol(G, pivot = TRUE, tol = 1e-10))
  if (attr(R, "rank") < k) {
    hit <- aliased_in_order(G)
    aliased <- if (any(hit)) columns[hit] else
      columns[attr(R, "pivot")[seq.int(attr(R, "rank") + 1L, k)]]
    abort("The unpenalized columns are rank deficient: ",
          paste0("`", aliased, "`", collapse = ", "),
          if (length(aliased) > 1L) " are linear combinations" else " is a linear combination",
          " of the columns before ", if (length(aliased) > 1L) "them" else "it",
          " (or of the intercept), so lm() gives ", if (length(aliased) > 1L) "them" else "it",
          " NA; under a flat prior ", if (length(aliased) > 1L) "they are" else "it is",
          " not identified. Penalize ", if (length(aliased) > 1L) "them" else "it",
          " (`penalize`) or remove ", if (length(aliased) > 1L) "them" else "it", ".")
  }
  invisible()
}

# Which columns of G are (numerically) combinations of the columns before
# them: a Cholesky factor grown a column at a time, skipping those whose
# residual variance is below `tol` of their own.
aliased_in_order <- function(G, tol = 1e-10) {
  k <- ncol(G)
  hit <- logical(k)
  L <- matrix(0, k, k)
  S <- integer()
  for (j in seq_len(k)) {
    r <- length(S)
    l <- if (r) forwardsolve(L[seq_len(r), seq_len(r), drop = FALSE], G[S, j]) else numeric()
    d <- G[j, j] - sum(l^2)
    if (!(d > tol * G[j, j])) {
      hit[j] <- TRUE
      next
    }
    L[r + 1L, seq_len(r + 1L)] <- c(l, sqrt(d))
    S <- c(S, j)
  }
  hit
}

#' @export
print.quorvel_stats <- function(x, digits = 3, ...) {
  p <- length(x$columns)
  cat("Regression statistics (quorvel): ", format(x$n, big.mark = ",", scientific = FALSE),
      " observations, ", p, " predictor", if (p != 1L) "s", "\n", sep = "")
  if (!is.null(x$origin)) cat("From:", x$origin, "\n")
  if (!isTRUE(all.equal(x$sum_w, x$n))) {
    cat("Total weight:", format(signif(x$sum_w, digits + 3L), big.mark = ","), "\n")
  }
  if (!is.null(x$terms)) {
    cat("Formula:", paste(deparse(stats::formula(x$terms), width.cutoff = 500L),
                          collapse = " "), "\n")
  }
  resp <- if (!is.null(x$terms)) deparse(attr(x$terms, "variables")[[2L]]) else "response"
  tab <- rbind(c(mean = x$ybar, sd = x$sdy, cor = NA), cbind(mean = x$xbar, sd = x$sdx,
               cor = x$Xty / sqrt(diag(x$XtX) * x$yty)))
  rownames(tab) <- c(resp, x$columns)
  shown <- min(nrow(tab), 11L)
  cat("\n")
  # Each number to `digits` significant digits on its own: formatting the
  # table as one would pad every entry to the most decimals of any (408.0000).
  tab <- tab[seq_len(shown), , drop = FALSE]
  out <- matrix(vapply(tab, function(v) format(signif(v, digits)), ""), nrow(tab),
                dimnames = dimnames(tab))
  out[1L, "cor"] <- ""
  colnames(out)[3L] <- "cor with response"
  print(noquote(out), right = TRUE)
  if (shown < nrow(tab)) cat("... and", nrow(tab) - shown, "more predictors\n")
  invisible(x)
}
