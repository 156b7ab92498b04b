#' Sparse Bayesian linear regression with shrinkage priors
#'
#' Fits the linear model \eqn{y = \alpha + X\beta + e}, \eqn{e \sim N(0, \sigma^2 I)},
#' with a shrinkage prior of global scale `tau` on the chosen coefficients
#' and a flat prior on the others. The coefficients are drawn by elliptical
#' slice sampling, the noise precision from its conditional gamma law and
#' `tau` by a Metropolis step, all in compiled code; every random number comes
#' from R's generator, so [set.seed()] reproduces a fit exactly.
#'
#' The sampler works on standardized data (the response and each column of
#' the design centred and scaled to unit standard deviation), so the
#' intercept is not sampled: it is recovered per draw as
#' `mean(y) - colMeans(X) %*% beta` and reported like any other coefficient.
#' `tau`, and the coefficients that a user `prior` function receives, are on
#' that standardized scale; all reported coefficients and `sigma` are on the
#' scale of the data.
#'
#' The chain starts at the least-squares coefficients of the standardized
#' data and at their residual scale. By default `tau` starts at the mode, over
#' `tau > 0`, of its conditional density given those coefficients (the log
#' prior of the penalized coefficients plus a standard normal log density).
#'
#' **Global-scale update.** `tau_update = "random_walk"` (the default) moves
#' `log(tau)` by a normal random-walk Metropolis step whose size adapts
#' during the burn-in toward an acceptance rate of 0.44 and is then held
#' fixed. `tau_update = "independence"` runs the adaptive gamma independence
#' proposal of the original algorithm and reproduces its chains exactly (the
#' native routine `quorvel_quorvel` given the same arguments and seed). That
#' proposal is fitted from log densities divided by their sum; when those have
#' mixed signs (common with the Laplace and normal priors, few penalized terms
#' or large coefficients) it degenerates and `tau` never moves. For this
#' update the default start is therefore kept inside the proposal grid
#' (0.0001 to 0.1), and a fit whose `tau` never changed after the burn-in
#' warns that its draws are conditional on that fixed value.
#'
#' After the run `quorvel()` warns when any draw is NaN or infinite and when a
#' reported parameter has an effective sample size below 100.
#'
#' @param x For the default method, a numeric matrix of predictors (no
#'   intercept column), one row per observation. For methods, a `"quorvel"` fit.
#' @param y Numeric response vector, one value per row of `x`.
#' @param formula A model formula such as `y ~ x1 + x2`; factors and
#'   interactions are expanded by [model.matrix()]. An intercept is always
#'   fitted: a formula without one is refused.
#' @param data A data frame holding the variables of `formula`.
#' @param subset Optional expression selecting the rows to use, as in [lm()].
#' @param na.action How to treat missing values, as in [lm()]; the default
#'   (`na.omit` unless `options("na.action")` says otherwise) drops incomplete rows.
#' @param prior The shrinkage prior: `"horseshoe"` (closed-form approximation
#'   of the horseshoe), `"laplace"`, `"normal"` or `"cauchy"`, or a function
#'   `function(beta, scale)` returning the log prior density (one finite
#'   number) of the penalized coefficients `beta` at prior scales `scale`,
#'   both passed as one-column matrices on the standardized scale. It is
#'   called a few times per iteration (and 1000 times more in each of the
#'   first 50 iterations of the independence update), so keep it cheap.
#' @param penalize Which coefficients get the shrinkage prior; the others get a
#'   flat prior. `NULL` (default) for all; `TRUE`/`FALSE` for all/none; term
#'   labels or column names (a factor's term covers all its columns); a
#'   logical vector or indices over the columns of the design (without the
#'   intercept).
#' @param n_draws Number of draws to keep (default 2000).
#' @param burn Number of burn-in iterations discarded before the first kept
#'   draw (default 1000).
#' @param thin Keep every `thin`-th iteration after the burn-in (default 1).
#' @param s0,nu0 The prior of the noise precision \eqn{1/\sigma^2} is
#'   Gamma(shape `nu0`/2, rate `s0`/2) on the standardized scale; the default
#'   `0, 0` is the usual non-informative prior proportional to
#'   \eqn{1/\sigma^2}. A small positive `s0` keeps a near-perfect fit from
#'   degenerating.
#' @param tau Starting global scale on the standardized scale, a positive
#'   number; `NULL` (default) starts at the mode described in Details.
#' @param tau_update `"random_walk"` (default) or `"independence"`, see
#'   Details.
#' @param tau_step Starting step size of the random walk on `log(tau)`;
#'   `NULL` (default) uses `2.4 / sqrt(m)` for `m` penalized terms. Adapted
#'   during the burn-in; ignored by the independence update.
#' @param verbose If `TRUE`, print the number of kept draws every 1000.
#' @param ... Passed from the generic to the methods, and from the formula
#'   method to the default method (the settings above).
#'
#' @return An object of class `"quorvel"`: a list with the posterior means
#'   `coefficients` (intercept first), `fitted.values`, `residuals`, the
#'   draws (`draws`, a matrix of coefficients; `sigma`, `tau` and `loops`,
#'   the number of bracket shrinks per kept iteration), `prior`,
#'   `penalize`, `settings`, `tau_info` (update, acceptance rate, step size,
#'   start and whether `tau` stayed fixed), `ess`, the data `x` and `y`, and
#'   `call`; formula fits also hold `terms`, `xlevels`, `contrasts` and
#'   `na.action`. See [summary.quorvel()], [predict.quorvel()],
#'   [plot.quorvel()] and [as.matrix.quorvel()] for what to do with it.
#'
#' @examples
#' set.seed(1)
#' fit <- quorvel(mpg ~ wt + hp + qsec, data = mtcars)
#' fit
#' summary(fit)
#'
#' # matrix interface, Laplace prior on two of the columns only
#' x <- as.matrix(swiss[, -1])
#' set.seed(2)
#' fit2 <- quorvel(x, swiss$Fertility, prior = "laplace",
#'                 penalize = c("Agriculture", "Examination"))
#' coef(fit2)
#'
#' # a prior given as a function: normal log density with scale tau
#' lp <- function(beta, scale) sum(dnorm(beta, 0, scale, log = TRUE))
#' set.seed(3)
#' fit3 <- quorvel(mpg ~ wt + hp, data = mtcars, prior = lp)
#' @export
quorvel <- function(x, ...) UseMethod("quorvel")

