# The draws a fit keeps: which coefficients' draws (`keep_draws`), what they
# and the summaries of the others cost in memory, and the pieces of a fit
# that work from those summaries when the draws were not kept.

# The coefficients whose draws are kept, as a logical over the columns of
# the design (the intercept's draws are always kept).
resolve_keep_draws <- function(keep, columns) {
  p <- length(columns)
  what <- paste0("`keep_draws` must be TRUE (every coefficient), FALSE (none), names of ",
                 "coefficients, their positions among the ", p, " columns of the design, ",
                 "or a logical vector over those columns")
  if (is.null(keep) || isTRUE(keep)) return(rep(TRUE, p))
  if (isFALSE(keep) || length(keep) == 0L) return(rep(FALSE, p))
  if (is.character(keep)) {
    keep <- setdiff(keep, "(Intercept)")
    bad <- setdiff(keep, columns)
    if (anyNA(keep) || length(bad)) {
      abort(what, "; ", paste0("`", utils::head(bad, 5L), "`", collapse = ", "),
            if (length(bad) > 5L) paste0(" and ", length(bad) - 5L, " more"),
            " ", if (length(bad) > 1L) "are not coefficients" else "is not a coefficient",
            " of the fit.")
    }
    return(columns %in% keep)
  }
  if (is.logical(keep)) {
    if (length(keep) != p || anyNA(keep)) {
      abort(what, "; this logical vector has ", length(keep), " values",
            if (anyNA(keep)) " with NA" else "", ".")
    }
    return(unname(keep))
  }
  if (is.numeric(keep)) {
    if (anyNA(keep) || any(keep != round(keep)) || any(keep < 1 | keep > p)) {
      abort(what, "; positions must be whole numbers from 1 to ", p, ".")
    }
    return(seq_len(p) %in% keep)
  }
  abort(what, ", not ", show_value(keep), ".")
}

# Bytes of the summaries of one coefficient whose draws are not kept, per
# chain (see src/draws.cpp): the histogram of both half chains, the batch
# means and the moments, in the run and in the fit.
summary_bytes_per_chain <- 2 * 128 * 4 + 2 * 64 * 4 * 4 + 10 * 8

# Bytes the kept draws of a fit take: for each chain and draw, the kept
# coefficients, the intercept, sigma, tau, the shrinks and the intercept's
# noise; and the summaries of the coefficients not kept.
draws_bytes <- function(chains, n_draws, kept, others) {
  chains <- as.double(chains)
  8 * chains * n_draws * (kept + 5) + chains * others * summary_bytes_per_chain
}

# The memory budget of the draws: options(quorvel.memory_budget) in bytes,
# by default half of the memory the system reports available (the fit also
# holds the data, and with several chains a chain's draws while they are
# stacked).
memory_budget <- function() {
  opt <- getOption("quorvel.memory_budget")
  if (!is.null(opt)) {
    if (!is.numeric(opt) || length(opt) != 1L || is.na(opt) || opt <= 0) {
      abort("`options(quorvel.memory_budget)` must be a positive number of bytes (or Inf), ",
            "not ", show_value(opt), ".")
    }
    return(opt)
  }
  available_memory() / 2
}

# Refuses, before any sampling, draws beyond the budget, naming their size
# and what makes them smaller.
check_draws_memory <- function(chains, n_draws, kept, others, thin) {
  need <- draws_bytes(chains, n_draws, kept, others)
  budget <- memory_budget()
  if (need <= budget) return(invisible(need))
  gb <- function(b) paste(format(signif(b / 2^30, 2)), "GB")
  abort("The draws would take about ", gb(need), " (", chains, " chain",
        if (chains > 1L) "s", " x ", n_draws, " draws x ", kept + 1L, " coefficients kept",
        if (others) paste0(", and summaries of ", others, " more"), "), more than the ",
        "memory budget of ", gb(budget),
        if (is.null(getOption("quorvel.memory_budget"))) " (half of the memory available)",
        ". Keep fewer draws (`n_draws`, or `thin` = ", 2L * thin, " with n_draws halved), ",
        "keep the draws of fewer coefficients (`keep_draws`, summaries for all the ",
        "others), or raise `options(quorvel.memory_budget = <bytes>)`.")
}

# The elements of the run's control list that have it write its draws
# straight into the matrix R keeps, on the data's scale.
writer_control <- function(st, keep) {
  list(scale = st$sdy / st$sdx, xbar = as.double(st$xbar), keep = as.double(keep))
}

