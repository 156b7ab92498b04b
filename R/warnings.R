# Warnings after a run: what went wrong or cannot be trusted, briefly.

warn_fit <- function(fit) {
  warn_degenerate(fit)
  warn_prior_nan(fit)
  warn_shrink_cap(fit)
  warn_slice_caps(fit)
  warn_tau(fit)
  warn_diagnostics(fit, fit$diagnostics)
}

# NaN or infinite draws: name what degenerated first, since the rest follows.
warn_degenerate <- function(fit) {
  # One pass when all is finite (a finite sum has no NaN or infinite term).
  if (is.finite(sum(fit$sigma, fit$tau)) && is.finite(sum(fit$draws))) return(invisible())
  bad_sigma <- !is.finite(fit$sigma)
  # Column by column: a logical matrix of every draw would be as large as them.
  bad_beta <- logical(nrow(fit$draws))
  for (j in seq_len(ncol(fit$draws))) bad_beta <- bad_beta | !is.finite(fit$draws[, j])
  bad_tau <- !is.finite(fit$tau)
  if (!any(bad_sigma | bad_beta | bad_tau)) return(invisible())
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
