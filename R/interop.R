# Methods that let the Bayesian tool chain take a fit directly: posterior,
# bayesplot, rstantools' generics, loo, generics' tidy/glance and coda.
# Each is registered lazily (@exportS3Method), so none of those packages is
# needed until its generic is called.

# Precision weights of the fitted observations (1 when the fit has none).
fit_weights <- function(fit) {
  w <- fit$weights
  if (is.null(w)) rep(1, NROW(fit$y)) else w
}

# The fit restricted to some draws, for methods that take a `draws` subset.
subset_draws <- function(fit, idx) {
  fit$draws <- fit$draws[idx, , drop = FALSE]
  fit$sigma <- fit$sigma[idx]
  if (!is.null(fit$tau)) fit$tau <- fit$tau[idx]
  fit$settings$chains <- 1L
  fit$settings$n_draws <- length(idx)
  fit
}

# Which draws to use: all, or `draws` of them picked at random as rstanarm
# does (from the session's generator).
pick_draws <- function(fit, draws) {
  total <- NROW(fit$draws)
  if (is.null(draws)) return(fit)
  draws <- check_count(draws, "draws", 1)
  if (draws > total) {
    abort("`draws` is ", draws, " but the fit holds only ", total, " draws.")
  }
  subset_draws(fit, sort(sample.int(total, draws)))
}

# Draws of the linear predictor, S x n, at the fitted rows or at `newdata`.
linpred_draws <- function(object, newdata = NULL) {
  need_all_draws(object, "Draws of the linear predictor")
  mu <- linpred(object, prediction_rows(object, newdata, hint = "give `newdata`",
                                        need_weights = FALSE))
  if (is.null(colnames(mu))) colnames(mu) <- seq_len(ncol(mu))
  mu
}

# Response and weights of the observations a log likelihood is wanted for:
# the fitted ones, or those of `newdata` (formula fits only), whose weights
# are read from it as the fit's were, or given.
ll_response <- function(object, newdata, weights) {
  if (is.null(newdata)) {
    if (!has_rows(object)) no_rows(object, "give `newdata` with the response")
    w <- if (is.null(weights)) fit_weights(object) else check_new_weights(weights, NROW(object$y))
    return(list(y = object$y, w = w))
  }
  if (is.null(object$terms)) {
    abort("`newdata` needs a formula fit, whose response can be read from it; for a ",
          "matrix fit compute the log likelihood from `predict(fit, newdata, ",
          "summary = FALSE)`.")
  }
  mf <- stats::model.frame(object$terms, newdata, na.action = stats::na.pass,
                           xlev = object$xlevels)
  y <- as.double(stats::model.response(mf))
  list(y = y, w = obs_weights(object, new_design(object, newdata, weights = weights)))
}

