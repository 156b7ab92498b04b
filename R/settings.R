# The settings of a run: the choices a user has, the updates "auto" picks,
# and the control list that the compiled run reads. Every name that crosses
# into compiled code is written here once.

# What the user may choose: the names the compiled code defines (it reads
# them back from the control list), and "auto", which resolve_updates() and
# settle_beta_update() resolve.
prior_choices <- function() native_constants()$priors
beta_update_choices <- function() c("auto", native_constants()$beta_updates)
tau_update_choices <- function() c("auto", native_constants()$tau_updates)

# The default of an argument given as the vector of its choices (as in the
# signature of quorvel.default()) means "auto".
pick_update <- function(x, choices, arg) {
  if (length(x) > 1L && is.character(x) && setequal(x, choices)) return("auto")
  check_choice(x, choices, arg)
}

# The settings of a run, checked, with their defaults and the updates chosen
# as far as they can be before the data are seen.
check_settings <- function(prior = "horseshoe", penalize = NULL, n_draws = 2000, burn = NULL,
                           thin = NULL, s0 = NULL, nu0 = NULL, tau = NULL, tau_scale = 1,
                           tau_update = "auto", tau_step = NULL,
                           progress = interactive(), beta_update = "auto",
                           chains = 4, cores = NULL, cluster = NULL, keep_draws = TRUE,
                           family = stats::gaussian(), slab_scale = NULL,
                           intercept_scale = NULL, ...) {
  check_no_extra(list(...), "quorvel()")
  # What the user gave, for refuse_unused(): quorvel.default() passes NULL
  # for the settings it was not given.
  given <- c(s0 = !missing(s0) && !is.null(s0), nu0 = !missing(nu0) && !is.null(nu0),
             tau = !is.null(tau), tau_scale = !missing(tau_scale) && !is.null(tau_scale),
             tau_step = !is.null(tau_step),
             tau_update = pick_update(tau_update, tau_update_choices(), "tau_update") != "auto",
             slab_scale = isTRUE(is.finite(slab_scale)))
  tau_scale <- tau_scale %||% 1
  # `s0`, `nu0`, `burn` and `thin` stay NULL where not given: their defaults
  # depend on the shape of the data, resolve_shape_defaults() sets them.
  prior <- resolve_prior(prior)
  family <- resolve_family(family)
  cc <- check_chains_cores(chains, cores)
  if (family$family != "gaussian") beta_update <- family_beta_update(beta_update, prior)
  updates <- resolve_updates(beta_update, tau_update, prior)
  fp <- family_priors(family, prior, slab_scale, intercept_scale)
  list(prior = prior, penalize = penalize, family = family, slab_scale = fp$slab_scale,
       intercept_scale = fp$intercept_scale,
       n_draws = check_count(n_draws, "n_draws", 1), burn = if (!is.null(burn)) check_count(burn, "burn", 0),
       thin = if (!is.null(thin)) check_count(thin, "thin", 1),
       s0 = if (!is.null(s0)) check_number(s0, "s0", 0, "a non-negative finite number"),
       nu0 = if (!is.null(nu0)) check_number(nu0, "nu0", 0, "a non-negative finite number"),
       tau = if (!is.null(tau)) check_positive(tau, "tau"),
       tau_scale = check_positive(tau_scale, "tau_scale"), tau_update = updates$tau,
       beta_update = updates$beta,
       tau_step = if (!is.null(tau_step)) check_positive(tau_step, "tau_step"),
       progress = check_flag(progress, "progress"), chains = cc$chains, cores = cc$cores,
       cluster = check_cluster(cluster), keep_draws = keep_draws, given = given)
}

# The defaults of `s0`, `nu0`, `burn` and `thin` (NULL in `settings`: not
# given), which depend on the shape of the data. With p + 1 >= n (`wide`)
# the fit can be exact and s0 = 0 leaves the posterior improper, so the
# noise precision gets a proper Gamma(1/2, rate 1/2) prior: one
# pseudo-observation at the standardized response's variance. A gaussian
# fit there also runs longer (burn-in 2000, every 3rd iteration kept, 2.7
# times the iterations): at the usual length the slowest null coefficients
# of iid designs at (100, 500) and (100, 2000) ended at R-hat 1.01-1.02 or
# bulk ESS 200-400 (bench/wide.R). What the user gave is kept.
resolve_shape_defaults <- function(settings, wide, family = "gaussian") {
  noise <- wide && family != "binomial"
  longer <- wide && family == "gaussian"
  settings$s0 <- settings$s0 %||% if (noise) wide_s0 else 0
  settings$nu0 <- settings$nu0 %||% if (noise) wide_nu0 else 0
  settings$burn <- settings$burn %||% if (longer) wide_burn else 1000L
  settings$thin <- settings$thin %||% if (longer) wide_thin else 1L
  settings
}
wide_s0 <- 1
wide_nu0 <- 1
wide_burn <- 2000L
wide_thin <- 3L

