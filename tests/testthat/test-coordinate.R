# The coordinate-wise coefficient update and the slice + scale update of tau.

test_that("one slope and tau follow the posterior computed by numerical integration", {
  skip_if_not_installed("posterior")
  d <- one_predictor_data()
  user_normal <- function(beta, scale) sum(dnorm(beta, 0, scale, log = TRUE))
  cases <- list(
    list(prior = "horseshoe", ref = "horseshoe", n = 20000),
    list(prior = "laplace", ref = "laplace", n = 20000),
    list(prior = "normal", ref = "normal", n = 20000),
    list(prior = "cauchy", ref = "cauchy", n = 20000),
    list(prior = user_normal, ref = "normal", n = 8000)
  )
  for (cs in cases) {
    ref <- one_predictor_reference(d, coord_log_f[[cs$ref]])
    set.seed(5)
    fit <- suppressWarnings(quorvel(y ~ x, data = d, prior = cs$prior, n_draws = cs$n,
                                    burn = 1000, beta_update = "coordinate", chains = 1,
                                    progress = FALSE))
    expect_equal(fit$settings$beta_update, "coordinate")
    expect_equal(fit$tau_info$update, "slice")
    z <- c(ess_z(fit$draws[, "x"], ref[["b_mean"]], ref[["b_sd"]]),
           ess_z(fit$tau, ref[["tau_mean"]], ref[["tau_sd"]]))
    expect_true(all(abs(z) < 4), label = paste(cs$ref, paste(round(z, 2), collapse = " ")))
  }
})

test_that("the coordinate, mixed and elliptical updates sample the same posterior", {
  skip_if_not_installed("posterior")
  user_laplace <- function(beta, scale) sum(-abs(beta) / scale - log(scale))
  cases <- list(
    list(prior = "horseshoe", d = sparse_data(100, 10, seed = 41), n = 20000),
    list(prior = "laplace", d = sparse_data(100, 10, seed = 42), n = 20000),
    list(prior = "normal", d = sparse_data(100, 10, seed = 43), n = 20000),
    list(prior = "cauchy", d = sparse_data(100, 10, seed = 44), n = 20000),
    list(prior = user_laplace, d = sparse_data(100, 10, seed = 45), n = 4000),
    # correlated columns, where one-at-a-time updates are slowest
    list(prior = "horseshoe", d = sparse_data(150, 12, rho = 0.8, seed = 46), n = 20000)
  )
  for (cs in cases) {
    fits <- lapply(c("coordinate", "mixed", "elliptical"), function(upd) {
      set.seed(9)
      suppressWarnings(quorvel(cs$d$x, cs$d$y, prior = cs$prior, n_draws = cs$n, burn = 1000,
                               beta_update = upd, tau_update = "random_walk", chains = 1,
                               progress = FALSE))
    })
    b <- as.matrix(fits[[3]])
    for (k in 1:2) {
      a <- as.matrix(fits[[k]])
      z <- vapply(colnames(a), function(j) ess_z2(a[, j], b[, j]), numeric(1))
      expect_true(all(abs(z) < 4),
                  label = paste(fits[[k]]$settings$beta_update,
                                if (is.function(cs$prior)) "user" else cs$prior,
                                names(z)[which.max(abs(z))], round(max(abs(z)), 2)))
    }
  }
})

test_that("the slice + scale update of tau agrees with the random walk", {
  skip_if_not_installed("posterior")
  # n > p, and p > n in the residual form, where the scale move's likelihood
  # has the noise precision integrated out and sigma is drawn again after it
  cases <- list(list(d = sparse_data(200, 30, seed = 47), s0 = 0, set = c(20, 30)),
                list(d = sparse_data(40, 90, seed = 48), s0 = 1, set = c(70, 90)))
  for (cs in cases) {
    fits <- lapply(c("slice", "random_walk"), function(upd) {
      set.seed(10)
      suppressWarnings(quorvel(cs$d$x, cs$d$y, n_draws = 20000, burn = 1000, tau_update = upd,
                               s0 = cs$s0, nu0 = cs$s0, beta_update = "coordinate",
                               chains = 1, progress = FALSE))
    })
    label <- paste(dim(cs$d$x), collapse = " x ")
    a <- as.matrix(fits[[1]])
    b <- as.matrix(fits[[2]])
    z <- vapply(colnames(a), function(j) ess_z2(a[, j], b[, j]), numeric(1))
    expect_true(all(abs(z) < 4),
                label = paste(label, names(z)[which.max(abs(z))], round(max(abs(z)), 2)))
    # the scale move works on the coefficients that the prior determines
    expect_gt(fits[[1]]$tau_info$scale_set, cs$set[1])
    expect_lt(fits[[1]]$tau_info$scale_set, cs$set[2])
    expect_gt(fits[[1]]$tau_info$accept, 0.1)
  }
})

