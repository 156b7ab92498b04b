# Predictions: the design of new observations, and predict().

# The design matrix (without intercept) and the offset of new observations.
new_design <- function(object, newdata, offset) {
  if (!is.null(object$terms)) {
    if (!is.data.frame(newdata) && !is.list(newdata)) {
      abort("`newdata` must be a data frame with the variables of the formula, not ",
            class(newdata)[1L], ".")
    }
    tt <- stats::delete.response(object$terms)
    mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass,
                             xlev = object$xlevels)
    xm <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
    xm <- xm[, colnames(xm) != "(Intercept)", drop = FALSE]
    # Offsets as predict.lm() finds them: offset() terms of the formula and the
    # fit's `offset` argument, both evaluated in the new data.
    off <- stats::model.offset(mf)
    if (!is.null(object$call$offset)) {
      extra <- eval(object$call$offset, newdata, environment(object$terms))
      off <- if (is.null(off)) extra else off + extra
    }
    if (!is.null(offset)) off <- if (is.null(off)) offset else off + offset
  } else {
    cols <- colnames(object$draws)[-1L]
    if (is.data.frame(newdata)) {
      miss <- setdiff(cols, names(newdata))
      if (length(miss)) {
        abort("`newdata` lacks the column", if (length(miss) > 1L) "s", " ",
              paste0("`", miss, "`", collapse = ", "), " of the fitted design.")
      }
      newdata <- as.matrix(newdata[cols])
    }
    if (is.numeric(newdata) && is.null(dim(newdata))) {
      newdata <- matrix(newdata, nrow = 1L)
    }
    if (!is.matrix(newdata) || !is.numeric(newdata) || ncol(newdata) != length(cols)) {
      abort("`newdata` must be a numeric matrix with ", length(cols),
            " columns (those of the fitted `x`).")
    }
    xm <- newdata
    if (!is.null(object$offset) && is.null(offset)) {
      abort("The fit has an `offset`: give the offset of the new observations as ",
            "`offset`.")
    }
    off <- offset
  }
  storage.mode(xm) <- "double"
  if (!is.null(off) && length(off) != nrow(xm)) {
    abort("`offset` must have one value per new observation (", nrow(xm), "), not ",
          length(off), ".")
  }
  list(x = xm, offset = off)
}

#' Predictions from a quorvel fit
#'
#' Computes, from the posterior draws, the posterior mean of the regression
#' function at new (or the fitted) observations, with credible intervals for
#' it or prediction intervals for a new response.
#'
#' Credible intervals are central quantiles of the draws of
#' \eqn{o + \alpha + x'\beta} (with the offset \eqn{o}); prediction intervals
#' are quantiles of those draws plus normal noise with the drawn `sigma`
#' divided by the square root of `weights`, so they take random numbers from
#' R's generator.
#'
#' @param object A `"quorvel"` fit.
#' @param newdata A data frame (formula fits) or a numeric matrix or data frame
#'   with the columns of `x` (matrix fits). Omitted: the observations of the fit.
#' @param interval `"none"` (default), `"credible"` or `"prediction"`.
#' @param level Probability of the interval.
#' @param summary If `FALSE`, return the draws instead: a matrix with one row
#'   per kept draw and one column per observation (of the regression function,
#'   or with `interval = "prediction"` of new responses).
#' @param offset Offset of the new observations. Formula fits find the
#'   offsets of their formula and of their `offset` argument in `newdata`, as
#'   [predict.lm()] does, and add this one to them; matrix fits that had an
#'   offset need it.
#' @param weights Precision weights of the new observations, for prediction
#'   intervals (default 1).
#' @param ... Unused; an argument that is not supported (such as `se.fit`) is
#'   refused by name.
#' @return With `interval = "none"` a named vector of posterior means; otherwise
#'   a matrix with columns `fit`, `lwr`, `upr` and one row per observation.
#' @examples
#' set.seed(1)
#' fit <- quorvel(mpg ~ wt + hp, data = mtcars)
#' new <- data.frame(wt = c(2.5, 3.5), hp = c(100, 200))
#' predict(fit, new)
#' predict(fit, new, interval = "credible")
#' predict(fit, new, interval = "prediction", level = 0.9)
#' @export
predict.quorvel <- function(object, newdata, interval = c("none", "credible", "prediction"),
                            level = 0.95, summary = TRUE, offset = NULL, weights = 1, ...) {
  check_no_extra(list(...), "predict.quorvel()")
  interval <- if (identical(interval, c("none", "credible", "prediction"))) "none" else
    check_choice(interval, c("none", "credible", "prediction"), "interval")
  level <- check_level(level)
  summary <- check_flag(summary, "summary")
  if (missing(newdata) || is.null(newdata)) {
    if (!has_rows(object)) no_rows(object, "give `newdata` to predict()")
    nd <- list(x = fit_design(object), offset = object$offset)
    if (!is.null(offset)) abort("`offset` applies to `newdata`; the fit's own offset is used.")
  } else {
    nd <- new_design(object, newdata, offset)
  }
  xm <- nd$x
  if (!is.numeric(weights) || anyNA(weights) || any(weights <= 0) ||
      !length(weights) %in% c(1L, nrow(xm))) {
    abort("`weights` must be positive numbers, one or one per new observation.")
  }
  d <- object$draws
  mu <- d[, 1L] + tcrossprod(d[, -1L, drop = FALSE], xm)
  if (!is.null(nd$offset)) mu <- sweep(mu, 2L, nd$offset, `+`)
  colnames(mu) <- rownames(xm)
  if (interval == "prediction") {
    noise <- outer(object$sigma, 1 / sqrt(rep_len(weights, nrow(xm))))
    mu <- mu + matrix(stats::rnorm(length(mu)), nrow(mu)) * noise
  }
  if (!summary) return(mu)
  fit <- colMeans(mu)
  names(fit) <- rownames(xm)
  if (interval == "none") return(fit)
  a <- (1 - level) / 2
  lim <- apply(mu, 2L, stats::quantile, c(a, 1 - a), names = FALSE, na.rm = TRUE)
  out <- cbind(fit = fit, lwr = lim[1L, ], upr = lim[2L, ])
  rownames(out) <- rownames(xm)
  out
}
