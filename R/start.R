# Where the chains start, on the standardized scale where they run: the
# coefficients and noise scale (least squares, or ridge when it does not
# exist), tau (the mode of its conditional density), the check that the
# log target is finite there, and the dispersed starts of several chains.

# The start of a single chain: list(beta, se, sigma, tau, tau_how, aliased).
# `ls` gives the coefficients (beta, se, sigma) where least squares is not
# the start (the families beyond the gaussian); `aliased` is TRUE where X'X
# is singular at n >= p + 2, and the start is then ridge regression too.
single_start <- function(st, pen, settings, wide, ls = NULL) {
  if (is.null(ls)) ls <- if (wide) ridge_start(st) else least_squares(st, pen)
  prior <- settings$prior
  m <- sum(pen)
  beta_pen <- ls$beta[pen]
  tau <- settings$tau
  tau_how <- "given"
  if (m == 0L) {
    # tau enters nothing; it is sampled from its prior and not reported.
    if (is.null(tau)) tau <- settings$tau_scale
    tau_how <- "not applicable"
  } else if (is.null(tau)) {
    tau <- tau_mode(prior, beta_pen, settings$tau_scale)
    tau_how <- "mode"
    if (!is.finite(tau)) {
      # A prior function that fails or returns no single finite number says
      # so at a typical scale; otherwise no tau on the search grid worked.
      if (!is.null(prior$fun) || !is.null(prior$terms)) {
        check_start(prior, beta_pen, 0.05 * settings$tau_scale, settings$tau_scale)
      }
      abort("Could not find a start for `tau`: the log prior is not finite at the ",
            "least-squares coefficients for any tau; give `tau` explicitly.")
    }
    if (settings$tau_update == "independence") {
      tau <- clamp_to_grid(tau)
      tau_how <- paste0("mode, kept inside ", grid_text())
    }
  } else if (settings$tau_update == "independence" && clamp_to_grid(tau) != tau) {
    warn_tau_off_grid(tau)
  }
  if (m > 0L) check_start(prior, beta_pen, tau, settings$tau_scale)
  list(beta = ls$beta, se = ls$se, sigma = ls$sigma, tau = tau, tau_how = tau_how,
       aliased = isTRUE(ls$aliased))
}

# Least squares on the standardized scale from the cross-products, with the
# standard errors that spread the starts of several chains. Where X'X is
# singular (aliased columns) the proper prior of the penalized coefficients
# still makes the posterior proper, so the start is the ridge solution, with
# the noise scale of least squares on the columns' span; aliased columns
# under the flat prior (`pen` FALSE) are refused, named.
least_squares <- function(st, pen) {
  columns <- st$columns
  p <- length(columns)
  XtX <- st$XtX %||% crossprod(st$X)
  R <- suppressWarnings(chol(XtX / (st$n - 1), pivot = TRUE, tol = 1e-10))
  rank <- attr(R, "rank")
  piv <- attr(R, "pivot")
  if (rank < p) {
    if (any(!pen)) refuse_aliased(XtX[!pen, !pen, drop = FALSE] / (st$n - 1), columns[!pen])
    S <- seq_len(rank)
    RS <- R[S, S, drop = FALSE]
    bS <- backsolve(RS, forwardsolve(t(RS), st$Xty[piv[S]] / (st$n - 1)))
    rss <- max(st$yty - sum(bS * st$Xty[piv[S]]), 0)
    out <- ridge_start(st)
    out$sigma <- sqrt(rss / (st$n - rank - 1))
    out$aliased <- TRUE
    return(out)
  }
  b <- numeric(p)
  b[piv] <- backsolve(R, forwardsolve(t(R), st$Xty[piv] / (st$n - 1)))
  rss <- max(st$yty - sum(b * st$Xty), 0)
  sigma <- sqrt(rss / (st$n - p - 1))
  v <- numeric(p)
  v[piv] <- diag(chol2inv(R))
  list(beta = b, sigma = sigma, se = sigma * sqrt(v / (st$n - 1)))
}

