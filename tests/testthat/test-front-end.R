# quorvel()'s model front end: the arguments and methods an lm() user expects,
# and what the fit says when its draws cannot be trusted.

test_that("offsets and weights enter the fit, fitted values, residuals and predictions", {
  set.seed(1)
  off <- quorvel(mpg ~ wt + offset(hp / 10), data = mtcars, penalize = FALSE,
                 n_draws = 1000, burn = 100)
  l <- lm(mpg ~ wt + offset(hp / 10), data = mtcars)
  expect_equal(coef(off), coef(l), tolerance = 0.05)
  expect_equal(fitted(off), drop(coef(off)[1] + coef(off)[2] * mtcars$wt + mtcars$hp / 10),
               ignore_attr = TRUE)
  expect_equal(residuals(off), mtcars$mpg - fitted(off), ignore_attr = TRUE)
  nd <- data.frame(wt = 3, hp = 200)
  expect_equal(unname(predict(off, nd)), unname(coef(off)[1] + 3 * coef(off)[2] + 20))
  # the same offset given as an argument, and through the matrix interface
  set.seed(1)
  arg <- quorvel(mpg ~ wt, data = mtcars, offset = hp / 10, penalize = FALSE,
                 n_draws = 1000, burn = 100)
  expect_identical(arg$draws, off$draws)
  expect_equal(predict(arg, nd), predict(off, nd))
  x <- as.matrix(mtcars["wt"])
  set.seed(1)
  mat <- quorvel(x, mtcars$mpg, offset = mtcars$hp / 10, penalize = FALSE, n_draws = 1000,
                 burn = 100)
  expect_identical(mat$draws, off$draws)
  expect_error(predict(mat, x[1:2, , drop = FALSE]), "give the offset of the new observations")
  expect_equal(predict(mat, x[1:2, , drop = FALSE], offset = c(11, 11)),
               predict(off, transform(mtcars[1:2, ], hp = 110)), ignore_attr = TRUE)
  # weights: variables of the data, zero weights leave the fit
  w <- rep(c(0, 1, 2, 3), 8)
  set.seed(2)
  wf <- suppressWarnings(quorvel(mpg ~ wt + hp, data = transform(mtcars, w = w), weights = w,
                                 penalize = FALSE, n_draws = 100, burn = 10))
  expect_equal(nobs(wf), 24)
  set.seed(2)
  dropped <- suppressWarnings(quorvel(mpg ~ wt + hp, data = transform(mtcars, w = w)[w > 0, ],
                                      weights = w, penalize = FALSE, n_draws = 100, burn = 10))
  expect_equal(wf$draws, dropped$draws)
})

test_that("lm's extractors work on a fit: confint, sigma, coef(summary), formula, frames", {
  d <- mtcars
  d$wt[c(3, 9)] <- NA
  set.seed(3)
  fit <- suppressWarnings(quorvel(mpg ~ wt + hp, data = d, na.action = na.exclude,
                                  n_draws = 400, burn = 100))
  # na.exclude pads fitted values and residuals as lm() does
  expect_length(fitted(fit), 32)
  expect_identical(unname(which(is.na(residuals(fit)))), c(3L, 9L))
  expect_identical(names(fitted(fit)), rownames(d))
  ci <- confint(fit, level = 0.9)
  expect_identical(dimnames(ci), list(c("(Intercept)", "wt", "hp"), c("5%", "95%")))
  expect_equal(unname(ci["wt", ]), unname(quantile(fit$draws[, "wt"], c(0.05, 0.95))))
  expect_identical(rownames(confint(fit, "hp")), "hp")
  expect_equal(sigma(fit), mean(fit$sigma))
  s <- summary(fit, probs = c(0.1, 0.9))
  expect_identical(coef(s), s$table)
  expect_identical(colnames(s$table), c("mean", "sd", "10%", "90%", "mcse", "rhat", "ess_bulk", "ess_tail"))
  expect_identical(formula(fit), mpg ~ wt + hp, ignore_attr = TRUE)
  expect_identical(dim(model.matrix(fit)), c(30L, 3L))
  expect_identical(nrow(model.frame(fit)), 30L)
  # what is not supported is refused by name, not ignored
  expect_error(predict(fit, se.fit = TRUE), "Unknown argument to predict.quorvel\\(\\): `se.fit`")
  expect_error(summary(fit, digits = 2), "Unknown argument to summary.quorvel\\(\\): `digits`")
  expect_error(summary(fit, probs = 2), "`probs` must be probabilities")
  xm <- as.matrix(mtcars[c("wt", "hp")])
  set.seed(3)
  mfit <- suppressWarnings(quorvel(xm, mtcars$mpg, n_draws = 50, burn = 10))
  expect_error(formula(mfit), "matrix interface and has no formula")
  expect_identical(colnames(model.matrix(mfit)), c("(Intercept)", "wt", "hp"))
})

test_that("arguments are matched as a user means them", {
  set.seed(4)
  # the prior given third, as in the matrix method
  third <- suppressWarnings(quorvel(mpg ~ wt, mtcars, "laplace", n_draws = 50, burn = 10))
  expect_identical(third$prior$name, "laplace")
  # a named logical penalize is matched by name, not by position
  named <- suppressWarnings(quorvel(mpg ~ wt + hp, mtcars, penalize = c(hp = TRUE, wt = FALSE),
                                    n_draws = 20, burn = 5))
  expect_identical(named$penalize, c(wt = FALSE, hp = TRUE))
  # a 0/1 response is fitted as a linear model, with a word
  res <- with_warnings(quorvel(am ~ wt, mtcars, n_draws = 200, burn = 50))
  expect_match(res$warnings, "linear probability model", all = FALSE)
})

