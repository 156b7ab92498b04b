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
  refuse_unused(settings, penalize)
  settings$keep_draws <- resolve_keep_draws(settings$keep_draws, columns, assign, term_labels)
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
  settings <- resolve_shape_defaults(settings, wide)
  if (wide && !beta_update %in% c("coordinate", "blocked")) {
    too_few(st$n, p, !isTRUE(all.equal(st$n, st$sum_w)))
  }
  if (wide) check_wide(st, pen, settings$s0)
  keep <- resolve_keep_draws(settings$keep_draws, st$columns)
  check_draws_memory(settings$chains, settings$n_draws, sum(keep), p - sum(keep),
                     settings$thin)
  start <- single_start(st, pen, settings, wide)
  if (start$aliased) beta_update <- aliased_update(beta_update, settings$beta_update)
  inits <- chain_starts(start, settings$chains, settings, pen, st)

  data <- list(XtX = st$XtX, Xty = st$Xty, yty = st$yty, n = st$n, beta_hat = start$beta)
  if (form == "residual") data <- c(data, list(X = st$X, y = st$y))
  # Chains in worker processes show no bar of their own (they would
  # interleave); sample_chains() reports them as they end instead.
  in_session <- settings$chains == 1L || (is.null(settings$cluster) && settings$cores == 1L)
  progress <- settings$progress && in_session
  # What the intercept of a chain's draws is drawn from, without the data.
  scale <- st[c("sdx", "sdy", "xbar", "ybar", "sum_w", "columns")]
  # The run writes the draws on the scale of the data into the matrix R
  # keeps; the intercept (its noise drawn on the chain's own stream) is added
  # where the chain ran, in its worker.
  writer <- writer_control(st, keep)
  # The set-up's temporaries (copies of the design at p >> n) go back before
  # the draws take their memory.
  release_memory(8 * as.double(st$n) * length(st$columns))
  run_one <- function(init) {
    res <- native_run(data, c(native_control(settings, init, pen, beta_update, progress),
                              writer))
    # The intercept's noise, drawn on the chain's own stream.
    res$z <- stats::rnorm(length(res$xbeta))
    # In this frame, so that the draws are modified in place (a function
    # given `res` would copy them).
    res$draws[, 1L] <- intercept_draws(res, scale)
    colnames(res$draws) <- c("(Intercept)", scale$columns[keep])
    res$beta <- NULL
    res
  }
  res <- run_chains(run_one, inits, settings, st$columns)
  fit <- new_fit(res, st, pen, settings, beta_update, form, start, inits)
  warn_fit(fit)
  fit
}

# Runs the chains of `run_one` and merges them: the draws stacked once into
# one matrix (stack_draws(), each chain's freed as it is copied), the rest by
# merge_chains(), and with `columns` the summaries of the coefficients whose
# draws were not kept pooled. The run's `data`, in the frame of `run_one`, is
# dropped before the stacking: at p >> n the design is most of a gigabyte.
run_chains <- function(run_one, inits, settings, columns = NULL) {
  box <- new.env()
  box$outs <- sample_chains(run_one, inits, settings$chains, settings$cores,
                            verbose = settings$progress, cluster = settings$cluster)
  rm(list = "data", envir = environment(run_one))
  draws <- stack_draws(box)
  res <- merge_chains(box$outs)
  res$draws <- draws
  rm(draws)
  if (!is.null(columns)) {
    res$summaries <- pool_chain_summaries(lapply(box$outs, `[[`, "summaries"), columns)
  }
  res
}

# The coefficient update where aliased columns make X'X singular: the mixed
# and elliptical updates draw from the least-squares Gaussian, which does
# not exist. "auto" falls back to the coordinate update (an aliased pair,
# correlated at 1, has made it "blocked" already); an explicit choice is
# refused.
aliased_update <- function(beta_update, asked) {
  if (!beta_update %in% c("mixed", "elliptical")) return(beta_update)
  if (identical(asked, "auto")) return("coordinate")
  abort("The design is rank deficient (some columns are linear combinations of others), ",
        "and `beta_update = \"", beta_update, "\"`",
        if (beta_update == "elliptical") " (the default with a prior function)",
        " needs X'X of full rank: it draws from ",
        "the least-squares Gaussian. Use `beta_update = \"coordinate\"`",
        if (beta_update == "mixed") " or `\"blocked\"`", ", or remove the aliased columns.")
}