# The start when least squares does not exist: ridge regression with penalty 1
# on the standardized scale (through the n x n system when X'X is not
# formed), and the noise scale at the response's standard deviation.
ridge_start <- function(st) {
  b <- if (is.null(st$XtX)) {
    a <- ridge_dual_cg(st$X, st$y)
    if (is.null(a)) {
      K <- tcrossprod(st$X)
      diag(K) <- diag(K) + 1
      a <- solve(K, st$y)
    }
    drop(crossprod(st$X, a))
  } else {
    A <- st$XtX
    diag(A) <- diag(A) + 1
    drop(solve(A, st$Xty))
  }
  list(beta = b, sigma = 1)
}

# The solution a of (X X' + I) a = y by conjugate gradients, or NULL when
# it has not reached a relative residual of `tol` within `max_it` steps.
# Each step is two products with X, 2 n p multiply-adds, against n^2 p / 2
# to form X X' (3-5 s of reference BLAS at n = 500, p = 20000, about a
# minute at n = 1000, p = 10^5). The eigenvalues of the system are 1 plus
# those of X X', which for standardized columns without a strong common
# factor lie within a small multiple of each other: 11-15 steps at
# n = 500, p = 20000 (0.4 s). The default
# cap, n / 4 steps, keeps a slow case from costing more than the direct solve.
ridge_dual_cg <- function(X, y, max_it = ceiling(nrow(X) / 4), tol = 1e-10) {
  a <- numeric(length(y))
  r <- y
  d <- r
  rr <- sum(r * r)
  stop_at <- tol^2 * rr
  for (it in seq_len(max_it)) {
    if (rr <= stop_at) break
    q <- drop(X %*% crossprod(X, d)) + d
    alpha <- rr / sum(d * q)
    a <- a + alpha * d
    r <- r - alpha * q
    rr_new <- sum(r * r)
    d <- r + (rr_new / rr) * d
    rr <- rr_new
  }
  if (rr <= stop_at) a else NULL
}

# Log density of tau given the penalized coefficients: the log prior at
# scale tau plus the half-normal log density of scale tau_scale, the target
# of the global-scale updates; vectorised over tau.
tau_log_density <- function(prior, beta_pen, tau_scale = 1) {
  m <- length(beta_pen)
  b <- matrix(beta_pen, ncol = 1L)
  user_lp <- function(tau) {
    val <- tryCatch(prior$fun(b, matrix(tau, m, 1L)), error = function(e) NaN)
    if ((is.numeric(val) || is.logical(val)) && length(val) == 1L) as.double(val) else NaN
  }
  terms_lp <- function(tau) terms_log_prior(prior$terms, beta_pen, tau)$value
  function(tau) {
    lp <- if (!is.null(prior$terms)) vapply(tau, terms_lp, numeric(1)) else
      if (is.null(prior$fun)) native_log_prior(prior$name, beta_pen, tau) else
        vapply(tau, user_lp, numeric(1))
    out <- lp + stats::dnorm(tau, 0, tau_scale, log = TRUE)
    out[!is.finite(out)] <- -Inf
    out
  }
}

# Mode over tau > 0 of tau_log_density(): a coarse log grid finds the best
# region (the density can have a long flat tail), then optimize() refines it.
tau_mode <- function(prior, beta_pen, tau_scale = 1,
                     lower = max(1e-6 * tau_scale, .Machine$double.xmin),
                     upper = min(1e3 * tau_scale, .Machine$double.xmax)) {
  f <- tau_log_density(prior, beta_pen, tau_scale)
  grid <- exp(seq(log(lower), log(upper), length.out = 121L))
  vals <- f(grid)
  if (!any(is.finite(vals))) return(NA_real_)
  k <- which.max(vals)
  lo <- log(grid[max(k - 1L, 1L)])
  hi <- log(grid[min(k + 1L, length(grid))])
  opt <- stats::optimize(function(l) f(exp(l)), c(lo, hi), maximum = TRUE)
  if (is.finite(opt$objective) && opt$objective >= vals[k]) exp(opt$maximum) else grid[k]
}

