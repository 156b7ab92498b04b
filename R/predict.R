# Predictions: the design of new observations, and predict().

# The design matrix (without intercept), the offset and the precision
# weights of new observations. Formula fits read the variables, the offsets
# and the weights from `newdata` as model.frame() does for the fit; matrix
# fits match the columns of `newdata` by name (by position only when it has
# no names). `weights` NULL: not known (see obs_weights()).
new_design <- function(object, newdata, offset = NULL, weights = NULL, need_weights = TRUE) {
  if (!is.null(offset) && (!is.numeric(offset) || !is.null(dim(offset)) ||
                           any(!is.finite(offset)))) {
    abort("`offset` must be a numeric vector of finite values, one per new observation.")
  }
  if (!is.null(object$terms)) {
    if (!is.data.frame(newdata) && !is.list(newdata)) {
      abort("`newdata` must be a data frame with the variables of the formula, not ",
            class(newdata)[1L], ".")
    }
    tt <- stats::delete.response(object$terms)
    mf <- tryCatch(stats::model.frame(tt, newdata, na.action = stats::na.pass,
                                      xlev = object$xlevels), error = function(e) {
      abort("`newdata` does not give the variables of the fit's formula: ",
            conditionMessage(e))
    })
    xm <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
    xm <- xm[, colnames(xm) != "(Intercept)", drop = FALSE]
    # Offsets as predict.lm() finds them: offset() terms of the formula and the
    # fit's `offset` argument, both evaluated in the new data.
    off <- stats::model.offset(mf)
    extra_off <- fit_expression(object, "offset")
    if (!is.null(extra_off)) {
      extra <- eval(extra_off, newdata, environment(object$terms))
      off <- if (is.null(off)) extra else off + extra
    }
    if (!is.null(offset)) off <- if (is.null(off)) offset else off + offset
    # Only the noise of new observations depends on their weights: the
    # regression function at them does not, and newdata need not hold them.
    if (is.null(weights) && need_weights) weights <- read_new_weights(object, newdata)
  } else {
    xm <- match_columns(newdata, colnames(object$draws)[-1L])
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
  if (!is.null(weights)) weights <- check_new_weights(weights, nrow(xm))
  list(x = xm, offset = off, weights = weights)
}

# The fit's `weights` or `offset` expression, from its call or its source.
fit_expression <- function(object, what) {
  object$call[[what]] %||% object$source$extras[[what]]
}

# The weights of a formula fit read from `newdata` as model.frame() read
# them for the fit; NULL for a fit without them, or when newdata lacks them
# and they are not `required`.
read_new_weights <- function(object, newdata, required = TRUE,
                             what = "the weights of the new observations") {
  expr <- fit_expression(object, "weights")
  if (is.null(expr) || is.null(object$terms)) return(NULL)
  tryCatch(eval(expr, newdata, environment(object$terms)), error = function(e) {
    if (!required) return(NULL)
    abort("The fit's weights `", deparse(expr), "` could not be read from `newdata` (",
          conditionMessage(e), "); give ", what, " as `weights`.")
  })
}

# `newdata` of a matrix fit as a matrix with the fitted columns, in their
# order: by name when it has column names, otherwise by position.
match_columns <- function(newdata, cols) {
  if (is.numeric(newdata) && is.null(dim(newdata))) {
    newdata <- matrix(newdata, nrow = 1L, dimnames = list(NULL, names(newdata)))
  }
  named <- !is.null(colnames(newdata))
  if (!(is.data.frame(newdata) || is.matrix(newdata)) ||
      (is.matrix(newdata) && !is.numeric(newdata) && !is.logical(newdata))) {
    abort("`newdata` must be a numeric matrix or a data frame with the columns of the ",
          "fitted `x` (", paste(utils::head(cols, 5L), collapse = ", "),
          if (length(cols) > 5L) ", ...", "), not ", class(newdata)[1L], ".")
  }
  if (named) {
    miss <- setdiff(cols, colnames(newdata))
    if (length(miss)) {
      abort("`newdata` lacks the column", if (length(miss) > 1L) "s", " ",
            paste0("`", utils::head(miss, 5L), "`", collapse = ", "),
            if (length(miss) > 5L) paste0(" (", length(miss), " in all)"),
            " of the fitted design; its columns are matched by name",
            if (!is.data.frame(newdata)) " (drop its column names to match by position)", ".")
    }
    newdata <- newdata[, cols, drop = FALSE]
  } else if (is.data.frame(newdata) || ncol(newdata) != length(cols)) {
    abort("`newdata` must have the ", length(cols), " columns of the fitted `x`",
          if (!is.data.frame(newdata)) paste0("; it has ", ncol(newdata)), ".")
  }
  if (is.data.frame(newdata)) {
    bad <- !vapply(newdata, function(v) is.numeric(v) || is.logical(v), logical(1))
    if (any(bad)) {
      abort("`newdata` column", if (sum(bad) > 1L) "s", " ",
            paste0("`", names(newdata)[bad], "`", collapse = ", "), " must be numeric.")
    }
    newdata <- as.matrix(newdata)
  }
  newdata
}

# Weights of new observations; 0 is a row of no weight, as in the fit.
check_new_weights <- function(weights, n) {
  if (!is.numeric(weights) || anyNA(weights) || any(!is.finite(weights)) ||
      any(weights < 0) || !length(weights) %in% c(1L, n)) {
    abort("`weights` must be finite numbers of at least 0, one or one per new ",
          "observation (", n, ").")
  }
  rep_len(as.double(weights), n)
}

# Whether the fit was made with precision weights.
fit_weighted <- function(object) {
  !is.null(object$weights) || !is.null(fit_expression(object, "weights"))
}

# The precision weights of the observations of `nd` for their noise: those
# given or read from newdata, 1 for an unweighted fit; a weighted matrix fit
# needs them.
obs_weights <- function(object, nd) {
  if (!is.null(nd$weights)) return(nd$weights)
  if (fit_weighted(object)) {
    abort("The fit has precision weights: give those of the new observations as ",
          "`weights` (one, or one per observation), since the noise of an observation ",
          "depends on its weight.")
  }
  rep(1, nrow(nd$x))
}

# The observations a prediction is for: those of the fit (with its weights)
# or `newdata`.
prediction_rows <- function(object, newdata, offset = NULL, weights = NULL,
                            hint = "give `newdata` to predict()", need_weights = TRUE) {
  if (is.null(newdata)) {
    if (!has_rows(object)) no_rows(object, hint)
    if (!is.null(offset)) abort("`offset` applies to `newdata`; the fit's own offset is used.")
    x <- fit_design(object)
    return(list(x = x, offset = object$offset,
                weights = if (!is.null(weights)) check_new_weights(weights, nrow(x)) else
                  fit_weights(object),
                na.action = object$na.action))
  }
  new_design(object, newdata, offset, weights, need_weights)
}

#' Predictions from a quorvel fit
#'
#' Computes, from the posterior draws, the posterior mean of the regression
#' function at new (or the fitted) observations, with credible intervals for
#' it or prediction intervals for a new response.
#'
#' Credible intervals are central quantiles of the draws of
#' \eqn{o + \alpha + x'\beta} (with the offset \eqn{o}); prediction intervals
#' are quantiles of those draws plus normal noise (t noise of the fit's `df`
#' for `student()`) with the drawn `sigma`
#' divided by the square root of `weights`, so they take random numbers from
#' R's generator.
#'
#' @param object A `"quorvel"` fit.
#' @param newdata A data frame (formula fits) or a numeric matrix or data frame
#'   with the columns of `x` (matrix fits), matched by name (by position only
#'   for a matrix without column names). Omitted: the observations of the fit.
#' @param interval `"none"` (default), `"credible"` or `"prediction"`.
#' @param level Probability of the interval.
#' @param summary If `FALSE`, return the draws instead: a matrix with one row
#'   per kept draw and one column per observation (of the regression function,
#'   or with `interval = "prediction"` of new responses).
#' @param offset Offset of the new observations. Formula fits find the
#'   offsets of their formula and of their `offset` argument in `newdata`, as
#'   [predict.lm()] does, and add this one to them; matrix fits that had an
#'   offset need it.
#' @param weights Precision weights of the observations, for prediction
#'   intervals: observation \eqn{i} has noise sd \eqn{\sigma / \sqrt{w_i}}.
#'   By default those of the fit for its own observations; for `newdata`,
#'   formula fits read the fit's weights from it (as [model.frame()] does), and
#'   an unweighted fit uses 1. A weighted matrix fit needs them for `newdata`.
#'   An observation of weight 0 has the prediction interval `(-Inf, Inf)`, as
#'   in [predict.lm()].
#' @param type `"link"` (default) for the linear predictor, `"response"` for
#'   the mean of the response: the probability of a success for a binomial
#'   fit (the posterior mean of the inverse logit of the linear predictor, and
#'   its quantiles for the intervals); the same as `"link"` for the gaussian
#'   and student families. A binomial fit has no prediction interval: use
#'   `posterior_predict()` for draws of its new responses.
#' @param ... Unused; an argument that is not supported (such as `se.fit`) is
#'   refused by name.
#' @return With `interval = "none"` a named vector of posterior means; otherwise
#'   a matrix with columns `fit` (the same posterior means), `lwr`, `upr` and
#'   one row per observation.
#'   Without `newdata`, a fit made with `na.action = na.exclude` gives `NA`
#'   for the rows it left out, as [predict.lm()] does.
#' @examples
#' set.seed(1)
#' fit <- quorvel(mpg ~ wt + hp, data = mtcars)
#' new <- data.frame(wt = c(2.5, 3.5), hp = c(100, 200))
#' predict(fit, new)
#' predict(fit, new, interval = "credible")
#' predict(fit, new, interval = "prediction", level = 0.9)
#' @export
predict.quorvel <- function(object, newdata, interval = c("none", "credible", "prediction"),
                            level = 0.95, summary = TRUE, offset = NULL, weights = NULL,
                            type = c("link", "response"), ...) {
  check_no_extra(list(...), "predict.quorvel()")
  interval <- if (identical(interval, c("none", "credible", "prediction"))) "none" else
    check_choice(interval, c("none", "credible", "prediction"), "interval")
  type <- if (identical(type, c("link", "response"))) "link" else
    check_choice(type, c("link", "response"), "type")
  level <- check_level(level)
  summary <- check_flag(summary, "summary")
  binomial <- family_name(object) == "binomial"
  if (binomial && interval == "prediction") {
    abort("`interval = \"prediction\"` is not defined for a binomial fit, whose new ",
          "responses are counts of successes; use `posterior_predict()` for their draws, ",
          "or `interval = \"credible\"` with `type = \"response\"` for the probabilities.")
  }
  nd <- prediction_rows(object, if (!missing(newdata)) newdata, offset,
                        if (!binomial) weights, need_weights = interval == "prediction")
  xm <- nd$x
  if (!all_draws_kept(object)) {
    # The posterior mean of a linear function is that function of the means.
    if (interval != "none" || !summary) {
      need_all_draws(object, paste0("predict() with ", if (!summary) "`summary = FALSE`" else
        paste0("`interval = \"", interval, "\"`")))
    }
    # The mean of a probability is not the probability of the mean.
    if (binomial && type == "response") {
      need_all_draws(object, "predict() with `type = \"response\"`")
    }
    cf <- object$coefficients
    fit <- drop(xm %*% cf[-1L]) + cf[[1L]]
    if (!is.null(nd$offset)) fit <- fit + nd$offset
    names(fit) <- rownames(xm)
    return(stats::napredict(nd$na.action, fit))
  }
  mu <- linpred(object, nd)
  if (binomial && type == "response") mu <- stats::plogis(mu)
  # The mean of a new response is that of the regression function: taken
  # before the noise, it is finite at rows of weight 0 too.
  fit <- colMeans(mu)
  names(fit) <- rownames(xm)
  if (interval == "prediction") mu <- add_noise(object, nd, mu)
  if (!summary) return(pad_columns(mu, nd$na.action))
  if (interval == "none") return(stats::napredict(nd$na.action, fit))
  a <- (1 - level) / 2
  lim <- apply(mu, 2L, stats::quantile, c(a, 1 - a), names = FALSE, na.rm = TRUE)
  # A row of weight 0 has noise of infinite variance, as in predict.lm().
  if (interval == "prediction") lim[, obs_weights(object, nd) == 0] <- c(-Inf, Inf)
  out <- cbind(fit = fit, lwr = lim[1L, ], upr = lim[2L, ])
  rownames(out) <- rownames(xm)
  stats::napredict(nd$na.action, out)
}

# Draws of the regression function at the observations of `nd`, S x n.
linpred <- function(object, nd) {
  d <- object$draws
  mu <- d[, 1L] + tcrossprod(d[, -1L, drop = FALSE], nd$x)
  if (!is.null(nd$offset)) mu <- sweep(mu, 2L, nd$offset, `+`)
  colnames(mu) <- rownames(nd$x)
  mu
}

# Draws of new responses: the regression function plus normal noise of sd
# sigma / sqrt(w), from R's generator.
add_noise <- function(object, nd, mu) {
  noise <- outer(object$sigma, 1 / sqrt(obs_weights(object, nd)))
  e <- if (family_name(object) == "student") stats::rt(length(mu), object$family$df) else
    stats::rnorm(length(mu))
  mu + matrix(e, nrow(mu)) * noise
}

# Draws (one column per observation) padded with NA columns for the rows
# that na.exclude left out.
pad_columns <- function(mu, na.action) {
  if (!inherits(na.action, "exclude")) return(mu)
  t(stats::napredict(na.action, t(mu)))
}
