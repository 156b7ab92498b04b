test_that("with no penalized coefficient the draws follow the closed-form posterior", {
  skip_on_cran()
  pr <- small_problem(n = 60, p = 3, seed = 31)
  s0 <- 2
  nu0 <- 3
  draws <- 6000
  res <- run_seeded(pr, penalize = c(0, 0, 0), s0 = s0, nu0 = nu0, nsamps = draws,
                    burn = 100L, seed = 5)
  n <- nrow(pr$X)
  p <- ncol(pr$X)
  Xs <- scale(pr$X)
  ys <- scale(pr$Y)
  xtx <- crossprod(Xs)
  rss <- sum((ys - Xs %*% pr$beta_hat)^2)

  # back to the standardized scale
  beta <- sweep(res$beta, 2, apply(pr$X, 2, sd) / sd(pr$Y), "*")
  precision <- 1 / (drop(res$sigma) / sd(pr$Y))^2

  # coefficients: a t law centred on beta_hat
  sigma_beta <- (rss + s0) / (n - p + nu0 - 2) * solve(xtx)
  se_mean <- sqrt(diag(sigma_beta) / draws)
  expect_true(all(abs(colMeans(beta) - pr$beta_hat) < 4 * se_mean))
  scale_ij <- sqrt(outer(diag(sigma_beta), diag(sigma_beta)))
  expect_true(all(abs(cov(beta) - sigma_beta) < 0.1 * scale_ij))

  # precision: Gamma((n - p + nu0) / 2, rate (rss + s0) / 2)
  shape <- (n - p + nu0) / 2
  rate <- (rss + s0) / 2
  expect_lt(abs(mean(precision) - shape / rate), 4 * sqrt(shape / rate^2 / draws))
  expect_equal(var(precision), shape / rate^2, tolerance = 0.1)
})