# A chain's draws completed where it ran: the intercept drawn from its
# conditional law given each draw of the slopes and the noise scale, and the
# names of the columns. `res$draws` is modified in place.
finish_chain <- function(res, st, keep) {
  res$z <- stats::rnorm(length(res$xbeta))
  sigma <- res$sigma * st$sdy
  icpt <- st$ybar - res$xbeta + sigma / sqrt(st$sum_w) * res$z
  res$draws[, 1L] <- icpt
  colnames(res$draws) <- c("(Intercept)", st$columns[keep])
  res$beta <- NULL
  res
}

# The chains' draws stacked into one matrix, each chain's draws dropped as
# soon as they are copied, so that the stacked matrix and the chains do not
# both exist in full. `box` is an environment holding the chains' results
# as `outs`.
stack_draws <- function(box) {
  k <- length(box$outs)
  if (k == 1L) {
    d <- box$outs[[1L]]$draws
    box$outs[[1L]]$draws <- NULL
    return(d)
  }
  rows <- vapply(box$outs, function(o) nrow(o$draws), integer(1L))
  cols <- colnames(box$outs[[1L]]$draws)
  d <- native_alloc_matrix(sum(rows), length(cols))
  at <- 0L
  for (i in seq_len(k)) {
    d[at + seq_len(rows[i]), ] <- box$outs[[i]]$draws
    box$outs[[i]]$draws <- NULL
    at <- at + rows[i]
    # A chain's matrix is most of a gigabyte at p = 20000: give it back now.
    invisible(gc(FALSE))
  }
  colnames(d) <- cols
  d
}

# Probabilities at which the quantiles of coefficients whose draws were not
# kept are computed; quantiles at other probabilities interpolate them.
summary_probs <- c(0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.975,
                   0.99, 0.995)

# The summaries of the coefficients whose draws were not kept, pooled over
# the chains' running summaries: one row per coefficient, with mean, sd,
# quantiles at summary_probs, rhat, ess_bulk, ess_tail and mcse.
pool_chain_summaries <- function(sums, columns) {
  if (is.null(sums[[1L]])) return(NULL)
  out <- native_pool_summaries(sums, summary_probs)
  colnames(out) <- c("mean", "sd", prob_labels(summary_probs), "rhat", "ess_bulk",
                     "ess_tail", "mcse")
  rownames(out) <- columns[sums[[1L]]$index]
  out
}

# The posterior means of all coefficients, intercept first: of the kept
# draws, and from the summaries of the others.
coef_means <- function(draws, summaries, columns) {
  m <- colMeans(draws)
  if (is.null(summaries)) return(m)
  all <- c(m, summaries[, "mean"])
  all[c("(Intercept)", columns)]
}

# Whether every coefficient's draws were kept.
all_draws_kept <- function(fit) is.null(fit$summaries)

# Refuses what needs the draws of every coefficient.
need_all_draws <- function(fit, what) {
  if (all_draws_kept(fit)) return(invisible())
  k <- nrow(fit$summaries)
  abort(what, " needs the draws of every coefficient, but this fit kept those of ",
        ncol(fit$draws), " of ", ncol(fit$draws) + k, " (`keep_draws`); refit with ",
        "`keep_draws = TRUE`.")
}

# Quantiles of the coefficients `which` (names) at `probs`: from the draws
# where they were kept, else from the summaries (interpolated between the
# probabilities of summary_probs, exact at them).
coef_quantiles <- function(fit, which, probs) {
  out <- matrix(NA_real_, length(which), length(probs), dimnames = list(which, NULL))
  kept <- which %in% colnames(fit$draws)
  if (any(kept)) {
    out[kept, ] <- t(apply(fit$draws[, which[kept], drop = FALSE], 2L, stats::quantile,
                           probs, names = FALSE, na.rm = TRUE))
  }
  if (any(!kept)) {
    s <- fit$summaries[which[!kept], , drop = FALSE]
    q <- s[, prob_labels(summary_probs), drop = FALSE]
    out[!kept, ] <- t(apply(q, 1L, function(v) {
      stats::approx(summary_probs, v, xout = probs, rule = 2, ties = "ordered")$y
    }))
  }
  out
}

# Posterior sd of the coefficients `which` (names), from the draws or the
# summaries.
coef_sd <- function(fit, which) {
  kept <- which %in% colnames(fit$draws)
  out <- stats::setNames(numeric(length(which)), which)
  if (any(kept)) out[kept] <- apply(fit$draws[, which[kept], drop = FALSE], 2L, stats::sd)
  if (any(!kept)) out[!kept] <- fit$summaries[which[!kept], "sd"]
  out
}
