# The families beyond the Gaussian: binomial (logit link) and Student-t
# noise. What they share with the Gaussian path (the settings, the prior,
# the chains, the diagnostics and the fit object) is reused; what differs
# is here: the family argument, the response, the standardized problem the
# compiled run samples from (the design itself, never X'X, since the
# augmentation's weights change each iteration), the start and the way the
# draws go back to the scale of the data.

#' Student-t family for the errors of a linear model
#'
#' A family object for `quorvel(..., family = student(df))`: the linear model
#' with Student-t errors of `df` degrees of freedom, a robust alternative to
#' the normal errors of the default `gaussian()` family. The degrees of
#' freedom are fixed, not learned from the data.
#'
#' The model is \eqn{y_i = o_i + \alpha + x_i'\beta + \sigma e_i / \sqrt{w_i}}
#' with \eqn{e_i \sim t_{df}}, for precision weights \eqn{w_i} (1 without
#' `weights`) and offsets \eqn{o_i}; see the section on the families in
#' [quorvel()]. Small `df` (3 to 5) make the fit insensitive to outliers; as
#' `df` grows the fit approaches the Gaussian one.
#'
#' @param df Degrees of freedom of the t distribution, a positive finite
#'   number.
#' @return An object of class `"family"` with `family = "student"`, the
#'   identity link and its functions, and `df`.
#' @seealso [quorvel()], [stats::family()]
#' @examples
#' student(4)
#' set.seed(1)
#' d <- mtcars
#' d$mpg[1:3] <- d$mpg[1:3] + 15 # three gross outliers
#' fit <- quorvel(mpg ~ wt + hp, data = d, family = student(4),
#'                n_draws = 500, burn = 300)
#' coef(fit)
#' @export
student <- function(df) {
  if (missing(df)) {
    abort("`df` is missing: give the degrees of freedom of the Student-t errors, ",
          "for example `student(df = 4)`.")
  }
  df <- check_positive(df, "df")
  lk <- stats::make.link("identity")
  structure(list(family = "student", link = "identity", linkfun = lk$linkfun,
                 linkinv = lk$linkinv, mu.eta = lk$mu.eta, valideta = lk$valideta,
                 variance = function(mu) rep.int(1, length(mu)), df = df),
            class = "family")
}

# The families quorvel() fits, by the name of their family object.
family_choices <- c("gaussian", "binomial", "student")

# The family argument as glm() takes it (a family object, a function that
# makes one, or its name), checked: gaussian with the identity link,
# binomial with the logit link, or student(df).
resolve_family <- function(family) {
  what <- "`family` must be gaussian(), binomial() or student(df)"
  if (is.character(family)) {
    if (length(family) != 1L || is.na(family)) abort(what, ", not ", show_value(family), ".")
    if (family == "student") {
      abort("`family = \"student\"` needs its degrees of freedom: give ",
            "`family = student(df = 4)`, for example.")
    }
    fun <- switch(family, gaussian = stats::gaussian, binomial = stats::binomial,
                  get0(family, mode = "function", envir = globalenv()))
    if (is.null(fun)) {
      abort("`family = \"", family, "\"` is not a family quorvel() knows; use ",
            "gaussian(), binomial() or student(df).")
    }
    family <- fun
  }
  if (is.function(family)) family <- family()
  if (!inherits(family, "family") || !is.character(family$family)) {
    abort(what, " (a family object, as in glm()), not ", class(family)[1L], ".")
  }
  name <- family$family
  if (!name %in% family_choices) {
    abort("The ", name, " family is not supported: quorvel() fits gaussian(), binomial() ",
          "(logistic regression) and student(df) (Student-t errors).",
          if (name %in% c("quasibinomial", "quasi", "quasipoisson"))
            " A quasi-likelihood has no density to sample from.")
  }
  link <- family$link
  want <- c(gaussian = "identity", binomial = "logit", student = "identity")[[name]]
  if (!identical(link, want)) {
    abort("The ", name, " family is fitted with the ", want, " link only, not \"", link,
          "\"; use `", name, if (name == "student") "(df)" else "()", "`.")
  }
  if (name == "student") family$df <- check_positive(family$df, "df of student()")
  family
}

