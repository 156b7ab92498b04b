#' Sparse Bayesian linear regression with shrinkage priors
#'
#' Fits a linear model with a shrinkage prior of global scale `tau` on the
#' chosen coefficients and a flat prior on the others, by Markov chain Monte
#' Carlo in compiled code. Every random number comes from R's generator, so
#' [set.seed()] reproduces a fit exactly.
#'
#' @section The model:
#' For observation \eqn{i} with predictors \eqn{x_i}, precision weight
#' \eqn{w_i} (1 without `weights`) and offset \eqn{o_i} (0 without one),
#' \deqn{y_i = o_i + \alpha + x_i'\beta + e_i, \quad e_i \sim N(0, \sigma^2 / w_i).}
#' The priors are stated on the *standardized scale*: each column of the
#' design is centred at its (weighted) mean and divided by its (weighted)
#' standard deviation, the response likewise, so the standardized
#' coefficients are \eqn{\tilde\beta_j = \beta_j s_j / s_y} and the noise scale
#' \eqn{\tilde\sigma = \sigma / s_y}, where \eqn{s_j} and \eqn{s_y} are the
#' standard deviations (weights taken relative to their mean). With
#' \eqn{u_j = \tilde\beta_j / \tau}, each penalized coefficient has the density
#' \itemize{
#'   \item `"horseshoe"`: \eqn{p(\tilde\beta_j \mid \tau) \propto \tau^{-1} \log(1 + 2 / u_j^2)},
#'     a closed-form approximation of the horseshoe: a pole at zero and
#'     Cauchy-like tails;
#'   \item `"laplace"`: \eqn{(2\tau)^{-1} \exp(-|u_j|)};
#'   \item `"normal"`: \eqn{N(0, \tau^2)};
#'   \item `"cauchy"`: \eqn{\{\pi \tau (1 + u_j^2)\}^{-1}};
#'   \item a function: `prior(beta, scale)` returns \eqn{\log p(\tilde\beta \mid \tau)}
#'     up to a constant, for the penalized standardized coefficients `beta`
#'     at the scales `scale` (every entry `tau`), both one-column matrices.
#' }
#' The global scale has a half-normal prior, \eqn{\tau \sim N^+(0, \code{tau\_scale}^2)},
#' on the standardized scale (default `tau_scale = 1`). The intercept
#' \eqn{\alpha} and the coefficients not penalized have flat priors. The
#' noise precision has \eqn{1/\tilde\sigma^2 \sim \mathrm{Gamma}(\code{nu0}/2,
#' \mathrm{rate} = \code{s0}/2)}; the default `s0 = nu0 = 0` is the usual
#' \eqn{p(\sigma) \propto 1/\sigma}. With nothing penalized the posterior is
#' that of the classical flat-prior regression: \eqn{(\alpha, \beta)} is
#' multivariate t around least squares with \eqn{n - p - 1} degrees of freedom.
#'
#' @section The sampler:
#' Each iteration
#' \enumerate{
#'   \item moves the standardized coefficients: with `beta_update = "coordinate"`
#'     each coefficient in turn from its
#'     exact conditional law by a univariate slice draw with stepping out and
#'     shrinkage (Neal 2003), starting from a width of its likelihood sd
#'     \eqn{\tilde\sigma / \sqrt{(X'X)_{jj}}}; coefficients without shrinkage are
#'     drawn from their normal conditional directly. With
#'     `beta_update = "elliptical"` the whole vector moves by
#'     elliptical slice sampling: the Gaussian likelihood (centred on least
#'     squares) defines the ellipse, the shrinkage prior the slice, and the
#'     bracket is shrunk until a point is accepted. `beta_update = "mixed"`
#'     makes a coordinate sweep and then an elliptical move. `loops` counts
#'     the shrinks (of the whole iteration);
#'   \item draws the noise precision from its conditional gamma law with the
#'     intercept integrated out: shape \eqn{(n - 1 + \code{nu0})/2}, rate
#'     \eqn{(\mathrm{RSS} + \code{s0})/2};
#'   \item moves `tau` (see below).
#' }
#' The intercept of each kept draw is then drawn from its conditional law,
#' \eqn{\alpha \mid \beta, \sigma \sim N(\bar y - \bar x'\beta, \sigma^2 / \sum_i w_i)},
#' with weighted means \eqn{\bar y} (of \eqn{y - o}) and \eqn{\bar x}.
#' A log prior that is NaN or NA where the chain proposes counts as minus
#' infinity (outside the prior's support); `quorvel()` warns how often that
#' happened. The chain starts at the least-squares coefficients of the
#' standardized data and their residual scale, and `tau` by default at the
#' mode, over `tau > 0`, of its conditional density given them; a start
#' where the log prior is not finite is refused.
#'
#' **Global-scale updates.** `tau_update = "slice"` (the default with the
#' coordinate and mixed updates) draws \eqn{\log\tau} from its conditional law by a
#' slice draw, then makes a joint scale move: the penalized coefficients of a
#' fixed set \eqn{S} and `tau` are multiplied by a common \eqn{s}, with
#' \eqn{\log s} normal, accepted by the Metropolis rule. This keeps
#' \eqn{u_j = \tilde\beta_j / \tau} on \eqn{S} and moves `tau` along the ridge
#' where it and the small coefficients shrink together, which one-coefficient
#' updates cross only slowly. \eqn{S} holds the coefficients whose mean
#' \eqn{|u_j|} over the second half of the burn-in is below 10 (those the
#' prior rather than the data determine); it and the step of \eqn{\log s}
#' (adapted toward an acceptance of 0.3, starting at `tau_step` or 0.5) are
#' fixed after the burn-in. The acceptance and step reported are the scale
#' move's. `tau_update = "random_walk"` (the default with the elliptical
#' update) proposes \eqn{\log\tau^* = \log\tau + h z} and accepts by the Metropolis
#' rule; during the burn-in the step \eqn{h} adapts toward an acceptance rate
#' of 0.44, and it is held fixed afterwards, so the kept draws form a
#' time-homogeneous Markov chain. `tau_update = "independence"` proposes from
#' a gamma law fitted to the conditional density of `tau` on a grid from
#' 0.0001 to 0.1 in each of the first 50 iterations; the fit uses log
#' densities divided by their sum, which degenerates when those have mixed
#' signs (common with the Laplace and normal priors), and a proposal that
#' puts no mass where the posterior of `tau` lies leaves `tau` nearly fixed.
#' For this update the default start is kept inside the grid, and a fit whose
#' `tau` moves rarely or never after the burn-in warns that its draws are
#' unreliable. Whatever the update, a `tau` that never moved after the burn-in
#' is reported, and with nothing penalized `tau` plays no role and is not
#' reported.
#'
#' **Choosing the coefficient update.** By default (`"auto"`) the built-in
#' priors get the mixed update when \eqn{p \le 30} and \eqn{n \ge p + 2}
#' and the coordinate update otherwise; a user function gets the elliptical
#' update. The coordinate update mixes far
#' better under strong shrinkage (the horseshoe and Cauchy priors, many
#' predictors, correlated designs), where the elliptical update's single move
#' of the whole vector barely moves the small coefficients; one sweep costs
#' \eqn{O(p^2)} like an elliptical step and needs no factor of X'X. With a
#' user `prior` function it calls the function about 6 times per coefficient
#' and iteration (each call on all penalized coefficients with one changed),
#' against a few times per iteration for the elliptical update, so it is the
#' better choice there only when the function is cheap or the elliptical
#' update mixes badly. A sweep moves one coefficient at a time, so two
#' strongly correlated columns (`rad` and `tax` in `MASS::Boston`) move
#' slowly along their ridge; the elliptical move of the mixed update crosses
#' it, at the cost of an extra \eqn{O(p^2)} step that pays off with few
#' predictors and costs more than it gains at \eqn{p \approx 100} under the
#' horseshoe. For \eqn{p > 2n} the coordinate update keeps the
#' residual \eqn{y - X\beta} (\eqn{O(n)} per coefficient) and never forms the
#' \eqn{p \times p} matrix X'X; `options(quorvel.state_form = "gram")` or
#' `"residual"` forces one form.
#'
#' **More predictors than observations.** The coordinate update also fits
#' \eqn{n < p + 2}, where least squares does not exist. The fit can then be
#' exact, so `s0 = 0` makes the posterior improper and is refused: give a
#' positive `s0` (for example `s0 = 1, nu0 = 1`). Unpenalized columns must
#' stay fewer than \eqn{n - 1} and of full rank. The chain starts at the ridge
#' coefficients with penalty 1 on the standardized scale and at the response's
#' standard deviation for `sigma`.
#'
#' @section Several chains:
#' `chains` chains (default 4) run from dispersed starting points: chain
#' \eqn{k} starts at the least-squares coefficients plus 1.5 standard errors
#' times standard normal noise (the ridge start plus 10 % of its largest
#' coefficient times such noise when \eqn{n < p + 2}), the noise scale times
#' \eqn{\exp(0.2 u_k)} and `tau` times \eqn{\exp(v_k)}, with \eqn{u_k, v_k}
#' standard normal; a start that a user prior does not accept is replaced by
#' the single-chain start. Each chain runs on its own L'Ecuyer-CMRG stream
#' seeded from one number drawn from the session's generator, so a fit is
#' reproducible under [set.seed()] for a given number of chains whatever
#' `cores` is. Up to `cores` chains (default `getOption("mc.cores", 1)`) run
#' at a time in worker processes of the parallel package (forked on
#' Unix-alikes, a socket cluster elsewhere); workers show no progress bar,
#' and with `progress` the session reports each chain as it ends. An
#' interrupt stops every worker. `chains = 1` runs in the session on the
#' session's own generator.
#'
#' After the run `quorvel()` warns when any draw is NaN or infinite, and when
#' a rank-normalized split R-hat exceeds 1.01 or a bulk or tail effective
#' sample size is below 100 per chain (Vehtari et al. 2021), naming the worst
#' few parameters and roughly how much longer to run; [summary.quorvel()]
#' shows these diagnostics for every parameter.
#'
#' @param x For the default method, a numeric matrix of predictors (no
#'   intercept column, distinct column names other than `sigma` and `tau`),
#'   one row per observation. For methods, a `"quorvel"` fit.
#' @param y Numeric response vector, one value per row of `x`.
#' @param formula A model formula such as `y ~ x1 + x2`; factors and
#'   interactions are expanded by [model.matrix()], and `offset()` terms are
#'   added to the linear predictor with coefficient 1, as in [lm()]. An
#'   intercept is always fitted: a formula without one is refused.
#' @param data A data frame holding the variables of `formula`.
#' @param subset Optional expression selecting the rows to use, as in [lm()].
#' @param weights Optional precision weights, non-negative, as in [lm()]:
#'   observation \eqn{i} has noise variance \eqn{\sigma^2 / w_i}. Rows of
#'   weight 0 do not enter the fit (nor the count of observations).
#' @param offset Optional known component of the linear predictor, one value
#'   per observation, as in [lm()]; formula fits may also use `offset()` terms.
#' @param na.action How to treat missing values, as in [lm()]; the default
#'   (`na.omit` unless `options("na.action")` says otherwise) drops incomplete
#'   rows, and `na.exclude` pads [fitted()] and [residuals()] with `NA`.
#' @param prior The shrinkage prior: `"horseshoe"`, `"laplace"`, `"normal"` or
#'   `"cauchy"` (see The model), or a function `function(beta, scale)`
#'   returning the log prior density (one number) of the penalized
#'   coefficients. The function is called a few times per iteration with the
#'   elliptical update (and 1000 times more in each of the first 50 iterations
#'   of the independence update), about 6 p times with the coordinate update,
#'   so keep it cheap.
#' @param penalize Which coefficients get the shrinkage prior; the others get a
#'   flat prior. `NULL` (default) for all; `TRUE`/`FALSE` for all/none; term
#'   labels or column names (a factor's term covers all its columns); a
#'   logical vector over the columns of the design (without the intercept),
#'   matched by name when it has names (then every column must be named); or
#'   column indices.
#' @param n_draws Number of draws to keep (default 2000).
#' @param burn Number of burn-in iterations discarded before the first kept
#'   draw (default 1000).
#' @param thin Keep every `thin`-th iteration after the burn-in (default 1).
#' @param s0,nu0 Prior of the noise precision, see The model. A small
#'   positive `s0` keeps a near-perfect fit from degenerating.
#' @param tau Starting global scale on the standardized scale, a positive
#'   number; `NULL` (default) starts at the mode described in The sampler.
#'   This is only a start: the prior of `tau` is set by `tau_scale`.
#' @param tau_scale Scale of the half-normal prior of `tau` on the
#'   standardized scale (default 1). Smaller values favour sparser fits.
#' @param tau_update `"auto"` (default: `"slice"` with the coordinate update,
#'   `"random_walk"` with the elliptical one), `"slice"`, `"random_walk"` or
#'   `"independence"`, see The sampler.
#' @param tau_step Starting step size of the random walk on `log(tau)`
#'   (`NULL`, the default, uses `2.4 / sqrt(m)` for `m` penalized terms), or
#'   of the slice update's scale move on `log(s)` (`NULL`: 0.5). Adapted
#'   during the burn-in; ignored by the independence update.
#' @param beta_update `"auto"` (default: `"mixed"` or `"coordinate"` for the
#'   built-in priors, `"elliptical"` for a user function), `"coordinate"`,
#'   `"mixed"` or `"elliptical"`, see The sampler.
#' @param chains Number of chains (default 4), see Several chains.
#' @param cores Number of chains run at a time in worker processes (default
#'   `getOption("mc.cores", 1)`).
#' @param progress Show a progress bar (phase, iteration and time left)?
#'   Default: only in interactive sessions.
#' @param ... Passed from the generic to the methods, and from the formula
#'   method to the default method (the settings above).
#'
#' @return An object of class `"quorvel"`: a list with the posterior means
#'   `coefficients` (intercept first), `fitted.values`, `residuals`, the
#'   draws (`draws`, a matrix of coefficients; `sigma`, `tau` and `loops`,
#'   the number of bracket shrinks per kept iteration; the chains one after
#'   another), `prior`, `penalize`, `settings` (with `chains` and `n_draws`
#'   per chain), `tau_info` (update, acceptance rate and step size averaged
#'   over the chains and per chain, start, whether `tau` applies and whether
#'   it stayed fixed in some chain), `diagnostics` (R-hat, bulk and tail ESS
#'   and Monte Carlo standard error of each parameter), the data `x`,
#'   `y`, `weights` and `offset`, and `call`; formula fits also hold `terms`,
#'   `model`, `xlevels`, `contrasts` and `na.action`. See [summary.quorvel()],
#'   [predict.quorvel()], [plot.quorvel()] and [as.matrix.quorvel()] for what
#'   to do with it.
#'
#' @examples
#' set.seed(1)
#' fit <- quorvel(mpg ~ wt + hp + qsec, data = mtcars)
#' fit
#' summary(fit)
#'
#' # with nothing penalized the fit reproduces least squares and its spread
#' set.seed(1)
#' flat <- quorvel(mpg ~ wt, data = mtcars, penalize = FALSE)
#' confint(flat)
#' confint(lm(mpg ~ wt, data = mtcars))
#'
#' # matrix interface, Laplace prior on two of the columns only
#' x <- as.matrix(swiss[, -1])
#' set.seed(2)
#' fit2 <- quorvel(x, swiss$Fertility, prior = "laplace",
#'                 penalize = c("Agriculture", "Examination"))
#' coef(fit2)
#'
#' # more predictors than observations: 60 rows, 200 columns, 5 effects
#' set.seed(4)
#' xw <- matrix(rnorm(60 * 200), 60, 200)
#' yw <- drop(xw[, 1:5] %*% c(3, -2, 2, -1.5, 1)) + rnorm(60)
#' wide <- quorvel(xw, yw, s0 = 1, nu0 = 1, n_draws = 1000, burn = 500)
#' head(coef(wide), 8)
#'
#' # a prior given as a function: normal log density with scale tau
#' lp <- function(beta, scale) sum(dnorm(beta, 0, scale, log = TRUE))
#' set.seed(3)
#' fit3 <- quorvel(mpg ~ wt + hp, data = mtcars, prior = lp)
#' @export
quorvel <- function(x, ...) UseMethod("quorvel")