#' Posterior draws and predictive quantities for the Bayesian tool chain
#'
#' A quorvel fit can be given directly to the functions of the posterior,
#' bayesplot, rstantools, loo, generics (broom) and coda packages; these
#' methods are registered when the package of their generic is loaded.
#'
#' * `as.array()`: iterations x chains x parameters (dimnames `iteration`,
#'   `chain`, `variable`), the layout of bayesplot's `mcmc_*()` functions;
#'   the parameters are those of [as.matrix.quorvel()].
#' * `posterior::as_draws()`, `as_draws_array()`, `as_draws_df()`,
#'   `as_draws_matrix()`, keeping chains and iterations; `ndraws()`,
#'   `nchains()`, `niterations()`.
#' * `posterior_linpred()` and `posterior_epred()`: draws of the regression
#'   function (the same for this Gaussian, identity-link model);
#'   `posterior_predict()`: draws of new responses, the linear predictor plus
#'   normal noise of sd `sigma / sqrt(w)` for precision weights `w`;
#'   `posterior_interval()` and `predictive_interval()`: central intervals of
#'   the parameters and of new responses (`posterior_interval()` of
#'   coefficients whose draws were not kept, named in `pars`, from their
#'   summaries as [confint()], so for `prob` up to 0.99; `tidy()`'s
#'   `conf.level` likewise); `log_lik()`: the pointwise log
#'   likelihood `dnorm(y_i, mu_si, sigma_s / sqrt(w_i), log = TRUE)`;
#'   `bayes_R2()`: the draws of `var(mu) / (var(mu) + sigma^2)` (Gelman,
#'   Goodrich, Gabry and Vehtari, 2019); `nsamples()`: the number of draws.
#' * `loo::loo()` and `loo::waic()` from the pointwise log likelihood, with
#'   relative efficiencies from the chains. When the S x n matrix would have
#'   more than `max_cells` entries they use loo's function form instead,
#'   which computes it one observation at a time.
#' * `bayesplot::pp_check()`: the observed response against `ndraws`
#'   posterior predictive draws, through `bayesplot::ppc_<type>()`.
#' * `generics::tidy()`: one row per coefficient (term, posterior mean,
#'   sd, central interval, R-hat, bulk and tail ESS); `generics::glance()`:
#'   one row with the number of observations, draws and chains, the
#'   posterior mean of Bayesian R2 and of `sigma`.
#' * `coda::as.mcmc.list()`: one [coda::mcmc()] object per chain.
#'
#' For the other families: `posterior_linpred()` gives the linear predictor
#' (its inverse logit with `transform = TRUE` for binomial fits) and
#' `posterior_epred()` the mean of the response, the probability of a
#' success for binomial fits; `posterior_predict()` draws the numbers of
#' successes of the fit's trials (for `newdata`: `weights` trials, or 1) for
#' binomial fits, and the linear predictor plus t noise of sd
#' `sigma / sqrt(w)` for `student()`; `log_lik()` is
#' `dbinom(s_i, m_i, plogis(eta_si), log = TRUE)` or the t log density;
#' `bayes_R2()` is, as in rstanarm, the variance of the expected responses
#' (successes for binomial fits) over that plus the variance of the
#' residuals from them; `pp_check()` of a binomial fit shows bars of the
#' numbers of successes by default; `glance()` has no `sigma` for a
#' binomial fit.
#'
#' Functions taking `draws` use all draws by default, or that many picked at
#' random (from R's generator); `posterior_predict()` and
#' `predictive_interval()` always take random numbers.
#'
#' @param x,object A `"quorvel"` fit.
#' @param newdata New observations as for [predict.quorvel()]; `NULL` for
#'   those of the fit. `log_lik()` needs the response in it (formula fits).
#' @param weights Precision weights of the observations, as for
#'   [predict.quorvel()]: by default the fit's own, or for `newdata` read from
#'   it as the fit's were (formula fits); a weighted matrix fit needs them.
#' @param draws Number of draws to use, picked at random; `NULL` for all.
#' @param transform For binomial fits, `TRUE` gives the inverse logit of the
#'   linear predictor; the other families' link is the identity.
#' @param prob Probability of the central intervals.
#' @param pars Names of parameters (columns of [as.matrix.quorvel()]); `NULL`
#'   for all.
#' @param r_eff Relative efficiencies, one per observation, as in
#'   [loo::loo()]; `NULL` computes them from the chains.
#' @param cores Cores used by loo.
#' @param max_cells Largest S x n log-likelihood matrix to build; beyond it
#'   loo's function form is used.
#' @param type The bayesplot PPC to draw: the name of a `ppc_*()` function
#'   without its prefix, such as `"dens_overlay"`, `"hist"`, `"stat"`,
#'   `"intervals"`.
#' @param ndraws Number of posterior predictive draws `pp_check()` shows.
#' @param conf.int,conf.level Whether `tidy()` gives central intervals and of
#'   which probability.
#' @param aux Whether `tidy()` also gives rows for `sigma` and `tau`.
#' @param ... Passed on: to [loo::loo()] / [loo::waic()], to the bayesplot
#'   function, otherwise unused.
#' @return `as.array()` a 3-d array; the `as_draws_*()` methods draws objects
#'   of the posterior package; the predictive functions S x n matrices (S
#'   draws, n observations); `posterior_interval()` and
#'   `predictive_interval()` matrices with one row per parameter or
#'   observation; `bayes_R2()` a vector of S draws; `loo()` and `waic()` loo
#'   objects; `pp_check()` a ggplot; `tidy()` and `glance()` data frames
#'   (tibbles when tibble is installed); `as.mcmc.list()` a coda `mcmc.list`.
#' @references Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and
#'   Buerkner, P.-C. (2021). Rank-normalization, folding, and localization:
#'   an improved R-hat for assessing convergence of MCMC. *Bayesian
#'   Analysis* 16(2), 667-718.
#'
#'   Gelman, A., Goodrich, B., Gabry, J. and Vehtari, A. (2019). R-squared
#'   for Bayesian regression models. *The American Statistician* 73(3),
#'   307-309.
#' @examples
#' set.seed(1)
#' fit <- quorvel(mpg ~ wt + hp + qsec, data = mtcars, n_draws = 500, burn = 300)
#' dim(as.array(fit))
#' if (requireNamespace("posterior", quietly = TRUE)) {
#'   posterior::summarise_draws(posterior::as_draws(fit))
#' }
#' if (requireNamespace("rstantools", quietly = TRUE)) {
#'   yrep <- rstantools::posterior_predict(fit, draws = 100)
#'   dim(yrep)
#'   summary(rstantools::bayes_R2(fit))
#' }
#' if (requireNamespace("loo", quietly = TRUE)) {
#'   loo::loo(fit)
#' }
#' if (requireNamespace("bayesplot", quietly = TRUE)) {
#'   bayesplot::mcmc_trace(fit, pars = c("wt", "sigma"))
#'   bayesplot::pp_check(fit)
#' }
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   generics::tidy(fit)
#'   generics::glance(fit)
#' }
#' @name quorvel-interop
NULL

