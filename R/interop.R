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
  nd <- new_design(object, newdata, weights = weights)
  y <- new_response(object, newdata, "log_lik() needs", nrow(nd$x))
  list(y = as.double(y), w = obs_weights(object, nd))
}

# The response of a formula fit read from `newdata` (`why` the fit needs it)
# and coded as the fit's was: a factor by the fit's levels, whatever the
# order or the subset of levels newdata's own factor has, so that a success
# is the fit's second level, as glm() codes it.
new_response <- function(object, newdata, why, n) {
  lhs <- object$terms[[2L]]
  y <- tryCatch(eval(lhs, newdata, environment(object$terms)), error = function(e) {
    abort("`newdata` does not give the fit's response `", deparse1(lhs), "`, which ", why,
          ": ", conditionMessage(e))
  })
  if (NROW(y) != n) {
    abort("The response `", deparse1(lhs), "` in `newdata` has ", NROW(y), " values for ",
          n, " rows.")
  }
  lev <- object$ylevels
  quoted <- function(v) paste0("\"", v, "\"", collapse = ", ")
  if (!is.null(lev)) {
    if (!is.factor(y) && !is.character(y)) {
      abort("The fit's response is a factor of levels ", quoted(lev), "; the response in ",
            "`newdata` must be one too (or text of those levels), not ", class(y)[1L], ".")
    }
    v <- as.character(y)
    unseen <- setdiff(v[!is.na(v)], lev)
    if (length(unseen)) {
      abort("The response in `newdata` has the level", if (length(unseen) > 1L) "s", " ",
            quoted(unique(unseen)), " that the fit never saw; the fit's levels are ",
            quoted(lev), if (length(lev) == 2L) " (the second a success)", ".")
    }
    return(factor(v, levels = lev))
  }
  if (is.factor(y) || is.character(y)) {
    abort("The response in `newdata` is ", if (is.factor(y)) "a factor" else "text",
          ", but the fit's was ",
          if (family_name(object) == "binomial") "0/1 numbers, logical or counts" else "numeric",
          "; give it as the fit had it.")
  }
  y
}

# The rows that carry data: of positive weight, or some trials for binomial
# fits. The others enter neither the fit nor nobs(), and have no log
# likelihood of their own (a gaussian's is degenerate, a binomial's 0).
data_rows <- function(w) {
  keep <- w > 0
  if (!any(keep)) {
    abort("No observation carries data: every weight (or number of trials) is 0.")
  }
  keep
}

# The fit's rows that carry data.
fit_data_rows <- function(object) {
  if (family_name(object) == "binomial") object$trials > 0 else fit_weights(object) > 0
}

