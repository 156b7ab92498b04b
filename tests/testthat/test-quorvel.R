test_that("the formula and matrix interfaces give the same draws under the same seed", {
  x <- as.matrix(mtcars[, c("wt", "hp", "qsec")])
  for (upd in c("random_walk", "independence")) {
    set.seed(3)
    a <- suppressWarnings(quorvel(mpg ~ wt + hp + qsec, data = mtcars, n_draws = 200,
                                  burn = 50, tau_update = upd))
    set.seed(3)
    b <- suppressWarnings(quorvel(x, mtcars$mpg, n_draws = 200, burn = 50,
                                  tau_update = upd))
    expect_identical(a$draws, b$draws)
    expect_identical(a$sigma, b$sigma)
    expect_identical(a$tau, b$tau)
  }
})

test_that("fitted values and residuals come from the posterior means on the data scale", {
  fit <- fit_cars()
  x <- as.matrix(mtcars[, c("wt", "hp", "qsec")])
  expect_equal(fitted(fit), drop(coef(fit)[1] + x %*% coef(fit)[-1]))
  expect_equal(fitted(fit) + residuals(fit), setNames(mtcars$mpg, rownames(mtcars)))
  expect_equal(names(fitted(fit)), rownames(mtcars))
})

test_that("subset and na.action select the rows as lm() does", {
  d <- mtcars
  d$wt[c(2, 7)] <- NA
  set.seed(4)
  a <- suppressWarnings(quorvel(mpg ~ wt + hp, data = d, subset = cyl != 6,
                                n_draws = 100, burn = 20))
  keep <- d$cyl != 6 & !is.na(d$wt)
  set.seed(4)
  b <- suppressWarnings(quorvel(mpg ~ wt + hp, data = mtcars[keep, ], n_draws = 100,
                                burn = 20))
  expect_identical(a$draws, b$draws)
  expect_equal(nobs(a), sum(keep))
  expect_equal(names(a$na.action), rownames(d)[!is.na(d$cyl) & d$cyl != 6 & is.na(d$wt)])
  expect_error(quorvel(mpg ~ wt + hp, data = d, na.action = na.fail), "missing values")
  expect_error(quorvel(mpg ~ wt + hp, data = d, na.action = na.pass),
               "`x` has missing values \\(rows 2, 7\\); use `na.action = na.omit`")
})

test_that("penalize selects coefficients by term, column name, logical or index", {
  d <- transform(mtcars, cyl = factor(cyl))
  cols <- c("wt", "cyl6", "cyl8", "hp")
  cases <- list(
    list(pen = NULL, want = c(TRUE, TRUE, TRUE, TRUE)),
    list(pen = FALSE, want = c(FALSE, FALSE, FALSE, FALSE)),
    list(pen = "cyl", want = c(FALSE, TRUE, TRUE, FALSE)),
    list(pen = c("cyl8", "hp"), want = c(FALSE, FALSE, TRUE, TRUE)),
    list(pen = c(TRUE, FALSE, FALSE, TRUE), want = c(TRUE, FALSE, FALSE, TRUE)),
    list(pen = c(2, 4), want = c(FALSE, TRUE, FALSE, TRUE)),
    list(pen = character(), want = c(FALSE, FALSE, FALSE, FALSE))
  )
  for (cs in cases) {
    set.seed(1)
    fit <- suppressWarnings(quorvel(mpg ~ wt + cyl + hp, data = d, penalize = cs$pen,
                                    n_draws = 20, burn = 5))
    expect_identical(fit$penalize, setNames(cs$want, cols), info = deparse(cs$pen))
  }
})

test_that("a user prior function is what the sampler uses, on the standardized scale", {
  # A prior that pins every standardized coefficient near zero: the posterior
  # means collapse toward 0 and the intercept toward mean(y).
  tight <- function(beta, scale) -1e6 * sum(beta^2)
  set.seed(2)
  fit <- suppressWarnings(quorvel(mpg ~ wt + hp, data = mtcars, prior = tight,
                                  n_draws = 300, burn = 100))
  expect_lt(max(abs(coef(fit)[-1] * apply(mtcars[, c("wt", "hp")], 2, sd) / sd(mtcars$mpg))),
            0.01)
  expect_equal(unname(coef(fit)[1]), mean(mtcars$mpg), tolerance = 0.01)
  expect_identical(fit$prior$name, "user")
})