#' @rdname quorvel-interop
#' @export
as.array.quorvel <- function(x, ...) {
  shape <- fit_chains(x)
  m <- as.matrix(x)
  array(m, dim = c(shape$n_draws, shape$chains, ncol(m)),
        dimnames = list(iteration = NULL, chain = NULL, variable = colnames(m)))
}

#' @rdname quorvel-interop
#' @exportS3Method posterior::as_draws
as_draws.quorvel <- function(x, ...) as_draws_array.quorvel(x)

#' @rdname quorvel-interop
#' @exportS3Method posterior::as_draws_array
as_draws_array.quorvel <- function(x, ...) {
  a <- as.array.quorvel(x)
  dimnames(a)[1:2] <- list(as.character(seq_len(dim(a)[1L])),
                           as.character(seq_len(dim(a)[2L])))
  posterior::as_draws_array(a)
}

#' @rdname quorvel-interop
#' @exportS3Method posterior::as_draws_df
as_draws_df.quorvel <- function(x, ...) posterior::as_draws_df(as_draws_array.quorvel(x))

#' @rdname quorvel-interop
#' @exportS3Method posterior::as_draws_matrix
as_draws_matrix.quorvel <- function(x, ...) {
  posterior::as_draws_matrix(as_draws_array.quorvel(x))
}

#' @rdname quorvel-interop
#' @exportS3Method posterior::ndraws
ndraws.quorvel <- function(x) NROW(x$draws)

#' @rdname quorvel-interop
#' @exportS3Method posterior::nchains
nchains.quorvel <- function(x) fit_chains(x)$chains

#' @rdname quorvel-interop
#' @exportS3Method posterior::niterations
niterations.quorvel <- function(x) fit_chains(x)$n_draws

#' @rdname quorvel-interop
#' @exportS3Method rstantools::nsamples
nsamples.quorvel <- function(object, ...) NROW(object$draws)

#' @rdname quorvel-interop
#' @exportS3Method rstantools::posterior_linpred
posterior_linpred.quorvel <- function(object, transform = FALSE, newdata = NULL,
                                      draws = NULL, ...) {
  check_no_extra(list(...), "posterior_linpred()")
  eta <- linpred_draws(pick_draws(object, draws), newdata)
  if (check_flag(transform, "transform")) inverse_link(object, eta) else eta
}

# The mean of the response given the linear predictor: the probability for
# binomial fits, the linear predictor itself otherwise.
inverse_link <- function(object, eta) {
  if (family_name(object) == "binomial") stats::plogis(eta) else eta
}

#' @rdname quorvel-interop
#' @exportS3Method rstantools::posterior_epred
posterior_epred.quorvel <- function(object, newdata = NULL, draws = NULL, ...) {
  check_no_extra(list(...), "posterior_epred()")
  inverse_link(object, linpred_draws(pick_draws(object, draws), newdata))
}

