# Methods that let the packages Bayesian modellers use to explain and to
# choose take a fit: emmeans, marginaleffects, parsnip and projpred. Like
# those of interop.R they are registered only when their package is loaded,
# so none of them is needed until it is used.

#' Estimated marginal means, marginal effects, tidymodels and projection
#' predictive selection
#'
#' A quorvel fit made with a formula can be given to the functions of the
#' emmeans and marginaleffects packages, and quorvel is a parsnip engine;
#' these methods are registered when the package concerned is loaded, so
#' none of them is needed to install quorvel.
#'
#' @section emmeans:
#' `emmeans::emmeans(fit, ~ g)`, `pairs()`, `contrast()`, `emtrends()` and
#' the rest of emmeans work on the posterior draws, as emmeans does for
#' rstanarm: the basis hands over the draws of the coefficients
#' (`post.beta`), their posterior means as the estimate and their covariance,
#' with infinite degrees of freedom. Summaries therefore give posterior
#' medians and highest posterior density intervals of each linear function of
#' the coefficients, and `coda::as.mcmc()` of an emmeans result gives its
#' draws. Binomial fits carry their logit link, so `type = "response"` (or
#' `regrid()`) gives probabilities, each draw transformed. Needs a formula
#' fit whose data can be found again from its call, as for [lm()], and the
#' draws of every coefficient (not a fit made with `keep_draws`). Offsets
#' given as `offset()` terms of the formula are taken by emmeans' reference
#' grid; a fit's `offset` argument is not.
#'
#' @param object A `"quorvel"` fit.
#' @param trms,xlev,grid Passed by emmeans: the terms of the model, the
#'   levels of its factors and the reference grid.
#' @param ... Passed on by the packages' generics; unused.
#' @examples
#' set.seed(1)
#' d <- transform(mtcars, cyl = factor(cyl))
#' fit <- quorvel(mpg ~ cyl + wt, data = d, n_draws = 1000, burn = 500, chains = 2)
#' if (requireNamespace("emmeans", quietly = TRUE)) {
#'   emm <- emmeans::emmeans(fit, ~ cyl)
#'   print(emm)
#'   print(pairs(emm))
#' }
#' @name quorvel-integrations
NULL

# What a package that rebuilds the design from new data needs of the fit:
# a formula, and the draws of every coefficient.
need_formula_draws <- function(object, what) {
  if (is.null(object$terms)) {
    abort(what, " needs a formula fit, whose design it can rebuild at new data; fit with ",
          "`quorvel(y ~ ., data)`.")
  }
  need_all_draws(object, what)
}

#' @rdname quorvel-integrations
#' @exportS3Method emmeans::recover_data
recover_data.quorvel <- function(object, ...) {
  # emmeans reports an error here as a missing `data`: its way to say why
  # is a returned message.
  why <- tryCatch(need_formula_draws(object, "emmeans"), error = conditionMessage)
  if (is.character(why)) return(why)
  emmeans::recover_data(object$call, stats::delete.response(object$terms),
                        object$na.action, ...)
}

#' @rdname quorvel-integrations
#' @exportS3Method emmeans::emm_basis
emm_basis.quorvel <- function(object, trms, xlev, grid, ...) {
  need_formula_draws(object, "emmeans")
  m <- stats::model.frame(trms, grid, na.action = stats::na.pass, xlev = xlev)
  X <- stats::model.matrix(trms, m, contrasts.arg = object$contrasts)
  unknown <- setdiff(colnames(X), colnames(object$draws))
  if (length(unknown)) {
    abort("emmeans built the design columns ", paste0("`", unknown, "`", collapse = ", "),
          " that the fit does not have; give emmeans the data the fit was made from.")
  }
  samp <- object$draws[, colnames(X), drop = FALSE]
  attr(samp, "n.chains") <- fit_chains(object)$chains
  fam <- family.quorvel(object)
  misc <- list()
  if (!identical(fam$link, "identity")) {
    misc$tran <- fam$link
    misc$inv.lbl <- if (fam$family == "binomial") "prob" else "response"
  }
  # matrix(NA) is emmeans' "every linear function is estimable": the fit has
  # no aliased columns.
  list(X = X, bhat = colMeans(samp), nbasis = matrix(NA), V = stats::cov(samp),
       dffun = function(k, dfargs) Inf, dfargs = list(), misc = misc, post.beta = samp)
}

