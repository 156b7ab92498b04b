# Every warning the package gives: of the data before a run, of the
# settings, and after a run what went wrong or cannot be trusted, briefly.

warn_fit <- function(fit) {
  warn_degenerate(fit)
  warn_stuck(fit)
  warn_prior_nan(fit)
  warn_shrink_cap(fit)
  warn_slice_caps(fit)
  warn_tau(fit)
  warn_excursion(fit)
  warn_diagnostics(fit, fit$diagnostics)
}

# NaN or infinite draws: name what degenerated first, since the rest follows.
warn_degenerate <- function(fit) {
  # One pass when all is finite (a finite sum has no NaN or infinite term).
  summarized <- if (is.null(fit$summaries)) 0 else sum(fit$summaries[, "mean"])
  if (is.finite(sum(fit$sigma, fit$tau, summarized)) && is.finite(sum(fit$draws))) {
    return(invisible())
  }
  bad_sigma <- if (is.null(fit$sigma)) logical(nrow(fit$draws)) else !is.finite(fit$sigma)
  # Column by column: a logical matrix of every draw would be as large as them.
  bad_beta <- logical(nrow(fit$draws))
  for (j in seq_len(ncol(fit$draws))) bad_beta <- bad_beta | !is.finite(fit$draws[, j])
  bad_tau <- !is.finite(fit$tau)
  if (!any(bad_sigma | bad_beta | bad_tau)) {
    if (is.finite(summarized)) return(invisible())
    bad <- rownames(fit$summaries)[!is.finite(fit$summaries[, "mean"])]
    warning("The sampler degenerated: the coefficients ",
            paste0("`", utils::head(bad, 5L), "`", collapse = ", "),
            if (length(bad) > 5L) paste0(" and ", length(bad) - 5L, " more"),
            " (whose draws were not kept) are NaN or infinite in some draws; the log ",
            "prior is probably not finite where the chain went; check `prior` and `tau`.",
            call. = FALSE)
    return(invisible())
  }
  what <- if (any(bad_sigma)) {
    paste0("the noise scale `sigma` is NaN or infinite in ", sum(bad_sigma),
           " draws (first at draw ", which(bad_sigma)[1L], "). With `s0` = ",
           fit$settings$s0, " a (near-)perfect fit leaves no residual sum of squares ",
           "for the noise law; set `s0` > 0 or check the data for an exact fit")
  } else if (any(bad_beta)) {
    paste0("the coefficients are NaN or infinite in ", sum(bad_beta),
           " draws (first at draw ", which(bad_beta)[1L], "); the log prior is ",
           "probably not finite where the chain went; check `prior` and `tau`")
  } else {
    paste0("`tau` is NaN or infinite in ", sum(bad_tau), " draws")
  }
  warning("The sampler degenerated: ", what, ".", call. = FALSE)
}

# Coefficients that never moved in some chain after the burn-in: their draws
# are no sample of the posterior (and their diagnostics are undefined).
warn_stuck <- function(fit) {
  shape <- fit_chains(fit)
  if (shape$n_draws < 2L || NCOL(fit$draws) < 2L) return(invisible())
  d <- fit$draws
  # In compiled code: a copy of each column at p = 20000 would leave about
  # the draws' size of garbage before R collects it.
  stuck <- native_frozen_columns(d, shape$chains)[-1L]
  if (!any(stuck)) return(invisible())
  nm <- colnames(d)[-1L][which(stuck)]
  warning("The draws of ", paste0("`", utils::head(nm, 5L), "`", collapse = ", "),
          if (length(nm) > 5L) paste0(" and ", length(nm) - 5L, " more"),
          " never moved after the burn-in in some chain, so they are no sample of the ",
          "posterior: the log prior is probably not finite near the start (a user ",
          "`prior` that is -Inf there, or a coefficient started exactly at 0 under the ",
          "horseshoe). Check `prior` and `tau`.", call. = FALSE)
}

warn_shrink_cap <- function(fit) {
  k <- fit$shrink_capped
  if (is.null(k) || k == 0) return(invisible())
  warning("The coefficient update gave up after 10,000 bracket shrinks in ", k,
          " iterations and left the coefficients where they were; the log prior is ",
          "minus infinity (or NaN) almost everywhere near them, or the noise scale ",
          "degenerated.", call. = FALSE)
}

warn_prior_nan <- function(fit) {
  k <- fit$prior_nan
  if (is.null(k) || k == 0) return(invisible())
  warning("`prior` returned NaN or NA in ", format(k, big.mark = ","), " evaluations; ",
          "each was taken as log density -Inf (outside the prior's support), so the ",
          "chain never moved there. If the prior is meant to be defined there, return ",
          "its finite log density.", call. = FALSE)
}

# Slice draws that stopped at their loop cap kept their current value, so the
# chain did not move there as the posterior says.
warn_slice_caps <- function(fit) {
  k <- fit$slice_caps
  if (is.null(k) || k == 0) return(invisible())
  warning("The slice draws hit their loop cap ", format(k, big.mark = ","), " times ",
          "and kept the current value there: the log posterior was not finite at the ",
          "current point (for example a coefficient exactly 0 under the horseshoe) or ",
          "nowhere above the slice level. Check `prior`, `tau` and the data.",
          call. = FALSE)
}