test_that("the default start of tau is the mode of its conditional density", {
  # Normal prior: the log density -sum(b^2) / (2 t^2) - m log t - t^2 / 2 has
  # its mode where t^2 = (sqrt(m^2 + 4 sum(b^2)) - m) / 2.
  x <- as.matrix(swiss[, -1])
  b <- drop(qr.coef(qr(scale(x)), scale(swiss$Fertility)))
  m <- length(b)
  mode <- sqrt((sqrt(m^2 + 4 * sum(b^2)) - m) / 2)
  set.seed(1)
  rw <- suppressWarnings(quorvel(x, swiss$Fertility, prior = "normal", n_draws = 10,
                                 burn = 5))
  expect_equal(rw$tau_info$start, mode, tolerance = 1e-4)
  expect_gt(rw$tau_info$start, 0.1)
  # the independence update keeps its start inside its proposal grid
  set.seed(1)
  ind <- suppressWarnings(quorvel(x, swiss$Fertility, prior = "normal", n_draws = 10,
                                  burn = 5, tau_update = "independence"))
  expect_identical(ind$tau_info$start, 0.1)
  # and a start outside it, given explicitly, is kept but warned about
  res <- with_warnings(quorvel(x, swiss$Fertility, n_draws = 10, burn = 5, tau = 1,
                               tau_update = "independence"))
  expect_identical(res$value$tau_info$start, 1)
  expect_match(res$warnings, "`tau` = 1 lies outside 0.0001..0.1", all = FALSE)
})

test_that("a tau frozen by the independence update is warned about and reported", {
  set.seed(8)
  res <- with_warnings(quorvel(medv ~ ., data = MASS::Boston, prior = "laplace",
                               n_draws = 300, burn = 100, tau_update = "independence",
                               chains = 1))
  expect_match(res$warnings, "never moved after the burn-in: the draws are conditional on tau = 0.1",
               all = FALSE)
  fit <- res$value
  expect_true(fit$tau_info$frozen)
  expect_length(unique(fit$tau), 1)
  expect_output(print(fit), "tau never moved")
  expect_output(print(summary(fit)), "conditional on tau = 0.1", width = 500)
})

test_that("the random-walk update moves tau and reports its acceptance and step", {
  set.seed(8)
  fit <- suppressWarnings(quorvel(medv ~ ., data = MASS::Boston, prior = "laplace",
                                  tau_update = "random_walk", n_draws = 300, burn = 100))
  expect_false(fit$tau_info$frozen)
  expect_gt(length(unique(fit$tau)), 50)
  expect_gt(fit$tau_info$accept, 0.2)
  expect_lt(fit$tau_info$accept, 0.7)
  expect_gt(fit$tau_info$step, 0)
  expect_output(print(fit), "random-walk update on log\\(tau\\), acceptance 0\\.[0-9]{2}, step")
})

test_that("degenerate draws and small effective sample sizes are warned about", {
  d <- perfect_fit_data()
  set.seed(1)
  res <- with_warnings(quorvel(y ~ x, data = d, n_draws = 50, burn = 10))
  expect_match(res$warnings, "noise scale `sigma` is NaN or infinite.*set `s0` > 0",
               all = FALSE)
  expect_true(all(is.nan(res$value$sigma)))
  set.seed(1)
  res <- with_warnings(quorvel(mpg ~ wt + hp, data = mtcars, n_draws = 30, burn = 10))
  expect_match(res$warnings, "ESS below 400 \\(100 per chain\\) for [0-9]+ of 5 \\(",
               all = FALSE)
})

