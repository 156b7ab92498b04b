test_that("Y and X must carry a two-entry dim attribute", {
  pr <- small_problem()
  not_matrices <- list(vector = c(pr$Y), data_frame = as.data.frame(pr$X),
                       array3 = array(pr$X, c(10, 3, 3)))
  for (bad in not_matrices) {
    expect_error(call_native(bad, pr$X), "ot a matrix", class = "Rcpp::not_a_matrix")
    expect_error(call_native(pr$Y, bad), "ot a matrix", class = "Rcpp::not_a_matrix")
  }
})

test_that("integer and logical matrices are taken as their double values", {
  set.seed(5)
  Xi <- matrix(sample(-5:5, 60, replace = TRUE), 20, 3)
  Yl <- matrix(c(TRUE, FALSE, TRUE, TRUE, FALSE), 20, 1)
  Xd <- Xi
  storage.mode(Xd) <- "double"
  Yd <- Yl + 0
  set.seed(2)
  expected <- call_native(Yd, Xd, nsamps = 4L)
  set.seed(2)
  expect_identical(call_native(Yl, Xi, nsamps = 4L), expected)
})

test_that("arguments are converted from the last to the first", {
  pr <- small_problem()
  # two bad arguments with different errors: the higher-numbered one is reported
  cases <- list(
    list(args = list(Y = c(pr$Y), verbose = logical(0)), error = "expecting a single value"),
    list(args = list(Y = matrix("a", 30, 1), X = c(pr$X)), error = "not a matrix"),
    list(args = list(beta_hat = "a", nsamps = 1:2), error = "expecting a single value"),
    list(args = list(beta_dev = "a", penalize = c(1, NA, 1)), error = "`penalize`"),
    list(args = list(penalize = c(1, NA, 1), prior_type = "1"),
         error = "compatible with requested type"),
    list(args = list(prior_type = 1:2, sigma_init = "a"),
         error = "compatible with requested type"),
    list(args = list(thin = NULL, tau = list(1)), error = "compatible with requested type"),
    list(args = list(X = c(pr$X), thin = NULL), error = "expecting a single value")
  )
  for (case in cases) {
    expect_error(do.call(call_native, with_args(list(Y = pr$Y, X = pr$X), case$args)),
                 case$error, ignore.case = TRUE)
  }
})

test_that("scalar codes and flags follow R's coercions", {
  pr <- small_problem()
  expect_identical(run_seeded(pr, prior_type = 2.9), run_seeded(pr, prior_type = 2L))
  expect_false(identical(run_seeded(pr, prior_type = 2L), run_seeded(pr, prior_type = 1L)))
  expect_identical(run_seeded(pr, penalize = c(TRUE, FALSE, TRUE)),
                   run_seeded(pr, penalize = c(1, 0, 1)))
  expect_identical(run_seeded(pr, penalize = c(0.5, 0.7, 0.9)),
                   run_seeded(pr, penalize = c(0, 0, 0)))
  expect_false(identical(run_seeded(pr, penalize = c(0, 0, 0)),
                         run_seeded(pr, penalize = c(1, 0, 1))))
  # progress is printed only from 1000 kept states on: NA counts as true
  out <- console_of(call_native(pr$Y, pr$X, penalize = c(0, 0, 0), nsamps = 1001L,
                                verbose = NA))$out
  expect_identical(out, "1000")
})

test_that("run lengths and flags without a meaning are refused before any work", {
  pr <- small_problem()
  cases <- list(
    list(args = list(thin = 0L), error = "`thin`"),
    list(args = list(thin = NA), error = "`thin`"),
    list(args = list(nsamps = -1L), error = "`nsamps`"),
    list(args = list(nsamps = NA_integer_), error = "`nsamps`"),
    list(args = list(burn = .Machine$integer.max), error = "`burn`"),
    list(args = list(nsamps = .Machine$integer.max), error = "iterations"),
    list(args = list(burn = 2e9, thin = 7L, nsamps = 2e8), error = "iterations"),
    list(args = list(penalize = c(1, NA, 1)), error = "`penalize` entry 2 is NA"),
    list(args = list(penalize = c(1, 1, NaN)), error = "`penalize` entry 3 is NaN"),
    list(args = list(penalize = c(-1, 1, 1)), error = "`penalize` entry 1 is -1;")
  )
  for (case in cases) {
    counter <- counting_prior()
    args <- with_args(list(Y = pr$Y, X = pr$X, user_prior_function = counter$fn),
                      case$args)
    set.seed(9)
    before <- .Random.seed
    expect_error(do.call(call_native, args), case$error, class = "Rcpp::exception")
    expect_identical(.Random.seed, before)
    expect_identical(counter$calls, 0)
  }
})

test_that("failures reach R as conditions of the exception's class", {
  pr <- small_problem()
  cases <- list(
    list(args = list(Y = c(pr$Y)), class = "Rcpp::not_a_matrix"),
    list(args = list(thin = 1:2), class = "Rcpp::not_compatible"),
    list(args = list(user_prior_function = function(b, s) stop("prior failed")),
         class = "Rcpp::eval_error"),
    list(args = list(Y = pr$Y[1:10, , drop = FALSE]), class = "std::logic_error"),
    list(args = list(thin = 0L), class = "Rcpp::exception")
  )
  for (case in cases) {
    cnd <- console_of(do.call(call_native, with_args(list(Y = pr$Y, X = pr$X),
                                                     case$args)))$error
    expect_identical(class(cnd), c(case$class, "C++Error", "error", "condition"))
    expect_named(cnd, c("message", "call", "cppstack"))
    expect_type(conditionMessage(cnd), "character")
  }
})

test_that("a failed call leaves the generator advanced by the draws made before it", {
  pr <- small_problem()
  failing_prior <- function(k) {
    calls <- 0
    function(b, s) {
      calls <<- calls + 1
      if (calls == k) stop("prior gave up at call ", k)
      sum(dnorm(b, sd = s, log = TRUE))
    }
  }
  attempt <- function() {
    set.seed(21)
    start <- .Random.seed
    cnd <- tryCatch(call_native(pr$Y, pr$X, beta_hat = pr$beta_hat,
                                user_prior_function = failing_prior(1200)),
                    error = identity)
    list(start = start, end = .Random.seed, message = conditionMessage(cnd))
  }
  first <- attempt()
  second <- attempt()
  expect_match(first$message, "prior gave up at call 1200")
  expect_false(identical(first$end, first$start))
  expect_identical(second$end, first$end)
  expect_identical(second$message, first$message)
})
