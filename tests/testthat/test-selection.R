# A fit-shaped list with chosen coefficient draws, for exact answers.
selection_fixture <- function() {
  set.seed(101)
  x <- cbind(a = rnorm(50, sd = 2), b = rnorm(50), c = rnorm(50, sd = 0.5))
  y <- rnorm(50, sd = 4)
  grid <- seq(-2, 2, length.out = 400)
  draws <- cbind("(Intercept)" = 0, a = grid, b = grid + 3, c = grid / 10)
  structure(list(draws = draws, sigma = rep(1, 400), tau = rep(0.1, 400), x = x, y = y,
                 penalize = c(a = TRUE, b = TRUE, c = FALSE),
                 settings = list(chains = 2L, n_draws = 200L)),
            class = "quorvel")
}

test_that("selection() gives the share of draws beyond the size, on either scale", {
  fit <- selection_fixture()
  raw <- selection(fit, size = 1, standardize = FALSE)
  expect_s3_class(raw, "quorvel_selection")
  expect_identical(raw$term, c("a", "b"))  # `c` is not penalized
  expect_identical(names(raw), c("term", "mean", "lower", "upper", "prob", "prob_mcse",
                                 "excludes_zero", "rank"))
  grid <- fit$draws[, "a"]
  expect_equal(raw$prob, c(mean(abs(grid) > 1), mean(abs(grid + 3) > 1)))
  expect_equal(raw$prob[1], 0.5, tolerance = 0.01)
  expect_identical(raw$excludes_zero, c(FALSE, TRUE))
  expect_identical(raw$rank, c(2L, 1L))
  expect_equal(raw$lower[2], unname(quantile(grid + 3, 0.025)))
  # standardized: times sd(x_j) / sd(y)
  std <- selection(fit, size = 0.5)
  f <- sd(fit$x[, "a"]) / sd(fit$y)
  expect_equal(std$prob[1], mean(abs(grid * f) > 0.5))
  expect_equal(std$mean[1], mean(grid) * f)
  # a wider interval never excludes zero where a narrower one does not
  expect_true(all(selection(fit, level = 0.5)$excludes_zero >= std$excludes_zero))
})

test_that("selection() singles out the real effect of a sparse regression", {
  set.seed(102)
  n <- 80
  x <- matrix(rnorm(n * 6), n, dimnames = list(NULL, paste0("x", 1:6)))
  y <- 1.5 * x[, 3] + rnorm(n)
  set.seed(103)
  fit <- suppressWarnings(quorvel(x, y, n_draws = 1500, burn = 500))
  sel <- selection(fit, size = 0.1)
  expect_identical(sel$term[sel$rank == 1L], "x3")
  expect_gt(sel$prob[3], 0.99)
  expect_true(sel$excludes_zero[3])
  expect_true(all(sel$prob[-3] < 0.5))
  # the MCSE of a probability is that of a binomial share, inflated by autocorrelation
  shown <- !is.na(sel$prob_mcse)
  expect_true(all(sel$prob_mcse[shown] >=
                    0.5 * sqrt(sel$prob * (1 - sel$prob) / 1500)[shown]))
})

test_that("selection() refuses bad arguments, naming them", {
  fit <- selection_fixture()
  expect_error(selection(fit, size = -1), "`size` must be a non-negative")
  expect_error(selection(fit, level = 1), "`level` must be a probability")
  expect_error(selection(fit, standardize = NA), "`standardize` must be TRUE or FALSE")
  expect_error(selection(list()), "`fit` must be a \"quorvel\" fit")
  none <- fit
  none$penalize[] <- FALSE
  expect_error(selection(none), "No coefficient of this fit is penalized")
})

test_that("the selection summary prints ranked and plots", {
  fit <- selection_fixture()
  sel <- selection(fit, size = 1, standardize = FALSE)
  out <- capture.output(print(sel))
  expect_identical(out[2], paste("prob = P(|beta| > 1) on the scale of the data",
                                  "(response units per unit of the predictor)"))
  expect_match(out[3], "^95% central intervals; 400 draws from 2 chains")
  rows <- grep("^[ab] ", out, value = TRUE)
  expect_match(rows[1], "^b ")
  expect_match(out[length(out)], "not a model probability")
  expect_match(capture.output(print(sel, top = 1)), "and 1 more", all = FALSE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(sel), sel)
})