test_that("the cross-product and residual forms of the state give the same law", {
  skip_if_not_installed("posterior")
  cases <- list(list(d = sparse_data(120, 15, seed = 51), s0 = 0),
                list(d = sparse_data(40, 60, seed = 52), s0 = 1))
  for (cs in cases) {
    fits <- lapply(c("gram", "residual"), function(form) {
      set.seed(11)
      with_state_form(form, suppressWarnings(
        quorvel(cs$d$x, cs$d$y, n_draws = 15000, burn = 1000, s0 = cs$s0, nu0 = cs$s0,
                beta_update = "coordinate", chains = 1, progress = FALSE)))
    })
    expect_equal(vapply(fits, function(f) f$settings$state_form, ""), c("gram", "residual"))
    a <- as.matrix(fits[[1]])
    b <- as.matrix(fits[[2]])
    z <- vapply(colnames(a), function(j) ess_z2(a[, j], b[, j]), numeric(1))
    expect_true(all(abs(z) < 4),
                label = paste(nrow(cs$d$x), "x", ncol(cs$d$x), names(z)[which.max(abs(z))],
                              round(max(abs(z)), 2)))
  }
})

test_that("the same seed gives the same chain, in either form", {
  d <- sparse_data(50, 80, seed = 53)
  for (form in c("gram", "residual")) {
    run <- function(seed) {
      set.seed(seed)
      with_state_form(form, suppressWarnings(
        quorvel(d$x, d$y, n_draws = 200, burn = 100, s0 = 1, nu0 = 1, progress = FALSE)))
    }
    a <- run(1)
    b <- run(1)
    expect_identical(a$draws, b$draws)
    expect_identical(a$tau, b$tau)
    expect_identical(a$sigma, b$sigma)
    expect_false(identical(a$draws, run(2)$draws))
  }
})

test_that("a near-exact fit keeps a finite noise scale over a long run", {
  # X'X beta updated column by column drifts, and the scale move multiplies
  # the drift; without the periodic exact recomputation the residual sum of
  # squares of such a fit cancels to below zero.
  set.seed(61)
  x <- matrix(rnorm(40 * 6), 40, 6)
  y <- drop(x %*% c(1, -0.5, 0.25, 0, 0, 0)) + rnorm(40, sd = 1e-6)
  fit <- suppressWarnings(quorvel(x, y, n_draws = 20000, burn = 500, chains = 1, progress = FALSE))
  expect_true(all(is.finite(fit$sigma)))
  expect_true(all(fit$sigma > 0))
  # the noise scale is of the size of the noise
  expect_lt(abs(log(mean(fit$sigma) / 1e-6)), 0.5)
})

test_that("the horseshoe term is evaluated without overflow near zero, and a cap is counted", {
  d <- sparse_data(60, 5, seed = 62)
  # |u| below 1.4e-154 overflows 2 / u^2; the stable form keeps the level finite
  # and the coefficient moves at once; with an infinite level every draw
  # would hit the cap and it would stay where it started.
  set.seed(7)
  tiny <- run_native_coord(d, c(1e-200, 0.5, 0.5, 0.5, 0.5))
  expect_true(all(tiny$beta[, 1] != 1e-200))
  expect_true(all(is.finite(tiny$beta)))
  expect_lt(tiny$slice_caps, 10)
  # an exact zero has an infinite density: that coordinate cannot move, and
  # the run ends and counts it rather than looping for ever
  zero <- run_native_coord(d, c(0, 0.5, 0.5, 0.5, 0.5), n_draws = 20L)
  expect_gt(zero$slice_caps, 0)
  expect_true(all(zero$beta[, 1] == 0))
  expect_true(all(is.finite(zero$beta[, -1])))
  expect_warning(quorvel:::warn_slice_caps(list(slice_caps = 3)),
                 "slice draws hit their loop cap 3 times")
})