#' @rdname quorvel
#' @export
quorvel.formula <- function(formula, data, subset, na.action, ...) {
  cl <- match.call()
  cl[[1L]] <- as.name("quorvel")
  mf <- match.call(expand.dots = FALSE)
  keep <- match(c("formula", "data", "subset", "na.action"), names(mf), 0L)
  mf <- mf[c(1L, keep)]
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())
  terms <- attr(mf, "terms")
  if (attr(terms, "intercept") == 0L) {
    abort("`formula` has no intercept; quorvel() always fits one because it works on ",
          "centred data. Remove `- 1` or `+ 0` from the formula.")
  }
  if (attr(terms, "response") == 0L) {
    abort("`formula` has no response; write it as `response ~ predictors`.")
  }
  y <- stats::model.response(mf)
  if (!is.numeric(y) && !is.logical(y)) {
    abort("The response of `formula` must be numeric, not ", class(y)[1L], ".")
  }
  xm <- stats::model.matrix(terms, mf)
  assign <- attr(xm, "assign")
  contrasts <- attr(xm, "contrasts")
  icpt <- colnames(xm) == "(Intercept)"
  x <- xm[, !icpt, drop = FALSE]
  assign <- assign[!icpt]
  if (ncol(x) == 0L) {
    abort("`formula` has no predictors; quorvel() needs at least one besides the ",
          "intercept.")
  }
  fit <- quorvel_fit(x, y, ..., assign = assign,
                     term_labels = attr(terms, "term.labels"))
  fit$call <- cl
  fit$terms <- terms
  fit$xlevels <- stats::.getXlevels(terms, mf)
  fit$contrasts <- contrasts
  fit$na.action <- attr(mf, "na.action")
  fit
}

#' @rdname quorvel
#' @export
quorvel.default <- function(x, y, prior = "horseshoe", penalize = NULL, n_draws = 2000,
                            burn = 1000, thin = 1, s0 = 0, nu0 = 0, tau = NULL,
                            tau_update = c("random_walk", "independence"),
                            tau_step = NULL, verbose = FALSE, ...) {
  if (missing(y)) {
    abort("`y` is missing: give the response, or use the formula interface ",
          "`quorvel(y ~ x1 + x2, data)`.")
  }
  fit <- quorvel_fit(x, y, prior = prior, penalize = penalize, n_draws = n_draws,
                     burn = burn, thin = thin, s0 = s0, nu0 = nu0, tau = tau,
                     tau_update = tau_update, tau_step = tau_step, verbose = verbose,
                     ...)
  cl <- match.call()
  cl[[1L]] <- as.name("quorvel")
  fit$call <- cl
  fit
}