#' @rdname quorvel
#' @export
quorvel.formula <- function(formula, data, prior = "horseshoe", ..., subset, weights,
                            na.action, offset) {
  # A chunk function or a database: read in chunks, see regression_stats().
  if (!missing(data) && is_chunk_source(data)) return(fit_from_source(match.call(), parent.frame()))
  cl <- match.call()
  cl[[1L]] <- as.name("quorvel")
  mf <- match.call(expand.dots = FALSE)
  keep <- match(c("formula", "data", "subset", "weights", "na.action", "offset"),
                names(mf), 0L)
  mf <- mf[c(1L, keep)]
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  # `data` was evaluated above: bind its value rather than evaluate it again.
  if (!missing(data)) mf$data <- quote(data)
  mf <- eval(mf, if (missing(data)) parent.frame() else
    list2env(list(data = data), parent = parent.frame()))
  terms <- attr(mf, "terms")
  if (attr(terms, "intercept") == 0L) {
    abort("`formula` has no intercept; quorvel() always fits one because it works on ",
          "centred data. Remove `- 1` or `+ 0` from the formula.")
  }
  if (attr(terms, "response") == 0L) {
    abort("`formula` has no response; write it as `response ~ predictors`.")
  }
  y <- stats::model.response(mf)
  if (!is.numeric(y) && !is.logical(y)) {
    abort("The response of `formula` must be numeric, not ", class(y)[1L], ".")
  }
  xm <- stats::model.matrix(terms, mf)
  assign <- attr(xm, "assign")
  contrasts <- attr(xm, "contrasts")
  icpt <- colnames(xm) == "(Intercept)"
  x <- xm[, !icpt, drop = FALSE]
  rm(xm)
  assign <- assign[!icpt]
  if (ncol(x) == 0L) {
    abort("`formula` has no predictors; quorvel() needs at least one besides the ",
          "intercept.")
  }
  fit <- quorvel_fit(x, y, prior = prior, ..., weights = stats::model.weights(mf),
                     offset = stats::model.offset(mf), assign = assign,
                     term_labels = attr(terms, "term.labels"))
  fit$call <- cl
  fit$terms <- terms
  fit$model <- mf
  fit$xlevels <- stats::.getXlevels(terms, mf)
  fit$contrasts <- contrasts
  fit$na.action <- attr(mf, "na.action")
  fit
}