# The observations of `nd` that carry data (`keep`), with `names` for their
# draws' columns: their row names, or their positions when they have none.
data_subset <- function(nd, keep) {
  nd$names <- rownames(nd$x) %||% as.character(seq_len(nrow(nd$x)))
  if (all(keep)) return(nd)
  nd$x <- nd$x[keep, , drop = FALSE]
  nd$offset <- nd$offset[keep]
  nd$weights <- nd$weights[keep]
  nd$names <- nd$names[keep]
  nd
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
#'   normal noise of sd `sigma / sqrt(w)` for precision weights `w` (rows of
#'   weight 0 left out, see below);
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
#' success for binomial fits; `posterior_predict()` draws the linear
#' predictor plus t noise of sd `sigma / sqrt(w)` for `student()`, and for
#' binomial fits numbers of successes of the trials of one observation, as
#' its response gives them (the rule of rstanarm), at the fit's rows and at
#' `newdata` alike:
#'   - a `cbind(s, f)` response: `s + f` trials, read from the response in
#'     `newdata` for new rows (which must hold it); its case weights do not
#'     change the trials;
#'   - proportions with their trials as `weights` (some value strictly
#'     between 0 and 1): the weights are the trials, as [glm()] reads them,
#'     read from `newdata` as the fit's were, or given as `weights`;
#'   - 0/1 outcomes (numbers all 0 or 1, logicals, a factor): draws of 0 or
#'     1, whatever the case weights.
#'
#' `log_lik()` is `dbinom(s_i, m_i, plogis(eta_si), log = TRUE)` (with the
#' trials `m_i` of the likelihood, case weights included) or the t log density;
#' `bayes_R2()` is, as in rstanarm, the variance of the expected responses
#' (successes for binomial fits) over that plus the variance of the
#' residuals from them; `pp_check()` of a binomial fit shows bars of the
#' numbers of successes by default; `glance()` has no `sigma` for a
#' binomial fit.
#'
#' **The response at `newdata`.** `log_lik()` (and `posterior_predict()` of
#' a `cbind(s, f)` fit) read the response from `newdata` as the fit read it
#' from its data. A factor is coded by the fit's levels, not by those of
#' newdata's factor: the success is the fit's second level, as in [glm()],
#' whatever the order of newdata's levels or which of them it holds (text of
#' those levels is taken as well); a level the fit never saw is refused, and
#' so is a factor or text where the fit had numbers or logicals.
#'
#' **Rows of no weight.** Rows of weight 0 (for binomial fits, of no trials:
#' `cbind(0, 0)`, or a weight of 0) carry no data: they do not enter the fit
#' nor [nobs()] (nor `glance()`'s `nobs`), and `log_lik()`, `loo()`,
#' `waic()`, `posterior_predict()`, `predictive_interval()`, `pp_check()` and
#' `bayes_R2()` leave them out too, at the fit's rows and at `newdata` (with
#' the weights read from it or given). Their
#' result has one column (or row) per observation with data, named by its row
#' name (its position among the rows when they have none), so that the names
#' say which rows are there. `posterior_linpred()` and `posterior_epred()`,
#' which do not depend on the weights, keep every row.
#'
#' Functions taking `draws` use all draws by default, or that many picked at
#' random (from R's generator); `posterior_predict()` and
#' `predictive_interval()` always take random numbers.
#'
#' @param x,object A `"quorvel"` fit.
#' @param newdata New observations as for [predict.quorvel()]; `NULL` for
#'   those of the fit. `log_lik()` needs the response in it (formula fits),
#'   and so does `posterior_predict()` of a `cbind(s, f)` fit, for its trials.
#' @param weights Precision weights of the observations, as for
#'   [predict.quorvel()]: by default the fit's own, or for `newdata` read from
#'   it as the fit's were (formula fits); a weighted matrix fit needs them.
#'   For binomial fits they are given for `newdata` only and mean what the
#'   fit's `weights` meant: the trials of a response of proportions, case
#'   weights otherwise (which leave the draws of `posterior_predict()` as
#'   they are, but for leaving out the rows of weight 0).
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
#'   draws, n observations, those with data for `log_lik()` and
#'   `posterior_predict()`); `posterior_interval()` and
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
  if (family_name(object) == "binomial") return(binomial_predict(object, newdata, weights))
  nd <- prediction_rows(object, newdata, weights = weights, hint = "give `newdata`")
  nd <- data_subset(nd, data_rows(obs_weights(object, nd)))
  mu <- linpred(object, nd)
  colnames(mu) <- nd$names
  add_noise(object, nd, mu)
}

# Draws of new responses of a binomial fit: successes of the trials of one
# observation, as its response gives them (rstanarm's rule).
binomial_predict <- function(object, newdata, weights) {
  nd <- prediction_rows(object, newdata, hint = "give `newdata`", need_weights = FALSE)
  tr <- predict_trials(object, newdata, weights, nrow(nd$x))
  nd <- data_subset(nd, tr$keep)
  mu <- linpred(object, nd)
  m <- tr$size[tr$keep]
  matrix(stats::rbinom(length(mu), rep(m, each = nrow(mu)), stats::plogis(mu)), nrow(mu),
         dimnames = list(NULL, nd$names))
}

# The trials of each observation of a binomial prediction (`size`) and which
# observations carry data (`keep`): s + f of a cbind(s, f) response (read
# from newdata's response for new rows), the weights of proportions, and one
# for 0/1 outcomes, whose case weights only leave out the rows of weight 0.
predict_trials <- function(object, newdata, weights, n) {
  form <- object$response_form
  if (is.null(newdata)) {
    if (!is.null(weights)) abort("`weights` apply to `newdata`; the fit's trials are used.")
    m <- object$trials
    size <- switch(form, binary = rep(1, length(m)), proportions = m,
                   counts = if (is.null(object$weights)) m else
                     ifelse(object$weights > 0, round(m / pmax(object$weights, 1)), 0))
    return(list(size = size, keep = m > 0))
  }
  matrix_fit <- is.null(object$terms)
  if (form == "counts" && matrix_fit) {
    abort("A matrix fit of successes and failures cannot read the trials of new ",
          "observations from `newdata`; draw them from the probabilities ",
          "`posterior_epred(fit, newdata)`, or fit with a formula, `cbind(s, f) ~ ...`.")
  }
  proportions <- form == "proportions"
  if (is.null(weights)) {
    weights <- read_new_weights(object, newdata, required = proportions,
                                what = "the trials of the new observations")
    if (is.null(weights) && proportions) {
      abort("The fit's response is proportions with their trials as `weights`: give the ",
            "trials of the new observations as `weights`.")
    }
  }
  w <- if (!is.null(weights)) check_trials(weights, n)
  size <- switch(form, binary = rep(1, n), proportions = w,
                 counts = binomial_response(new_response(object, newdata, paste(
                   "posterior_predict() needs for the trials of the new observations"), n),
                   NULL, n, TRUE)$trials)
  list(size = size, keep = data_rows(size * (if (is.null(w)) 1 else w)))
}