test_that("a response or design at an extreme scale is fitted like one near 1", {
  x <- as.matrix(mtcars[c("wt", "hp")])
  set.seed(5)
  base <- suppressWarnings(quorvel(x, mtcars$mpg, n_draws = 300, burn = 50))
  for (s in c(1e200, 1e-170)) {
    set.seed(5)
    fit <- suppressWarnings(quorvel(x * s, mtcars$mpg * s, n_draws = 300, burn = 50))
    expect_equal(coef(fit)[-1], coef(base)[-1], tolerance = 1e-6, info = format(s))
    expect_equal(coef(fit)[1] / s, coef(base)[1], tolerance = 1e-6, info = format(s))
    expect_equal(sigma(fit) / s, sigma(base), tolerance = 1e-6, info = format(s))
  }
})

test_that("with nothing penalized tau is not a parameter of the fit", {
  set.seed(6)
  res <- with_warnings(quorvel(mpg ~ wt + hp, mtcars, penalize = FALSE, n_draws = 50,
                               burn = 10))
  fit <- res$value
  expect_identical(colnames(as.matrix(fit)), c("(Intercept)", "wt", "hp", "sigma"))
  expect_false("tau" %in% rownames(summary(fit)$table))
  expect_false(any(grepl("tau", res$warnings)))
  expect_output(print(fit), "Global scale: not applicable")
  # an ESS below 100 per chain warns (these draws are close to independent: ESS near 50)
  expect_match(res$warnings, "ESS below 400 \\(100 per chain\\) for [34] of 4", all = FALSE)
})

test_that("the low-ESS warning stays short and says how much longer to run", {
  set.seed(7)
  n <- 150
  x <- matrix(rnorm(n * 100), n, 100)
  y <- x[, 1] + rnorm(n)
  res <- with_warnings(quorvel(x, y, n_draws = 30, burn = 10))
  w <- grep("ESS below", res$warnings, value = TRUE)
  expect_length(w, 1)
  expect_lt(nchar(w), 400)
  expect_match(w, "ESS below 400 \\(100 per chain\\) for [0-9]+ of 103 \\(.*\\).*Run (about [0-9]+ times )?longer")
  # too few draws to estimate anything
  set.seed(7)
  res <- with_warnings(quorvel(mpg ~ wt, mtcars, n_draws = 2, burn = 10))
  expect_match(res$warnings, "Only 2 draws per chain: too few", all = FALSE)
})

test_that("a NaN from the prior is minus infinity, counted, and the start is the real one", {
  # a prior defined for positive standardized coefficients only
  half <- function(beta, scale) if (any(beta < 0)) NaN else sum(dexp(beta, 1 / scale, log = TRUE))
  set.seed(8)
  res <- with_warnings(quorvel(mpg ~ drat + wt, mtcars, prior = half, penalize = "drat",
                               n_draws = 500, burn = 100))
  expect_true(all(res$value$draws[, "drat"] >= 0))
  expect_match(res$warnings, "`prior` returned NaN or NA in [0-9,]+ evaluations", all = FALSE)
  expect_gt(res$value$prior_nan, 0)
  # support that starts above tau = 0.1: the default start is found there
  above <- function(beta, scale) {
    if (scale[1] <= 0.1) -Inf else sum(dnorm(beta, 0, scale, log = TRUE))
  }
  set.seed(8)
  fit <- suppressWarnings(quorvel(mpg ~ wt + hp, mtcars, prior = above, n_draws = 200,
                                  burn = 50))
  expect_gt(fit$tau_info$start, 0.1)
  expect_true(all(fit$tau > 0.1))
})

test_that("a tau that freezes or barely moves is reported, whatever the update", {
  x <- as.matrix(swiss[, -1])
  # a horseshoe start far below the posterior is left, not frozen
  set.seed(9)
  res <- with_warnings(quorvel(x, swiss$Fertility, tau = 1e-10, n_draws = 300, burn = 200))
  expect_gt(res$value$tau_info$accept, 0.1)
  expect_gt(min(res$value$tau), 1e-4)
  expect_false(any(grepl("never moved", res$warnings)))
  # the random walk with a step so large that nothing is accepted
  set.seed(9)
  res <- with_warnings(quorvel(x, swiss$Fertility, tau_update = "random_walk", tau_step = 1e4,
                               burn = 0, n_draws = 100))
  expect_true(res$value$tau_info$frozen)
  expect_match(res$warnings, "`tau` never moved after the burn-in", all = FALSE)
  expect_output(print(res$value), "tau never moved")
  # the independence update moving tau a handful of times
  set.seed(9)
  res <- with_warnings(quorvel(x, swiss$Fertility, tau_update = "independence",
                               beta_update = "elliptical", chains = 1, n_draws = 1000,
                               burn = 200))
  acc <- res$value$tau_info$accept
  if (acc == 0) {
    expect_match(res$warnings, "never moved", all = FALSE)
  } else {
    expect_lt(acc, 0.05)
    expect_match(res$warnings, "independence update accepted only .* unreliable", all = FALSE)
  }
})

test_that("tau_scale is the scale of tau's half-normal prior", {
  x <- as.matrix(swiss[, -1])
  taus <- vapply(c(1, 0.01), function(sc) {
    set.seed(10)
    mean(suppressWarnings(quorvel(x, swiss$Fertility, prior = "normal", tau_scale = sc,
                                  n_draws = 1000, burn = 300))$tau)
  }, numeric(1))
  expect_lt(taus[2], 0.02)
  expect_gt(taus[1], 0.1)
})