#' @rdname quorvel
#' @export
quorvel.default <- function(x, y, prior = "horseshoe", penalize = NULL, n_draws = 2000,
                            burn = 1000, thin = 1, s0 = 0, nu0 = 0, tau = NULL,
                            tau_scale = 1,
                            tau_update = c("auto", "slice", "random_walk", "independence"),
                            tau_step = NULL, weights = NULL, offset = NULL,
                            progress = interactive(),
                            beta_update = c("auto", "coordinate", "mixed", "elliptical"),
                            chains = 4, cores = getOption("mc.cores", 1L), ...) {
  if (missing(y)) {
    abort("`y` is missing: give the response, or use the formula interface ",
          "`quorvel(y ~ x1 + x2, data)`.")
  }
  fit <- quorvel_fit(x, y, prior = prior, penalize = penalize, n_draws = n_draws,
                     burn = burn, thin = thin, s0 = s0, nu0 = nu0, tau = tau,
                     tau_scale = tau_scale, tau_update = tau_update, tau_step = tau_step,
                     weights = weights, offset = offset, progress = progress,
                     beta_update = beta_update, chains = chains, cores = cores, ...)
  cl <- match.call()
  cl[[1L]] <- as.name("quorvel")
  fit$call <- cl
  fit
}

# The shared worker of both interfaces: checks the data, forms the
# standardized statistics once, samples from them and adds what the data
# give (fitted values, residuals).
quorvel_fit <- function(x, y, ..., weights = NULL, offset = NULL, assign = NULL,
                        term_labels = NULL) {
  from_formula <- !is.null(term_labels)
  x <- check_design(x, from_formula)
  columns <- design_names(x)
  y <- check_response(y, nrow(x), from_formula)
  weights <- check_weights(weights, length(y))
  offset <- check_offset(offset, length(y))
  settings <- check_settings(...)
  penalize <- resolve_penalize(settings$penalize, columns, assign, term_labels)
  yc <- if (is.null(offset)) y else y - offset
  # The coordinate update also fits n < p + 2 (see coord.R); it keeps the
  # residual instead of X'X when p is much larger than n.
  coordinate <- settings$beta_update %in% c("auto", "coordinate")
  form <- if (coordinate) state_form(x, weights) else "gram"
  st <- if (form == "residual") residual_stats(x, yc, weights, columns) else
    design_stats(x, yc, weights, columns, wide_ok = coordinate)
  fit <- sample_stats(st, penalize, settings)
  coefs <- fit$coefficients
  fitted <- drop(x %*% coefs[-1L]) + coefs[1L]
  if (!is.null(offset)) fitted <- fitted + offset
  names(fitted) <- names(y) %||% rownames(x)
  fit$fitted.values <- fitted
  fit$residuals <- stats::setNames(y - fitted, names(fitted))
  fit$x <- x
  fit$y <- y
  fit$weights <- weights
  fit$offset <- offset
  warn_fit(fit)
  fit
}

