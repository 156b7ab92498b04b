# Fixtures of the several-chain tests, each with its own seed.

# Several single-chain fits stacked in the layout of a multi-chain fit: the
# draws of chain 1, then those of chain 2, ..., with settings$chains and
# settings$n_draws saying so.
stack_fits <- function(fits) {
  out <- fits[[1L]]
  out$draws <- do.call(rbind, lapply(fits, `[[`, "draws"))
  out$sigma <- unlist(lapply(fits, `[[`, "sigma"))
  out$tau <- unlist(lapply(fits, `[[`, "tau"))
  out$shrinks <- unlist(lapply(fits, `[[`, "shrinks"))
  out$settings$chains <- length(fits)
  out$settings$n_draws <- nrow(fits[[1L]]$draws)
  out$coefficients <- colMeans(out$draws)
  out$diagnostics <- diagnostics_table(out)
  out
}

# mtcars fits with seeds seed, seed + 1, ... stacked as `chains` chains.
cars_chains <- function(chains = 3, seed = 21, n_draws = 300, burn = 200, ...) {
  stack_fits(lapply(seq_len(chains) - 1L, function(k) {
    fit_cars(seed = seed + k, n_draws = n_draws, burn = burn, chains = 1, beta_update = "elliptical", ...)
  }))
}

# A chain runner over the R function's run of a small problem, as quorvel()
# would build it: init$beta (the start), init$sigma and init$tau on the
# standardized scale; the random-walk update of tau. Its environment holds
# only the data and control lists, so it serializes to a socket worker.
native_runner <- function(pr, n_draws = 200L, burn = 100L, prior = "horseshoe",
                          beta_hat = pr$beta_hat) {
  st <- .Call("quorvel_stats", pr$X, drop(pr$Y), NULL, PACKAGE = "quorvel")
  env <- new.env(parent = globalenv())
  env$data <- list(XtX = st$XtX, Xty = st$Xty, yty = st$yty, n = st$n, beta_hat = beta_hat)
  env$control <- list(beta = beta_hat, sigma = 1, tau = 0.1, penalize = rep(1, ncol(pr$X)),
                      prior = prior, prior_fun = NULL, s0 = 0, nu0 = 0, tau_scale = 1,
                      n_draws = as.integer(n_draws), burn = as.integer(burn), thin = 1L,
                      beta_update = "elliptical", tau_update = "random_walk",
                      tau_step = NA_real_, progress = FALSE)
  local(function(init) {
    control$beta <- init$beta
    control$sigma <- init$sigma
    control$tau <- init$tau
    .Call("quorvel_run", data, control, PACKAGE = "quorvel")
  }, envir = env)
}

# The least-squares start of a small problem, in the form disperse_inits() takes.
ls_start <- function(pr, tau = 0.1) {
  Xs <- scale(pr$X)
  ys <- drop(scale(pr$Y))
  fit <- lm.fit(cbind(1, Xs), ys)
  rdf <- nrow(Xs) - ncol(Xs) - 1
  s2 <- sum(fit$residuals^2) / rdf
  se <- sqrt(diag(chol2inv(qr.R(fit$qr))) * s2)[-1L]
  list(beta = unname(fit$coefficients[-1L]), beta_se = unname(se), sigma = sqrt(s2),
       tau = tau)
}

# Chains of the native sampler assembled into the fit layout (coefficients on
# the standardized scale, no intercept), for the diagnostics of chains run
# through sample_chains().
native_chain_fit <- function(results) {
  fit <- list(draws = do.call(rbind, lapply(results, `[[`, "beta")),
              sigma = unlist(lapply(results, function(r) drop(r$sigma))),
              tau = unlist(lapply(results, function(r) drop(r$tau))),
              settings = list(chains = length(results), n_draws = nrow(results[[1L]]$beta)),
              tau_info = list(applicable = TRUE))
  colnames(fit$draws) <- paste0("x", seq_len(ncol(fit$draws)))
  structure(fit, class = "quorvel")
}

# Draws that diagnostics are checked on: AR(1) chains with their own seed,
# and `shift` added to the k-th chain's mean times (k - 1).
ar1_chains <- function(n, chains, phi, shift = 0, seed = 7) {
  set.seed(seed)
  sapply(seq_len(chains), function(k) {
    drop(stats::filter(rnorm(n), phi, method = "recursive")) + shift * (k - 1)
  })
}

# Whether a process still runs (Linux: its /proc entry, not a zombie; a
# killed socket worker is reparented to init, which reaps it in its own time).
process_alive <- function(pid) {
  stat <- file.path("/proc", pid, "stat")
  if (!file.exists(stat)) return(FALSE)
  state <- tryCatch(strsplit(sub(".*\\) ", "", readLines(stat, warn = FALSE)), " ")[[1L]][1L],
                    error = function(e) "gone")
  !state %in% c("Z", "X", "gone")
}

# Whether all of `pids` have stopped within a few seconds (a kill is
# delivered asynchronously).
all_stopped <- function(pids, wait = 5) {
  for (i in seq_len(wait * 10)) {
    if (!any(vapply(pids, process_alive, logical(1L)))) return(TRUE)
    Sys.sleep(0.1)
  }
  FALSE
}