family_name <- function(fit) fit$family$family %||% "gaussian"

# The defaults of the family-specific priors: on the logistic scale a
# normal(0, 2.5) intercept (on the centred predictors, as rstanarm) and a slab
# of scale 2.5, which keep the posterior proper under separation; flat and no
# slab otherwise. A user prior function has no slab (its normalization over
# tau is unknown), so its default is none.
family_priors <- function(family, prior, slab_scale, intercept_scale) {
  binomial <- family$family == "binomial"
  builtin <- prior$name %in% prior_choices()
  if (is.null(slab_scale)) {
    slab_scale <- if (binomial && builtin) 2.5 else Inf
  } else {
    slab_scale <- check_scale_or_inf(slab_scale, "slab_scale")
    if (is.finite(slab_scale) && !builtin) {
      abort("`slab_scale` needs a built-in `prior`: the slab's normalizing constant over ",
            "tau is known for those only, not for a prior function. Leave `slab_scale` ",
            "out or use a built-in prior.")
    }
  }
  if (is.null(intercept_scale)) {
    intercept_scale <- if (binomial) 2.5 else Inf
  } else {
    intercept_scale <- check_scale_or_inf(intercept_scale, "intercept_scale")
    if (family$family == "gaussian" && is.finite(intercept_scale)) {
      abort("`intercept_scale` applies to the binomial and student families; the ",
            "gaussian fit integrates its intercept out under a flat prior. Leave it out.")
    }
  }
  list(slab_scale = slab_scale, intercept_scale = intercept_scale)
}

# Settings the user gave that cannot apply to the fit are refused, as the
# intercept's prior of a gaussian fit is above, rather than ignored: the noise
# prior of a binomial fit, which has no noise, and with nothing penalized
# the slab and the global scale, which belong to the shrinkage prior. The
# prior itself is let be (its default is always there, and it also picks
# the update).
refuse_unused <- function(settings, pen) {
  given <- settings$given
  named <- function(nm) {
    nm <- paste0("`", nm, "`")
    if (length(nm) < 2L) nm else paste(paste(nm[-length(nm)], collapse = ", "), "and",
                                       nm[length(nm)])
  }
  noise <- intersect(c("s0", "nu0"), names(given)[given])
  if (settings$family$family == "binomial" && length(noise)) {
    abort(named(noise), if (length(noise) > 1L) " set" else " sets", " the prior of the ",
          "noise precision, which a binomial fit does not have: its variance is set by ",
          "the probabilities, mu (1 - mu) per trial. Leave ",
          if (length(noise) > 1L) "them" else "it", " out.")
  }
  shrink <- intersect(c("slab_scale", "tau", "tau_scale", "tau_step", "tau_update"),
                      names(given)[given])
  if (!any(pen) && length(shrink)) {
    abort("Nothing is penalized (`penalize`), so no coefficient has the shrinkage prior ",
          "that ", named(shrink), if (length(shrink) > 1L) " belong" else " belongs",
          " to. Leave ", if (length(shrink) > 1L) "them" else "it", " out, or give ",
          "`penalize` the coefficients to shrink.")
  }
  invisible()
}

check_scale_or_inf <- function(x, arg) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && x > 0
  if (!ok) abort("`", arg, "` must be a positive number, or Inf for none, not ",
                 show_value(x), ".")
  as.double(x)
}