#' @section marginaleffects:
#' `marginaleffects::predictions(fit)`, `comparisons()`, `slopes()`,
#' `avg_predictions()`, `avg_comparisons()`, `avg_slopes()` and their
#' `plot_*()` functions work from the posterior draws, as marginaleffects
#' does for rstanarm and brms: every draw of the regression function at the
#' rows marginaleffects asks for (the fit's data, or `newdata` and
#' [marginaleffects::datagrid()]) is handed over, so each estimate is the
#' posterior median of its draws and its interval the central posterior
#' interval (marginaleffects' defaults, options
#' `marginaleffects_posterior_center` and
#' `marginaleffects_posterior_interval`);
#' [marginaleffects::get_draws()] returns the draws. `type` is
#' `"response"` (the probability for binomial fits) or `"link"` (the linear
#' predictor). Slopes are finite differences computed draw by draw, as
#' marginaleffects always computes them. Averages over rows (`avg_*()`,
#' `by`) need collapse >= 2.0.18 and backports >= 1.5.0, which
#' marginaleffects checks only when called. When marginaleffects is loaded,
#' `"quorvel"` is added to its option `marginaleffects_model_classes`, the
#' way it documents for classes it does not know itself.
#'
#' @param model A `"quorvel"` fit.
#' @param newdata The rows marginaleffects predicts at.
#' @param type `"response"` or `"link"`.
#' @param coefs Coefficients to predict with, named as the fit's.
#' @examples
#' # (marginaleffects averages draws with collapse >= 2.0.18)
#' if (requireNamespace("marginaleffects", quietly = TRUE) &&
#'     requireNamespace("collapse", quietly = TRUE) &&
#'     utils::packageVersion("collapse") >= "2.0.18") {
#'   print(marginaleffects::avg_slopes(fit, variables = "wt"))
#'   print(marginaleffects::avg_comparisons(fit, variables = "cyl"))
#' }
#' @rdname quorvel-integrations
#' @exportS3Method marginaleffects::get_predict
get_predict.quorvel <- function(model, newdata, type = "response", ...) {
  need_formula_draws(model, "marginaleffects")
  type <- check_choice(type %||% "response", c("response", "link"), "type")
  eta <- linpred_draws(model, newdata)
  draws <- if (type == "response") inverse_link(model, eta) else eta
  out <- data.frame(rowid = if ("rowid" %in% names(newdata)) newdata$rowid else
                      seq_len(ncol(draws)),
                    estimate = apply(draws, 2L, stats::median))
  attr(out, "posterior_draws") <- t(unname(draws))
  out
}

#' @rdname quorvel-integrations
#' @exportS3Method marginaleffects::get_coef
get_coef.quorvel <- function(model, ...) model$coefficients

# A fit of the one draw `coefs`, so that predictions from it are those of
# these coefficients.
#' @rdname quorvel-integrations
#' @exportS3Method marginaleffects::set_coef
set_coef.quorvel <- function(model, coefs, ...) {
  fit <- subset_draws(model, 1L)
  fit$draws[1L, names(coefs)] <- coefs
  fit$coefficients[names(coefs)] <- coefs
  fit
}

# No covariance for the delta method: the intervals come from the draws.
#' @rdname quorvel-integrations
#' @exportS3Method marginaleffects::get_vcov
get_vcov.quorvel <- function(model, ...) NULL

# The data marginaleffects predicts at by default, through insight (whose
# guess from the call warns): the data frame the fit was made from when it
# can be found again with the fit's rows, its model frame otherwise.
#' @rdname quorvel-integrations
#' @param x A `"quorvel"` fit.
#' @exportS3Method insight::get_data
get_data.quorvel <- function(x, ...) {
  d <- tryCatch(eval(x$call$data, environment(x$terms)), error = function(e) NULL)
  if (is.data.frame(d) && nrow(d) == NROW(x$y)) return(d)
  model.frame.quorvel(x)
}

