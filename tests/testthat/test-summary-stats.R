# Statistics from published summaries.

test_that("summary statistics give the statistics of the rows they summarise", {
  vars <- c("wt", "hp", "qsec")
  x <- as.matrix(mtcars[vars])
  r <- cor(x, mtcars$mpg)[, 1]
  st <- stats_from_summary(cor(x), r, n = 32, sd_y = sd(mtcars$mpg), sd_x = apply(x, 2, sd),
                           mean_y = mean(mtcars$mpg), mean_x = colMeans(x))
  expect_same_stats(st, quorvel:::stats_from_rows(x, mtcars$mpg, NULL, vars, "gram"))
  # z-scores of simple regressions, and named vectors in another order
  z <- sapply(vars, function(v) coef(summary(lm(mtcars$mpg ~ x[, v])))[2, 3])
  st_z <- stats_from_summary(cor(x), z = rev(z), n = 32, sd_y = sd(mtcars$mpg),
                             sd_x = rev(apply(x, 2, sd)), mean_y = mean(mtcars$mpg),
                             mean_x = rev(colMeans(x)))
  expect_same_stats(st_z, st)
  expect_error(fitted(suppressWarnings(quorvel(st, n_draws = 20, burn = 5, chains = 1))),
               "summary statistics and stores no observations: it has no fitted values")
})

test_that("inconsistent summary statistics are refused with the reason", {
  R <- matrix(c(1, 0.5, 0.5, 1), 2, dimnames = list(NULL, c("a", "b")))
  cases <- list(
    list(list(R + c(0, 0.1, 0, 0), c(0.1, 0.2), n = 50), "symmetric"),
    list(list(2 * R, c(0.1, 0.2), n = 50), "1 on the diagonal.*cov2cor"),
    list(list(R, c(0.9, -0.9), n = 50), "not positive semi-definite \\(smallest eigenvalue"),
    list(list(matrix(c(1, 1.2, 1.2, 1), 2), c(0.1, 0.2), n = 50), "outside \\[-1, 1\\]"),
    list(list(R, c(0.1, 0.2, 0.3), n = 50), "2 finite values.*it has 3"),
    list(list(R, c(0.1, NA), n = 50), "2 finite values"),
    list(list(R, c(1.5, 0.2), n = 50), "between -1 and 1"),
    list(list(R, c(a = 0.1, c = 0.2), n = 50), "names of `cor_xy` must be those"),
    list(list(R, c(0.1, 0.2), z = c(1, 2), n = 50), "exactly one of `cor_xy`"),
    list(list(R, c(0.1, 0.2), n = 2), "`n` must be a number of observations of at least 3"),
    list(list(R, c(0.1, 0.2), n = 50, sd_x = c(1, -1)), "`sd_x` must hold 2 finite positive"),
    list(list(R[, 1, drop = FALSE], 0.1, n = 50), "square numeric matrix")
  )
  for (case in cases) {
    expect_error(do.call(stats_from_summary, case[[1]]), case[[2]], label = case[[2]])
  }
  # the elliptical update needs n > p + 1
  st <- stats_from_summary(diag(3), c(0.3, 0.2, 0.1), n = 4)
  expect_error(quorvel(st, beta_update = "elliptical", chains = 1), "Too few observations")
})

