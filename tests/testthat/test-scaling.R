test_that("the chain runs on standardized data and is returned on the data's scale", {
  pr <- small_problem()
  # powers of two rescale exactly, so the standardized data are bitwise the same
  cy <- 4
  cx <- c(0.5, 1, 8)
  base <- run_seeded(pr, sigma_init = sd(pr$Y), nsamps = 30L, seed = 3)
  set.seed(3)
  scaled <- call_native(pr$Y * cy, sweep(pr$X, 2, cx, "*"), beta_hat = pr$beta_hat,
                        sigma_init = sd(pr$Y) * cy, nsamps = 30L)
  expect_identical(scaled$loops, base$loops)
  expect_identical(scaled$vglobal, base$vglobal)
  expect_identical(scaled$sigma, base$sigma * cy)
  expect_identical(scaled$beta, sweep(base$beta, 2, cy / cx, "*"))
  # sigma_init is read on the scale of Y: unscaled it starts the chain elsewhere
  set.seed(3)
  unscaled <- call_native(pr$Y * cy, pr$X, beta_hat = pr$beta_hat, sigma_init = sd(pr$Y),
                          nsamps = 30L)
  expect_false(isTRUE(all.equal(unscaled$beta[1, ], base$beta[1, ] * cy)))
})

test_that("means of the response and the design columns do not enter the chain", {
  pr <- small_problem()
  base <- run_seeded(pr, nsamps = 5L, seed = 6)
  set.seed(6)
  shifted <- call_native(pr$Y + 10, sweep(pr$X, 2, c(-3, 5, 100), "+"),
                         beta_hat = pr$beta_hat, nsamps = 5L)
  expect_identical(shifted$loops, base$loops)
  expect_equal(shifted, base, tolerance = 1e-8)
})

test_that("a constant response is not detected and gives NaN noise scales", {
  pr <- small_problem()
  res <- call_native(matrix(2, 30, 1), pr$X, penalize = c(0, 0, 0), nsamps = 5L)
  expect_true(all(is.nan(res$sigma)))
  expect_identical(dim(res$beta), c(5L, 3L))
})
