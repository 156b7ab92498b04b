# Predictions and predictive draws: columns matched by name, the weights of
# new observations, rows left out by na.exclude.

test_that("a matrix fit matches the columns of newdata by name, by position only without names", {
  set.seed(11)
  x <- matrix(rnorm(60 * 3), 60, 3, dimnames = list(NULL, c("a", "b", "c")))
  y <- drop(x %*% c(2, -1, 0.5)) + rnorm(60)
  fit <- quorvel(x, y, chains = 1, n_draws = 300, burn = 100)
  new <- x[1:5, ]
  ref <- predict(fit, new)
  st <- stats_from_summary(cor(x), cor(x, y)[, 1], n = 60)
  from_summary <- suppressWarnings(quorvel(st, chains = 1, n_draws = 100, burn = 50))
  for (f in list(fit, from_summary)) {
    base <- predict(f, new)
    expect_equal(predict(f, new[, c("c", "a", "b")]), base)
    expect_equal(predict(f, as.data.frame(new)[c("b", "c", "a")]), base)
    expect_equal(predict(f, unname(new)), base)
    expect_equal(rstantools::posterior_epred(f, newdata = new[, 3:1]),
                 rstantools::posterior_epred(f, newdata = new))
    expect_error(predict(f, `colnames<-`(new, c("p", "q", "r"))),
                 "lacks the columns `a`, `b`, `c`.*drop its column names")
    expect_error(predict(f, new[, 1:2]), "lacks the column `c`")
    expect_error(predict(f, unname(new[, 1:2])), "must have the 3 columns")
  }
  expect_equal(predict(fit, new[, c("c", "a", "b")]), ref)
})

test_that("new observations get the fit's weights, read from newdata or given", {
  skip_if_not_installed("rstantools")
  d <- transform(mtcars, w = cyl / 4)
  # Short runs for the predictions' shapes and weights: convergence is not the point.
  fit <- suppressWarnings(quorvel(mpg ~ wt + hp, data = d, weights = w, chains = 2,
                                  n_draws = 200, burn = 100))
  # the training rows as newdata: the same log likelihood as the fit's own
  expect_equal(rstantools::log_lik(fit, newdata = d), rstantools::log_lik(fit),
               ignore_attr = TRUE)
  expect_equal(rstantools::log_lik(fit, newdata = d, weights = 1),
               rstantools::log_lik(fit, weights = 1), ignore_attr = TRUE)
  set.seed(1)
  a <- rstantools::posterior_predict(fit, newdata = d[1:3, ], weights = c(100, 100, 100))
  set.seed(1)
  b <- rstantools::posterior_predict(fit, newdata = d[1:3, ], weights = 1)
  expect_lt(max(apply(a, 2, sd)), min(apply(b, 2, sd)) / 3)
  expect_error(rstantools::posterior_predict(fit, newdata = d[1:3, c("wt", "hp")]),
               "weights `w` could not be read from `newdata`")
  # The regression function needs no weights: newdata without them gives it.
  nw <- d[1:3, c("wt", "hp")]
  expect_equal(predict(fit, newdata = nw, interval = "credible"),
               predict(fit, newdata = d[1:3, ], interval = "credible"))
  expect_equal(rstantools::posterior_epred(fit, newdata = nw),
               rstantools::posterior_epred(fit, newdata = d[1:3, ]))
  expect_error(predict(fit, newdata = nw, interval = "prediction"),
               "weights `w` could not be read from `newdata`")
  # a weighted matrix fit needs them for new rows; an unweighted fit uses 1
  x <- as.matrix(d[c("wt", "hp")])
  mfit <- suppressWarnings(quorvel(x, d$mpg, weights = d$w, chains = 1, n_draws = 100, burn = 50))
  expect_error(predict(mfit, x[1:2, ], interval = "prediction"),
               "The fit has precision weights: give those of the new observations")
  expect_identical(dim(predict(mfit, x[1:2, ], interval = "prediction", weights = 2)),
                   c(2L, 3L))
  expect_identical(dim(predict(mfit, interval = "prediction")), c(32L, 3L))
  unweighted <- suppressWarnings(quorvel(x, d$mpg, chains = 1, n_draws = 100, burn = 50))
  expect_identical(dim(rstantools::posterior_predict(unweighted, newdata = x[1:2, ])),
                   c(100L, 2L))
  # stray arguments are refused, not ignored
  cases <- list(
    quote(rstantools::log_lik(fit, wieghts = 2)),
    quote(rstantools::posterior_predict(fit, foo = 1)),
    quote(rstantools::predictive_interval(fit, bar = 1)),
    quote(rstantools::posterior_epred(fit, baz = 1)),
    quote(predict(fit, se.fit = TRUE))
  )
  for (cl in cases) expect_error(eval(cl), "Unknown argument", label = deparse(cl))
})

test_that("predict() without newdata pads the rows na.exclude left out, as predict.lm()", {
  aq <- airquality[1:60, ]
  fit <- suppressWarnings(quorvel(Ozone ~ Wind + Temp, data = aq, na.action = na.exclude,
                                  chains = 1, n_draws = 200, burn = 100))
  ref <- predict(lm(Ozone ~ Wind + Temp, data = aq, na.action = na.exclude))
  p <- predict(fit)
  expect_identical(names(p), names(ref))
  expect_identical(is.na(p), is.na(ref))
  ci <- predict(fit, interval = "credible")
  expect_identical(nrow(ci), nrow(aq))
  expect_identical(is.na(ci[, "fit"]), is.na(ref))
  expect_identical(ncol(predict(fit, summary = FALSE)), nrow(aq))
  expect_equal(unname(p[!is.na(p)]), unname(fitted(fit)[!is.na(p)]))
})