test_that("bad inputs stop before the run with a message naming the argument", {
  x <- as.matrix(mtcars[, c("wt", "hp")])
  y <- mtcars$mpg
  xna <- x; xna[2, 1] <- NA
  xinf <- x; xinf[3, 2] <- Inf
  d <- transform(mtcars, k = 1, wt2 = 2 * wt)
  cases <- list(
    list(quote(quorvel(x, y, thin = 0)), "`thin` must be a whole number of at least 1, not 0"),
    list(quote(quorvel(x, y, thin = 1.5)), "`thin` must be a whole number"),
    list(quote(quorvel(x, y, n_draws = 0)), "`n_draws` must be a whole number of at least 1"),
    list(quote(quorvel(x, y, n_draws = -5)), "`n_draws`"),
    list(quote(quorvel(x, y, burn = -1)), "`burn` must be a whole number of at least 0"),
    list(quote(quorvel(x, y, burn = NA)), "`burn`"),
    list(quote(quorvel(x, y, s0 = -1)), "`s0` must be a non-negative finite number"),
    list(quote(quorvel(x, y, nu0 = Inf)), "`nu0`"),
    list(quote(quorvel(x, y, tau = 0)), "`tau` must be a positive finite number"),
    list(quote(quorvel(x, y, tau = c(0.1, 0.2))), "`tau` must be a positive"),
    list(quote(quorvel(x, y, tau_step = -1)), "`tau_step`"),
    list(quote(quorvel(x, y, progress = NA)), "`progress` must be TRUE or FALSE"),
    list(quote(quorvel(x, y, tau_scale = -1)), "`tau_scale` must be a positive finite number"),
    list(quote(quorvel(x, y, tau = 1e300)), "log posterior is not finite at the start"),
    list(quote(quorvel(x, y, weights = rep(-1, 32))), "`weights` must be finite and non-negative"),
    list(quote(quorvel(x, y, weights = 1:3)), "`weights` must be a numeric vector with one entry"),
    list(quote(quorvel(x, y, weights = rep(0, 32))), "`weights` are all zero"),
    list(quote(quorvel(x, y, offset = 1:3)), "`offset` must be a numeric vector with one entry"),
    list(quote(quorvel(x, y, offset = rep(NA_real_, 32))), "`offset` has missing or infinite values"),
    list(quote(quorvel(cbind(a = 1:32, a = rnorm(32)), y)), "duplicated column names: `a`"),
    list(quote(quorvel(cbind(wt = x[, 1], sigma = rnorm(32)), y)), "column named `sigma`"),
    list(quote(quorvel(x, y, penalize = c(wt = TRUE))), "must give every column a flag; missing: hp"),
    list(quote(quorvel(x, y, penalize = c(wt = TRUE, cyl = FALSE))), "names \"cyl\""),
    list(quote(quorvel(x, y, prior = "lasso")), "`prior` must be one of \"horseshoe\""),
    list(quote(quorvel(x, y, prior = 2)), "`prior` must be one of"),
    list(quote(quorvel(x, y, tau_update = "gibbs")), "`tau_update` must be one of"),
    list(quote(quorvel(x, y, prior = function(b, s) c(1, 2))),
         "`prior` must return one finite number.*length 2"),
    list(quote(quorvel(x, y, prior = function(b, s) -Inf)), "`prior` must return one finite"),
    list(quote(quorvel(x, y, prior = function(b, s) "a")), "`prior` must return one finite"),
    list(quote(quorvel(x, y, prior = function(b, s) stop("boom"))),
         "`prior` failed at the start.*boom"),
    list(quote(quorvel(x, y, penalize = "cyl")), "`penalize` names \"cyl\""),
    list(quote(quorvel(x, y, penalize = 3)), "`penalize` indices must be whole numbers between 1 and 2"),
    list(quote(quorvel(x, y, penalize = c(TRUE, FALSE, TRUE))), "one entry per design column"),
    list(quote(quorvel(x, y, penalize = NA)), "`penalize` must not contain NA"),
    list(quote(quorvel(x, y, penalize = list(1))), "`penalize` must be NULL"),
    list(quote(quorvel(x, y, n_samples = 10)), "Unknown argument to quorvel\\(\\): `n_samples`"),
    list(quote(quorvel(x, y[-1])), "`y` has length 31 but `x` has 32 rows"),
    list(quote(quorvel(x)), "`y` is missing"),
    list(quote(quorvel("mpg ~ wt", mtcars)), "`x` is the string \"mpg ~ wt\"; give the formula itself"),
    list(quote(quorvel(x[0, ], y[0])), "`x` has no rows"),
    list(quote(quorvel(formula = 1, data = mtcars)), "`x` is missing"),
    list(quote(quorvel(x, y, n_draws = 2e9)), "The draws would take about .* GB"),
    list(quote(quorvel(mpg ~ wt, data = 5)), "`data` must be a data frame"),
    list(quote(quorvel(mpg ~ wt, data = mtcars, na.action = 5)), "`na.action` must be a function"),
    list(quote(quorvel(mpg ~ wt + nope, data = mtcars)),
         "Could not build the model frame of `formula` from `data`.*nope"),
    list(quote(quorvel(mpg ~ wt + g, data = transform(mtcars, g = "a"))),
         "`g` takes only the value \"a\" in the complete rows"),
    list(quote(quorvel(mpg ~ wt, data = mtcars, subset = cyl > 100)), "`subset` selects no rows"),
    list(quote(quorvel(Ozone ~ Wind, data = transform(airquality, Ozone = NA_real_))),
         "No complete row in the data: `Ozone` is missing \\(NA or NULL\\) in every row"),
    list(quote(quorvel(mtcars[, 2:3], y)), "`x` must be a numeric matrix, not a data frame"),
    list(quote(quorvel(matrix(letters[1:20], 10), 1:10)), "not a character matrix"),
    list(quote(quorvel(xna, y)), "`x` has missing values \\(rows 2\\)"),
    list(quote(quorvel(xinf, y)), "`x` has infinite values \\(rows 3\\)"),
    list(quote(quorvel(x, replace(y, 4, NA))), "`y` has missing values \\(rows 4\\)"),
    list(quote(quorvel(x, replace(y, 4, -Inf))), "`y` has infinite values"),
    list(quote(quorvel(x, rep(1, 32))), "`y` is constant"),
    list(quote(quorvel(x, as.character(y))), "`y` must be numeric"),
    list(quote(quorvel(x[1:3, ], y[1:3], beta_update = "elliptical")),
         "Too few observations: 3 rows for 2 predictors.*beta_update = \"coordinate\""),
    list(quote(quorvel(x[1:3, ], y[1:3], s0 = 0)),
         "3 observations for 2 predictors.*positive `s0`"),
    list(quote(quorvel(x[1, , drop = FALSE], y[1], s0 = 1)), "Too few observations: 1 rows"),
    list(quote(quorvel(mpg ~ wt + k, data = d)), "Constant column in the design: `k`"),
    list(quote(quorvel(mpg ~ wt + hp + wt2, data = d, penalize = FALSE)),
         "unpenalized columns are rank deficient: `wt2` is a linear combination"),
    list(quote(quorvel(mpg ~ wt - 1, data = d)), "`formula` has no intercept"),
    list(quote(quorvel(mpg ~ 1, data = d)), "`formula` has no predictors"),
    list(quote(quorvel(Species ~ ., data = iris)), "response of `formula` must be numeric")
  )
  for (cs in cases) {
    expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  }
  # the messages are for users: no call, no prefix
  err <- tryCatch(quorvel(x, y, thin = 0), error = identity)
  expect_null(conditionCall(err))
})