# A tau that never moved, or that the independence update moved so rarely that
# its draws cannot represent the posterior.
warn_tau <- function(fit) {
  ti <- fit$tau_info
  if (!ti$applicable) return(invisible())
  if (ti$frozen) {
    txt <- sub("burn-in; ", "burn-in: ", frozen_text(fit), fixed = TRUE)
    warning("`", sub("^tau", "tau`", txt), ", not a sample of its posterior. ",
            if (ti$update == "independence") paste0(
              "The independence update's proposal, fitted from log densities divided ",
              "by their sum, degenerates when those have mixed signs; use ",
              "the default `tau_update`.") else
              "Give another start (`tau`) or a smaller `tau_step`.", call. = FALSE)
  } else if (ti$update == "independence" && !is.na(ti$accept) && ti$accept < 0.05) {
    warning("The independence update accepted only ", format(round(100 * ti$accept, 1)),
            " % of its proposals for `tau` after the burn-in; with so few moves its draws ",
            "of tau, and of the coefficients with it, are unreliable, and a longer run ",
            "does not mend that. Use the default `tau_update`.",
            call. = FALSE)
  }
}

# How far each chain's range lies outside the rest of the draws', for each
# column of the draws (`chains` chains one after another): a chains x
# columns matrix of the distance, in units of the reference's range, by
# which the chain's 0.5 % or 99.5 % quantile passes the reference's, 0 when
# it does not, NA where undefined. Two references, the larger distance
# counts: the other chains (the median of their quantiles), for a far mode
# that one chain found; and the second halves of all chains, for a start
# that every chain kept for a while (then each chain's range is as wide as
# the others'). Scale-free, so the data's scale and the standardized one
# agree. 0.5 % is 10 draws of the default 2,000.
chain_excursions <- function(draws, chains, prob = 0.005) {
  ends <- function(tails) list(lo = tails[2L * seq_len(chains) - 1L, , drop = FALSE],
                               hi = tails[2L * seq_len(chains), , drop = FALSE])
  own <- ends(native_chain_tails(draws, chains, prob))
  late <- ends(native_chain_tails(draws, chains, prob, second_half = TRUE))
  beyond <- function(k, lo, hi) {
    range <- hi - lo
    e <- pmax(lo - own$lo[k, ], own$hi[k, ] - hi, 0) / range
    e[!is.finite(e) | range <= 0] <- NA
    e
  }
  late_lo <- column_medians(late$lo)
  late_hi <- column_medians(late$hi)
  out <- matrix(NA_real_, chains, ncol(draws), dimnames = list(NULL, colnames(draws)))
  for (k in seq_len(chains)) {
    others <- beyond(k, column_medians(own$lo[-k, , drop = FALSE]),
                     column_medians(own$hi[-k, , drop = FALSE]))
    out[k, ] <- pmax(others, beyond(k, late_lo, late_hi))
  }
  out
}

# The median of each column, all columns sorted at once.
column_medians <- function(x) {
  m <- nrow(x)
  if (m == 1L) return(x[1L, ])
  s <- matrix(x[order(col(x), x)], m)
  (s[floor((m + 1) / 2), ] + s[ceiling((m + 1) / 2), ]) / 2
}

# A chain that spent part of its kept run far outside the range of the
# other chains or of the chains' second halves: it had not forgotten its
# start, or found a far mode. The rank-normalized R-hat and bulk ESS hardly
# react to a short excursion, however far. A chain's quantile beyond those
# by more than `reach` times their range does not happen in converged
# chains, even of heavy-tailed posteriors (bench/starts.R). Only coefficients whose draws
# were kept are checked: the summaries of the others are pooled.
warn_excursion <- function(fit, reach = 5) {
  shape <- fit_chains(fit)
  # An improper posterior has no range to stray from: the separation warning
  # says so, and no longer run would help.
  if (shape$chains < 2L || shape$n_draws < 100L || isTRUE(fit$improper)) return(invisible())
  e <- chain_excursions(fit$draws, shape$chains)
  far <- which(!is.na(e) & e > reach, arr.ind = TRUE)
  if (!nrow(far)) return(invisible())
  by_chain <- split(far[, "col"], far[, "row"])
  parts <- vapply(names(by_chain), function(k) {
    cols <- by_chain[[k]]
    cols <- cols[order(-e[as.integer(k), cols])]
    nm <- colnames(e)[cols]
    paste0("chain ", k, " (", paste0("`", utils::head(nm, 3L), "`", collapse = ", "),
           if (length(nm) > 3L) paste0(" and ", length(nm) - 3L, " more"), ")")
  }, "")
  worst <- max(e[far])
  warning("A chain spent part of its kept run far outside the range of the other chains ",
          "or of the chains' second halves: ", paste(parts, collapse = "; "), ", up to ",
          format(round(worst)), " times that 0.5-99.5 % range beyond it. It had not forgotten its ",
          "start, or found a far mode, so means and intervals are unreliable even where ",
          "R-hat looks fine. Run a longer burn-in (`burn`) and more draws (`n_draws`), and ",
          "check the design's conditioning (nearly collinear columns, such as squares and ",
          "interactions of uncentred variables).", call. = FALSE)
}