# The response of a binomial fit: successes `s` of `trials`, and the
# proportions kept as the fit's `y` (as glm() keeps them). Accepted: 0/1
# numbers, logicals, a factor of two levels (the second is a success), a
# two-column matrix of successes and failures, or proportions with the
# trials as `weights`. Otherwise `weights` are case weights, whole numbers
# that multiply the trials. `form` says which (binary outcomes, counts of a
# matrix, proportions of weights trials) and `levels` are a factor's, for
# the new responses of predictions.
binomial_response <- function(y, weights, n, from_formula) {
  arg <- if (from_formula) "The response" else "`y`"
  how <- paste0(" Give 0/1 values, TRUE/FALSE, a factor of two levels or ",
                if (from_formula) "`cbind(successes, failures)`" else
                  "a two-column matrix of successes and failures", ".")
  if (is.data.frame(y) || (is.list(y) && !is.factor(y))) {
    abort(arg, " must be a vector or a two-column matrix, not a ", class(y)[1L], ".", how)
  }
  binary <- is.factor(y) || is.logical(y)
  levels <- levels(y)
  if (is.factor(y)) {
    lev <- levels(droplevels(y))
    if (length(levels(y)) > 2L || length(lev) > 2L) {
      abort(arg, " is a factor of ", length(levels(y)), " levels; a binomial fit needs two ",
            "(the first a failure, the second a success). Recode it, for example with ",
            "`factor(y == \"", levels(y)[2L], "\")`.")
    }
    if (anyNA(y)) abort(arg, " has missing values (rows ", which_rows(is.na(y)), "); ",
                        na_hint(from_formula), ".")
    y <- as.double(y != levels(y)[1L])
  }
  if (is.character(y)) {
    abort(arg, " is character; convert it to a factor of two levels (the second a ",
          "success) or to 0/1.")
  }
  if (!is.numeric(y) && !is.logical(y)) {
    abort(arg, " must be numeric, logical or a factor, not ", class(y)[1L], ".", how)
  }
  if (anyNA(y)) {
    bad <- if (is.matrix(y)) rowSums(is.na(y)) > 0 else is.na(y)
    abort(arg, " has missing values (rows ", which_rows(bad), "); ", na_hint(from_formula), ".")
  }
  if (any(!is.finite(y))) abort(arg, " has infinite values; remove them.")
  if (is.matrix(y) && ncol(y) == 1L) y <- drop(y)
  if (NROW(y) != n) {
    abort(arg, " has ", NROW(y), " observations but the design has ", n,
          " rows; they must describe the same observations.")
  }
  w <- weights
  if (!is.null(w) && any(abs(w - round(w)) > 1e-8 * pmax(1, abs(w)))) {
    bad <- abs(w - round(w)) > 1e-8 * pmax(1, abs(w))
    abort("`weights` of a binomial fit are numbers of trials or case weights, whole ",
          "numbers; rows ", which_rows(bad), " are not. For precision weights use ",
          "`family = student(df)` or the gaussian family.")
  }
  if (!is.null(w)) w <- round(w)
  if (is.matrix(y)) {
    if (ncol(y) != 2L) {
      abort(arg, " has ", ncol(y), " columns; a binomial response matrix has two, ",
            "successes and failures, as in `cbind(successes, failures)`.")
    }
    bad <- rowSums(y < 0 | abs(y - round(y)) > 1e-8) > 0
    if (any(bad)) {
      abort("The successes and failures of ", arg, " must be whole numbers of at least ",
            "0; rows ", which_rows(bad), " are not.")
    }
    s <- round(y[, 1L])
    m <- s + round(y[, 2L])
    if (!is.null(w)) {
      s <- s * w
      m <- m * w
    }
    prop <- ifelse(m > 0, s / pmax(m, 1), 0)
    form <- "counts"
  } else {
    y <- as.double(y)
    if (any(y < 0 | y > 1)) {
      abort(arg, " has values outside 0 to 1 (rows ", which_rows(y < 0 | y > 1), "). ",
            "For counts of successes give ",
            if (from_formula) "`cbind(successes, failures)`" else
              "a two-column matrix of successes and failures", ".")
    }
    m <- if (is.null(w)) rep(1, length(y)) else w
    s <- y * m
    if (any(abs(s - round(s)) > 1e-8)) {
      abort(arg, " holds proportions that are not whole numbers of successes of their ",
            "trials (`weights`",
            if (is.null(w)) ", absent: 1 trial each" else "", "). Give 0/1 values, or ",
            "the numbers of trials as `weights`, or successes and failures as ",
            if (from_formula) "`cbind(successes, failures)`." else "a two-column matrix.")
    }
    s <- round(s)
    prop <- y
    # As rstanarm reads them: values all 0 or 1 are outcomes whatever the
    # weights, otherwise the weights are the trials of the proportions.
    form <- if (!binary && !is.null(w) && any(y > 0 & y < 1)) "proportions" else "binary"
  }
  if (all(m == 0)) abort("No observation has a trial (every weight or row total is 0).")
  names(prop) <- rownames(y) %||% names(y)
  list(y = prop, successes = s, trials = m, form = form, levels = levels)
}