# Range of the independence update's proposal grid: a start outside it is
# practically never left, because the fitted gamma proposal puts no mass there.
# The compiled code's own grid, so that the two cannot disagree.
tau_grid_range <- function() native_constants()$tau_grid

clamp_to_grid <- function(tau) {
  grid <- tau_grid_range()
  min(max(tau, grid[1L]), grid[2L])
}

grid_text <- function() {
  paste(vapply(tau_grid_range(), format, "", scientific = FALSE), collapse = "..")
}

# The chain must start where its log target is finite: a user prior must give
# one finite number there, and a built-in prior at an extreme tau (or the
# prior of tau itself) must not be infinite, which would leave the chain stuck.
check_start <- function(prior, beta_pen, tau, tau_scale) {
  where <- paste0("at the start (the least-squares coefficients and tau = ", format(tau), ")")
  if (!is.null(prior$fun)) {
    val <- tryCatch(
      prior$fun(matrix(beta_pen, ncol = 1L), matrix(tau, length(beta_pen), 1L)),
      error = function(e) abort("`prior` failed ", where, ": ", conditionMessage(e))
    )
    if ((!is.numeric(val) && !is.logical(val)) || length(val) != 1L || !is.finite(val)) {
      abort("`prior` must return one finite number (the log prior density); ", where,
            " it returned ",
            if (is.numeric(val) && length(val) == 1L) format(val) else
              paste0("a ", class(val)[1L], " of length ", length(val)), ".")
    }
    lp <- as.double(val)
  } else if (!is.null(prior$terms)) {
    lp <- terms_log_prior(prior$terms, beta_pen, tau, where)
    if (!is.null(lp$problem)) abort(lp$problem)
    lp <- lp$value
  } else {
    lp <- native_log_prior(prior$name, beta_pen, tau)
  }
  target <- lp + stats::dnorm(tau, 0, tau_scale, log = TRUE)
  if (!is.finite(target)) {
    abort("The log posterior is not finite ", where, ": the ",
          if (prior$name == "terms") "user-supplied" else prior$name, " log prior is ",
          format(lp), " and the log prior of tau (half-normal, scale ",
          format(tau_scale), ") is ", format(stats::dnorm(tau, 0, tau_scale, log = TRUE)),
          ". Give a `tau` nearer the scale of the standardized coefficients (or leave ",
          "it NULL).")
  }
  invisible(lp)
}

# Starting points of the chains: one chain starts at `start` itself; several
# are dispersed around the centre and on the scale of dispersal_scale() for
# the statistics `st` (see disperse_inits()), or with NULL around `start`
# by its own `se`. A dispersed tau stays inside the independence update's
# grid, and a chain whose dispersed start a user prior does not accept
# starts where a single chain would.
chain_starts <- function(start, chains, settings, pen, st = NULL) {
  centre <- list(beta = start$beta, beta_se = start$se, sigma = start$sigma, tau = start$tau)
  if (chains == 1L) return(list(centre))
  if (!is.null(st)) centre <- utils::modifyList(centre, dispersal_scale(st, start, pen, settings))
  inits <- disperse_inits(centre, chains)
  lapply(inits, function(init) {
    if (settings$tau_update == "independence") init$tau <- clamp_to_grid(init$tau)
    if (any(pen) &&
        !is.finite(tau_log_density(settings$prior, init$beta[pen], settings$tau_scale)(init$tau))) {
      init$beta <- start$beta
      init$tau <- start$tau
    }
    init
  })
}