# The families beyond the gaussian run in the residual form: the coordinate
# update, or the blocked draw given the augmentation's weights for a
# built-in prior (a normal scale mixture). "auto" stays unresolved here for
# the built-in priors (family_auto_update() looks at the design) and is the
# coordinate update for a prior function or prior terms.
family_beta_update <- function(beta_update, prior) {
  beta <- pick_update(beta_update, beta_update_choices(), "beta_update")
  builtin <- is.null(prior$fun) && is.null(prior$terms)
  if (!beta %in% c("auto", "coordinate", "blocked")) {
    abort("`beta_update = \"", beta, "\"` is not available for the binomial and student ",
          "families, which draw the coefficients given the augmentation's weights; use ",
          "`beta_update = \"coordinate\"` or `\"blocked\"` (or \"auto\", the default).")
  }
  if (beta == "blocked" && !builtin) {
    abort("`beta_update = \"blocked\"` needs a built-in `prior`: it draws the ",
          "coefficients given local variances of a normal scale mixture, which a prior ",
          "function does not have. Use `beta_update = \"coordinate\"`.")
  }
  if (beta == "auto" && !builtin) "coordinate" else beta
}

# The prior: a name, and the user's joint function or NULL, and the user's
# per-coefficient function (from prior_terms()) or NULL.
resolve_prior <- function(prior) {
  if (inherits(prior, "quorvel_prior_terms")) {
    return(list(name = "terms", fun = NULL, terms = prior$fun))
  }
  if (is.function(prior)) return(list(name = "user", fun = prior, terms = NULL))
  if (!is.character(prior)) {
    abort("`prior` must be one of ", paste0("\"", prior_choices(), "\"", collapse = ", "),
          ", a function `function(beta, scale)` returning the joint log prior, or ",
          "`prior_terms(fun)` for a log density given term by term; not ",
          show_value(prior), ".")
  }
  list(name = check_choice(prior, prior_choices(), "prior"), fun = NULL, terms = NULL)
}

# The coefficient and global-scale updates, "auto" resolved as far as the
# settings allow: the elliptical update with the random walk for a user's
# joint function (which the coordinate update calls about 6 p times per
# iteration, each time on all coefficients); for the built-in priors and a
# prior given term by term the slice and scale update of tau, and a
# coefficient update that settle_beta_update() picks from n and p.
resolve_updates <- function(beta_update, tau_update, prior) {
  beta <- pick_update(beta_update, beta_update_choices(), "beta_update")
  tau <- pick_update(tau_update, tau_update_choices(), "tau_update")
  if (beta == "auto" && !is.null(prior$fun)) beta <- "elliptical"
  if (beta == "blocked" && (!is.null(prior$fun) || !is.null(prior$terms))) {
    abort("`beta_update = \"blocked\"` needs a built-in `prior`: it draws the ",
          "coefficients given local variances of a normal scale mixture, which a prior ",
          "function does not have. Use `beta_update = \"coordinate\"` or `\"elliptical\"`.")
  }
  if (tau == "auto") tau <- if (beta == "elliptical") "random_walk" else "slice"
  if (tau == "slice" && beta == "elliptical") {
    abort("`tau_update = \"slice\"` runs only with the coordinate, mixed or blocked ",
          "update: its joint scale move uses the state that they keep. Use ",
          "`tau_update = \"random_walk\"` with the elliptical update.")
  }
  list(beta = beta, tau = tau)
}

# The automatic coefficient update, by auto_beta_update() (R/blocked.R);
# a prior given term by term (whose sweep costs about 6.5 R calls per
# coefficient) has no local variances, so not the blocked update. Of the
# choices, the mixed update (a coordinate sweep plus an elliptical move,
# cheap at small p) needs least squares, n >= p + 2, and beyond mixed_max_p
# predictors the elliptical move costs as much as the sweep and adds little
# under strong shrinkage.
settle_beta_update <- function(beta_update, n, p, form, XtX = NULL, blocks = TRUE) {
  if (beta_update != "auto") return(beta_update)
  auto_beta_update(n, p, form, XtX, blocks)
}
mixed_max_p <- 30L

# "gram" keeps g = X'X beta (O(p) per coordinate, p x p memory); "residual"
# keeps y - X beta (O(n) per coordinate, n x p memory) and never forms X'X.
# The residual form is chosen when p > 2 n, and only the coordinate update
# can use it; options(quorvel.state_form = "gram" or "residual") forces one.
state_form <- function(x, weights, beta_update) {
  if (!beta_update %in% c("auto", "coordinate")) return("gram")
  forced <- getOption("quorvel.state_form", "auto")
  if (!identical(forced, "auto")) {
    return(check_choice(forced, c("gram", "residual"), "options(quorvel.state_form)"))
  }
  n <- if (is.null(weights)) nrow(x) else sum(weights > 0)
  if (ncol(x) > 2 * n) "residual" else "gram"
}

# The control list of one chain's compiled run: the start `init` (beta,
# sigma, tau on the standardized scale) and the settings, with the updates
# and the prior given by name.
native_control <- function(settings, init, pen, beta_update, progress) {
  out <- list(beta = init$beta, sigma = init$sigma, tau = init$tau, penalize = as.double(pen),
       prior = if (settings$prior$name %in% prior_choices()) settings$prior$name else "horseshoe",
       prior_fun = settings$prior$fun, prior_terms = settings$prior$terms, s0 = settings$s0,
       nu0 = settings$nu0,
       tau_scale = settings$tau_scale, n_draws = settings$n_draws, burn = settings$burn,
       thin = settings$thin, tau_update = settings$tau_update,
       tau_step = settings$tau_step %||% NA_real_, beta_update = beta_update,
       progress = progress)
  if (beta_update == "blocked") out <- c(out, block_settings(settings$family$family %||% "gaussian"))
  # No slab (Inf) is the run without the element, as before slabs existed.
  if (is.finite(settings$slab_scale %||% Inf)) out$slab_scale <- settings$slab_scale
  out
}
