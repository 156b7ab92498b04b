test_that("predict returns means, intervals and draws of the right shapes and order", {
  fit <- fit_cars()
  new <- data.frame(wt = c(2.5, 3.5, 4.5), hp = c(100, 150, 250), qsec = c(18, 17, 16))
  mean_only <- predict(fit, new)
  expect_length(mean_only, 3)
  expect_equal(unname(mean_only),
               drop(coef(fit)[1] + as.matrix(new) %*% coef(fit)[-1]))
  cred <- predict(fit, new, interval = "credible")
  set.seed(1)
  pred <- predict(fit, new, interval = "prediction", level = 0.9)
  for (iv in list(cred, pred)) {
    expect_equal(dim(iv), c(3L, 3L))
    expect_identical(colnames(iv), c("fit", "lwr", "upr"))
    expect_true(all(iv[, "lwr"] < iv[, "fit"] & iv[, "fit"] < iv[, "upr"]))
  }
  # a 90 % prediction interval still contains the 95 % credible interval
  expect_true(all(pred[, "lwr"] < cred[, "lwr"] & cred[, "upr"] < pred[, "upr"]))
  draws <- predict(fit, new, summary = FALSE)
  expect_equal(dim(draws), c(nrow(fit$draws), 3L))
  expect_equal(predict(fit), fitted(fit))
  expect_equal(nrow(predict(fit, interval = "credible")), nrow(mtcars))
})

test_that("predict rebuilds factors and matrix columns of new data", {
  d <- transform(mtcars, cyl = factor(cyl))
  set.seed(6)
  fit <- suppressWarnings(quorvel(mpg ~ wt * cyl, data = d, n_draws = 100, burn = 50))
  one <- predict(fit, data.frame(wt = 3, cyl = factor(8, levels = c(4, 6, 8))))
  b <- coef(fit)
  expect_equal(unname(one), unname(b["(Intercept)"] + 3 * b["wt"] + b["cyl8"] + 3 * b["wt:cyl8"]))
  expect_error(predict(fit, data.frame(cyl = factor(4))), "wt")

  x <- as.matrix(mtcars[, c("wt", "hp")])
  set.seed(6)
  mfit <- suppressWarnings(quorvel(x, mtcars$mpg, n_draws = 100, burn = 50))
  expect_equal(predict(mfit, x[1:4, ]), predict(mfit, as.data.frame(x[1:4, 2:1])))
  expect_error(predict(mfit, x[, 1, drop = FALSE]), "`newdata` lacks the column `hp`")
  expect_error(predict(mfit, data.frame(wt = 1)), "lacks the column `hp`")
  expect_error(predict(mfit, interval = "confidence"), "`interval` must be one of")
  expect_error(predict(mfit, level = 1), "`level` must be a probability")
})

test_that("the draws convert to a matrix, a data frame and a coda object", {
  fit <- fit_cars(n_draws = 40, burn = 5, thin = 2, chains = 1)
  m <- as.matrix(fit)
  expect_identical(colnames(m), c("(Intercept)", "wt", "hp", "qsec", "sigma", "tau"))
  expect_equal(dim(m), c(40L, 6L))
  expect_identical(as.data.frame(fit), as.data.frame(m))
  skip_if_not_installed("coda")
  mc <- coda::as.mcmc(fit)
  # with burn 5 and thin 2 the kept iterations are 8, 10, ..., 86
  expect_identical(range(time(mc)), c(8, 86))
  expect_identical(coda::thin(mc), 2)
  expect_equal(unclass(mc)[, "wt"], m[, "wt"], ignore_attr = TRUE)
})

test_that("the effective sample size matches that of a chain with known autocorrelation", {
  for (phi in c(0, 0.5, 0.9)) {
    x <- ar1_chain(20000, phi)
    expect_equal(quorvel:::ess_basic(matrix(x)), 20000 * (1 - phi) / (1 + phi), tolerance = 0.15,
                 info = paste("phi =", phi))
  }
  expect_identical(quorvel:::ess_basic(matrix(rep(0.3, 50))), NA_real_)
  expect_identical(quorvel:::ess_basic(matrix(c(1, NaN, 2, 3, 4))), NA_real_)
})

