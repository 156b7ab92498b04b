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
    coefficients = colMeans(draws),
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
  fit$diagnostics <- diagnostics_table(fit)
  fit
}

# Kept draws of a chain on the scale of the data, the intercept drawn from
# its conditional law given each draw of the slopes and the noise scale;
# `st` holds the means and scales of the standardized statistics.
# The draws are formed in one matrix, scaled column by column in place: at
# p = 20000 each copy of them is most of a gigabyte.
data_scale_draws <- function(res, st) {
  draws <- cbind(0, res$beta)
  scale <- st$sdy / st$sdx
  for (j in seq_along(st$columns)) draws[, j + 1L] <- draws[, j + 1L] * scale[j]
  sigma <- res$sigma * st$sdy
  draws[, 1L] <- st$ybar - drop(draws %*% c(0, st$xbar)) + sigma / sqrt(st$sum_w) * res$z
  colnames(draws) <- c("(Intercept)", st$columns)
  draws
}

# The design (without the intercept) of the rows a fit was made from: kept
# once, as `x` for matrix fits and as the model frame for formula fits.
fit_design <- function(fit) {
  if (!is.null(fit[["x"]])) return(fit$x)
  if (is.null(fit$model)) return(NULL)
  xm <- stats::model.matrix(fit$terms, fit$model, contrasts.arg = fit$contrasts)
  xm[, colnames(xm) != "(Intercept)", drop = FALSE]
}