# Three predictors and z = 2 x1 + 1, aliased with x1 and the intercept, for
# the response of each family.
aliased_data <- function(n = 300, seed = 5) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n))
  d$z <- 2 * d$x1 + 1
  d$y <- 1 + 1.5 * d$x1 - d$x2 + rnorm(n)
  d$b <- rbinom(n, 1, plogis(0.5 + 1.5 * d$x1 - d$x2))
  d$t <- 1 + 1.5 * d$x1 - d$x2 + rt(n, 4)
  d
}

test_that("aliased penalized columns are fitted: the pair's sum is the unaliased coefficient", {
  d <- aliased_data()
  expect_true(is.na(coef(lm(y ~ x1 + x2 + x3 + z, d))[["z"]]))
  cases <- list(list(family = gaussian(), y = "y"), list(family = binomial(), y = "b"),
                list(family = student(4), y = "t"))
  for (cs in cases) {
    fit_of <- function(rhs) {
      set.seed(1)
      quorvel(stats::as.formula(paste(cs$y, rhs)), d, family = cs$family, n_draws = 1000,
              cores = 1, progress = FALSE)
    }
    aliased <- fit_of("~ x1 + x2 + x3 + z")
    single <- fit_of("~ x1 + x2 + x3")
    expect_equal(aliased$settings$beta_update, "blocked", info = cs$y)
    dr <- as.matrix(aliased)
    s <- dr[, "x1"] + 2 * dr[, "z"]
    b <- as.matrix(single)[, "x1"]
    chains <- aliased$settings$chains
    # Monte Carlo error, and a tenth of a posterior sd for the priors, which
    # differ on the pair
    mcse <- sqrt(posterior::mcse_mean(matrix(s, ncol = chains))^2 +
                   posterior::mcse_mean(matrix(b, ncol = chains))^2)
    expect_lt(abs(mean(s) - mean(b)), 4 * mcse + 0.1 * sd(b), label = cs$y)
    expect_equal(sd(s), sd(b), tolerance = 0.15, info = cs$y)
    expect_equal(coef(aliased)[c("x2", "x3")], coef(single)[c("x2", "x3")],
                 tolerance = 0.05, info = cs$y)
  }
  # a column aliased only with penalized ones may itself be unpenalized, and
  # the coordinate update runs on the singular X'X too
  set.seed(2)
  fit <- quorvel(y ~ x1 + x2 + x3 + z, d, penalize = c("x1", "x2", "x3"), n_draws = 1000,
                 cores = 1, progress = FALSE)
  expect_equal(sum(coef(fit)[c("x1", "z")] * c(1, 2)), 1.5, tolerance = 0.1)
  set.seed(3)
  fit <- suppressWarnings(quorvel(y ~ x1 + x2 + x3 + z, d, beta_update = "coordinate",
                                  n_draws = 200, chains = 2, progress = FALSE))
  expect_true(all(is.finite(fit$draws)))
})

