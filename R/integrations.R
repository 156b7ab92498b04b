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
