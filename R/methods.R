# Methods of the "quorvel" result: print, summary, the extractors and the
# conversions of its draws. Predictions are in predict.R.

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
  what <- switch(x$prior$name, user = "user-supplied log prior",
                 terms = "user-supplied log prior given term by term",
                 paste(x$prior$name, "prior"))
  icpt <- intercept_text(x)
  if (!any(pen)) {
    return(paste0("Prior: none penalized (flat prior on every coefficient",
                  if (icpt != "flat on the intercept") paste0("; ", icpt), ")"))
  }
  which <- if (all(pen)) "all" else paste(sum(pen), "of")
  shown <- names(pen)[pen]
  if (length(shown) > 6L) shown <- c(shown[1:5], "...")
  slab <- x$settings$slab_scale %||% Inf
  paste0("Prior: ", what, if (is.finite(slab)) paste0(" with a slab of scale ", format(slab)),
         " on ", which, " ", length(pen), " coefficients (",
         paste(shown, collapse = ", "), "); ", icpt,
         if (!all(pen)) paste0(if (icpt == "flat on the intercept") " and" else
           "; flat on", " the rest"))
}

# The intercept's prior, as the header lines name it.
intercept_text <- function(x) {
  s <- x$settings$intercept_scale %||% Inf
  if (!is.finite(s)) return("flat on the intercept")
  paste0("normal(0, ", format(s), ") on the intercept (centred, standardized predictors)")
}

# The first line of print() and summary(): the model fitted.
model_title <- function(x) {
  fam <- x$family
  switch(fam$family %||% "gaussian",
         binomial = "Bayesian logistic regression with shrinkage priors (quorvel)",
         student = paste0("Bayesian linear regression with Student-t errors (df = ",
                          format(fam$df), ") and shrinkage priors (quorvel)"),
         "Bayesian linear regression with shrinkage priors (quorvel)")
}

# One line on the global-scale update that ran.
tau_line <- function(x) {
  ti <- x$tau_info
  if (!ti$applicable) {
    return("Global scale: not applicable (no coefficient is penalized)")
  }
  rate <- if (is.na(ti$accept)) "NA" else formatC(ti$accept, format = "f", digits = 2)
  if (ti$update == "slice") {
    set <- unique(range(ti$scale_set))
    # The scale move is a slice draw too: it always moves, so its width, not
    # an acceptance rate, says how far.
    paste0("Global scale: slice update on log(tau) and a joint scale move of tau with ",
           paste(set, collapse = " to "), " coefficient", if (!identical(set, 1)) "s",
           ", slice width ", formatC(ti$step, format = "f", digits = 2))
  } else if (ti$update == "random_walk") {
    paste0("Global scale: random-walk update on log(tau), acceptance ", rate,
           ", step ", formatC(ti$step, format = "f", digits = 2))
  } else {
    paste0("Global scale: independence update, acceptance ", rate)
  }
}

frozen_note <- function(x) paste0("Note: ", frozen_text(x), ".")

