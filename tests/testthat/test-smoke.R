test_that("the routine returns the four stores with their shapes", {
  pr <- small_problem()
  res <- call_native(pr$Y, pr$X, beta_hat = pr$beta_hat, nsamps = 7L)
  expect_named(res, c("loops", "sigma", "vglobal", "beta"))
  expect_equal(dim(res$beta), c(7L, 3L))
  expect_equal(dim(res$sigma), c(7L, 1L))
})