#' @rdname quorvel-interop
#' @exportS3Method rstantools::posterior_predict
posterior_predict.quorvel <- function(object, newdata = NULL, draws = NULL, weights = NULL,
                                      ...) {
  check_no_extra(list(...), "posterior_predict()")
  need_all_draws(object, "posterior_predict()")
  object <- pick_draws(object, draws)
  binomial <- family_name(object) == "binomial"
  nd <- prediction_rows(object, newdata, weights = if (!binomial) weights,
                        hint = "give `newdata`")
  mu <- linpred(object, nd)
  if (is.null(colnames(mu))) colnames(mu) <- seq_len(ncol(mu))
  if (!binomial) return(add_noise(object, nd, mu))
  m <- binomial_trials(object, newdata, weights, ncol(mu))
  out <- matrix(stats::rbinom(length(mu), rep(m, each = nrow(mu)), stats::plogis(mu)),
                nrow(mu), dimnames = dimnames(mu))
  out
}

# The trials of the observations of a binomial prediction: the fit's own
# for its rows, `weights` (one or one per row) for new ones, else 1.
binomial_trials <- function(object, newdata, weights, n) {
  if (!is.null(weights)) {
    ok <- is.numeric(weights) && !anyNA(weights) && all(weights >= 1) &&
      all(weights == round(weights)) && length(weights) %in% c(1L, n)
    if (!ok) {
      abort("`weights` of a binomial prediction are the numbers of trials: whole numbers ",
            "of at least 1, one or one per observation (", n, ").")
    }
    return(rep_len(as.double(weights), n))
  }
  if (is.null(newdata)) return(object$trials)
  rep(1, n)
}

#' @rdname quorvel-interop
#' @exportS3Method rstantools::posterior_interval
posterior_interval.quorvel <- function(object, prob = 0.9, pars = NULL, ...) {
  m <- as.matrix(object)
  if (!is.null(pars)) {
    miss <- setdiff(pars, c(colnames(m), rownames(object$summaries)))
    if (length(miss)) {
      abort("`pars` names ", paste0("`", miss, "`", collapse = ", "), ", not ",
            "parameters of the fit. Available: ", paste(colnames(m), collapse = ", "), ".")
    }
    if (!all(pars %in% colnames(m))) {
      # Coefficients whose draws were not kept: from their summaries, as confint().
      prob <- check_number(prob, "prob", 0, "a probability strictly between 0 and 1")
      if (prob <= 0 || prob >= 1) abort("`prob` must be a probability strictly between 0 and 1.")
      a <- (1 - prob) / 2
      q <- param_quantiles(object, pars, c(a, 1 - a), "prob")
      colnames(q) <- prob_labels(c(a, 1 - a))
      return(q)
    }
    m <- m[, pars, drop = FALSE]
  }
  rstantools::posterior_interval(m, prob = prob)
}

#' @rdname quorvel-interop
#' @exportS3Method rstantools::predictive_interval
predictive_interval.quorvel <- function(object, prob = 0.9, newdata = NULL,
                                        draws = NULL, weights = NULL, ...) {
  check_no_extra(list(...), "predictive_interval()")
  yrep <- posterior_predict.quorvel(object, newdata = newdata, draws = draws,
                                    weights = weights)
  rstantools::predictive_interval(yrep, prob = prob)
}

#' @rdname quorvel-interop
#' @exportS3Method rstantools::log_lik
log_lik.quorvel <- function(object, newdata = NULL, weights = NULL, ...) {
  check_no_extra(list(...), "log_lik()")
  fam <- family_name(object)
  obs <- if (fam == "binomial") binomial_ll_response(object, newdata, weights) else
    ll_response(object, newdata, weights)
  mu <- linpred_draws(object, newdata)
  yy <- rep(obs$y, each = nrow(mu))
  ll <- switch(fam,
    binomial = stats::dbinom(yy, rep(obs$trials, each = nrow(mu)), stats::plogis(mu),
                             log = TRUE),
    student = {
      sd <- outer(object$sigma, 1 / sqrt(obs$w))
      stats::dt((yy - mu) / sd, object$family$df, log = TRUE) - log(sd)
    },
    stats::dnorm(yy, mu, outer(object$sigma, 1 / sqrt(obs$w)), log = TRUE))
  matrix(ll, nrow(mu), dimnames = list(NULL, colnames(mu)))
}