test_that("aliased unpenalized columns and updates that need X'X of full rank are refused", {
  d <- aliased_data()
  d$z2 <- d$x2 - d$x3
  fit <- function(...) quorvel(y ~ x1 + x2 + x3 + z, d, n_draws = 20, chains = 1,
                               progress = FALSE, ...)
  cases <- list(
    list(quote(fit(penalize = FALSE)),
         "unpenalized columns are rank deficient: `z` is a linear combination .*lm\\(\\) gives it NA"),
    list(quote(fit(penalize = "x2")), "rank deficient: `z` is a linear combination"),
    list(quote(quorvel(y ~ x1 + x2 + x3 + z + z2, d, penalize = FALSE)),
         "rank deficient: `z`, `z2` are linear combinations"),
    list(quote(quorvel(b ~ x1 + x2 + x3 + z, d, family = binomial(), penalize = FALSE)),
         "rank deficient: `z` is a linear combination"),
    list(quote(quorvel(t ~ x1 + x2 + x3 + z, d, family = student(4), penalize = "x3")),
         "rank deficient: `z` is a linear combination"),
    list(quote(fit(beta_update = "mixed")),
         "rank deficient.*`beta_update = \"mixed\"` needs X'X of full rank"),
    list(quote(fit(prior = function(b, s) sum(dnorm(b, 0, s, log = TRUE)))),
         "`beta_update = \"elliptical\"` \\(the default with a prior function\\) needs")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("progress shows a bar with the phase and leaves the draws unchanged", {
  withr_opts <- options(cli.progress_show_after = 0, cli.dynamic = FALSE)
  on.exit(options(withr_opts))
  set.seed(1)
  out <- capture.output(type = "message", a <- quorvel(mpg ~ wt, data = mtcars,
                                                       n_draws = 3000, progress = TRUE))
  expect_match(paste(out, collapse = "\n"), "(burn-in|sampling).*/4001 iterations")
  set.seed(1)
  b <- quorvel(mpg ~ wt, data = mtcars, n_draws = 3000, progress = FALSE)
  expect_identical(a$draws, b$draws)
})