# marginaleffects refuses a class it does not know unless its option names
# it.
me_register_class <- function(...) {
  known <- getOption("marginaleffects_model_classes")
  if (!"quorvel" %in% known) options(marginaleffects_model_classes = c(known, "quorvel"))
}

# Runs `fun` when `pkg` is loaded: now if it already is, and on each later
# load of it. A failure (a changed API of that package) warns rather than
# stopping quorvel or that package from loading.
on_package_load <- function(pkg, fun) {
  run <- function(...) {
    tryCatch(fun(), error = function(e) {
      warning("quorvel could not register its methods for ", pkg, ": ",
              conditionMessage(e), call. = FALSE)
    })
  }
  if (isNamespaceLoaded(pkg)) run()
  setHook(packageEvent(pkg, "onLoad"), run)
}

#' @section parsnip (tidymodels):
#' When parsnip is loaded, `"quorvel"` is an engine of
#' `parsnip::linear_reg()` (mode `"regression"`, the Gaussian family) and
#' `parsnip::logistic_reg()` (mode `"classification"`, `family = binomial()`
#' on a two-level factor outcome, whose second level is the event, as for
#' [glm()]). The model is fitted by [quorvel()] through its formula
#' interface; its arguments (`prior`, `n_draws`, `chains`, ...) are given to
#' `set_engine("quorvel", ...)`. `predict()` gives `.pred`, the posterior mean
#' of the regression function at the new rows, for `linear_reg()`, and
#' `.pred_class` and `.pred_<level>` from the posterior mean of the
#' probability for `logistic_reg()`; `type = "conf_int"` gives central
#' credible intervals of the regression function. parsnip's `penalty` and
#' `mixture` have no meaning here, and case weights are not taken. Fits in
#' a workflow reproduce under `set.seed()`, resample by resample with
#' `tune::fit_resamples()`, which gives each resample its own random-number
#' stream.
#' @examples
#' if (requireNamespace("parsnip", quietly = TRUE) &&
#'     requireNamespace("workflows", quietly = TRUE)) {
#'   model_def <- parsnip::set_engine(parsnip::linear_reg(), "quorvel", n_draws = 500,
#'                               chains = 2)
#'   wf <- workflows::add_formula(workflows::add_model(workflows::workflow(), model_def),
#'                                mpg ~ wt + hp)
#'   set.seed(2)
#'   wf_fit <- suppressWarnings(parsnip::fit(wf, data = mtcars))
#'   predict(wf_fit, mtcars[1:3, ])
#' }
#' @name quorvel-integrations
NULL

# Makes "quorvel" an engine of parsnip's linear_reg() and logistic_reg(),
# once per session of parsnip.
parsnip_register <- function(...) {
  for (model in c("linear_reg", "logistic_reg")) {
    if ("quorvel" %in% parsnip::show_engines(model)$engine) next
    mode <- if (model == "linear_reg") "regression" else "classification"
    parsnip::set_model_engine(model, mode, "quorvel")
    parsnip::set_dependency(model, eng = "quorvel", pkg = "quorvel", mode = mode)
    parsnip::set_fit(model, mode, "quorvel", list(
      interface = "formula", protect = c("formula", "data"),
      func = c(pkg = "quorvel", fun = "quorvel"),
      defaults = if (mode == "classification") list(family = quote(stats::binomial())) else
        list()))
    parsnip::set_encoding(model, mode, "quorvel", options = list(
      predictor_indicators = "traditional", compute_intercept = TRUE,
      remove_intercept = TRUE, allow_sparse_x = FALSE))
    # `...`: the arguments of predict.quorvel()
    pred <- function(what, post = NULL, ...) {
      parsnip::set_pred(model, mode, "quorvel", what, value = list(
        pre = NULL, post = post, func = c(fun = "predict"),
        args = list(object = quote(object$fit), newdata = quote(new_data), ...)))
    }
    pred("conf_int", post = parsnip_interval, interval = "credible",
         level = quote(level), type = "response")
    if (mode == "regression") {
      pred("numeric", type = "response")
    } else {
      pred("class", post = parsnip_class, type = "response")
      pred("prob", post = parsnip_prob, type = "response")
    }
  }
}