# Successes and trials of the observations of a binomial log likelihood:
# the fit's, or read from `newdata` as the fit read its response.
binomial_ll_response <- function(object, newdata, weights) {
  if (is.null(newdata)) {
    if (!is.null(weights)) abort("`weights` apply to `newdata`; the fit's trials are used.")
    return(list(y = round(object$y * object$trials), trials = object$trials))
  }
  if (is.null(object$terms)) {
    abort("`newdata` needs a formula fit, whose response can be read from it; for a ",
          "matrix fit compute the log likelihood from `posterior_epred(fit, newdata)`.")
  }
  mf <- stats::model.frame(object$terms, newdata, na.action = stats::na.pass,
                           xlev = object$xlevels)
  w <- if (!is.null(weights)) weights else {
    expr <- fit_expression(object, "weights")
    if (!is.null(expr)) eval(expr, newdata, environment(object$terms))
  }
  resp <- binomial_response(stats::model.response(mf), w, nrow(mf), TRUE)
  list(y = resp$successes, trials = resp$trials)
}

#' @rdname quorvel-interop
#' @exportS3Method rstantools::bayes_R2
bayes_R2.quorvel <- function(object, ...) {
  mu <- linpred_draws(object)
  n <- ncol(mu)
  row_var <- function(a) (rowSums(a^2) - rowSums(a)^2 / n) / (n - 1)
  if (family_name(object) == "gaussian") {
    var_mu <- row_var(mu)
    return(var_mu / (var_mu + object$sigma^2))
  }
  # Other families, as rstanarm: the variance of the expected responses
  # (successes for binomial) against that of the residuals from them.
  if (family_name(object) == "binomial") {
    y <- object$y * object$trials
    mu <- sweep(stats::plogis(mu), 2L, object$trials, `*`)
  } else {
    y <- object$y
  }
  var_mu <- row_var(mu)
  var_mu / (var_mu + row_var(sweep(mu, 2L, y)))
}

# The pointwise log likelihood as loo's function form takes it: one row of
# `data` (response, weight, offset, then the design row) against all draws.
# For binomial fits the response is the successes and the weight the trials;
# `draws$family` and `draws$df` say which density.
ll_fun <- function(data_i, draws) {
  mu <- drop(draws$coef[, 1L] + draws$coef[, -1L, drop = FALSE] %*% data_i[1L, -(1:3)]) +
    data_i[1L, 3L]
  switch(draws$family %||% "gaussian",
    binomial = stats::dbinom(data_i[1L, 1L], data_i[1L, 2L], stats::plogis(mu), log = TRUE),
    student = {
      sd <- draws$sigma / sqrt(data_i[1L, 2L])
      stats::dt((data_i[1L, 1L] - mu) / sd, draws$df, log = TRUE) - log(sd)
    },
    stats::dnorm(data_i[1L, 1L], mu, draws$sigma / sqrt(data_i[1L, 2L]), log = TRUE))
}

ll_data <- function(fit) {
  n <- NROW(fit$y)
  off <- if (is.null(fit$offset)) rep(0, n) else fit$offset
  if (family_name(fit) == "binomial") {
    return(cbind(.y = round(fit$y * fit$trials), .w = fit$trials, .offset = off,
                 fit_design(fit)))
  }
  cbind(.y = fit$y, .w = fit_weights(fit), .offset = off, fit_design(fit))
}

# Shared by loo() and waic(): the matrix form when it is small enough, the
# function form beyond.
loo_inputs <- function(x, max_cells) {
  need_all_draws(x, "The pointwise log likelihood")
  shape <- fit_chains(x)
  chain_id <- rep(seq_len(shape$chains), each = shape$n_draws)
  cells <- as.double(NROW(x$draws)) * NROW(x$y)
  if (cells <= max_cells) {
    list(ll = log_lik.quorvel(x), chain_id = chain_id)
  } else {
    list(ll = NULL, chain_id = chain_id, data = ll_data(x),
         draws = list(coef = x$draws, sigma = x$sigma, family = family_name(x),
                      df = x$family$df))
  }
}

#' @rdname quorvel-interop
#' @exportS3Method loo::loo
loo.quorvel <- function(x, ..., r_eff = NULL, cores = getOption("mc.cores", 1),
                        max_cells = 1e7) {
  inp <- loo_inputs(x, max_cells)
  if (!is.null(inp$ll)) {
    if (is.null(r_eff)) {
      r_eff <- loo::relative_eff(exp(inp$ll), chain_id = inp$chain_id, cores = cores)
    }
    return(loo::loo(inp$ll, r_eff = r_eff, cores = cores, ...))
  }
  if (is.null(r_eff)) {
    lik <- function(data_i, draws) exp(ll_fun(data_i, draws))
    r_eff <- loo::relative_eff(lik, chain_id = inp$chain_id, cores = cores,
                               data = inp$data, draws = inp$draws)
  }
  loo::loo(ll_fun, data = inp$data, draws = inp$draws, r_eff = r_eff, cores = cores, ...)
}

