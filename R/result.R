# From the merged standardized draws back to the scale of the data, and the
# "quorvel" fit object itself.

# The fit without its data. `res` is merge_chains()'s result, `st` the
# standardized statistics, `start` the single-chain start and `inits` the
# starts of the chains.
new_fit <- function(res, st, pen, settings, beta_update, form, start, inits) {
  chains <- settings$chains
  draws <- res$draws
  res$draws <- NULL
  m <- sum(pen)
  frozen <- m > 0L & frozen_chains(res$tau, chains)
  fit <- structure(list(
    coefficients = coef_means(draws, res$summaries, st$columns),
    draws = draws,
    sigma = res$sigma * st$sdy,
    tau = res$tau,
    shrinks = res$shrinks,
    prior = settings$prior,
    penalize = pen,
    settings = list(n_draws = settings$n_draws, burn = settings$burn, thin = settings$thin,
                    s0 = settings$s0, nu0 = settings$nu0, tau_scale = settings$tau_scale,
                    chains = chains, cores = settings$cores, beta_update = beta_update,
                    state_form = form, slab_scale = settings$slab_scale,
                    intercept_scale = settings$intercept_scale),
    tau_info = list(update = settings$tau_update, start = start$tau,
                    start_how = start$tau_how,
                    starts = if (chains > 1L) vapply(inits, `[[`, numeric(1), "tau"),
                    accept = mean(res$tau_accept), step = mean(res$tau_step),
                    accept_chains = res$tau_accept, step_chains = res$tau_step,
                    scale_set = res$scale_set, width = mean(res$tau_width),
                    applicable = m > 0L, frozen = any(frozen),
                    frozen_chains = which(frozen)),
    prior_nan = sum(res$prior_nan),
    shrink_capped = sum(res$shrink_capped),
    slice_caps = sum(res$slice_caps),
    scales = list(x = st$sdx, y = st$sdy),
    nobs = st$n,
    family = settings$family,
    call = NULL
  ), class = "quorvel")
  # A binomial fit has no noise scale.
  if (family_name(fit) == "binomial") fit$sigma <- NULL
  if (!is.null(res$summaries)) fit$summaries <- res$summaries
  fit$diagnostics <- diagnostics_table(fit)
  fit
}

# The design (without the intercept) of the rows a fit was made from: kept
# once, as `x` for matrix fits and as the model frame for formula fits.
fit_design <- function(fit) {
  if (!is.null(fit[["x"]])) return(fit$x)
  if (is.null(fit$model)) return(NULL)
  xm <- stats::model.matrix(fit$terms, fit$model, contrasts.arg = fit$contrasts)
  xm[, colnames(xm) != "(Intercept)", drop = FALSE]
}