# Weights of new binomial observations, trials or case weights: whole
# numbers of at least 0.
check_trials <- function(weights, n) {
  w <- check_new_weights(weights, n)
  if (any(abs(w - round(w)) > 1e-8 * pmax(1, w))) {
    abort("`weights` of a binomial fit are numbers of trials or case weights: whole ",
          "numbers of at least 0, one or one per observation (", n, ").")
  }
  round(w)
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
  keep <- data_rows(obs$w)
  mu <- linpred_draws(object, newdata)[, keep, drop = FALSE]
  yy <- rep(obs$y[keep], each = nrow(mu))
  w <- obs$w[keep]
  ll <- switch(fam,
    binomial = stats::dbinom(yy, rep(w, each = nrow(mu)), stats::plogis(mu), log = TRUE),
    student = {
      sd <- outer(object$sigma, 1 / sqrt(w))
      stats::dt((yy - mu) / sd, object$family$df, log = TRUE) - log(sd)
    },
    stats::dnorm(yy, mu, outer(object$sigma, 1 / sqrt(w)), log = TRUE))
  matrix(ll, nrow(mu), dimnames = list(NULL, colnames(mu)))
}

# Successes (`y`) and trials (`w`) of the observations of a binomial log
# likelihood: the fit's, or read from `newdata` as the fit read its response
# (a factor coded by the fit's levels) and its weights.
binomial_ll_response <- function(object, newdata, weights) {
  if (is.null(newdata)) {
    if (!is.null(weights)) abort("`weights` apply to `newdata`; the fit's trials are used.")
    return(list(y = round(object$y * object$trials), w = object$trials))
  }
  if (is.null(object$terms)) {
    abort("`newdata` needs a formula fit, whose response can be read from it; for a ",
          "matrix fit compute the log likelihood from `posterior_epred(fit, newdata)`.")
  }
  n <- nrow(new_design(object, newdata, need_weights = FALSE)$x)
  y <- new_response(object, newdata, "log_lik() needs", n)
  w <- if (!is.null(weights)) weights else
    read_new_weights(object, newdata, what = "the weights of the new observations")
  resp <- binomial_response(y, if (!is.null(w)) check_trials(w, n), n, TRUE)
  list(y = resp$successes, w = resp$trials)
}

#' @rdname quorvel-interop
#' @exportS3Method rstantools::bayes_R2
bayes_R2.quorvel <- function(object, ...) {
  keep <- fit_data_rows(object)
  mu <- linpred_draws(object)[, keep, drop = FALSE]
  n <- ncol(mu)
  row_var <- function(a) (rowSums(a^2) - rowSums(a)^2 / n) / (n - 1)
  if (family_name(object) == "gaussian") {
    var_mu <- row_var(mu)
    return(var_mu / (var_mu + object$sigma^2))
  }
  # Other families, as rstanarm: the variance of the expected responses
  # (successes for binomial) against that of the residuals from them.
  if (family_name(object) == "binomial") {
    m <- object$trials[keep]
    y <- object$y[keep] * m
    mu <- sweep(stats::plogis(mu), 2L, m, `*`)
  } else {
    y <- object$y[keep]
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

# The rows with data only, as log_lik() has them.
ll_data <- function(fit) {
  n <- NROW(fit$y)
  off <- if (is.null(fit$offset)) rep(0, n) else fit$offset
  out <- if (family_name(fit) == "binomial") {
    cbind(.y = round(fit$y * fit$trials), .w = fit$trials, .offset = off, fit_design(fit))
  } else {
    cbind(.y = fit$y, .w = fit_weights(fit), .offset = off, fit_design(fit))
  }
  out[out[, ".w"] > 0, , drop = FALSE]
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
  # The observed responses as posterior_predict() draws them, at the rows
  # with data.
  y <- if (binomial) {
    tr <- predict_trials(object, NULL, NULL)
    round(object$y * tr$size)[tr$keep]
  } else object$y[fit_data_rows(object)]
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
  out <- data.frame(nobs = as.integer(nobs.quorvel(x)), ndraws = NROW(x$draws), chains = shape$chains,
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
