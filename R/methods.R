# Methods of the "quorvel" result.

# Prints a numeric table with each entry rounded to `digits` significant
# digits, column by column, so that magnitudes do not force long decimals.
print_table <- function(tab, digits, whole = character()) {
  out <- vapply(colnames(tab), function(j) {
    v <- tab[, j]
    if (j %in% whole) format(round(v)) else if (j == "rhat")
      formatC(v, format = "f", digits = 3) else
        formatC(signif(v, digits), digits = digits, format = "fg")
  }, character(nrow(tab)))
  out <- matrix(out, nrow(tab), dimnames = dimnames(tab))
  print(noquote(out), right = TRUE)
}

# One line on the prior and which terms it shrinks.
prior_line <- function(x) {
  pen <- x$penalize
  what <- if (identical(x$prior$name, "user")) "user-supplied log prior" else
    paste(x$prior$name, "prior")
  if (!any(pen)) return("Prior: none penalized (flat prior on every coefficient)")
  which <- if (all(pen)) "all" else paste(sum(pen), "of")
  shown <- names(pen)[pen]
  if (length(shown) > 6L) shown <- c(shown[1:5], "...")
  paste0("Prior: ", what, " on ", which, " ", length(pen), " coefficients (",
         paste(shown, collapse = ", "), "); flat on the intercept",
         if (!all(pen)) " and the rest")
}

# One line on the global-scale update that ran.
tau_line <- function(x) {
  ti <- x$tau_info
  if (isFALSE(ti$applicable)) {
    return("Global scale: not applicable (no coefficient is penalized)")
  }
  rate <- if (is.na(ti$accept)) "NA" else formatC(ti$accept, format = "f", digits = 2)
  if (ti$update == "slice") {
    set <- unique(range(ti$scale_set))
    paste0("Global scale: slice update on log(tau) and a joint scale move of tau with ",
           paste(set, collapse = " to "), " coefficient", if (!identical(set, 1)) "s",
           ", acceptance ", rate, ", step ", formatC(ti$step, format = "f", digits = 2))
  } else if (ti$update == "random_walk") {
    paste0("Global scale: random-walk update on log(tau), acceptance ", rate,
           ", step ", formatC(ti$step, format = "f", digits = 2))
  } else {
    paste0("Global scale: independence update, acceptance ", rate)
  }
}

frozen_note <- function(x) paste0("Note: ", frozen_text(x), ".\n")

# Which chains kept tau fixed after the burn-in, and at what value.
frozen_text <- function(x) {
  ch <- x$tau_info$frozen_chains
  chains <- x$settings$chains %||% 1L
  if (chains == 1L || is.null(ch)) {
    return(paste0("tau never moved after the burn-in; the draws are conditional on tau = ",
                  format(signif(x$tau[1L], 4))))
  }
  at <- x$tau[(ch - 1L) * x$settings$n_draws + 1L]
  paste0("tau never moved after the burn-in in chain", if (length(ch) > 1L) "s", " ",
         paste(ch, collapse = ", "), " of ", chains, "; ",
         if (length(ch) > 1L) "their" else "its", " draws are conditional on tau = ",
         paste(format(signif(at, 4)), collapse = ", "))
}

draws_line <- function(x) {
  s <- x$settings
  chains <- s$chains %||% 1L
  paste0("Draws: ", if (chains > 1L) paste(chains, "chains of "), s$n_draws, " kept (burn-in ",
         s$burn, ", thin ", s$thin, ")")
}

#' @rdname summary.quorvel
#' @param digits Number of significant digits to print.
#' @export
print.quorvel <- function(x, digits = 3, ...) {
  cat("Bayesian linear regression with shrinkage priors (quorvel)\n\n")
  cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(prior_line(x), "\n", draws_line(x), "\n", tau_line(x), "\n", sep = "")
  if (x$tau_info$frozen) cat(frozen_note(x))
  cat("\nCoefficients (posterior mean, sd and 95% interval):\n")
  d <- x$draws
  tab <- cbind(mean = colMeans(d), sd = apply(d, 2L, stats::sd),
               `2.5%` = apply(d, 2L, stats::quantile, 0.025, names = FALSE),
               `97.5%` = apply(d, 2L, stats::quantile, 0.975, names = FALSE))
  print_table(tab, digits)
  cat("\nsigma", format(signif(mean(x$sigma), digits)), "\n")
  invisible(x)
}

