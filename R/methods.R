# Methods of the "quorvel" result.

# Prints a numeric table with each entry rounded to `digits` significant
# digits, column by column, so that magnitudes do not force long decimals.
print_table <- function(tab, digits, whole = character()) {
  out <- vapply(colnames(tab), function(j) {
    v <- tab[, j]
    if (j %in% whole) format(round(v)) else formatC(signif(v, digits), digits = digits,
                                                     format = "fg")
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
  rate <- if (is.na(ti$accept)) "NA" else formatC(ti$accept, format = "f", digits = 2)
  if (ti$update == "random_walk") {
    paste0("Global scale: random-walk update on log(tau), acceptance ", rate,
           ", step ", formatC(ti$step, format = "f", digits = 2))
  } else {
    paste0("Global scale: independence update, acceptance ", rate)
  }
}

frozen_note <- function(x) {
  paste0("Note: tau never moved after the burn-in; the draws are conditional on tau = ",
         format(signif(x$tau[1L], 4)), ".\n")
}

draws_line <- function(x) {
  s <- x$settings
  paste0("Draws: ", s$n_draws, " kept (burn-in ", s$burn, ", thin ", s$thin, ")")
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
#' and `tau`, the posterior mean, standard deviation, 2.5, 50 and 97.5 %
#' quantiles and the effective sample size, together with the global-scale
#' update that ran, its acceptance rate and step size, and the mean number of
#' bracket shrinks of the coefficient update per iteration. `coef()`,
#' `fitted()` and `residuals()` use the posterior means of the coefficients;
#' `vcov()` is their posterior covariance.
#'
#' @param object,x A `"quorvel"` fit, or for `print.summary.quorvel()` its summary.
#' @param ... Unused.
#' @return `summary()` returns an object of class `"summary.quorvel"` whose
#'   element `table` is the matrix printed; `coef()` a named vector; `fitted()`
#'   and `residuals()` one value per observation; `vcov()` a matrix.
#' @seealso [quorvel()], [predict.quorvel()], [plot.quorvel()]
#' @examples
#' set.seed(1)
#' fit <- quorvel(mpg ~ wt + hp, data = mtcars)
#' s <- summary(fit)
#' s
#' s$table[, "ess"]
#' coef(fit)
#' head(residuals(fit))
#' @export
summary.quorvel <- function(object, ...) {
  m <- as.matrix.quorvel(object)
  q <- t(apply(m, 2L, stats::quantile, c(0.025, 0.5, 0.975), names = FALSE,
               na.rm = TRUE))
  colnames(q) <- c("2.5%", "50%", "97.5%")
  tab <- cbind(mean = colMeans(m), sd = apply(m, 2L, stats::sd), q, ess = object$ess)
  structure(list(call = object$call, table = tab, prior = object$prior,
                 penalize = object$penalize, settings = object$settings,
                 tau_info = object$tau_info, mean_loops = mean(object$loops),
                 nobs = length(object$y), tau = object$tau),
            class = "summary.quorvel")
}

#' @rdname summary.quorvel
#' @export
print.summary.quorvel <- function(x, digits = 3, ...) {
  cat("Bayesian linear regression with shrinkage priors (quorvel)\n\n")
  cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(prior_line(x), "\n", sep = "")
  cat("Noise prior: s0 = ", format(x$settings$s0), ", nu0 = ", format(x$settings$nu0),
      "; ", x$nobs, " observations\n", sep = "")
  cat(draws_line(x), "\n", tau_line(x), "\n", sep = "")
  cat("tau started at ", format(signif(x$tau_info$start, 4)), " (", x$tau_info$start_how,
      ")\n", sep = "")
  if (x$tau_info$frozen) cat(frozen_note(x))
  cat("Mean bracket shrinks per iteration: ", formatC(x$mean_loops, format = "f", digits = 2),
      "\n\n", sep = "")
  tab <- x$table
  print_table(tab, digits, whole = "ess")
  invisible(x)
}

#' @rdname summary.quorvel
#' @export
coef.quorvel <- function(object, ...) object$coefficients

#' @rdname summary.quorvel
#' @export
fitted.quorvel <- function(object, ...) object$fitted.values

#' @rdname summary.quorvel
#' @export
residuals.quorvel <- function(object, ...) object$residuals

#' @rdname summary.quorvel
#' @export
vcov.quorvel <- function(object, ...) stats::cov(object$draws)

#' @rdname summary.quorvel
#' @export
nobs.quorvel <- function(object, ...) length(object$y)

# The design matrix (without intercept) of new observations.
new_design <- function(object, newdata) {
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
  } else {
    cols <- colnames(object$x)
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
  }
  storage.mode(xm) <- "double"
  xm
}

#' Predictions from a quorvel fit
#'
#' Computes, from the posterior draws, the posterior mean of the regression
#' function at new (or the fitted) observations, with credible intervals for
#' it or prediction intervals for a new response.
#'
#' Credible intervals are quantiles of the draws of \eqn{\alpha + x'\beta};
#' prediction intervals are quantiles of those draws plus normal noise with
#' the drawn `sigma`, so they take random numbers from R's generator.
#'
#' @param object A `"quorvel"` fit.
#' @param newdata A data frame (formula fits) or a numeric matrix or data frame
#'   with the columns of `x` (matrix fits). Omitted: the observations of the fit.
#' @param interval `"none"` (default), `"credible"` or `"prediction"`.
#' @param level Probability of the interval.
#' @param summary If `FALSE`, return the draws instead: a matrix with one row
#'   per kept draw and one column per observation (of the regression function,
#'   or with `interval = "prediction"` of new responses).
#' @param ... Unused.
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
                            level = 0.95, summary = TRUE, ...) {
  interval <- if (identical(interval, c("none", "credible", "prediction"))) "none" else
    check_choice(interval, c("none", "credible", "prediction"), "interval")
  level <- check_number(level, "level", 0, "a probability strictly between 0 and 1")
  if (level <= 0 || level >= 1) {
    abort("`level` must be a probability strictly between 0 and 1, not ", level, ".")
  }
  summary <- check_flag(summary, "summary")
  xm <- if (missing(newdata) || is.null(newdata)) object$x else new_design(object, newdata)
  d <- object$draws
  mu <- d[, 1L] + tcrossprod(d[, -1L, drop = FALSE], xm)
  colnames(mu) <- rownames(xm)
  if (interval == "prediction") {
    mu <- mu + matrix(stats::rnorm(length(mu)), nrow(mu)) * object$sigma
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

#' Posterior draws of a quorvel fit as a matrix, data frame or coda object
#'
#' One row per kept draw, one column per coefficient (the intercept first),
#' then `sigma` and `tau`, so that packages such as bayesplot, posterior and
#' coda can work on the draws directly.
#'
#' @param x A `"quorvel"` fit.
#' @param row.names,optional As in [as.data.frame()].
#' @param ... Unused.
#' @return A numeric matrix, a data frame, or for `as.mcmc()` a [coda::mcmc()]
#'   object whose iterations are those of the run that were kept.
#' @examples
#' set.seed(1)
#' fit <- quorvel(mpg ~ wt + hp, data = mtcars)
#' head(as.matrix(fit))
#' if (requireNamespace("coda", quietly = TRUE)) {
#'   coda::effectiveSize(coda::as.mcmc(fit))
#' }
#' @export
as.matrix.quorvel <- function(x, ...) {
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
  s <- x$settings
  first <- s$thin * ((s$burn + 1L) %/% s$thin + 1L)
  coda::mcmc(as.matrix.quorvel(x), start = first, thin = s$thin)
}
