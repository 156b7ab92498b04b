test_that("the result holds the kept states as double matrices of fixed shapes", {
  pr <- small_problem()
  res <- run_seeded(pr, nsamps = 7L)
  expect_named(res, c("loops", "sigma", "vglobal", "beta"))
  for (name in c("loops", "sigma", "vglobal")) {
    expect_true(is.matrix(res[[name]]) && is.double(res[[name]]))
    expect_identical(dim(res[[name]]), c(7L, 1L))
  }
  expect_true(is.double(res$beta))
  expect_identical(dim(res$beta), c(7L, 3L))
  expect_identical(res$loops, round(res$loops))
  expect_true(all(res$loops >= 0))
})

test_that("nsamps 0 runs no iteration and prints nothing", {
  pr <- small_problem()
  counter <- counting_prior()
  set.seed(4)
  before <- .Random.seed
  # a beta_hat of the wrong length and an invalid prior_type only matter in an iteration
  run <- console_of(res <- call_native(pr$Y, pr$X, beta_hat = 1, nsamps = 0L,
                                       prior_type = 0L, verbose = TRUE))
  expect_identical(run$out, character(0))
  expect_null(run$error)
  expect_identical(.Random.seed, before)
  expect_identical(lapply(res, dim),
                   list(loops = c(0L, 1L), sigma = c(0L, 1L), vglobal = c(0L, 1L),
                        beta = c(0L, 3L)))
  call_native(pr$Y, pr$X, user_prior_function = counter$fn, nsamps = 0L)
  expect_identical(counter$calls, 0)
})

test_that("the keep rule discards burn + 1 iterations and keeps multiples of thin", {
  pr <- small_problem()
  # with no penalized coefficient and a constant prior every first proposal is
  # accepted, so a run of N iterations makes prior_calls(N) prior evaluations
  cases <- data.frame(nsamps = c(5, 3, 4, 3, 2),
                      burn = c(0, 100, 0, -5, -1),
                      thin = c(1, 10, -3, 2, 1),
                      iters = c(6, 130, 12, 6, 2))
  for (i in seq_len(nrow(cases))) {
    counter <- counting_prior()
    res <- call_native(pr$Y, pr$X, penalize = c(0, 0, 0), user_prior_function = counter$fn,
                       nsamps = as.integer(cases$nsamps[i]), burn = as.integer(cases$burn[i]),
                       thin = as.integer(cases$thin[i]))
    expect_identical(counter$calls, prior_calls(cases$iters[i]), label = paste("case", i))
    expect_identical(nrow(res$beta), as.integer(cases$nsamps[i]))
  }
})

test_that("progress lines count the kept states in thousands", {
  pr <- small_problem()
  progress <- function(nsamps, thin) {
    console_of(call_native(pr$Y, pr$X, penalize = c(0, 0, 0), nsamps = nsamps,
                           thin = thin, verbose = TRUE))$out
  }
  expect_identical(progress(2001L, 1L), c("1000", "2000"))
  expect_identical(progress(2000L, 1L), "1000")
  expect_identical(progress(1001L, 5L), rep("1000", 5))
  expect_identical(progress(999L, 1L), character(0))
})

test_that("set-up failures print Armadillo's lines and stop the run", {
  pr <- small_problem()
  two_column <- console_of(call_native(cbind(pr$Y, pr$Y), pr$X))
  expect_identical(two_column$out[1], "")
  expect_match(two_column$out[2], "^error: as_scalar\\(\\)")
  expect_match(conditionMessage(two_column$error), "as_scalar()", fixed = TRUE)

  rows <- console_of(call_native(pr$Y[1:10, , drop = FALSE], pr$X))
  expect_match(rows$out[2], "^error: matrix multiplication")
  expect_match(conditionMessage(rows$error), "matrix multiplication")

  # a constant design column standardizes to NaN, and the decomposition fails
  constant <- pr$X
  constant[, 2] <- 1
  failed <- console_of(call_native(pr$Y, constant))
  expect_identical(failed$out[1:3], c("", "warning: svd(): decomposition failed", ""))
  expect_match(failed$out[4], "^error: Mat::cols\\(\\)")
  expect_match(conditionMessage(failed$error), "Mat::cols()", fixed = TRUE)

  no_columns <- console_of(call_native(pr$Y, pr$X[, 0, drop = FALSE]))
  expect_match(conditionMessage(no_columns$error), "Mat::cols()", fixed = TRUE)
})

test_that("lengths are checked only where an iteration uses them", {
  pr <- small_problem()
  short_dev <- console_of(call_native(pr$Y, pr$X, beta_dev = c(0, 0),
                                      penalize = c(1, 0, 0)))$error
  expect_match(conditionMessage(short_dev), "addition")
  beyond <- console_of(call_native(pr$Y, pr$X, penalize = c(1, 0, 0, 1)))$error
  expect_match(conditionMessage(beyond), "Mat::elem()", fixed = TRUE)
  # a shorter penalize leaves the remaining coefficients unpenalized
  expect_identical(run_seeded(pr, penalize = c(1, 0)), run_seeded(pr, penalize = c(1, 0, 0)))
  expect_identical(run_seeded(pr, penalize = c(1, 0, 0, 0)),
                   run_seeded(pr, penalize = c(1, 0, 0)))
})

test_that("the same seed gives an identical list and advances the generator alike", {
  pr <- small_problem()
  first <- run_seeded(pr, nsamps = 20L, seed = 8)
  after_first <- .Random.seed
  second <- run_seeded(pr, nsamps = 20L, seed = 8)
  expect_identical(second, first)
  expect_identical(.Random.seed, after_first)
  expect_false(identical(run_seeded(pr, nsamps = 20L, seed = 9), first))
})
