#' quorvel: sparse Bayesian linear regression with shrinkage priors
#'
#' The user function is [quorvel()]; see its help page for the model, the
#' priors and the settings, and [summary.quorvel()], [predict.quorvel()],
#' [plot.quorvel()] and [as.matrix.quorvel()] for the result.
#'
#' @keywords internal
#' @docType package
#' @name quorvel-package
#' @aliases quorvel-package
#' @useDynLib quorvel
#' @importFrom stats binomial coef confint deviance df.residual family fitted formula model.frame
#'   model.matrix nobs predict residuals sigma vcov gaussian
#' @importFrom Rcpp evalCpp
#' @importFrom cli cli_progress_bar
NULL

`%||%` <- function(a, b) if (is.null(a)) b else a

.onLoad <- function(libname, pkgname) {
  # Integrations that are more than S3 methods (see integrations.R).
  on_package_load("marginaleffects", me_register_class)
  on_package_load("parsnip", parsnip_register)
}
