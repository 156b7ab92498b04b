#' A shrinkage prior given term by term
#'
#' Wraps a per-coefficient log density so that [quorvel()] can use it with
#' the coordinate-wise update, which evaluates one coefficient at a time. A
#' prior given this way is the sum of its terms over the penalized
#' coefficients; use it rather than a joint function `function(beta, scale)`
#' whenever the coefficients are independent given `tau`, which covers every
#' scale family and the four built-in priors.
#'
#' @param fun A function `fun(u, tau)` of a numeric vector `u` of
#'   standardized coefficients divided by the global scale
#'   (\eqn{u_j = \tilde\beta_j / \tau}) and one positive number `tau`. It
#'   returns a numeric vector as long as `u`: term \eqn{j} is
#'   \eqn{\log p(\tilde\beta_j \mid \tau)} up to a constant that depends on
#'   neither \eqn{\tilde\beta_j} nor \eqn{\tau}. For a scale family with
#'   density \eqn{g}, that is `log(g(u)) - log(tau)`; a term may depend on
#'   `tau` in other ways too.
#'
#' @details
#' Per iteration with m penalized coefficients, the coordinate-wise update
#' calls `fun` on a single `u` (a vector of length 1) at each evaluation of
#' a coefficient's density, about 6.5 times per coefficient; the slice
#' update of `tau` calls it on all m coefficients at once, about 6 times,
#' and the joint scale move twice (the scaled coefficients keep their `u`,
#' but their terms need not keep their value, since a term may depend on
#' `tau` beyond its scale). Each call costs about a microsecond beyond the
#' work of `fun` itself: with p = 100 an iteration takes about 5 times as
#' long as with the built-in prior, and some 15 times less than a joint
#' function with the coordinate update, which calls it as often on all m
#' coefficients each time. The elliptical update calls a joint function
#' only a few times per iteration but is stuck under strong shrinkage and on
#' correlated designs; see "The cost of a prior written in R" in [quorvel()]
#' for the measured figures.
#'
#' `fun` is checked at the start of the chain: it must return a numeric
#' (or logical) vector of the length of `u` whose terms are all finite
#' there. During the run a term that is `NaN` or `NA` counts as log density
#' \eqn{-\infty} (outside the prior's support) and `quorvel()` warns how
#' often that happened; a value of another type or length stops the run.
#' `fun` may draw random numbers: the sampler hands R's generator over
#' around each call, so a fit stays reproducible under [set.seed()].
#'
#' @return An object of class `"quorvel_prior_terms"` holding `fun`, to give
#'   as `prior` to [quorvel()].
#' @seealso [quorvel()], whose `prior` also takes the names of the built-in
#'   priors or a joint function `function(beta, scale)`.
#' @examples
#' # a t prior with 3 degrees of freedom and scale tau
#' t3 <- prior_terms(function(u, tau) dt(u, df = 3, log = TRUE) - log(tau))
#' t3
#' set.seed(1)
#' fit <- quorvel(mpg ~ wt + hp + qsec, data = mtcars, prior = t3,
#'                n_draws = 1000, burn = 500, chains = 2)
#' coef(fit)
#'
#' # the built-in normal prior, term by term
#' normal <- prior_terms(function(u, tau) dnorm(u, log = TRUE) - log(tau))
#' @export
prior_terms <- function(fun) {
  if (!is.function(fun)) {
    abort("`fun` must be a function `function(u, tau)` returning one log density term ",
          "per coefficient, not ", show_value(fun), ".")
  }
  args <- formals(args(fun))
  if (!is.null(args) && !"..." %in% names(args) && length(args) < 2L) {
    abort("`fun` must take two arguments, `u` (the standardized coefficients divided by ",
          "tau) and `tau`; it takes ", length(args), ".")
  }
  structure(list(fun = fun), class = "quorvel_prior_terms")
}

#' @export
print.quorvel_prior_terms <- function(x, ...) {
  cat("<quorvel prior given term by term: log p(beta_j | tau) = fun(beta_j / tau, tau)>\n")
  print(x$fun, ...)
  invisible(x)
}

# The log prior of the penalized standardized coefficients `beta_pen` at the
# scale `tau` from a prior given term by term: list(value, problem), where
# `problem` is NULL when the terms are fine and otherwise the message that
# says what was wrong `where` (an error inside `fun` becomes a problem).
terms_log_prior <- function(fun, beta_pen, tau, where = "") {
  val <- tryCatch(fun(beta_pen / tau, tau), error = function(e) e)
  what <- "`prior` (made by prior_terms())"
  if (inherits(val, "error")) {
    return(list(value = NaN, problem = paste0(what, " failed ", where, ": ",
                                              conditionMessage(val))))
  }
  m <- length(beta_pen)
  problem <- if (!is.numeric(val) && !is.logical(val)) {
    paste0("must return a numeric vector of log density terms, one per coefficient; ",
           where, " it returned ", if (is.null(val)) "NULL" else paste0("a ", class(val)[1L]))
  } else if (length(val) != m) {
    paste0("must return one log density term per coefficient; ", where, ", given ", m,
           " values of `u`, it returned ", length(val))
  } else if (any(bad <- !is.finite(val))) {
    bad <- which(bad)
    shown <- utils::head(bad, 5L)
    paste0("must return finite terms ", where, "; it returned ",
           paste0(format(as.double(val[shown])), " for penalized coefficient ", shown,
                  collapse = ", "),
           if (length(bad) > 5L) paste0(" and ", length(bad) - 5L, " more not finite"))
  }
  if (!is.null(problem)) return(list(value = NaN, problem = paste0(what, " ", problem, ".")))
  list(value = sum(as.double(val)), problem = NULL)
}