# Which chains kept tau fixed after the burn-in, and at what value.
frozen_text <- function(x) {
  ch <- x$tau_info$frozen_chains
  chains <- x$settings$chains
  if (chains == 1L) {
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
  chains <- s$chains
  kept <- if (inherits(x, "summary.quorvel")) x$kept_draws else kept_draws_count(x)
  paste0("Draws: ", if (chains > 1L) paste(chains, "chains of "), s$n_draws, " kept (burn-in ",
         s$burn, ", thin ", s$thin, ")",
         if (!is.null(kept)) paste0("; the draws of ", kept[1L], " of ", kept[2L],
                                    " coefficients kept, the others summarized ",
                                    "(`keep_draws`)"))
}

#' @rdname summary.quorvel
#' @param digits Number of significant digits to print.
#' @export
print.quorvel <- function(x, digits = 3, ...) {
  cat(model_title(x), "\n\n", sep = "")
  cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  say(prior_line(x))
  say(draws_line(x))
  say(tau_line(x))
  if (x$tau_info$frozen) say(frozen_note(x))
  shown <- shown_coefficients(x$coefficients, print_max_coefficients)
  nm <- names(x$coefficients)[shown]
  cat("\nCoefficients (posterior mean, sd and 95% interval):\n")
  q <- coef_quantiles(x, nm, c(0.025, 0.975))
  tab <- cbind(mean = x$coefficients[shown], sd = coef_sd(x, nm), `2.5%` = q[, 1L],
               `97.5%` = q[, 2L])
  print_table(tab, digits)
  if (length(shown) < length(x$coefficients)) {
    say("(", length(shown), " of ", length(x$coefficients), " coefficients shown: the intercept and the ",
        length(shown) - 1L, " largest in absolute posterior mean; summary() shows all.)")
  }
  if (!is.null(x$sigma)) cat("\nsigma", format(signif(mean(x$sigma), digits)), "\n")
  invisible(x)
}

# print() shows at most this many coefficients.
print_max_coefficients <- 30L

# Which coefficients print() shows: all of them when there are few, else
# the intercept and the largest in absolute posterior mean, in their order.
shown_coefficients <- function(coefs, max_shown) {
  k <- length(coefs)
  if (k <= max_shown) return(seq_len(k))
  top <- order(abs(coefs[-1L]), decreasing = TRUE)[seq_len(max_shown - 1L)] + 1L
  c(1L, sort(top))
}

# A header line, wrapped at the console's width.
say <- function(...) {
  cat(strwrap(paste0(...), width = getOption("width"), exdent = 2), sep = "\n")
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
#' posterior (credible) intervals from the quantiles of the draws,
#' `sigma()` the posterior mean of the noise scale, and `nobs()` the number
#' of observations with data (rows of weight 0, or of no trials, left out).
#'
#' For a binomial fit, `fitted()` gives the posterior means of the
#' probabilities, `residuals()` the residuals of the proportions,
#' `deviance()` the binomial deviance at the fitted probabilities; it has no
#' `sigma` (in the summary table or from `sigma()`, which is refused).
#' print() and summary() name the family, the slab and the intercept's prior,
#' and `family()` returns the family object of the fit, as [glm()] does:
#' [gaussian()], [binomial()] or what [student()] made, with its `df`.
#'
#' @param formula For `model.frame()`, a `"quorvel"` fit (the generic names
#'   its first argument `formula`).
#' @param object,x A `"quorvel"` fit, or for `print.summary.quorvel()` and
#'   `coef.summary.quorvel()` its summary.
#' @param probs Probabilities of the quantiles in the table. For a fit made
#'   with `keep_draws`, the coefficients whose draws were not kept have
#'   quantiles from their summaries, between 0.5 % and 99.5 % only: a
#'   probability outside that range is refused (refit keeping their draws).
#' @param parm Coefficients (names or indices) for `confint()`; default all.
#' @param level Probability of the central interval of `confint()`; for
#'   coefficients whose draws were not kept (`keep_draws`) at most 0.99, as
#'   for `probs`.
#' @param ... Unused; an argument that is not supported is refused by name.
#' @return `summary()` returns an object of class `"summary.quorvel"` whose
#'   element `table` is the matrix printed (also given by `coef()` of the
#'   summary); `coef()` a named vector; `fitted()` and `residuals()` one value
#'   per observation; `vcov()` a matrix; `confint()` a matrix with one row per
#'   coefficient and the lower and upper limits as columns; `sigma()` a number;
#'   `deviance()` the sum of the squared deviance residuals: the weighted
#'   residual sum of squares at the posterior means for the gaussian family,
#'   the sum of the \eqn{d_i} for `student(df)`.
#'   `df.residual()` is refused: a fit with shrinkage priors has no fixed
#'   residual degrees of freedom.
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
  pars <- fit_params(object)
  q <- param_quantiles(object, pars, probs)
  colnames(q) <- prob_labels(probs)
  tab <- cbind(mean = param_means(object, pars), sd = param_sd(object, pars), q)
  tab <- add_diagnostics(tab, object$diagnostics)
  structure(list(call = object$call, table = tab, prior = object$prior,
                 penalize = object$penalize, settings = object$settings,
                 tau_info = object$tau_info, mean_shrinks = mean(object$shrinks),
                 nobs = nobs.quorvel(object), tau = object$tau, family = object$family,
                 kept_draws = kept_draws_count(object)),
            class = "summary.quorvel")
}

prob_labels <- function(probs) paste0(format(100 * probs, trim = TRUE, drop0trailing = TRUE), "%")

#' @rdname summary.quorvel
#' @export
print.summary.quorvel <- function(x, digits = 3, ...) {
  cat(model_title(x), "\n\n", sep = "")
  cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  say(prior_line(x))
  if (identical(x$family$family, "binomial")) {
    say("Family: binomial, logit link; ", x$nobs, " observations")
  } else {
    say(if (identical(x$family$family, "student"))
          paste0("Family: Student-t errors, df = ", format(x$family$df), "; "),
        "Noise prior: s0 = ", format(x$settings$s0), ", nu0 = ", format(x$settings$nu0),
        "; ", x$nobs, " observations")
  }
  say(draws_line(x))
  say(tau_line(x))
  if (x$tau_info$applicable) {
    starts <- x$tau_info$starts
    # Several chains start dispersed around another centre than one chain.
    say(if (length(starts) > 1L) {
      paste0("tau started at ", format(signif(min(starts), 4)), " to ",
             format(signif(max(starts), 4)), " over the ", length(starts),
             " chains (dispersed, see ?quorvel)")
    } else {
      paste0("tau started at ", format(signif(x$tau_info$start, 4)), " (", x$tau_info$start_how, ")")
    })
  }
  if (x$tau_info$frozen) say(frozen_note(x))
  shrinks <- formatC(x$mean_shrinks, format = "f", digits = 2)
  say(switch(x$settings$beta_update,
    mixed = paste0("Coefficients: coordinate-wise slice draws and an elliptical slice ",
                   "move, mean shrinks per iteration ", shrinks),
    coordinate = paste0("Coefficients: coordinate-wise slice draws, mean shrinks per sweep ",
                        shrinks),
    blocked = "Coefficients: blocked Gibbs draws of correlated columns given local variances",
    paste0("Mean bracket shrinks per iteration: ", shrinks)))
  cat("\n")
  tab <- x$table
  print_table(tab, digits, whole = c("ess_bulk", "ess_tail"))
  invisible(x)
}

#' @rdname summary.quorvel
#' @export
coef.quorvel <- function(object, ...) {
  check_no_extra(list(...), "coef.quorvel()")
  object$coefficients
}

#' @rdname summary.quorvel
#' @export
coef.summary.quorvel <- function(object, ...) {
  check_no_extra(list(...), "coef.summary.quorvel()")
  object$table
}

#' @rdname summary.quorvel
#' @export
fitted.quorvel <- function(object, ...) {
  check_no_extra(list(...), "fitted.quorvel()")
  # A fit from statistics keeps no rows: read its source again.
  if (is.null(object$fitted.values)) return(stream_fitted(object, "fitted"))
  stats::napredict(object$na.action, object$fitted.values)
}

#' @rdname summary.quorvel
#' @param type For `residuals()`: `"response"` (default, observed minus fitted),
#'   `"working"` (the same, the link being the identity), `"pearson"` and
#'   `"deviance"`. Pearson residuals are \eqn{\sqrt{w_i}(y_i - \hat\mu_i)} for
#'   the gaussian and student families, as [lm()] and [glm()] define them
#'   (the variance function is 1 and no dispersion enters them). Deviance
#'   residuals are the same for the gaussian family; for `student(df)` they
#'   are the signed square roots of the t unit deviance at the posterior means
#'   of the parameters (\eqn{\hat\mu_i} from the mean coefficients,
#'   \eqn{\hat\sigma} the mean of `sigma`),
#'   \deqn{d_i = \hat\sigma^2 (df + 1) \log(1 + w_i (y_i - \hat\mu_i)^2 /
#'   (df\, \hat\sigma^2)),}
#'   twice the drop of the t log density from its peak at \eqn{y_i}, times
#'   \eqn{\hat\sigma^2} so that it is on the scale of the gaussian's
#'   \eqn{w_i (y_i - \hat\mu_i)^2}, to which it tends as `df` grows. For
#'   a binomial fit they are those of `glm()` at the fitted probabilities
#'   \eqn{\mu} (proportions \eqn{y}, trials \eqn{m}): \eqn{y - \mu},
#'   \eqn{(y - \mu) / (\mu(1 - \mu))}, \eqn{(y - \mu) \sqrt{m / (\mu(1 - \mu))}}
#'   and the signed square roots of the binomial deviance terms.
#' @export
residuals.quorvel <- function(object, type = c("response", "working", "pearson", "deviance"),
                              ...) {
  check_no_extra(list(...), "residuals.quorvel()")
  choices <- c("response", "working", "pearson", "deviance")
  type <- if (identical(type, choices)) "response" else check_choice(type, choices, "type")
  if (family_name(object) == "binomial") return(binomial_residuals(object, type))
  r <- if (is.null(object$residuals)) stream_fitted(object, "residuals") else
    stats::naresid(object$na.action, object$residuals)
  if (type %in% c("response", "working")) return(r)
  if (!is.null(object$source) && fit_weighted(object)) {
    abort("`type = \"", type, "\"` needs the weights of the rows, which a fit from a ",
          "source does not keep; use `type = \"response\"`.")
  }
  w <- stats::naresid(object$na.action, fit_weights(object))
  if (length(w) != length(r)) w <- rep(1, length(r))
  r <- r * sqrt(w)
  if (type == "pearson" || family_name(object) != "student") return(r)
  # The t's dispersion does not factor out of its deviance: each row's is
  # taken at the mean sigma, and scaled back by sigma^2 to the scale of y.
  s <- mean(object$sigma)
  df <- object$family$df
  sign(r) * s * sqrt((df + 1) * log1p(r^2 / (df * s^2)))
}

# Residuals of a binomial fit as glm() defines them, at the posterior mean
# of each probability: response y - mu (proportions), working
# (y - mu) / (mu (1 - mu)), Pearson (y - mu) / sqrt(mu (1 - mu) / m) and
# deviance residuals, with m the trials.
binomial_residuals <- function(object, type) {
  y <- object$y
  mu <- object$fitted.values
  m <- object$trials
  r <- switch(type,
    response = y - mu,
    working = (y - mu) / (mu * (1 - mu)),
    pearson = (y - mu) * sqrt(m / (mu * (1 - mu))),
    deviance = {
      xlogx <- function(a, b) ifelse(a > 0, a * log(a / b), 0)
      sign(y - mu) * sqrt(2 * m * (xlogx(y, mu) + xlogx(1 - y, 1 - mu)))
    })
  stats::naresid(object$na.action, stats::setNames(r, names(y)))
}

#' @rdname summary.quorvel
#' @export
deviance.quorvel <- function(object, ...) {
  check_no_extra(list(...), "deviance.quorvel()")
  sum(residuals.quorvel(object, type = "deviance")^2, na.rm = TRUE)
}

#' @rdname summary.quorvel
#' @export
df.residual.quorvel <- function(object, ...) {
  abort("A fit with shrinkage priors has no fixed residual degrees of freedom: the ",
        "prior decides how much the coefficients are fitted. For an effective number ",
        "of parameters see `loo::loo(fit)` (p_loo).")
}

#' @rdname summary.quorvel
#' @export
vcov.quorvel <- function(object, ...) {
  check_no_extra(list(...), "vcov.quorvel()")
  need_all_draws(object, "vcov()")
  stats::cov(object$draws)
}

#' @rdname summary.quorvel
#' @export
confint.quorvel <- function(object, parm, level = 0.95, ...) {
  check_no_extra(list(...), "confint.quorvel()")
  level <- check_level(level)
  coefs <- names(object$coefficients)
  if (!missing(parm)) {
    ok <- if (is.character(parm)) parm %in% coefs else
      is.numeric(parm) && all(parm >= 1 & parm <= length(coefs))
    if (!all(ok)) {
      abort("`parm` must name coefficients of the fit (",
            paste(utils::head(coefs, 10L), collapse = ", "),
            if (length(coefs) > 10L) ", ...", ") or give their positions.")
    }
    coefs <- if (is.character(parm)) parm else coefs[parm]
  }
  a <- (1 - level) / 2
  out <- coef_quantiles(object, coefs, c(a, 1 - a), "level")
  colnames(out) <- prob_labels(c(a, 1 - a))
  out
}

#' @rdname summary.quorvel
#' @export
sigma.quorvel <- function(object, ...) {
  if (is.null(object$sigma)) {
    abort("A binomial fit has no noise scale `sigma`: its variance is set by the ",
          "probabilities, mu (1 - mu) per trial.")
  }
  mean(object$sigma)
}

#' @rdname summary.quorvel
#' @export
nobs.quorvel <- function(object, ...) object$nobs

#' @rdname summary.quorvel
#' @export
family.quorvel <- function(object, ...) {
  check_no_extra(list(...), "family.quorvel()")
  # Fits made before the families existed hold none: they are gaussian.
  object$family %||% stats::gaussian()
}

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
  if (!has_rows(formula)) no_rows(formula, "it has no model frame")
  if (is.null(formula$model)) {
    abort("This fit came from the matrix interface and has no model frame; its data ",
          "are `fit$x` and `fit$y`.")
  }
  formula$model
}