test_that("more predictors than observations: s0 = 0 is refused, then it fits", {
  d <- sparse_data(30, 60, seed = 63, nz = c(4, -3))
  errs <- list(
    list(quote(quorvel(d$x, d$y, s0 = 0)), "s0.*improper.*positive `s0`.*leave `s0`"),
    list(quote(quorvel(d$x, d$y, s0 = 1, beta_update = "elliptical")),
         "elliptical slice update needs at least 62.*beta_update = \"coordinate\""),
    list(quote(quorvel(d$x, d$y, s0 = 1, penalize = 58:60)),
         "57 coefficients without shrinkage"),
    list(quote(quorvel(cbind(d$x, dup = d$x[, 1]), d$y, s0 = 1, penalize = 2:60)),
         "unpenalized columns are rank deficient"),
    list(quote(quorvel(d$x[1:20, 1:3], d$y[1:20], tau_update = "slice",
                       beta_update = "elliptical")),
         "runs only with the coordinate, mixed or blocked update")
  )
  for (e in errs) expect_error(eval(e[[1]]), e[[2]])

  set.seed(3)
  fit <- suppressWarnings(quorvel(d$x, d$y, s0 = 1, nu0 = 1, n_draws = 3000, burn = 1000,
                                  progress = FALSE))
  expect_equal(fit$settings$state_form, "gram")
  big <- coef(fit)[c("x1", "x2")]
  expect_equal(unname(big), c(4, -3), tolerance = 0.1)
  expect_lt(max(abs(coef(fit)[-(1:3)])), 0.3)
  expect_true(all(is.finite(fit$sigma)))
})

test_that("p + 1 >= n: the noise prior and run length default to proper, longer ones", {
  d <- sparse_data(30, 60, seed = 65, nz = c(3, -2))
  fit_settings <- function(x = d$x, ...) {
    set.seed(1)
    fit <- suppressWarnings(quorvel(x, d$y, n_draws = 20, chains = 1, progress = FALSE, ...))
    unlist(fit$settings[c("s0", "nu0", "burn", "thin")])
  }
  cases <- list(
    list(args = list(), want = c(1, 1, 2000, 3)),
    list(args = list(s0 = 2, nu0 = 3, burn = 10, thin = 2), want = c(2, 3, 10, 2)),
    list(args = list(s0 = 0.5), want = c(0.5, 1, 2000, 3)),
    list(args = list(nu0 = 0, thin = 1), want = c(1, 0, 2000, 1)),
    # the Student-t family needs the proper noise prior too, not the longer run
    list(args = list(family = student(4)), want = c(1, 1, 1000, 1)),
    # at n >= p + 2 the defaults are those of the flat noise prior
    list(args = list(x = d$x[, 1:5]), want = c(0, 0, 1000, 1))
  )
  for (cs in cases) {
    got <- do.call(fit_settings, cs$args)
    expect_equal(unname(got), cs$want, info = paste(names(cs$args), collapse = ", "))
  }

  # The default is that prior and length exactly, and the summary says so.
  set.seed(2)
  def <- suppressWarnings(quorvel(d$x, d$y, n_draws = 50, chains = 2, progress = FALSE))
  set.seed(2)
  given <- suppressWarnings(quorvel(d$x, d$y, n_draws = 50, chains = 2, progress = FALSE,
                                    s0 = 1, nu0 = 1, burn = 2000, thin = 3))
  expect_identical(def$draws, given$draws)
  expect_identical(def$sigma, given$sigma)
  out <- capture.output(summary(def))
  expect_true(any(grepl("^Noise prior: s0 = 1, nu0 = 1; 30 observations", out)))
  expect_true(any(grepl("burn-in 2000, thin 3", out, fixed = TRUE)))
})