# The settings of a run, checked, with their defaults and the updates chosen.
check_settings <- function(prior = "horseshoe", penalize = NULL, n_draws = 2000, burn = 1000,
                           thin = 1, s0 = 0, nu0 = 0, tau = NULL, tau_scale = 1,
                           tau_update = c("auto", "slice", "random_walk", "independence"),
                           tau_step = NULL, progress = interactive(),
                           beta_update = c("auto", "coordinate", "mixed", "elliptical"),
                           chains = 4, cores = NULL, cluster = NULL, ...) {
  check_no_extra(list(...), "quorvel()")
  prior <- resolve_prior(prior)
  cc <- check_chains_cores(chains, cores)
  updates <- resolve_updates(beta_update, tau_update, prior)
  list(prior = prior, penalize = penalize,
       n_draws = check_count(n_draws, "n_draws", 1), burn = check_count(burn, "burn", 0),
       thin = check_count(thin, "thin", 1),
       s0 = check_number(s0, "s0", 0, "a non-negative finite number"),
       nu0 = check_number(nu0, "nu0", 0, "a non-negative finite number"),
       tau = if (!is.null(tau)) check_positive(tau, "tau"),
       tau_scale = check_positive(tau_scale, "tau_scale"), tau_update = updates$tau,
       beta_update = updates$beta,
       tau_step = if (!is.null(tau_step)) check_positive(tau_step, "tau_step"),
       progress = check_flag(progress, "progress"), chains = cc$chains, cores = cc$cores,
       cluster = check_cluster(cluster))
}