# The response of a Student-t fit: numbers, as for the gaussian family, but
# without the 0/1 warning, which points to a family the user did not choose.
student_response <- function(y, n, from_formula) {
  if (is.factor(y)) {
    abort(if (from_formula) "The response" else "`y`", " is a factor; the student family ",
          "needs a numeric response. For a binary one use `family = binomial()`.")
  }
  suppressWarnings(check_response(y, n, from_formula))
}

# The fit of a non-Gaussian family from rows in memory: the standardized
# problem, the start, the chains, and the fit object with its fitted values.
family_fit <- function(x, y, family, ..., weights = NULL, offset = NULL, assign = NULL,
                       term_labels = NULL) {
  from_formula <- !is.null(term_labels)
  x <- check_design(x, from_formula)
  columns <- design_names(x)
  n <- nrow(x)
  if (family$family == "binomial") {
    if (!is.null(weights)) weights <- check_weights(weights, n)
    resp <- binomial_response(y, weights, n, from_formula)
    keep <- resp$trials > 0
  } else {
    resp <- list(y = student_response(y, n, from_formula))
    weights <- check_weights(weights, n)
    keep <- if (is.null(weights)) rep(TRUE, n) else weights > 0
  }
  offset <- check_offset(offset, n)
  settings <- check_settings(..., family = family)
  settings$keep_draws <- resolve_keep_draws(settings$keep_draws, columns, assign, term_labels)
  if (family$family == "binomial" && !all(keep) && !all(settings$keep_draws)) {
    # Their fitted probabilities are means over the draws of every
    # coefficient; the run, which never sees them, cannot sum them.
    abort("`keep_draws` needs every row to have trials: ", sum(!keep), " row",
          if (sum(!keep) > 1L) "s have" else " has", " none, and their fitted ",
          "probabilities need the draws of every coefficient. Drop those rows, or keep ",
          "every coefficient's draws (`keep_draws = TRUE`).")
  }
  pen <- resolve_penalize(settings$penalize, columns, assign, term_labels)
  refuse_unused(settings, pen)
  prob <- family_problem(x, resp, weights, offset, keep, family, columns)
  if (family$family == "binomial") {
    prob$separated <- separation(prob)
    # A slab holds the penalized coefficients only: the coefficients under
    # flat priors may separate the data without them.
    prob$flat_hold <- if (prob$separated != "none") {
      flat_hold(prob, pen, settings$intercept_scale)
    } else "data"
    prob$improper <- prob$flat_hold == "nothing"
    prob$flat_intercept <- !is.finite(settings$intercept_scale)
    if (prob$flat_hold != "data" || !is.finite(settings$slab_scale)) warn_separation(prob, pen)
  }
  fit <- fit_family_problem(prob, pen, settings)
  names(resp$y) <- names(resp$y) %||% rownames(x)
  fit$x <- x
  fit$y <- resp$y
  fit$trials <- resp$trials
  fit$response_form <- resp$form
  fit$ylevels <- resp$levels
  fit$weights <- weights
  fit$offset <- offset
  fitted <- numeric(n)
  if (is.null(fit$fitted_kept)) {
    fitted <- fitted_means(fit, x, offset)
  } else {
    # The run summed the probabilities of the rows it saw; rows without
    # trials are formed from the draws.
    fitted[keep] <- fit$fitted_kept
    if (!all(keep)) fitted[!keep] <- fitted_means(fit, x[!keep, , drop = FALSE], offset[!keep])
    fit$fitted_kept <- NULL
  }
  fit$fitted.values <- stats::setNames(fitted, names(resp$y))
  fit$residuals <- stats::setNames(resp$y - fit$fitted.values, names(resp$y))
  fit
}