# A 0/1 response: the model is still linear with normal noise.
warn_binary <- function(response) {
  warning(response, " takes only the values 0 and 1; quorvel() fits a linear model with ",
          "normal noise to it (a linear probability model). For a logistic regression use ",
          "`family = binomial()`.", call. = FALSE)
}

# A given start of tau outside the independence update's grid.
warn_tau_off_grid <- function(tau) {
  warning("`tau` = ", format(tau), " lies outside ", grid_text(), ", where the ",
          "independence update proposes; it will probably never move. ",
          "Use `tau_update = \"random_walk\"` or a start inside that range.",
          call. = FALSE)
}

# Lists the worst few entries as "name value, name value (and k more)".
worst_of <- function(values, decreasing, digits, shown = 3L) {
  ord <- order(values, decreasing = decreasing)
  top <- utils::head(ord, shown)
  txt <- paste(names(values)[top],
               trimws(formatC(values[top], format = "fg", digits = digits)), collapse = ", ")
  if (length(values) > shown) txt <- paste0(txt, ", ...")
  txt
}

# One short warning when the chains have not converged or mixed: how many
# parameters, the worst few and what to do. Parameters whose diagnostics are
# undefined (a constant draw, e.g. a fixed tau) are left out; runs too short
# for any diagnostic get a warning of their own.
warn_diagnostics <- function(fit, diag = NULL) {
  shape <- fit_chains(fit)
  if (shape$n_draws < 6L) {
    warning("Only ", shape$n_draws, " draws per chain: too few to compute R-hat ",
            "and effective sample sizes. Keep at least a few hundred (`n_draws`).",
            call. = FALSE)
    return(invisible(FALSE))
  }
  if (is.null(diag)) diag <- diagnostics_table(fit)
  # A tau that stayed fixed in some chain has its own warning.
  if (isTRUE(fit$tau_info$frozen)) diag <- diag[rownames(diag) != "tau", , drop = FALSE]
  p <- nrow(diag)
  min_ess <- 100 * shape$chains
  rhat <- diag[, "rhat"]
  ess <- pmin(diag[, "ess_bulk"], diag[, "ess_tail"])
  names(rhat) <- names(ess) <- rownames(diag)
  high <- rhat[!is.na(rhat) & rhat > 1.01]
  low <- ess[!is.na(ess) & ess < min_ess]
  if (!length(high) && !length(low)) return(invisible(TRUE))
  parts <- character()
  if (length(high)) {
    # Rounded up, so that a value above 1.01 never reads as 1.01.
    parts <- c(parts, paste0("R-hat above 1.01 for ", length(high), " of ", p,
                             " parameters (", worst_of(ceiling(high * 1000) / 1000, TRUE, 4),
                             ")"))
  }
  if (length(low)) {
    parts <- c(parts, paste0("bulk or tail ESS below ", min_ess,
                             if (shape$chains > 1L) " (100 per chain)", " for ",
                             length(low), " of ", p, " (", worst_of(round(low), FALSE, 3),
                             ")"))
  }
  what <- if (length(high)) "the chains have not converged" else
    "the draws are too autocorrelated"
  if (isTRUE(fit$improper)) {
    # No run length helps a posterior that is not a distribution.
    warning(paste(parts, collapse = "; "), ": ", what, ", and cannot: the posterior is ",
            "improper (see the warning of separation), so its means and intervals do not ",
            "exist, however long the run.", call. = FALSE)
    return(invisible(FALSE))
  }
  # ESS grows about linearly with the run; R-hat gives no such rule.
  longer <- if (length(low) && min(low) > 0) {
    paste0(" about ", max(2, ceiling(min_ess / min(low))), " times")
  } else ""
  warning(paste(parts, collapse = "; "), ": ", what, ", so means and intervals are ",
          "unreliable. Run", longer, " longer (`n_draws`, `burn`)",
          if (shape$chains == 1L) " or more chains (`chains`)", "; see summary().",
          call. = FALSE)
  invisible(FALSE)
}

# Text columns whose values are all numbers: R makes text categorical, one
# indicator per value, which is almost always a column of numbers stored as
# text (as databases and CSV readers give them). `xlev` holds the levels of
# the categorical variables, `text` which of them are text.
warn_numeric_text <- function(xlev, text) {
  for (v in names(xlev)[text[names(xlev)]]) {
    k <- length(xlev[[v]])
    if (!k || anyNA(suppressWarnings(as.numeric(xlev[[v]])))) next
    warning("The text column `", v, "` holds numbers only, yet as text it is categorical: ",
            format(k, big.mark = ","), " distinct values, ", format(k - 1L, big.mark = ","),
            " indicator column", if (k != 2L) "s", ". If it holds numbers, convert it ",
            "(as.numeric(), or CAST in a query); if it holds categories, write `factor(",
            v, ")` in the formula.", call. = FALSE)
  }
}