# parsnip's predictions from predict.quorvel()'s: the class of the larger
# posterior mean probability (the second level is the event), the
# probabilities of both levels, and the bounds of the credible intervals.
parsnip_class <- function(x, object) {
  lev <- object$lvl
  factor(ifelse(x >= 0.5, lev[2L], lev[1L]), levels = lev)
}

parsnip_prob <- function(x, object) {
  x <- unname(x)
  stats::setNames(data.frame(1 - x, x), object$lvl)
}

parsnip_interval <- function(x, object) {
  out <- data.frame(.pred_lower = unname(x[, "lwr"]), .pred_upper = unname(x[, "upr"]))
  if (!is.null(object$lvl)) {
    # parsnip's intervals of a classifier are those of the event's probability
    names(out) <- paste0(names(out), "_", object$lvl[2L])
  }
  out
}

#' @section projpred:
#' `projpred::get_refmodel(fit)` makes a Gaussian or binomial formula fit a
#' reference model, so that `projpred::varsel(fit)`, `cv_varsel(fit)` and
#' `project(fit, ...)` work: its draws of the linear predictor (and of
#' `sigma` for a Gaussian fit) are what the submodels are projected onto.
#' `cv_varsel(fit, cv_method = "kfold")` refits quorvel on each fold with the
#' fit's settings; the default `cv_method = "LOO"` needs no refit. A binomial
#' fit's response must be 0/1 (numbers, logical or a factor, whose second
#' level is a success); fits with weights or an `offset` argument, and
#' Student-t fits (projpred has no projection for that family), are refused
#' with the reason. [selection()] summarises the draws under the prior;
#' projpred's selection is the one to decide which predictors to keep.
#' @exportS3Method projpred::get_refmodel
#' @rdname quorvel-integrations
get_refmodel.quorvel <- function(object, ...) {
  need_formula_draws(object, "projpred")
  fam <- family_name(object)
  if (fam == "student") {
    abort("projpred has no projection onto Student-t submodels, so a fit with ",
          "`family = student()` cannot be its reference model; fit the Gaussian ",
          "family for projpred.")
  }
  if (!is.null(object$weights) || !is.null(fit_expression(object, "offset"))) {
    abort("projpred takes a quorvel fit without weights or an `offset` argument.")
  }
  if (fam == "binomial" && !identical(object$response_form, "binary")) {
    abort("projpred takes a binomial quorvel fit of a 0/1 response, not of ",
          "successes and failures or proportions.")
  }
  data <- get_data.quorvel(object)
  lhs <- object$terms[[2L]]
  env <- environment(object$terms)
  extract <- function(object, newdata = NULL, wrhs = NULL, orhs = NULL,
                      extract_y = TRUE) {
    if (is.null(newdata)) newdata <- data
    n <- nrow(newdata)
    side <- function(f, default) {
      if (is.null(f)) return(rep(default, n))
      if (inherits(f, "formula")) return(eval(f[[length(f)]], newdata, env))
      f
    }
    y <- if (extract_y) eval(lhs, newdata, env)
    # a factor by the fit's levels, the second a success
    if (is.factor(y) || is.character(y)) y <- as.numeric(factor(y, object$ylevels)) - 1
    if (is.logical(y)) y <- as.numeric(y)
    list(y = y, weights = side(wrhs, 1), offset = side(orhs, 0))
  }
  predfun <- function(fit, newdata = NULL) t(linpred_draws(fit, newdata))
  refit <- function(folds) {
    lapply(sort(unique(folds)), function(k) {
      call <- object$call
      call$data <- data[folds != k, , drop = FALSE]
      eval(call, env)
    })
  }
  projpred::init_refmodel(
    object, data = data, formula = stats::formula(object$terms),
    family = if (fam == "binomial") stats::binomial() else stats::gaussian(),
    ref_predfun = predfun, extract_model_data = extract, cvfun = refit,
    dis = if (fam == "gaussian") object$sigma, ...)
}