# Samples the posterior given the standardized statistics `st` (see
# design_stats(); with the residual form also the standardized design and
# response) and builds the fit without the data: draws on the scale of the
# data, posterior means, the tau update's report.
sample_stats <- function(st, pen, settings) {
  columns <- st$columns
  prior <- settings$prior
  tau_update <- settings$tau_update
  tau_scale <- settings$tau_scale
  form <- if (is.null(st$XtX)) "residual" else "gram"
  beta_update <- settle_beta_update(settings$beta_update, st$n, length(columns), form)
  wide <- st$n < length(columns) + 2
  if (wide && beta_update != "coordinate") too_few(st$n, length(columns), FALSE)
  if (wide) check_wide(st, pen, settings$s0, columns)
  ls <- if (wide) ridge_start(st) else
    least_squares(if (form == "residual") {
      utils::modifyList(st, list(XtX = crossprod(st$X)))
    } else st, columns)
  m <- sum(pen)
  beta_pen <- ls$beta[pen]
  tau <- settings$tau
  tau_given <- !is.null(tau)
  tau_how <- "given"
  if (m == 0L) {
    # tau enters nothing; it is sampled from its prior and not reported.
    if (!tau_given) tau <- tau_scale
    tau_how <- "not applicable"
  } else if (!tau_given) {
    tau <- tau_mode(prior, beta_pen, tau_scale)
    tau_how <- "mode"
    if (!is.finite(tau)) {
      # A prior function that fails or returns no single finite number says
      # so at a typical scale; otherwise no tau on the search grid worked.
      if (!is.null(prior$fun)) check_start(prior, beta_pen, 0.05 * tau_scale, tau_scale)
      abort("Could not find a start for `tau`: the log prior is not finite at the ",
            "least-squares coefficients for any tau; give `tau` explicitly.")
    }
    if (tau_update == "independence") {
      tau <- min(max(tau, tau_grid_range[1L]), tau_grid_range[2L])
      tau_how <- "mode, kept inside 0.0001..0.1"
    }
  }
  if (m > 0L) check_start(prior, beta_pen, tau, tau_scale)
  if (tau_given && tau_update == "independence" && m > 0L &&
      (tau < tau_grid_range[1L] || tau > tau_grid_range[2L])) {
    warning("`tau` = ", format(tau), " lies outside 0.0001..0.1, where the ",
            "independence update proposes; it will probably never move. ",
            "Use `tau_update = \"random_walk\"` or a start inside that range.",
            call. = FALSE)
  }

  data <- list(XtX = st$XtX, Xty = st$Xty, yty = st$yty, n = st$n, beta_hat = ls$beta)
  if (form == "residual") data <- c(data, list(X = st$X, y = st$y))
  control <- list(beta = ls$beta, sigma = ls$sigma, tau = tau, penalize = as.double(pen),
                  prior_type = prior$code, prior_fun = prior$fun, s0 = settings$s0,
                  nu0 = settings$nu0, tau_scale = tau_scale, n_draws = settings$n_draws,
                  burn = settings$burn, thin = settings$thin,
                  tau_method = match(tau_update, c("independence", "random_walk", "slice")) - 1L,
                  tau_step = settings$tau_step %||% NA_real_,
                  tau_target = 0.44,
                  beta_method = match(beta_update, c("elliptical", "coordinate", "mixed")) - 1L,
                  progress = settings$progress)
  chains <- settings$chains
  inits <- chain_starts(list(beta = ls$beta, beta_se = ls$se, sigma = ls$sigma, tau = tau),
                        chains, prior, pen, tau_scale, tau_update)
  # Chains in worker processes show no bar of their own (they would
  # interleave); sample_chains() reports them as they end instead.
  in_session <- chains == 1L || (is.null(settings$cluster) && settings$cores == 1L)
  run_one <- function(init) {
    control$beta <- init$beta
    control$sigma <- init$sigma
    control$tau <- init$tau
    control$progress <- settings$progress && in_session
    res <- .Call("quorvel_run", data, control, PACKAGE = "quorvel")
    # The intercept's noise, drawn on the chain's own stream.
    res$z <- stats::rnorm(nrow(res$beta))
    # The draws on the scale of the data, formed where the chain ran (in its
    # worker, in parallel); the parent only stacks them.
    res$draws <- data_scale_draws(res, st, columns)
    res$beta <- NULL
    res
  }
  outs <- sample_chains(run_one, inits, chains, settings$cores,
                        verbose = settings$progress, cluster = settings$cluster)
  rm(data)
  res <- stack_chains(outs)
  rm(outs)

  draws <- res$draws
  res$draws <- NULL
  tau_draws <- res$tau
  per_chain <- matrix(tau_draws, ncol = chains)
  frozen <- m > 0L & apply(per_chain, 2L, function(t) all(t == t[1L]))
  starts <- vapply(inits, `[[`, numeric(1), "tau")
  fit <- structure(list(
    coefficients = colMeans(draws),
    draws = draws,
    sigma = res$sigma * st$sdy,
    tau = tau_draws,
    loops = res$loops,
    prior = prior,
    penalize = pen,
    settings = list(n_draws = settings$n_draws, burn = settings$burn, thin = settings$thin,
                    s0 = settings$s0, nu0 = settings$nu0, tau_scale = tau_scale,
                    chains = chains, cores = settings$cores, beta_update = beta_update,
                    state_form = form),
    tau_info = list(update = tau_update, start = tau, start_how = tau_how,
                    starts = if (chains > 1L) starts,
                    accept = mean(res$tau_accept), step = mean(res$tau_step),
                    accept_chains = res$tau_accept, step_chains = res$tau_step,
                    scale_set = res$scale_set, width = mean(res$tau_width),
                    applicable = m > 0L, frozen = any(frozen),
                    frozen_chains = which(frozen)),
    prior_nan = sum(res$prior_nan),
    shrink_capped = sum(res$shrink_capped),
    slice_caps = sum(res$slice_caps),
    scales = list(x = st$sdx, y = st$sdy),
    nobs = st$n,
    call = NULL
  ), class = "quorvel")
  fit$diagnostics <- diagnostics_table(fit)
  fit
}