test_that("plots draw every type and refuse unknown parameters", {
  fit <- fit_cars(n_draws = 100, burn = 50)
  pdf(NULL)
  on.exit(dev.off())
  for (type in c("intervals", "trace", "density")) {
    expect_identical(plot(fit, type = type), fit)
  }
  expect_identical(plot(fit, type = "trace", pars = c("wt", "tau")), fit)
  expect_identical(plot(fit, standardize = TRUE), fit)
  expect_error(plot(fit, pars = "cyl"), "unknown: cyl")
  expect_error(plot(fit, type = "pairs"), "`type` must be one of")
})

test_that("print and summary show the fit, the prior and the tau update", {
  fit <- fit_cars(n_draws = 1000, burn = 500, seed = 42)
  expect_snapshot(print(fit))
  expect_snapshot(print(summary(fit)))
  x <- as.matrix(mtcars[, c("wt", "hp", "qsec")])
  set.seed(7)
  ind <- suppressWarnings(quorvel(x, mtcars$mpg, prior = "laplace", penalize = "qsec",
                                  tau_update = "independence", beta_update = "elliptical",
                                  n_draws = 1000, burn = 500, tau = 0.05))
  expect_snapshot(print(ind))
})

test_that("summary holds the posterior table with quantiles and effective sizes", {
  fit <- fit_cars()
  s <- summary(fit)
  expect_identical(colnames(s$table), c("mean", "sd", "2.5%", "50%", "97.5%", "mcse", "rhat",
                                        "ess_bulk", "ess_tail"))
  expect_identical(rownames(s$table), c("(Intercept)", "wt", "hp", "qsec", "sigma", "tau"))
  expect_equal(s$table[, "mean"], colMeans(as.matrix(fit)))
  expect_true(all(s$table[, "2.5%"] <= s$table[, "50%"] & s$table[, "50%"] <= s$table[, "97.5%"]))
  expect_equal(s$mean_shrinks, mean(fit$shrinks))
  expect_equal(vcov(fit)["wt", "wt"], s$table["wt", "sd"]^2)
})

test_that("residual types follow lm's, and extractors refuse what they do not know", {
  d <- transform(mtcars, w = cyl / 4)
  set.seed(4)
  fit <- suppressWarnings(quorvel(mpg ~ wt + hp + qsec, data = d, weights = w,
                                  n_draws = 500, burn = 300))
  lmfit <- lm(mpg ~ wt + hp + qsec, data = d, weights = w)
  r <- residuals(fit)
  expect_equal(residuals(fit, type = "working"), r)
  expect_equal(residuals(fit, type = "deviance"), r * sqrt(d$w))
  expect_equal(residuals(fit, type = "pearson"), r * sqrt(d$w))
  expect_equal(deviance(fit), sum(d$w * r^2))
  # near lm's at these sample sizes (shrinkage is light here)
  expect_equal(deviance(fit), deviance(lmfit), tolerance = 0.1)
  expect_error(df.residual(fit), "no fixed residual degrees of freedom")
  expect_error(residuals(fit, type = "nonsense"), "`type` must be one of")
  for (f in list(coef, fitted, residuals, vcov, deviance)) {
    expect_error(f(fit, foo = 1), "Unknown argument.*`foo`")
  }
})

test_that("print() shows at most 30 coefficients and wraps its header at the console width", {
  set.seed(2)
  x <- matrix(rnorm(100 * 45), 100, 45, dimnames = list(NULL, paste0("g", 1:45)))
  y <- drop(x[, 1:3] %*% c(3, -2, 1)) + rnorm(100)
  fit <- suppressWarnings(quorvel(x, y, chains = 1, n_draws = 100, burn = 50))
  out <- withr::with_options(list(width = 60), capture.output(print(fit)))
  rows <- grep("^g[0-9]+ ", out, value = TRUE)
  expect_length(rows, 29)
  expect_true(all(c("g1", "g2", "g3") %in% sub(" .*", "", rows)))
  expect_match(paste(out, collapse = " "), "30 of 46 coefficients shown")
  header <- out[seq(grep("^Prior", out), grep("^Coefficients", out) - 1L)]
  expect_true(all(nchar(header) <= 60))
  expect_gt(length(capture.output(print(summary(fit)))), 46)
})