#' @rdname summary.quorvel
#' @export
model.matrix.quorvel <- function(object, ...) {
  if (!has_rows(object)) no_rows(object, "it has no model matrix")
  mm <- cbind(1, fit_design(object))
  colnames(mm) <- names(object$coefficients)
  mm
}

#' Posterior draws of a quorvel fit as a matrix, data frame or coda object
#'
#' One row per kept draw, one column per coefficient (the intercept first),
#' then `sigma` and (when some coefficient is penalized) `tau`, so that packages such as bayesplot, posterior and
#' coda can work on the draws directly. A fit made with `keep_draws` has
#' columns for the coefficients whose draws it kept only (the others have
#' summaries, see [quorvel]).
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
  sigma <- if (!is.null(x$sigma)) cbind(sigma = x$sigma)
  if (!x$tau_info$applicable) return(cbind(x$draws, sigma))
  cbind(x$draws, sigma, tau = x$tau)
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

# Appends the diagnostic columns to a summary table (replacing those it has),
# for summary() to print.
add_diagnostics <- function(tab, diag) {
  cols <- intersect(c("mcse", "rhat", "ess_bulk", "ess_tail"), colnames(diag))
  tab <- tab[, !colnames(tab) %in% cols, drop = FALSE]
  cbind(tab, diag[rownames(tab), cols, drop = FALSE])
}


# Whether a fit holds the rows it was made from (fits from statistics do not).
has_rows <- function(fit) !is.null(fit$y)