# Starting points of the chains: chain 1 of one chain is the start itself;
# several are dispersed around it (see disperse_inits()). A dispersed tau
# stays inside the independence update's grid, and a chain whose dispersed
# start a user prior does not accept starts where a single chain would.
chain_starts <- function(start, chains, prior, pen, tau_scale, tau_update) {
  inits <- disperse_inits(start, chains)
  if (chains == 1L) return(inits)
  lapply(inits, function(init) {
    if (tau_update == "independence") {
      init$tau <- min(max(init$tau, tau_grid_range[1L]), tau_grid_range[2L])
    }
    if (any(pen) && !is.finite(tau_log_density(prior, init$beta[pen], tau_scale)(init$tau))) {
      init$beta <- start$beta
      init$tau <- start$tau
    }
    init
  })
}

# The results of the chains, stacked chain after chain; per-chain reports
# (acceptance, step, counts) as vectors.
stack_chains <- function(outs) {
  col <- function(name) unlist(lapply(outs, function(o) as.vector(o[[name]])))
  draws <- if (length(outs) == 1L) outs[[1L]]$draws else
    do.call(rbind, lapply(outs, `[[`, "draws"))
  list(draws = draws, sigma = col("sigma"),
       tau = col("tau"), loops = col("loops"), z = col("z"), tau_accept = col("tau_accept"),
       tau_step = col("tau_step"), prior_nan = col("prior_nan"),
       shrink_capped = col("shrink_capped"), slice_caps = col("slice_caps"),
       scale_set = col("scale_set"), tau_width = col("tau_width"))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The column names of the design as the fit reports them, without touching
# the (possibly large) matrix itself.
design_names <- function(x) {
  nm <- colnames(x)
  if (is.null(nm)) nm <- rep("", ncol(x))
  bad <- nm == "" | is.na(nm)
  nm[bad] <- paste0("x", which(bad))
  dup <- unique(nm[duplicated(nm)])
  if (length(dup)) {
    abort("`x` has duplicated column names: ", paste0("`", dup, "`", collapse = ", "),
          ". Give every column its own name, so that coefficients and predictions ",
          "can be matched to columns.")
  }
  clash <- intersect(nm, c("(Intercept)", "sigma", "tau"))
  if (length(clash)) {
    abort("`x` has a column named ", paste0("`", clash, "`", collapse = " and "),
          ", which the fit uses for its own parameters; rename ",
          if (length(clash) > 1L) "them" else "it", ".")
  }
  nm
}

# The standardized cross-products and the means and scales behind them, with
# the design's problems (non-finite values, constant columns) named.
design_stats <- function(x, y, weights, columns, wide_ok = FALSE) {
  p <- length(columns)
  if (nrow(x) < (if (wide_ok) 2L else p + 2L)) too_few(nrow(x), p, FALSE, wide_ok)
  st <- .Call("quorvel_stats", x, y, weights, PACKAGE = "quorvel")
  if (!st$finite) {
    bad <- rowSums(!is.finite(x)) > 0
    if (any(bad)) {
      abort("`x` has infinite values (rows ", which_rows(bad), "); remove them.")
    }
    abort("`y` minus `offset` is not finite in rows ", which_rows(!is.finite(y)),
          "; check the offset.")
  }
  const <- st$constant | !(st$sdx > 0) | !is.finite(st$sdx)
  if (any(const)) {
    abort("Constant column", if (sum(const) > 1L) "s", " in the design: ",
          paste0("`", columns[const], "`", collapse = ", "),
          ". A column with zero standard deviation cannot be standardized; remove it ",
          "(the intercept is always fitted).")
  }
  if (!(st$sdy > 0)) {
    abort("`y` is constant", if (!is.null(weights)) " among the rows of positive weight",
          "; there is nothing to regress.")
  }
  if (st$n < (if (wide_ok) 2L else p + 2L)) too_few(st$n, p, !is.null(weights), wide_ok)
  st$columns <- columns
  st$origin <- "rows in memory"
  new_stats(st[setdiff(names(st), c("finite", "constant"))])
}

too_few <- function(n, p, weighted, wide_ok = FALSE) {
  rows <- paste0("Too few observations: ", n, " rows", if (weighted) " of positive weight")
  if (wide_ok) {
    abort(rows, "; quorvel() needs at least 2 to centre and scale the data.")
  }
  abort(rows, " for ", p, " predictors and the intercept. The elliptical slice update ",
        "needs at least ", p + 2L, " (n > p + 1) so that X'X has full rank and the ",
        "noise has a residual; use `beta_update = \"coordinate\"`, drop predictors or ",
        "add data.")
}

# Least squares on the standardized scale from the cross-products, after a
# rank check on the correlation matrix that names the aliased columns.
least_squares <- function(st, columns) {
  p <- length(columns)
  corr <- st$XtX / (st$n - 1)
  R <- suppressWarnings(chol(corr, pivot = TRUE, tol = 1e-10))
  rank <- attr(R, "rank")
  if (rank < p) {
    aliased <- columns[attr(R, "pivot")[seq.int(rank + 1L, p)]]
    abort("The design is rank deficient: ", paste0("`", aliased, "`", collapse = ", "),
          if (length(aliased) > 1L) " are" else " is",
          " a linear combination of other columns (or of the intercept). ",
          "quorvel() needs X'X of full rank; remove the aliased column",
          if (length(aliased) > 1L) "s", ".")
  }
  piv <- attr(R, "pivot")
  b <- numeric(p)
  b[piv] <- backsolve(R, forwardsolve(t(R), st$Xty[piv] / (st$n - 1)))
  rss <- max(st$yty - sum(b * st$Xty), 0)
  sigma <- sqrt(rss / (st$n - p - 1))
  # Standard errors, for spreading the starts of several chains.
  v <- numeric(p)
  v[piv] <- diag(chol2inv(R))
  list(beta = b, sigma = sigma, se = sigma * sqrt(v / (st$n - 1)))
}

# Kept draws on the scale of the data, the intercept drawn from its
# conditional law given each draw of the slopes and the noise scale.
# The draws are formed in one matrix, scaled column by column in place: at
# p = 20000 each copy of them is most of a gigabyte.
data_scale_draws <- function(res, st, columns) {
  draws <- cbind(0, res$beta)
  scale <- st$sdy / st$sdx
  for (j in seq_along(columns)) draws[, j + 1L] <- draws[, j + 1L] * scale[j]
  sigma <- res$sigma * st$sdy
  draws[, 1L] <- st$ybar - drop(draws %*% c(0, st$xbar)) + sigma / sqrt(st$sum_w) * res$z
  colnames(draws) <- c("(Intercept)", columns)
  draws
}