# Posterior means of the mean response at the rows of `x`: for binomial fits
# of the probabilities, formed a block of rows at a time, since all S x n
# draws at once can outgrow memory at large n.
fitted_means <- function(fit, x, offset) {
  if (family_name(fit) != "binomial") {
    out <- drop(x %*% fit$coefficients[-1L]) + fit$coefficients[1L]
    return(if (is.null(offset)) out else out + offset)
  }
  n <- nrow(x)
  out <- numeric(n)
  size <- max(1L, floor(1e7 / nrow(fit$draws)))
  for (start in seq(1L, n, by = size)) {
    rows <- start:min(n, start + size - 1L)
    nd <- list(x = x[rows, , drop = FALSE], offset = offset[rows])
    out[rows] <- colMeans(stats::plogis(linpred(fit, nd)))
  }
  out
}

# The standardized problem of a family, over the rows that enter the fit:
# binomial: the columns centred and scaled with the trials as frequency
# weights (so that a fit from counts is the fit of its expanded 0/1 rows),
# the successes as they are; student: centred and scaled with the precision
# weights as the gaussian fit does, the response (minus the offset) too.
family_problem <- function(x, resp, weights, offset, keep, family, columns) {
  X <- x[keep, , drop = FALSE]
  k <- nrow(X)
  if (family$family == "binomial") {
    m <- resp$trials[keep]
    sw <- sum(m)
    xbar <- drop(crossprod(m, X)) / sw
    Xc <- sweep(X, 2L, xbar)
    sdx <- sqrt(drop(crossprod(m, Xc^2)) / max(sw - 1, 1))
    st <- list(n = k, sum_w = sw, xbar = xbar, ybar = 0, sdx = sdx, sdy = 1,
               columns = columns)
    if (sw < 2) too_few(sw, length(columns), FALSE, wide_ok = TRUE)
    check_stats(st, FALSE, "The response", NULL, FALSE)
    st$X <- sweep(Xc, 2L, sdx, `/`)
    st$y <- resp$successes[keep]
    st$trials <- m
    st$offset <- if (!is.null(offset)) offset[keep]
  } else {
    w <- if (is.null(weights)) rep(1, k) else weights[keep]
    yc <- resp$y[keep] - (if (is.null(offset)) 0 else offset[keep])
    sw <- sum(w)
    denom <- sw * (k - 1) / k
    xbar <- drop(crossprod(w, X)) / sw
    Xc <- sweep(X, 2L, xbar)
    sdx <- sqrt(drop(crossprod(w, Xc^2)) / denom)
    ybar <- sum(w * yc) / sw
    sdy <- sqrt(sum(w * (yc - ybar)^2) / denom)
    st <- list(n = k, sum_w = sw, xbar = xbar, ybar = ybar, sdx = sdx, sdy = sdy,
               columns = columns)
    check_stats(st, !is.null(weights), "`y`", NULL, FALSE)
    st$X <- sweep(Xc, 2L, sdx, `/`)
    st$y <- (yc - ybar) / sdy
    st$weights <- if (!is.null(weights)) w
  }
  st$family <- family
  st
}