#' Summaries and extractors of a quorvel fit
#'
#' `summary()` gives, for every coefficient (the intercept included), `sigma`
#' and, when some coefficient is penalized, `tau`, the posterior mean,
#' standard deviation, quantiles and effective sample size, together with the
#' global-scale update that ran, its acceptance rate and step size, and the
#' mean number of bracket shrinks of the coefficient update per iteration.
#' `coef()`, `fitted()` and `residuals()` use the posterior means of the
#' coefficients (padded with `NA` for rows that `na.exclude` left out);
#' `vcov()` is their posterior covariance, `confint()` gives central
#' posterior (credible) intervals from the quantiles of the draws, and
#' `sigma()` the posterior mean of the noise scale.
#'
#' @param formula For `model.frame()`, a `"quorvel"` fit (the generic names
#'   its first argument `formula`).
#' @param object,x A `"quorvel"` fit, or for `print.summary.quorvel()` and
#'   `coef.summary.quorvel()` its summary.
#' @param probs Probabilities of the quantiles in the table.
#' @param parm Coefficients (names or indices) for `confint()`; default all.
#' @param level Probability of the central interval of `confint()`.
#' @param ... Unused; an argument that is not supported is refused by name.
#' @return `summary()` returns an object of class `"summary.quorvel"` whose
#'   element `table` is the matrix printed (also given by `coef()` of the
#'   summary); `coef()` a named vector; `fitted()` and `residuals()` one value
#'   per observation; `vcov()` a matrix; `confint()` a matrix with one row per
#'   coefficient and the lower and upper limits as columns; `sigma()` a number.
#' @seealso [quorvel()], [predict.quorvel()], [plot.quorvel()]
#' @examples
#' set.seed(1)
#' fit <- quorvel(mpg ~ wt + hp, data = mtcars)
#' s <- summary(fit, probs = c(0.05, 0.5, 0.95))
#' s
#' coef(s)[, c("rhat", "ess_bulk", "ess_tail")]
#' coef(fit)
#' confint(fit, level = 0.9)
#' sigma(fit)
#' head(residuals(fit))
#' @export
summary.quorvel <- function(object, probs = c(0.025, 0.5, 0.975), ...) {
  check_no_extra(list(...), "summary.quorvel()")
  probs <- check_probs(probs)
  m <- as.matrix.quorvel(object)
  q <- t(apply(m, 2L, stats::quantile, probs, names = FALSE, na.rm = TRUE))
  if (length(probs) == 1L) q <- t(q)
  colnames(q) <- prob_labels(probs)
  tab <- cbind(mean = colMeans(m), sd = apply(m, 2L, stats::sd), q)
  tab <- add_diagnostics(tab, object$diagnostics)
  structure(list(call = object$call, table = tab, prior = object$prior,
                 penalize = object$penalize, settings = object$settings,
                 tau_info = object$tau_info, mean_loops = mean(object$loops),
                 nobs = nobs.quorvel(object), tau = object$tau),
            class = "summary.quorvel")
}

check_probs <- function(probs) {
  if (!is.numeric(probs) || !length(probs) || anyNA(probs) || any(probs <= 0 | probs >= 1)) {
    abort("`probs` must be probabilities strictly between 0 and 1, such as ",
          "c(0.025, 0.5, 0.975).")
  }
  probs
}

prob_labels <- function(probs) paste0(format(100 * probs, trim = TRUE, drop0trailing = TRUE), "%")

#' @rdname summary.quorvel
#' @export
print.summary.quorvel <- function(x, digits = 3, ...) {
  cat("Bayesian linear regression with shrinkage priors (quorvel)\n\n")
  cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(prior_line(x), "\n", sep = "")
  cat("Noise prior: s0 = ", format(x$settings$s0), ", nu0 = ", format(x$settings$nu0),
      "; ", x$nobs, " observations\n", sep = "")
  cat(draws_line(x), "\n", tau_line(x), "\n", sep = "")
  if (!isFALSE(x$tau_info$applicable)) {
    cat("tau started at ", format(signif(x$tau_info$start, 4)), " (", x$tau_info$start_how,
        ")\n", sep = "")
  }
  if (x$tau_info$frozen) cat(frozen_note(x))
  if (identical(x$settings$beta_update, "mixed")) {
    cat("Coefficients: coordinate-wise slice draws and an elliptical slice move, mean ",
        "shrinks per iteration ", formatC(x$mean_loops, format = "f", digits = 2), "\n\n",
        sep = "")
  } else if (identical(x$settings$beta_update, "blocked")) {
    cat("Coefficients: blocked Gibbs draws of correlated columns given local variances\n\n")
  } else if (identical(x$settings$beta_update, "coordinate")) {
    cat("Coefficients: coordinate-wise slice draws, mean shrinks per sweep ",
        formatC(x$mean_loops, format = "f", digits = 2), "\n\n", sep = "")
  } else {
    cat("Mean bracket shrinks per iteration: ", formatC(x$mean_loops, format = "f", digits = 2),
        "\n\n", sep = "")
  }
  tab <- x$table
  print_table(tab, digits, whole = c("ess_bulk", "ess_tail"))
  invisible(x)
}

#' @rdname summary.quorvel
#' @export
coef.quorvel <- function(object, ...) object$coefficients

#' @rdname summary.quorvel
#' @export
coef.summary.quorvel <- function(object, ...) object$table

#' @rdname summary.quorvel
#' @export
fitted.quorvel <- function(object, ...) {
  # A fit from statistics keeps no rows: read its source again.
  if (is.null(object$fitted.values)) return(stream_fitted(object, "fitted"))
  stats::napredict(object$na.action, object$fitted.values)
}

