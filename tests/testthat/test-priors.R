test_that("the R formulas of the built-in priors give the worked values", {
  worked <- list(
    list(s = c(2, 2), values = c(log(log(9)) + log(log(3)) - 2 * log(2), -1.5 - 2 * log(2),
                                 -5 / 8 - 2 * log(2), -log(10))),
    list(s = c(1, 1), values = c(log(log(3)) + log(log(1.5)), -3, -2.5, -log(10)))
  )
  for (case in worked) {
    for (type in 1:4) {
      expect_equal(ref_log_prior(type, c(1, -2), case$s), case$values[type],
                   tolerance = 1e-14)
    }
  }
})

test_that("each built-in prior equals its formula at every evaluation of a run", {
  pr <- small_problem()
  # the chain follows every slice decision and every proposal fit, so any
  # difference in a prior value, constants included, shows in the result
  for (type in 1:4) {
    for (start in list(list(beta_hat = c(1, 0.3, -2), tau = 2),
                       list(beta_hat = pr$beta_hat, tau = 0.05))) {
      builtin <- run_seeded(pr, beta_hat = start$beta_hat, tau = start$tau,
                            penalize = c(1, 0, 1), prior_type = type, nsamps = 4L)
      formula <- run_seeded(pr, beta_hat = start$beta_hat, tau = start$tau,
                            penalize = c(1, 0, 1), prior_type = type, nsamps = 4L,
                            user_prior_function = function(b, s) ref_log_prior(type, b, s))
      expect_identical(builtin, formula, label = paste("prior", type))
    }
  }
})

test_that("with no penalized coefficient every built-in prior is 0", {
  pr <- small_problem()
  zero <- run_seeded(pr, penalize = c(0, 0, 0), nsamps = 8L,
                     user_prior_function = function(b, s) 0)
  for (type in 1:4) {
    expect_identical(run_seeded(pr, penalize = c(0, 0, 0), nsamps = 8L, prior_type = type),
                     zero)
  }
})

test_that("the horseshoe is +Inf at an exact zero and -Inf from |u| = 2^27 on", {
  pr <- small_problem()
  first_shrinks <- function(beta_hat, prior_type = 1L) {
    drop(run_seeded(pr, beta_hat = beta_hat, penalize = c(1, 1, 0), tau = 1,
                    prior_type = prior_type, nsamps = 1L, burn = -1L)$loops)
  }
  # +Inf at the current state rejects every finite proposal: the bracket
  # shrinks until the zero coefficient's proposal underflows
  expect_gt(first_shrinks(c(0, 1, 0)), 200)
  # the term just below 2^27 is finite, so the sum stays +Inf
  expect_gt(first_shrinks(c(0, 2^26, 0)), 200)
  # +Inf - Inf is NaN, and a NaN slice level accepts the first proposal
  expect_identical(first_shrinks(c(0, 2^27, 0)), 0)
  expect_identical(first_shrinks(c(0, -2^28, 0)), 0)
  # the other priors are finite at zero
  for (type in 2:4) expect_lt(first_shrinks(c(0, 1, 0), type), 50)
})

test_that("a zero or negative scale makes every prior NaN", {
  pr <- small_problem()
  for (type in 1:4) {
    for (tau in c(0, -1)) {
      res <- run_seeded(pr, prior_type = type, tau = tau, nsamps = 30L, burn = -1L)
      # a NaN slice level accepts the first proposal, and a NaN prior at the
      # current tau rejects every tau proposal
      expect_true(all(res$loops == 0), label = paste("prior", type, "tau", tau))
      expect_true(all(res$vglobal == tau))
    }
  }
})

test_that("an invalid prior_type prints its line at every evaluation and counts as 0", {
  pr <- small_problem()
  zero <- run_seeded(pr, nsamps = 3L, burn = -1L, user_prior_function = function(b, s) 0)
  for (type in list(0L, 5L, -1L, NA_integer_)) {
    run <- console_of(res <- run_seeded(pr, nsamps = 3L, burn = -1L, prior_type = type))
    expect_identical(res, zero)
    expect_identical(run$out, rep("Wrong input of prior types.", prior_calls(3)))
  }
})

test_that("a user prior function wins over prior_type, silently", {
  pr <- small_problem()
  normal <- function(b, s) ref_log_prior(3, b, s)
  expected <- run_seeded(pr, prior_type = 3L)
  run <- console_of(res <- run_seeded(pr, prior_type = 7L, user_prior_function = normal))
  expect_identical(run$out, character(0))
  expect_identical(res, expected)
  expect_identical(run_seeded(pr, prior_type = 1L, user_prior_function = normal), expected)
})