# Samples a family's standardized problem: the start, the chains (in the
# residual form, the coordinate or the blocked update), the draws on the scale of the
# data and the fit object.
fit_family_problem <- function(st, pen, settings) {
  p <- length(st$columns)
  binomial <- st$family$family == "binomial"
  settings <- resolve_shape_defaults(settings, st$n < p + 2, st$family$family)
  keep <- resolve_keep_draws(settings$keep_draws, st$columns)
  check_draws_memory(settings$chains, settings$n_draws, sum(keep), p - sum(keep),
                     settings$thin)
  # As for the gaussian family: an exact fit leaves a noise scale of 0
  # possible, improper under s0 = 0.
  if (!binomial && st$n < p + 2) check_wide(st, pen, settings$s0)
  if (binomial) check_flat_rank(st, pen)
  ls <- if (binomial) logistic_start(st, settings$intercept_scale) else
    student_start(st, pen)
  start <- single_start(st, pen, settings, wide = FALSE, ls = ls)
  start$intercept <- ls$intercept
  # The logistic start is already ridge-regularized, and its standard errors
  # are its conditional sds; a Student-t chain disperses on the scale of the
  # weighted gaussian problem's regularized posterior, as a gaussian one.
  inits <- chain_starts(start, settings$chains, settings, pen, ls$stats)
  if (settings$chains > 1L) {
    for (k in seq_along(inits)) {
      inits[[k]]$intercept <- ls$intercept + 1.5 * ls$intercept_se * stats::rnorm(1L)
    }
  } else {
    inits[[1L]]$intercept <- ls$intercept
  }
  if (binomial) inits <- lapply(inits, function(init) `[[<-`(init, "sigma", 1))
  data <- list(XtX = NULL, X = st$X, y = st$y, n = st$n, beta_hat = numeric(p),
               trials = st$trials, offset = st$offset, weights = st$weights)
  data <- data[!vapply(data, is.null, logical(1L)) | names(data) == "XtX"]
  in_session <- settings$chains == 1L || (is.null(settings$cluster) && settings$cores == 1L)
  progress <- settings$progress && in_session
  scale <- st[c("sdx", "sdy", "xbar", "ybar", "columns")]
  scale$family <- st$family$family
  separated <- st$separated
  beta_update <- family_auto_update(settings$beta_update, st$X)
  # The run writes the slopes on the scale of the data into the matrix R
  # keeps, as for the gaussian family (a copy of the draws fewer at p >> n),
  # and summaries of those whose draws are not kept.
  writer <- writer_control(st, keep)
  run_one <- function(init) {
    control <- native_control(settings, init, pen, beta_update, progress)
    control <- c(control, family_control(settings, init, separated, beta_update,
                                         ls$info_share), writer)
    res <- native_run(data, control)
    # In this frame, so that the draws are modified in place. The intercept
    # moves from the centred predictors back to the origin.
    res$draws[, 1L] <- scale$ybar + scale$sdy * res$intercept - res$xbeta
    colnames(res$draws) <- c("(Intercept)", scale$columns[keep])
    res$beta <- NULL
    res$intercept <- NULL
    res$xbeta <- NULL
    res
  }
  res <- run_chains(run_one, inits, settings, st$columns)
  fit <- new_fit(res, st, pen, settings, beta_update, "residual", start, inits)
  # Dropped by family_fit() once it has placed them among all the rows.
  if (binomial) fit$fitted_kept <- res$mu_sum / nrow(fit$draws)
  if (isTRUE(st$improper)) fit$improper <- TRUE
  warn_fit(fit)
  fit
}

# The control elements of a family's run beyond the gaussian ones.
family_control <- function(settings, init, separated = NULL, beta_update = "coordinate",
                           info_share = NULL) {
  fam <- settings$family
  out <- list(family = fam$family, intercept_scale = settings$intercept_scale,
              intercept = init$intercept)
  # On separable data the binomial run moves tau and the large coefficients
  # on the logistic likelihood itself (the weights integrated out), which
  # there mixes 3-5 times better per draw; elsewhere it costs more than it
  # gives (twice the time per iteration at (1000, 100), 1.5 times the ESS).
  if (fam$family == "binomial") {
    out$collapsed <- !identical(separated, "none")
    # Middling coefficients join the collapsed draws where p + 1 >= n; at
    # n > p those draws cost more than they give (src/update_tau_slice.cpp).
    if (identical(separated, "found")) {
      out$collapsed_threshold <- 10
      # Data only nearly separable at n > p (as imbalanced classes often
      # are) keep the Newton move of the large coefficients and the
      # intercept with the collapsed draws: on a (1000, 100) design with 5 %
      # ones the intercept's ESS was 3-5 times, the coefficients' 2 times
      # that without it, at the same time per call. With the blocked draw
      # it stays off, as elsewhere.
      out$newton <- identical(beta_update, "coordinate")
    }
    # The scale move of the linear predictor where the start's fitted
    # probabilities are extreme (sharp fits, whose size the weights hold):
    # on MASS::biopsy (a share of 0.08) it doubled the minimum ESS per
    # second; at shares of 0.4-0.7 (an iid (1000, 100) design, Pima.tr,
    # esoph) it gave nothing and cost up to a third of the time. Not where
    # the data are separable for sure, whose moves are those above.
    out$eta_scale <- !identical(separated, "sure") && !is.null(info_share) &&
      info_share < eta_scale_share
  }
  if (fam$family == "student") out$df <- fam$df
  # options(quorvel.binomial_moves = list(joint_intercept =, block_newton =,
  # eta_scale =)) turns the binomial moves that mix the intercept and the
  # size of the linear predictor (src/family.cpp) off, for benchmarks and
  # tests.
  if (fam$family == "binomial") out <- utils::modifyList(out, binomial_moves())
  out
}

