# One path from every interface to the compiled run: rows in memory become
# standardized statistics (quorvel_fit()), and every fit, whatever its
# source, is sampled by fit_from_stats(): the update chosen, the start, the
# chains run and merged, the fit object built.

# The shared worker of the formula and matrix interfaces: checks the data,
# forms the standardized statistics once, samples from them and adds what
# the rows give (fitted values, residuals, the data).
quorvel_fit <- function(x, y, ..., family = stats::gaussian(), weights = NULL,
                        offset = NULL, assign = NULL, term_labels = NULL) {
  family <- resolve_family(family)
  if (family$family != "gaussian") {
    return(family_fit(x, y, family, ..., weights = weights, offset = offset,
                      assign = assign, term_labels = term_labels))
  }
  from_formula <- !is.null(term_labels)
  x <- check_design(x, from_formula)
  columns <- design_names(x)
  y <- check_response(y, nrow(x), from_formula)
  weights <- check_weights(weights, length(y))
  offset <- check_offset(offset, length(y))
  settings <- check_settings(..., family = family)
  penalize <- resolve_penalize(settings$penalize, columns, assign, term_labels)
  yc <- if (is.null(offset)) y else y - offset
  st <- stats_from_rows(x, yc, weights, columns, state_form(x, weights, settings$beta_update))
  fit <- fit_from_stats(st, penalize, settings)
  coefs <- fit$coefficients
  fitted <- drop(x %*% coefs[-1L]) + coefs[1L]
  if (!is.null(offset)) fitted <- fitted + offset
  names(fitted) <- names(y) %||% rownames(x)
  fit$fitted.values <- fitted
  fit$residuals <- stats::setNames(y - fitted, names(fitted))
  fit$x <- x
  fit$y <- y
  fit$weights <- weights
  fit$offset <- offset
  fit
}

# Samples the posterior given the standardized statistics `st` (with the
# residual form also the standardized design and response) and returns the
# fit without the data: draws on the scale of the data, posterior means,
# the reports of the updates and the diagnostics, after warning of what
# cannot be trusted.
fit_from_stats <- function(st, pen, settings) {
  p <- length(st$columns)
  form <- if (is.null(st$XtX)) "residual" else "gram"
  beta_update <- settle_beta_update(settings$beta_update, st$n, p, form, st$XtX,
                                    blocks = is.null(settings$prior$terms))
  wide <- st$n < p + 2
  if (wide && !beta_update %in% c("coordinate", "blocked")) {
    too_few(st$n, p, !isTRUE(all.equal(st$n, st$sum_w)))
  }
  if (wide) check_wide(st, pen, settings$s0)
  check_memory(as.double(settings$chains) * settings$n_draws * (p + 4))
  start <- single_start(st, pen, settings, wide)
  inits <- chain_starts(start, settings$chains, settings, pen)

  data <- list(XtX = st$XtX, Xty = st$Xty, yty = st$yty, n = st$n, beta_hat = start$beta)
  if (form == "residual") data <- c(data, list(X = st$X, y = st$y))
  # Chains in worker processes show no bar of their own (they would
  # interleave); sample_chains() reports them as they end instead.
  in_session <- settings$chains == 1L || (is.null(settings$cluster) && settings$cores == 1L)
  progress <- settings$progress && in_session
  # What puts a chain's draws on the scale of the data, without the data.
  scale <- st[c("sdx", "sdy", "xbar", "ybar", "sum_w", "columns")]
  run_one <- function(init) {
    res <- native_run(data, native_control(settings, init, pen, beta_update, progress))
    # The intercept's noise, drawn on the chain's own stream.
    res$z <- stats::rnorm(nrow(res$beta))
    # The draws on the scale of the data, formed where the chain ran (in its
    # worker, in parallel); the parent only stacks them.
    res$draws <- data_scale_draws(res, scale)
    res$beta <- NULL
    res
  }
  outs <- sample_chains(run_one, inits, settings$chains, settings$cores,
                        verbose = settings$progress, cluster = settings$cluster)
  rm(data)
  res <- merge_chains(outs)
  rm(outs)
  fit <- new_fit(res, st, pen, settings, beta_update, form, start, inits)
  warn_fit(fit)
  fit
}