test_that("the wide start's conjugate gradients solve the ridge system, or give way", {
  ns <- asNamespace("quorvel")
  set.seed(64)
  common <- rnorm(40)
  cases <- list(
    list(label = "iid columns", x = matrix(rnorm(40 * 300), 40, 300)),
    # one factor shared by all rows: the top eigenvalue of X X' is p times the rest
    list(label = "a common factor", x = matrix(rnorm(40 * 300), 40, 300) +
           3 * outer(common, rnorm(300)))
  )
  for (cs in cases) {
    x <- scale(cs$x)
    y <- as.vector(scale(x[, 1:3] %*% c(2, -1, 1) + rnorm(40)))
    K <- tcrossprod(x)
    diag(K) <- diag(K) + 1
    direct <- solve(K, y)
    a <- ns$ridge_dual_cg(x, y, max_it = 200)
    expect_equal(a, direct, tolerance = 1e-8, label = cs$label)
    # the start itself, through the route a wide residual-form fit takes
    st <- list(X = x, y = y, XtX = NULL)
    expect_equal(ns$ridge_start(st)$beta, drop(crossprod(x, direct)), tolerance = 1e-8,
                 label = cs$label)
  }
  # not converged within the cap: NULL, and the start falls back to the direct solve
  expect_null(ns$ridge_dual_cg(cases[[2]]$x, rnorm(40), max_it = 2))
  expect_equal(ns$ridge_dual_cg(cases[[1]]$x, numeric(40)), numeric(40))
})

test_that("the updates resolve from the prior, and the summary says which ran", {
  set.seed(1)
  fit <- suppressWarnings(quorvel(mpg ~ wt + disp + cyl, data = mtcars, n_draws = 300,
                                  burn = 200, progress = FALSE))
  # collinear columns (condition number 41): the blocked update; wt, hp and
  # qsec (r up to 0.71, condition number 18) get the mixed update
  expect_equal(fit$settings$beta_update, "blocked")
  expect_equal(auto_beta_update(32, 3, "gram",
                                crossprod(scale(as.matrix(mtcars[, c("wt", "hp", "qsec")])))),
               "mixed")
  expect_equal(fit$tau_info$update, "slice")
  # (header lines unwrapped, to match them whole)
  expect_output(print(summary(fit)),
                "slice update on log\\(tau\\) and a joint scale move of tau with [0-3]( to [0-3])? coefficient",
                width = 500)
  expect_output(print(summary(fit)), "blocked Gibbs draws of correlated columns",
                width = 500)
  # many predictors: the sweep alone; the mixed update needs n >= p + 2
  d <- sparse_data(2000, 40, seed = 47)
  set.seed(1)
  many <- suppressWarnings(quorvel(d$x, d$y, n_draws = 50, burn = 20, chains = 1))
  expect_equal(many$settings$beta_update, "coordinate")
  expect_output(print(summary(many)), "coordinate-wise slice draws, mean shrinks per sweep")
  # few uncorrelated predictors: a sweep and an elliptical move
  few_d <- sparse_data(2000, 12, seed = 48)
  set.seed(1)
  few <- suppressWarnings(quorvel(few_d$x, few_d$y, n_draws = 50, burn = 20, chains = 1))
  expect_equal(few$settings$beta_update, "mixed")
  expect_output(print(summary(few)), "coordinate-wise slice draws and an elliptical slice move")
  expect_error(quorvel(d$x[1:30, ], d$y[1:30], s0 = 1, beta_update = "mixed"),
               "Too few observations: 30 rows for 40 predictors")
  lp <- function(beta, scale) sum(dnorm(beta, 0, scale, log = TRUE))
  set.seed(1)
  user <- suppressWarnings(quorvel(mpg ~ wt + hp, data = mtcars, prior = lp, n_draws = 200,
                                   burn = 100, progress = FALSE))
  expect_equal(user$settings$beta_update, "elliptical")
  expect_equal(user$tau_info$update, "random_walk")
  expect_error(quorvel(mpg ~ wt, data = mtcars, beta_update = "gibbs"),
               "`beta_update` must be one of")
})
