# Choices and data of the coordinate-wise coefficient update: which updates
# run, which form of the state it keeps, and fits with n < p + 2.

# The coefficient and global-scale updates, "auto" resolved as far as the
# settings allow: the elliptical update with the random walk for a user
# function (which the coordinate update calls about 6 p times per
# iteration); for the built-in priors the slice and scale update of tau, and
# a coefficient update that settle_beta_update() picks from n, p and the
# design's correlation.
resolve_updates <- function(beta_update, tau_update, prior) {
  beta_choices <- c("auto", "coordinate", "mixed", "elliptical", "blocked")
  tau_choices <- c("auto", "slice", "random_walk", "independence")
  beta <- if (identical(beta_update, beta_choices)) "auto" else
    check_choice(beta_update, beta_choices, "beta_update")
  tau <- if (identical(tau_update, tau_choices)) "auto" else
    check_choice(tau_update, tau_choices, "tau_update")
  if (beta == "auto" && !is.null(prior$fun)) beta <- "elliptical"
  if (beta == "blocked" && !is.null(prior$fun)) {
    abort("`beta_update = \"blocked\"` needs a built-in `prior`: it draws the ",
          "coefficients given local variances of a normal scale mixture, which a prior ",
          "function does not have. Use `beta_update = \"coordinate\"` or `\"elliptical\"`.")
  }
  if (tau == "auto") tau <- if (beta == "elliptical") "random_walk" else "slice"
  if (tau == "slice" && beta == "elliptical") {
    abort("`tau_update = \"slice\"` runs only with the coordinate update ",
          "(`beta_update = \"coordinate\"` or `\"mixed\"`): its joint scale move uses ",
          "the state that the coordinate update keeps. Use ",
          "`tau_update = \"random_walk\"` with the elliptical update.")
  }
  list(beta = beta, tau = tau)
}

# The automatic coefficient update for the built-in priors, by
# auto_beta_update() (R/blocked.R). Of its choices, the mixed update (a
# coordinate sweep plus an elliptical move, cheap at small p) needs least
# squares, n >= p + 2, and beyond mixed_max_p predictors the elliptical move
# costs as much as the sweep and adds little under strong shrinkage.
settle_beta_update <- function(beta_update, n, p, form, XtX = NULL) {
  if (beta_update != "auto") return(beta_update)
  auto_beta_update(n, p, form, XtX)
}
mixed_max_p <- 30L

# "gram" keeps g = X'X beta (O(p) per coordinate, p x p memory); "residual"
# keeps y - X beta (O(n) per coordinate, n x p memory) and never forms X'X.
# The residual form is chosen when p > 2 n; options(quorvel.state_form =
# "gram" or "residual") forces one.
state_form <- function(x, weights) {
  forced <- getOption("quorvel.state_form", "auto")
  if (!identical(forced, "auto")) {
    return(check_choice(forced, c("gram", "residual"), "options(quorvel.state_form)"))
  }
  n <- if (is.null(weights)) nrow(x) else sum(weights > 0)
  if (ncol(x) > 2 * n) "residual" else "gram"
}

# The standardized (weighted) design and response themselves, with the same
# means and scales as sufficient_stats() but without X'X.
residual_stats <- function(x, y, weights, columns) {
  if (any(!is.finite(y))) {
    abort("`y` minus `offset` is not finite in rows ", which_rows(!is.finite(y)),
          "; check the offset.")
  }
  if (!is.null(weights)) {
    keep <- weights > 0
    x <- x[keep, , drop = FALSE]
    y <- y[keep]
    w <- weights[keep]
  } else {
    w <- rep(1, length(y))
  }
  bad <- rowSums(!is.finite(x)) > 0
  if (any(bad)) abort("`x` has infinite values (rows ", which_rows(bad), "); remove them.")
  n <- nrow(x)
  sw <- sum(w)
  denom <- sw * (n - 1) / n
  xbar <- drop(crossprod(w, x)) / sw
  ybar <- sum(w * y) / sw
  rw <- sqrt(w)
  xs <- sweep(x, 2L, xbar) * rw
  rm(x)
  sdx <- sqrt(colSums(xs^2) / denom)
  const <- !(sdx > 0) | !is.finite(sdx)
  if (any(const)) {
    abort("Constant column", if (sum(const) > 1L) "s", " in the design: ",
          paste0("`", columns[const], "`", collapse = ", "),
          ". A column with zero standard deviation cannot be standardized; remove it ",
          "(the intercept is always fitted).")
  }
  xs <- sweep(xs, 2L, sdx, `/`)
  yc <- (y - ybar) * rw
  sdy <- sqrt(sum(yc^2) / denom)
  if (!(sdy > 0)) {
    abort("`y` is constant", if (!is.null(weights)) " among the rows of positive weight",
          "; there is nothing to regress.")
  }
  ys <- yc / sdy
  list(n = n, sum_w = sw, xbar = xbar, ybar = ybar, sdx = sdx, sdy = sdy, XtX = NULL,
       Xty = drop(crossprod(xs, ys)), yty = sum(ys^2), X = xs, y = ys, columns = columns)
}

# With n < p + 2 the fit can be exact, and with s0 = 0 the posterior is then
# improper (its mass runs off to sigma = 0); the flat-prior columns must still
# be of full rank.
check_wide <- function(st, pen, s0, columns) {
  p <- length(pen)
  if (s0 <= 0) {
    abort("With ", st$n, " observations for ", p, " predictors (fewer than p + 2) the ",
          "fit can be exact, and with `s0` = 0 the posterior is improper: it puts ",
          "unbounded mass near sigma = 0. Give a positive `s0`, for example `s0 = 1, ",
          "nu0 = 1`, a weak prior that centres the standardized noise scale near 1.")
  }
  k <- sum(!pen)
  if (k == 0L) return(invisible())
  if (k >= st$n - 1) {
    abort("With ", st$n, " observations, ", k, " coefficients without shrinkage ",
          "(`penalize`) leave no residual: at most ", st$n - 2, " may be unpenalized.")
  }
  G <- if (is.null(st$XtX)) crossprod(st$X[, !pen, drop = FALSE]) else
    st$XtX[!pen, !pen, drop = FALSE]
  R <- suppressWarnings(chol(G / (st$n - 1), pivot = TRUE, tol = 1e-10))
  if (attr(R, "rank") < k) {
    aliased <- columns[!pen][attr(R, "pivot")[seq.int(attr(R, "rank") + 1L, k)]]
    abort("The unpenalized columns are rank deficient: ",
          paste0("`", aliased, "`", collapse = ", "), " carry no information of their ",
          "own under a flat prior; penalize them or remove them.")
  }
  invisible()
}

# The start when least squares does not exist: ridge regression with penalty 1
# on the standardized scale (through the n x n system when X'X is not
# formed), and the noise scale at the response's standard deviation.
ridge_start <- function(st) {
  b <- if (is.null(st$XtX)) {
    K <- tcrossprod(st$X)
    diag(K) <- diag(K) + 1
    drop(crossprod(st$X, solve(K, st$y)))
  } else {
    A <- st$XtX
    diag(A) <- diag(A) + 1
    drop(solve(A, st$Xty))
  }
  list(beta = b, sigma = 1)
}