# The shared worker of both interfaces: checks, prepares the native
# arguments on the standardized scale, runs the sampler and builds the result.
quorvel_fit <- function(x, y, prior = "horseshoe", penalize = NULL, n_draws = 2000,
                        burn = 1000, thin = 1, s0 = 0, nu0 = 0, tau = NULL,
                        tau_update = c("random_walk", "independence"), tau_step = NULL,
                        verbose = FALSE, assign = NULL, term_labels = NULL, ...) {
  extra <- list(...)
  if (length(extra)) {
    nms <- names(extra)
    nms[is.null(nms) | nms == ""] <- "<unnamed>"
    abort("Unknown argument", if (length(nms) > 1L) "s", ": ",
          paste0("`", nms, "`", collapse = ", "), ". See ?quorvel for the settings.")
  }
  from_formula <- !is.null(term_labels)
  x <- check_design(x, from_formula)
  y <- check_response(y, nrow(x), from_formula)
  check_design_rank(x)
  prior <- resolve_prior(prior)
  pen <- resolve_penalize(penalize, colnames(x), assign, term_labels)
  n_draws <- check_count(n_draws, "n_draws", 1)
  burn <- check_count(burn, "burn", 0)
  thin <- check_count(thin, "thin", 1)
  s0 <- check_number(s0, "s0", 0, "a non-negative finite number")
  nu0 <- check_number(nu0, "nu0", 0, "a non-negative finite number")
  tau_update <- if (identical(tau_update, eval(formals(quorvel_fit)$tau_update))) {
    "random_walk"
  } else {
    check_choice(tau_update, c("random_walk", "independence"), "tau_update")
  }
  if (!is.null(tau)) tau <- check_positive(tau, "tau")
  if (!is.null(tau_step)) tau_step <- check_positive(tau_step, "tau_step")
  verbose <- check_flag(verbose, "verbose")

  n <- nrow(x)
  p <- ncol(x)
  m <- sum(pen)
  xs <- scale(x)
  ys <- (y - mean(y)) / stats::sd(y)
  qx <- qr(xs)
  beta_hat <- drop(qr.coef(qx, ys))
  rss <- sum(qr.resid(qx, ys)^2)
  sigma_init <- sqrt(rss / (n - p - 1)) * stats::sd(y)
  beta_pen <- beta_hat[pen]

  if (!is.null(prior$fun)) {
    check_prior_value(prior, beta_pen, if (is.null(tau)) 0.05 else tau)
  }
  tau_given <- !is.null(tau)
  if (!tau_given) {
    tau <- if (m == 0L) 0.05 else tau_mode(prior, beta_pen)
    if (!is.finite(tau)) {
      abort("Could not find a start for `tau`: the log prior is not finite at the ",
            "least-squares coefficients for any tau; give `tau` explicitly.")
    }
    if (tau_update == "independence") {
      tau <- min(max(tau, tau_grid_range[1L]), tau_grid_range[2L])
    }
  }
  tau_how <- if (tau_given) "given" else if (m == 0L) "fixed default" else
    if (tau_update == "independence") "mode, kept inside 0.0001..0.1" else "mode" 
  if (!is.null(prior$fun)) check_prior_value(prior, beta_pen, tau)
  if (tau_given && tau_update == "independence" && m > 0L &&
      (tau < tau_grid_range[1L] || tau > tau_grid_range[2L])) {
    warning("`tau` = ", format(tau), " lies outside 0.0001..0.1, where the ",
            "independence update proposes; it will probably never move. ",
            "Use `tau_update = \"random_walk\"` or a start inside that range.",
            call. = FALSE)
  }

  res <- .Call("quorvel_sample", matrix(y, ncol = 1L), x, beta_hat, rep(0, p),
               as.double(pen), prior$code, prior$fun, sigma_init, s0, nu0, n_draws,
               burn, thin, tau, verbose,
               if (tau_update == "random_walk") 1L else 0L,
               if (is.null(tau_step)) NA_real_ else tau_step, 0.44,
               PACKAGE = "quorvel")

  beta <- res$beta
  colnames(beta) <- colnames(x)
  intercept <- mean(y) - drop(beta %*% colMeans(x))
  draws <- cbind("(Intercept)" = intercept, beta)
  sigma <- drop(res$sigma)
  tau_draws <- drop(res$vglobal)
  coefs <- colMeans(draws)
  fitted <- drop(coefs[1L] + x %*% coefs[-1L])
  names(fitted) <- names(y) %||% rownames(x)
  frozen <- tau_update == "independence" && m > 0L && all(tau_draws == tau_draws[1L])

  fit <- structure(list(
    coefficients = coefs,
    fitted.values = fitted,
    residuals = stats::setNames(y - fitted, names(fitted)),
    draws = draws,
    sigma = sigma,
    tau = tau_draws,
    loops = drop(res$loops),
    prior = prior,
    penalize = pen,
    settings = list(n_draws = n_draws, burn = burn, thin = thin, s0 = s0, nu0 = nu0),
    tau_info = list(update = tau_update, start = tau, start_how = tau_how,
                    accept = res$tau_accept, step = res$tau_step, frozen = frozen),
    x = x,
    y = y,
    call = NULL
  ), class = "quorvel")
  fit$ess <- apply(as.matrix.quorvel(fit), 2L, ess_1d)
  warn_degenerate(fit)
  if (frozen) {
    warning("`tau` never moved after the burn-in: the draws are conditional on tau = ",
            format(signif(tau_draws[1L], 4)), ". The independence update's proposal, ",
            "fitted from log densities divided by their sum, degenerates when those ",
            "have mixed signs; use `tau_update = \"random_walk\"` (the default).",
            call. = FALSE)
  }
  warn_low_ess(fit)
  fit
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# NaN or infinite draws: name what degenerated first, since the rest follows.
warn_degenerate <- function(fit) {
  bad_sigma <- !is.finite(fit$sigma)
  bad_beta <- rowSums(!is.finite(fit$draws)) > 0
  bad_tau <- !is.finite(fit$tau)
  if (!any(bad_sigma | bad_beta | bad_tau)) return(invisible())
  what <- if (any(bad_sigma)) {
    paste0("the noise scale `sigma` is NaN or infinite in ", sum(bad_sigma),
           " draws (first at draw ", which(bad_sigma)[1L], "). With `s0` = ",
           fit$settings$s0, " a (near-)perfect fit leaves no residual sum of squares ",
           "for the noise law; set `s0` > 0 or check the data for an exact fit")
  } else if (any(bad_beta)) {
    paste0("the coefficients are NaN or infinite in ", sum(bad_beta),
           " draws (first at draw ", which(bad_beta)[1L], "); the log prior is ",
           "probably not finite where the chain went; check `prior` and `tau`")
  } else {
    paste0("`tau` is NaN or infinite in ", sum(bad_tau), " draws")
  }
  warning("The sampler degenerated: ", what, ".", call. = FALSE)
}

warn_low_ess <- function(fit) {
  ess <- fit$ess
  if (fit$tau_info$frozen) ess <- ess[names(ess) != "tau"]
  low <- !is.na(ess) & ess < 100
  if (any(low)) {
    warning("Effective sample size below 100 for ",
            paste0(names(ess)[low], " (", round(ess[low]), ")", collapse = ", "),
            "; posterior means and intervals may be unreliable. Run a longer chain ",
            "(`n_draws`, `burn`, `thin`).", call. = FALSE)
  }
}

# Effective sample size of one chain, from the autocorrelations summed over
# Geyer's initial monotone sequence. NA for a constant or non-finite chain.
ess_1d <- function(x) {
  n <- length(x)
  if (n < 4L || any(!is.finite(x)) || max(x) == min(x)) return(NA_real_)
  x <- x - mean(x)
  f <- stats::fft(c(x, rep(0, n)))
  acov <- Re(stats::fft(Mod(f)^2, inverse = TRUE))[seq_len(n)] / (2 * n) / n
  if (acov[1L] <= 0) return(NA_real_)
  rho <- acov / acov[1L]
  npair <- n %/% 2L
  gam <- rho[2L * seq_len(npair) - 1L] + rho[2L * seq_len(npair)]
  stop_at <- which(gam <= 0)[1L]
  k <- if (is.na(stop_at)) npair else stop_at - 1L
  if (k < 1L) return(n)
  gam <- cummin(gam[seq_len(k)])
  tau_int <- -1 + 2 * sum(gam)
  min(n / max(tau_int, 1 / log10(n)), n * log10(n))
}
