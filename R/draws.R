# The draws a fit keeps: which coefficients' draws (`keep_draws`), what they
# and the summaries of the others cost in memory, and the pieces of a fit
# that work from those summaries when the draws were not kept.

# The coefficients whose draws are kept, as a logical over the columns of
# the design (the intercept's draws are always kept). Names are coefficients
# or, as for `penalize`, the formula's term labels (`terms`, with `assign`
# mapping columns to terms): a factor's term keeps all its indicators.
resolve_keep_draws <- function(keep, columns, assign = NULL, terms = NULL) {
  p <- length(columns)
  what <- paste0("`keep_draws` must be TRUE (every coefficient), FALSE (none), names of ",
                 "coefficients", if (length(terms)) " or terms of the formula", ", their ",
                 "positions among the ", p, " columns of the design, or a logical vector ",
                 "over those columns")
  if (is.null(keep) || isTRUE(keep)) return(rep(TRUE, p))
  if (isFALSE(keep) || length(keep) == 0L) return(rep(FALSE, p))
  if (is.character(keep)) {
    keep <- setdiff(keep, "(Intercept)")
    term_of <- if (length(terms)) match(keep, terms) else rep(NA_integer_, length(keep))
    bad <- keep[!keep %in% columns & is.na(term_of)]
    if (anyNA(keep) || length(bad)) {
      abort(what, "; ", paste0("`", utils::head(bad, 5L), "`", collapse = ", "),
            if (length(bad) > 5L) paste0(" and ", length(bad) - 5L, " more"),
            " ", if (length(bad) > 1L) "are not coefficients" else "is not a coefficient",
            if (length(terms)) " or term", " of the fit.")
    }
    hit <- columns %in% keep
    if (any(!is.na(term_of))) hit <- hit | assign %in% term_of
    return(hit)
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
# chain (see src/draws.cpp): the histogram of both half chains (259 bins),
# the batch means and the moments, in the run and in the fit.
summary_bytes_per_chain <- 2 * 259 * 4 + 2 * 64 * 4 * 4 + 11 * 8

# Bytes the kept draws of a fit take: for each chain and draw, the kept
# coefficients, the intercept, sigma, tau, the shrinks and the intercept's
# noise; and the summaries of the coefficients not kept.
draws_bytes <- function(chains, n_draws, kept, others) {
  chains <- as.double(chains)
  8 * chains * n_draws * (kept + 5) + chains * others * summary_bytes_per_chain
}

# The memory budget of the draws: options(quorvel.memory_budget) in bytes,
# by default 80 % of the memory the system reports available: the draws are
# held once, and the rest is left to the data and the set-up; a budget that
# refuses what would fit is no help.
memory_budget <- function() {
  opt <- getOption("quorvel.memory_budget")
  if (!is.null(opt)) {
    if (!is.numeric(opt) || length(opt) != 1L || is.na(opt) || opt <= 0) {
      abort("`options(quorvel.memory_budget)` must be a positive number of bytes (or Inf), ",
            "not ", show_value(opt), ".")
    }
    return(opt)
  }
  0.8 * available_memory()
}

# Refuses, before any sampling, draws beyond the budget, naming their size
# and what makes them smaller.
check_draws_memory <- function(chains, n_draws, kept, others, thin) {
  need <- draws_bytes(chains, n_draws, kept, others)
  budget <- memory_budget()
  if (need <= budget) return(invisible(need))
  gb <- function(b) {
    if (b >= 2^30) paste(format(signif(b / 2^30, 2)), "GB") else
      paste(format(signif(b / 2^20, 2)), "MB")
  }
  abort("The draws would take about ", gb(need), " (", chains, " chain",
        if (chains > 1L) "s", " x ", n_draws, " draws x ", kept + 1L, " coefficients kept",
        if (others) paste0(", and summaries of ", others, " more"), "), more than the ",
        "memory budget of ", gb(budget),
        if (is.null(getOption("quorvel.memory_budget"))) " (80 % of the memory available)",
        ". Keep fewer draws (lower `n_draws`, and raise `thin` from ", thin, " to run as ",
        "long), keep the draws of fewer coefficients (`keep_draws`; the others get ",
        "summaries), or raise `options(quorvel.memory_budget = <bytes>)`.")
}

# The elements of the run's control list that have it write its draws
# straight into the matrix R keeps, on the data's scale.
writer_control <- function(st, keep) {
  list(scale = st$sdy / st$sdx, xbar = as.double(st$xbar), keep = as.double(keep))
}

# The intercept of each kept draw of a chain, drawn from its conditional law
# given the slopes (through xbar'beta) and the noise scale; `st` holds the
# means and scales of the standardized statistics.
intercept_draws <- function(res, st) {
  sigma <- res$sigma * st$sdy
  st$ybar - res$xbeta + sigma / sqrt(st$sum_w) * res$z
}

# A forked worker's draws beyond this many bytes go back through a file.
spill_bytes <- 2^26

# A chain's outcome as a forked worker returns it: large draws written to a
# file in the session's temporary directory and replaced by its name, since
# sending them back serializes them into a second copy in the worker and a
# third in the session while it reads them. The file is written from the
# draws' own memory and read straight into the stacked matrix: copies in
# blocks would leave garbage of the draws' size in each process until R
# collects it, while the workers still hold their draws.
spill_draws <- function(out, min_bytes = spill_bytes) {
  if (!is.list(out$value) || inherits(out$value, "quorvel_chain_error")) return(out)
  d <- out$value$draws
  if (is.matrix(d) && is.double(d) && 8 * as.double(length(d)) >= min_bytes) {
    out$value$draws <- spill_matrix(d)
  }
  # So are the summaries' histograms and batch means (80 MB a chain at
  # p = 20000 with keep_draws).
  s <- out$value$summaries
  big <- c("hist", "batches")
  if (is.list(s) && all(big %in% names(s)) &&
      4 * sum(vapply(s[big], function(m) as.double(length(m)), 1)) >= min_bytes) {
    for (nm in big) out$value$summaries[[nm]] <- spill_matrix(s[[nm]])
  }
  out
}

# A double or integer matrix written to a file, replaced by the file's name,
# shape and type; kept as it is if the file cannot be written.
spill_matrix <- function(m) {
  path <- tempfile("quorvel-draws-")
  ok <- tryCatch({
    native_write_draws(m, path)
    TRUE
  }, error = function(e) FALSE)
  if (!ok) {
    unlink(path)
    return(m)
  }
  structure(list(path = path, dim = dim(m), names = colnames(m), type = typeof(m)),
            class = "quorvel_spilled")
}

# A spilled matrix read back (and its file removed).
unspill_matrix <- function(part) {
  m <- matrix(if (identical(part$type, "integer")) 0L else 0, part$dim[1L], part$dim[2L])
  native_read_draws(m, part$path, 0L, part$dim[1L], part$dim[2L])
  unlink(part$path)
  colnames(m) <- part$names
  m
}

dim_of_draws <- function(d) if (inherits(d, "quorvel_spilled")) d$dim else dim(d)
names_of_draws <- function(d) if (inherits(d, "quorvel_spilled")) d$names else colnames(d)

# The chains' draws stacked into one matrix, each chain's draws dropped as
# soon as they are copied, so that the stacked matrix and the chains do not
# both exist in full. `box` is an environment holding the chains' results
# as `outs`.
stack_draws <- function(box) {
  k <- length(box$outs)
  if (k == 1L && !inherits(box$outs[[1L]]$draws, "quorvel_spilled")) {
    d <- box$outs[[1L]]$draws
    box$outs[[1L]]$draws <- NULL
    return(d)
  }
  rows <- vapply(box$outs, function(o) dim_of_draws(o$draws)[1L], integer(1L))
  cols <- names_of_draws(box$outs[[1L]]$draws)
  d <- native_alloc_matrix(sum(rows), length(cols))
  at <- 0L
  # In this frame: `d` handed to a function and changed there would be copied.
  for (i in seq_len(k)) {
    part <- box$outs[[i]]$draws
    r <- at + seq_len(rows[i])
    if (inherits(part, "quorvel_spilled")) {
      native_read_draws(d, part$path, at, part$dim[1L], part$dim[2L])
      unlink(part$path)
    } else {
      d[r, ] <- part
    }
    rm(part)
    box$outs[[i]]$draws <- NULL
    at <- at + rows[i]
    # A chain's matrix is most of a gigabyte at p = 20000: give it back now.
    release_memory(8 * as.double(rows[i]) * length(cols))
  }
  colnames(d) <- cols
  d
}

# A full garbage collection once `bytes` of large objects were let go: it
# matters only when they are large (a chain's draws at p = 20000 are most of
# a gigabyte), and costs about 60 ms a call, most of a small fit's time.
release_memory <- function(bytes) {
  if (bytes >= 2^26) invisible(gc(FALSE))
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
  sums <- lapply(sums, function(s) {
    for (nm in names(s)) if (inherits(s[[nm]], "quorvel_spilled")) s[[nm]] <- unspill_matrix(s[[nm]])
    s
  })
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
  # By name: a single row's column would drop its name.
  all <- c(m, stats::setNames(summaries[, "mean"], rownames(summaries)))
  all[c("(Intercept)", columns)]
}

# How many coefficients' draws a fit kept, of how many; NULL when all.
kept_draws_count <- function(fit) {
  if (is.null(fit$summaries)) return(NULL)
  c(ncol(fit$draws), ncol(fit$draws) + nrow(fit$summaries))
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
# probabilities of summary_probs, exact at them). `arg` names the argument
# the probabilities came from, for the refusal of those beyond the summaries.
coef_quantiles <- function(fit, which, probs, arg = "probs") {
  out <- matrix(NA_real_, length(which), length(probs), dimnames = list(which, NULL))
  kept <- which %in% colnames(fit$draws)
  if (any(!kept)) check_summary_probs(probs, which[!kept], arg)
  # Column by column: apply() would first copy every draw.
  if (any(kept)) {
    cols <- match(which[kept], colnames(fit$draws))
    out[kept, ] <- by_row(vapply(cols, function(j) {
      stats::quantile(fit$draws[, j], probs, names = FALSE, na.rm = TRUE)
    }, numeric(length(probs))), length(probs))
  }
  if (any(!kept)) {
    s <- fit$summaries[which[!kept], , drop = FALSE]
    q <- s[, prob_labels(summary_probs), drop = FALSE]
    out[!kept, ] <- by_row(apply(q, 1L, function(v) {
      if (anyNA(v)) return(rep(NA_real_, length(probs)))
      stats::approx(summary_probs, v, xout = probs, rule = 2, ties = "ordered")$y
    }), length(probs))
  }
  out
}

# Refuses probabilities outside the summaries' range for the coefficients
# `which` whose draws were not kept: beyond it the summaries only know the
# outermost quantiles, which would come back under another level's labels.
check_summary_probs <- function(probs, which, arg) {
  lim <- range(summary_probs)
  out <- probs < lim[1L] * (1 - 1e-9) | probs > lim[2L] * (1 + 1e-9)
  if (!any(out)) return(invisible())
  pct <- function(p) paste0(format(100 * p, trim = TRUE, drop0trailing = TRUE), " %")
  abort("`", arg, "` asks for the quantile", if (sum(out) > 1L) "s", " at ",
        paste(pct(unique(probs[out])), collapse = ", "), " of ",
        paste0("`", utils::head(which, 3L), "`", collapse = ", "),
        if (length(which) > 3L) paste0(" and ", length(which) - 3L, " more"),
        ", whose draws were not kept (`keep_draws`): their summaries hold the quantiles ",
        "from ", pct(lim[1L]), " to ", pct(lim[2L]), " only (a central interval of level ",
        "0.99 at most). Ask within that range, or refit keeping their draws ",
        "(`keep_draws = TRUE`, or names that include them).")
}

# apply()'s result over k items of `width` values each as a k x width matrix
# (apply() drops to a vector when width is 1).
by_row <- function(a, width) matrix(a, ncol = width, byrow = TRUE)

# Quantiles at `probs` of the parameters `pars`: coefficients (see
# coef_quantiles()), "sigma" and "tau".
param_quantiles <- function(fit, pars, probs, arg = "probs") {
  out <- matrix(NA_real_, length(pars), length(probs), dimnames = list(pars, NULL))
  aux <- pars %in% c("sigma", "tau")
  if (any(aux)) {
    out[aux, ] <- by_row(vapply(pars[aux], function(nm) {
      stats::quantile(fit[[nm]], probs, names = FALSE, na.rm = TRUE)
    }, numeric(length(probs))), length(probs))
  }
  if (any(!aux)) out[!aux, ] <- coef_quantiles(fit, pars[!aux], probs, arg)
  out
}

# Posterior sd of the parameters `pars` (coefficients, "sigma", "tau").
param_sd <- function(fit, pars) {
  aux <- pars %in% c("sigma", "tau")
  out <- stats::setNames(numeric(length(pars)), pars)
  for (nm in pars[aux]) out[nm] <- stats::sd(fit[[nm]])
  if (any(!aux)) out[!aux] <- coef_sd(fit, pars[!aux])
  out
}

# Posterior means of the parameters `pars` (coefficients, "sigma", "tau").
param_means <- function(fit, pars) {
  aux <- pars %in% c("sigma", "tau")
  out <- stats::setNames(numeric(length(pars)), pars)
  for (nm in pars[aux]) out[nm] <- mean(fit[[nm]])
  out[!aux] <- fit$coefficients[pars[!aux]]
  out
}

# The parameters of a fit: every coefficient, sigma (a binomial fit has
# none) and, when it applies, tau.
fit_params <- function(fit) {
  c(names(fit$coefficients), if (!is.null(fit$sigma)) "sigma",
    if (fit$tau_info$applicable) "tau")
}

# Posterior sd of the coefficients `which` (names), from the draws or the
# summaries.
coef_sd <- function(fit, which) {
  kept <- which %in% colnames(fit$draws)
  out <- stats::setNames(numeric(length(which)), which)
  if (any(kept)) {
    cols <- match(which[kept], colnames(fit$draws))
    out[kept] <- vapply(cols, function(j) stats::sd(fit$draws[, j]), 1)
  }
  if (any(!kept)) out[!kept] <- fit$summaries[which[!kept], "sd"]
  out
}