# The centre and scale on which several chains start: those of the
# prior-regularized posterior, not of least squares, whose standard errors
# on a badly conditioned design (condition number 1e8) reach 1e5 along
# directions that the prior confines to a few units, too far for a chain to
# come back within the burn-in (the least-squares coefficients themselves
# lay 7-30 posterior ranges out on such designs, and the mode of tau given
# them up to 30 times the posterior's). With b the ridge coefficients of
# penalty 1, tau is the mode of its density given b (the start's when `tau`
# is given or that mode is not finite), and the coefficients' law is their
# gaussian conditional given the start's sigma and that tau with each
# penalized coefficient's prior a normal of variance tau^2 + b_j^2 (the
# local variance a scale-mixture prior gives a coefficient of that size; a
# flat prior for the others): its mean, and the upper Cholesky factor of
# its precision, so that the starts follow the posterior's correlations.
# Where X'X is not formed (p > 2n), or that precision is not numerically
# positive definite, b and each coefficient's conditional sd given the
# others instead. Returns list(beta, tau, and beta_se or beta_chol).
dispersal_scale <- function(st, start, pen, settings) {
  p <- length(st$columns)
  wide <- st$n < p + 2
  ridge <- if (wide) start$beta else ridge_start(st)$beta
  tau <- start$tau
  if (any(pen) && startsWith(start$tau_how, "mode")) {
    mode <- tau_mode(settings$prior, ridge[pen], settings$tau_scale)
    if (is.finite(mode)) tau <- mode
  }
  prec <- ifelse(pen, 1 / (tau^2 + ridge^2), 0)
  s2 <- start$sigma^2
  XtX <- st$XtX %||% (if (!wide) crossprod(st$X))
  if (!is.null(XtX)) {
    A <- XtX / s2
    diag(A) <- diag(A) + prec
    U <- tryCatch(chol(A), error = function(e) NULL)
    if (!is.null(U)) {
      b <- backsolve(U, forwardsolve(t(U), st$Xty / s2))
      return(list(beta = b, tau = tau, beta_chol = U))
    }
  }
  xx <- if (is.null(XtX)) colSums(st$X^2) else diag(XtX)
  list(beta = ridge, tau = tau, beta_se = 1 / sqrt(xx / s2 + prec))
}

# Starting points for several chains, spread around one start so that R-hat
# can reveal chains that have not forgotten where they began.
#
# `start` = list(beta = standardized coefficients, beta_se = their standard
# deviations or NULL, sigma = noise scale, tau = global scale, and optionally
# beta_chol, an upper triangular U whose U'U is the precision of the
# coefficients); other elements are kept as they are. Chain k starts at
#   beta  + 1.5 * beta_se * z_k        (z_k ~ N(0, I); beta_se NULL: 0.1 * max(1, |beta|))
#   beta  + 1.5 * U^-1 z_k             (with beta_chol: a draw of N(beta, 1.5^2 (U'U)^-1))
#   sigma * exp(0.2 * u_k)             (u_k ~ N(0, 1))
#   tau   * exp(v_k)                   (v_k ~ N(0, 1): a factor between 1/7 and 7 in 95 % of chains)
# The perturbations are drawn from the session's generator, so they depend
# on the seed and the number of chains only. chains = 1 returns the start
# unchanged, without drawing.
disperse_inits <- function(start, chains, overdispersion = 1.5) {
  if (chains == 1L) return(list(start))
  beta <- start$beta
  U <- start$beta_chol
  se <- start$beta_se
  if (is.null(U)) {
    if (is.null(se)) se <- rep(0.1 * max(1, abs(beta)), length(beta))
    if (length(se) != length(beta) || any(!is.finite(se)) || any(se < 0)) {
      abort("`beta_se` of the start must hold one non-negative finite standard error ",
            "per coefficient (", length(beta), "), or be NULL.")
    }
  }
  lapply(seq_len(chains), function(k) {
    init <- start
    init$beta_chol <- NULL
    z <- stats::rnorm(length(beta))
    init$beta <- beta + overdispersion * (if (is.null(U)) se * z else backsolve(U, z))
    names(init$beta) <- names(beta)
    if (!is.null(start$sigma)) init$sigma <- start$sigma * exp(0.2 * stats::rnorm(1L))
    if (!is.null(start$tau)) init$tau <- start$tau * exp(stats::rnorm(1L))
    init
  })
}