#' @rdname summary.quorvel
#' @export
residuals.quorvel <- function(object, ...) {
  if (is.null(object$residuals)) return(stream_fitted(object, "residuals"))
  stats::naresid(object$na.action, object$residuals)
}

#' @rdname summary.quorvel
#' @export
vcov.quorvel <- function(object, ...) stats::cov(object$draws)

#' @rdname summary.quorvel
#' @export
confint.quorvel <- function(object, parm, level = 0.95, ...) {
  check_no_extra(list(...), "confint.quorvel()")
  level <- check_level(level)
  d <- object$draws
  if (!missing(parm)) {
    ok <- if (is.character(parm)) parm %in% colnames(d) else
      is.numeric(parm) && all(parm >= 1 & parm <= ncol(d))
    if (!all(ok)) {
      abort("`parm` must name coefficients of the fit (", paste(colnames(d), collapse = ", "),
            ") or give their positions.")
    }
    d <- d[, parm, drop = FALSE]
  }
  a <- (1 - level) / 2
  out <- t(apply(d, 2L, stats::quantile, c(a, 1 - a), names = FALSE))
  colnames(out) <- prob_labels(c(a, 1 - a))
  out
}

#' @rdname summary.quorvel
#' @export
sigma.quorvel <- function(object, ...) mean(object$sigma)

#' @rdname summary.quorvel
#' @export
nobs.quorvel <- function(object, ...) object$nobs

#' @rdname summary.quorvel
#' @export
formula.quorvel <- function(x, ...) {
  if (is.null(x$terms)) {
    abort("This fit came from the matrix interface and has no formula; fit with ",
          "`quorvel(y ~ ., data)` to have one.")
  }
  stats::formula(x$terms)
}

#' @rdname summary.quorvel
#' @export
model.frame.quorvel <- function(formula, ...) {
  if (is.null(formula[["x"]])) no_rows(formula, "it has no model frame")
  if (is.null(formula$model)) {
    abort("This fit came from the matrix interface and has no model frame; its data ",
          "are `fit$x` and `fit$y`.")
  }
  formula$model
}

#' @rdname summary.quorvel
#' @export
model.matrix.quorvel <- function(object, ...) {
  if (is.null(object[["x"]])) no_rows(object, "it has no model matrix")
  mm <- cbind(1, object$x)
  colnames(mm) <- colnames(object$draws)
  mm
}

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
    if (is.null(object[["x"]])) no_rows(object, "give `newdata` to predict()")
    nd <- list(x = object$x, offset = object$offset)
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

check_level <- function(level) {
  ok <- is.numeric(level) && length(level) == 1L && !is.na(level) && level > 0 && level < 1
  if (!ok) abort("`level` must be a probability strictly between 0 and 1, not ",
                 show_value(level), ".")
  level
}

#' Posterior draws of a quorvel fit as a matrix, data frame or coda object
#'
#' One row per kept draw, one column per coefficient (the intercept first),
#' then `sigma` and (when some coefficient is penalized) `tau`, so that packages such as bayesplot, posterior and
#' coda can work on the draws directly.
#'
#' @param x A `"quorvel"` fit.
#' @param row.names,optional As in [as.data.frame()].
#' @param ... Unused.
#' @return A numeric matrix (the chains one after another), a data frame, or
#'   for `as.mcmc()` a [coda::mcmc()] object whose iterations are those of the
#'   run that were kept; for a fit of several chains `as.mcmc()` gives their
#'   [coda::mcmc.list()], since one `mcmc` object would run the chains
#'   together.
#' @examples
#' set.seed(1)
#' fit <- quorvel(mpg ~ wt + hp, data = mtcars)
#' head(as.matrix(fit))
#' if (requireNamespace("coda", quietly = TRUE)) {
#'   coda::effectiveSize(coda::as.mcmc(fit))
#' }
#' @export
as.matrix.quorvel <- function(x, ...) {
  # With nothing penalized tau plays no role, so it is not a parameter.
  if (isFALSE(x$tau_info$applicable)) return(cbind(x$draws, sigma = x$sigma))
  cbind(x$draws, sigma = x$sigma, tau = x$tau)
}

#' @rdname as.matrix.quorvel
#' @export
as.data.frame.quorvel <- function(x, row.names = NULL, optional = FALSE, ...) {
  as.data.frame(as.matrix.quorvel(x), row.names = row.names, optional = optional)
}

#' @rdname as.matrix.quorvel
#' @exportS3Method coda::as.mcmc
as.mcmc.quorvel <- function(x, ...) {
  if (fit_chains(x)$chains > 1L) return(as.mcmc.list.quorvel(x))
  s <- x$settings
  first <- s$thin * ((s$burn + 1L) %/% s$thin + 1L)
  coda::mcmc(as.matrix.quorvel(x), start = first, thin = s$thin)
}