#' @rdname quorvel-interop
#' @exportS3Method loo::waic
waic.quorvel <- function(x, ..., max_cells = 1e7) {
  inp <- loo_inputs(x, max_cells)
  if (!is.null(inp$ll)) return(loo::waic(inp$ll, ...))
  loo::waic(ll_fun, data = inp$data, draws = inp$draws, ...)
}

#' @rdname quorvel-interop
#' @exportS3Method bayesplot::pp_check
pp_check.quorvel <- function(object, type = "dens_overlay", ndraws = 50, ...) {
  binomial <- family_name(object) == "binomial"
  # Counts are shown as bars, not as densities.
  if (missing(type) && binomial) type <- "bars"
  if (!is.character(type) || length(type) != 1L || is.na(type)) {
    abort("`type` must be the name of a bayesplot PPC such as \"dens_overlay\", not ",
          show_value(type), ".")
  }
  fun <- if (startsWith(type, "ppc_")) type else paste0("ppc_", type)
  if (!exists(fun, envir = asNamespace("bayesplot"), inherits = FALSE)) {
    abort("`type` = \"", type, "\" names no bayesplot function `", fun, "()`; see ",
          "?bayesplot::PPC-overview.")
  }
  total <- NROW(object$draws)
  yrep <- posterior_predict.quorvel(object, draws = min(check_count(ndraws, "ndraws", 1),
                                                        total))
  y <- if (binomial) round(object$y * object$trials) else object$y
  get(fun, envir = asNamespace("bayesplot"))(y = y, yrep = yrep, ...)
}

as_tibble_if <- function(df) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}

#' @rdname quorvel-interop
#' @exportS3Method generics::tidy
tidy.quorvel <- function(x, conf.int = TRUE, conf.level = 0.95, aux = FALSE, ...) {
  conf.int <- check_flag(conf.int, "conf.int")
  aux <- check_flag(aux, "aux")
  pars <- fit_params(x)
  if (!aux) pars <- names(x$coefficients)
  diag <- x$diagnostics[pars, , drop = FALSE]
  out <- data.frame(term = pars, estimate = param_means(x, pars),
                    std.error = param_sd(x, pars), stringsAsFactors = FALSE)
  if (conf.int) {
    level <- check_number(conf.level, "conf.level", 0, "a probability strictly between 0 and 1")
    if (level <= 0 || level >= 1) {
      abort("`conf.level` must be a probability strictly between 0 and 1, not ", level, ".")
    }
    a <- (1 - level) / 2
    q <- param_quantiles(x, pars, c(a, 1 - a), "conf.level")
    out$conf.low <- q[, 1L]
    out$conf.high <- q[, 2L]
  }
  out$rhat <- diag[, "rhat"]
  out$ess_bulk <- diag[, "ess_bulk"]
  out$ess_tail <- diag[, "ess_tail"]
  rownames(out) <- NULL
  as_tibble_if(out)
}

#' @rdname quorvel-interop
#' @exportS3Method generics::glance
glance.quorvel <- function(x, ...) {
  shape <- fit_chains(x)
  # Bayesian R2 needs every coefficient's draws: NA when some were not kept.
  r2 <- if (all_draws_kept(x)) mean(bayes_R2.quorvel(x)) else NA_real_
  out <- data.frame(nobs = NROW(x$y), ndraws = NROW(x$draws), chains = shape$chains,
                    r.squared = r2)
  if (!is.null(x$sigma)) out$sigma <- mean(x$sigma)
  as_tibble_if(out)
}

#' @rdname quorvel-interop
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.quorvel <- function(x, ...) {
  shape <- fit_chains(x)
  m <- as.matrix(x)
  s <- x$settings
  thin <- if (is.null(s$thin)) 1L else s$thin
  burn <- if (is.null(s$burn)) 0L else s$burn
  first <- thin * ((burn + 1L) %/% thin + 1L)
  coda::mcmc.list(lapply(seq_len(shape$chains), function(k) {
    rows <- (k - 1L) * shape$n_draws + seq_len(shape$n_draws)
    coda::mcmc(m[rows, , drop = FALSE], start = first, thin = thin)
  }))
}