test_that("a user prior function receives two m x 1 double matrices", {
  pr <- small_problem()
  seen <- list()
  spy <- function(b, s) {
    seen[[length(seen) + 1]] <<- list(b = b, s = s)
    sum(dnorm(b, sd = s, log = TRUE))
  }
  beta_dev <- c(0.25, -1, 0.5)
  res <- run_seeded(pr, beta_dev = beta_dev, penalize = c(TRUE, FALSE, TRUE), tau = 0.07,
                    nsamps = 1L, burn = -1L, user_prior_function = spy)
  for (arg in c(seen[[1]], seen[[length(seen)]])) {
    expect_true(is.matrix(arg) && is.double(arg))
    expect_identical(dim(arg), c(2L, 1L))
  }
  # first the current state of the coefficient update
  expect_identical(seen[[1]]$b, matrix(pr$beta_hat[c(1, 3)] + beta_dev[c(1, 3)]))
  expect_identical(seen[[1]]$s, matrix(c(0.07, 0.07)))
  # then the 1000 grid values, the proposal and the current tau of the tau update
  shrinks <- drop(res$loops)
  tau_calls <- seen[-seq_len(2 + shrinks)]
  expect_length(tau_calls, 1002)
  grid <- vapply(tau_calls[1:1000], function(x) x$s[1], 0)
  expect_identical(grid, (seq_len(1000) / 100) * 0.01)
  expect_identical(tau_calls[[1002]]$s, matrix(c(0.07, 0.07)))
  tau_star <- tau_calls[[1001]]$s[1]
  expect_true(res$vglobal[1] %in% c(0.07, tau_star))
  # the coefficients of the tau update are those kept, on the standardized scale
  kept_std <- res$beta[1, ] * apply(pr$X, 2, sd) / sd(pr$Y)
  expect_true(all(vapply(tau_calls, function(x) identical(x$b, tau_calls[[1]]$b), NA)))
  expect_equal(drop(tau_calls[[1]]$b), kept_std[c(1, 3)], tolerance = 1e-13)

  empty <- NULL
  run_seeded(pr, penalize = c(0, 0, 0), nsamps = 1L,
             user_prior_function = function(b, s) {
               empty <<- list(b = b, s = s)
               0
             })
  expect_identical(empty, list(b = matrix(0, 0, 1), s = matrix(0, 0, 1)))
})

test_that("a user prior's value is coerced to one double", {
  pr <- small_problem()
  same <- list(list(TRUE, 1), list(3L, 3), list(1 + 0i, 1))
  for (pair in same) {
    expect_identical(run_seeded(pr, user_prior_function = function(b, s) pair[[1]], nsamps = 2L),
                     run_seeded(pr, user_prior_function = function(b, s) pair[[2]], nsamps = 2L))
  }
  expect_false(identical(run_seeded(pr, user_prior_function = function(b, s) 1, nsamps = 2L),
                         run_seeded(pr, user_prior_function = function(b, s) 3, nsamps = 2L)))
  # a builtin is called with the two matrices too
  expect_identical(run_seeded(pr, user_prior_function = sum, nsamps = 2L),
                   run_seeded(pr, user_prior_function = function(b, s) sum(b, s), nsamps = 2L))
})

test_that("a user prior fails the run with the documented errors", {
  pr <- small_problem()
  cases <- list(
    list(fn = function(b, s) c(1, 2), error = "expecting a single value",
         class = "Rcpp::not_compatible"),
    list(fn = function(b, s) "1", error = "compatible with requested type",
         class = "Rcpp::not_compatible"),
    list(fn = function(b, s) list(1), error = "compatible with requested type",
         class = "Rcpp::not_compatible"),
    list(fn = function(b, s) stop("scales must be positive"),
         error = "scales must be positive", class = "Rcpp::eval_error"),
    list(fn = function(b) 0, error = "unused argument", class = "Rcpp::eval_error"),
    list(fn = 3, error = "convert .*function", class = "Rcpp::not_compatible"),
    list(fn = "dnorm", error = "convert .*function", class = "Rcpp::not_compatible"),
    list(fn = list(sum), error = "convert .*function", class = "Rcpp::not_compatible")
  )
  for (case in cases) {
    cnd <- tryCatch(run_seeded(pr, user_prior_function = case$fn, nsamps = 2L),
                    error = identity)
    expect_s3_class(cnd, case$class)
    expect_match(conditionMessage(cnd), case$error, ignore.case = TRUE)
  }
  # a wrong object is noticed only at the first evaluation, after the set-up
  expect_silent(run_seeded(pr, user_prior_function = 3, nsamps = 0L))
  setup <- console_of(call_native(cbind(pr$Y, pr$Y), pr$X, user_prior_function = 3))$error
  expect_match(conditionMessage(setup), "as_scalar")
})