# The share of the information sum m p (1 - p) at the start, of its most,
# sum m / 4, below which the binomial run makes the scale move.
eta_scale_share <- 0.25

binomial_moves <- function() {
  moves <- getOption("quorvel.binomial_moves", list())
  moves[intersect(names(moves), c("joint_intercept", "block_newton", "eta_scale"))]
}

# Columns under flat priors must carry information of their own: aliased
# ones leave the posterior improper along their null space.
check_flat_rank <- function(st, pen) {
  k <- sum(!pen)
  if (k == 0L) return(invisible())
  if (k >= st$n) {
    abort("With ", st$n, " observations, ", k, " coefficients without shrinkage ",
          "(`penalize`) are too many for flat priors: at most ", st$n - 1L,
          " may be unpenalized.")
  }
  refuse_aliased(crossprod(st$X[, !pen, drop = FALSE]) / st$n, st$columns[!pen])
}

# Start of a logistic chain: a ridge-penalized logistic regression on the
# standardized problem (penalty 1 on the slopes, the intercept's prior
# precision on the intercept), by Newton steps. It exists whatever the data
# (separable or p > n) and lies off zero, where the horseshoe has its pole.
# Standard errors: the diagonal of the penalized information, inverted
# entry by entry, which is cheap at any p and enough to disperse the chains.
logistic_start <- function(st, intercept_scale) {
  X <- st$X
  s <- st$y
  m <- st$trials %||% rep(1, length(s))
  off <- st$offset %||% 0
  p <- ncol(X)
  prec_a <- if (is.finite(intercept_scale)) 1 / intercept_scale^2 else 1e-4
  rate <- min(max(sum(s) / sum(m), 0.01), 0.99)
  a <- stats::qlogis(rate)
  beta <- numeric(p)
  for (it in seq_len(30L)) {
    eta <- drop(a + X %*% beta) + off
    mu <- stats::plogis(eta)
    w <- pmax(m * mu * (1 - mu), 1e-10)
    r <- s - m * mu
    g <- c(sum(r) - prec_a * a, drop(crossprod(X, r)) - beta)
    Z <- cbind(1, X)
    d <- c(prec_a, rep(1, p))
    step <- if (p + 1L <= nrow(X)) {
      solve(crossprod(Z * sqrt(w)) + diag(d, p + 1L), g)
    } else {
      # Woodbury: (D + Z'WZ)^-1 g through an n x n system.
      zg <- drop(Z %*% (g / d))
      K <- tcrossprod(sweep(Z, 2L, sqrt(d), `/`))
      diag(K) <- diag(K) + 1 / w
      g / d - drop(crossprod(Z, solve(K, zg))) / d
    }
    a <- a + step[1L]
    beta <- beta + step[-1L]
    if (max(abs(step)) < 1e-7) break
  }
  mu <- stats::plogis(drop(a + X %*% beta) + off)
  w <- m * mu * (1 - mu)
  # info_share: how much information the fitted probabilities leave, as a
  # share of that of probabilities of 1/2 (family_control()).
  list(beta = beta, se = 1 / sqrt(drop(crossprod(X^2, w)) + 1), sigma = 1,
       intercept = a, intercept_se = 1 / sqrt(sum(w) + prec_a),
       info_share = sum(w) / sum(m / 4))
}

# Start of a Student-t chain: weighted least squares of the standardized
# response (ridge when it does not exist), the intercept at 0 (the weighted
# centre), as the gaussian fit starts; with the weighted problem's
# statistics, on which the chains are dispersed.
student_start <- function(st, pen) {
  rw <- sqrt(st$weights %||% rep(1, st$n))
  gs <- list(XtX = NULL, X = st$X * rw, y = st$y * rw, n = st$n)
  gs$Xty <- drop(crossprod(gs$X, gs$y))
  gs$yty <- sum(gs$y^2)
  gs$columns <- st$columns
  wide <- st$n < length(st$columns) + 2
  ls <- if (wide) ridge_start(gs) else least_squares(gs, pen)
  if (!is.finite(ls$sigma) || ls$sigma <= 0) ls$sigma <- 1
  if (is.null(ls$se)) ls$se <- rep(0.1 * max(1, abs(ls$beta)), length(ls$beta))
  ls$intercept <- 0
  ls$intercept_se <- ls$sigma / sqrt(sum(rw^2))
  ls$stats <- gs
  ls
}

# Separation: with a shrinkage prior of Cauchy-like tails and no slab (or
# flat priors), a logistic posterior along a separating direction has no
# finite mean. p + 1 >= n binary rows (in general position) always
# separate; otherwise glm.fit()'s maximum likelihood fit tells: fitted probabilities
# numerically 0 or 1 where the data are not all failures or all successes
# by trials, or no convergence, mean the likelihood grows without bound
# along some direction.
separation <- function(st) separates(cbind(1, st$X), st)

# Whether the columns of `X` (of the standardized problem `st`) separate its
# response: "sure", "found" or "none".
separates <- function(X, st) {
  k <- st$n
  m <- st$trials %||% rep(1, k)
  if (ncol(X) >= k && all(m == 1)) return("sure")
  fit <- suppressWarnings(stats::glm.fit(X, cbind(st$y, m - st$y),
                                         family = stats::binomial(), offset = st$offset,
                                         control = stats::glm.control(maxit = 50L)))
  mu <- fit$fitted.values
  eps <- 10 * .Machine$double.eps
  if (!fit$converged || any(mu < eps | mu > 1 - eps)) "found" else "none"
}

# What holds the posterior along the directions in which the coefficients
# under flat priors, with the intercept, separate the response: "data" when
# they do not separate it, "nothing" when they do by themselves or the
# intercept's prior is flat too (the posterior is improper), "intercept"
# when only the intercept's prior does.
flat_hold <- function(st, pen, intercept_scale) {
  if (all(pen) && is.finite(intercept_scale)) return("data")
  flat <- st$X[, !pen, drop = FALSE]
  if (separates(cbind(1, flat), st) == "none") return("data")
  if (!is.finite(intercept_scale) || (ncol(flat) > 0L && separates(flat, st) != "none")) {
    return("nothing")
  }
  "intercept"
}

warn_separation <- function(st, pen) {
  p <- length(st$columns)
  k <- st$n
  sure <- st$separated == "sure"
  if (st$separated == "none") return(invisible(FALSE))
  why <- if (sure) {
    paste0("with ", p, " predictors for ", k, " observations they are certainly separable")
  } else {
    "they are separable or nearly so (the maximum likelihood fit has probabilities of 0 or 1)"
  }
  hold <- st$flat_hold %||% "data"
  if (hold != "data") {
    # A slab, which holds penalized coefficients only, cannot help here.
    flat <- if (all(!pen)) "coefficients" else "coefficients without shrinkage (`penalize`)"
    what <- if (hold == "nothing") {
      paste0("the ", flat, if (isTRUE(st$flat_intercept)) " with the flat intercept",
             " separate it by themselves. Under flat priors the ",
             "posterior is then improper: the chains drift without bound, and no longer ",
             "run mends that")
    } else {
      paste0("the ", flat, " separate it with the intercept, so along that direction ",
             "only the intercept's prior (`intercept_scale`) holds the posterior, which ",
             "then reflects that prior more than the data")
    }
    warning("The binomial response is separated by the predictors: ", why, ", and ", what,
            ". Give ", if (all(!pen)) "the coefficients" else "those coefficients", " a ",
            "shrinkage prior (`penalize`) with a slab (`slab_scale = 2.5`, the binomial ",
            "default with a built-in prior), or drop the predictors that separate the data.",
            call. = FALSE)
    return(invisible(TRUE))
  }
  warning("The binomial response is separated by the predictors: ", why, ", and a ",
          "shrinkage prior without a slab holds the coefficients along the separating ",
          "direction by its tails alone (the horseshoe's and the Cauchy's leave them ",
          "without finite means). Give the penalized coefficients a slab, ",
          "`slab_scale = 2.5` (the default of the binomial family with a built-in prior).",
          call. = FALSE)
  invisible(TRUE)
}
