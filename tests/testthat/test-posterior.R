# The posterior of quorvel() against exact answers: with nothing penalized
# the classical flat-prior regression (multivariate t around least squares
# with n - p - 1 degrees of freedom), and a fixed normal prior whose
# posterior is a one-dimensional integral over the noise precision.

test_that("with nothing penalized the posterior is lm()'s multivariate t, in location and spread", {
  skip_on_cran()
  aq <- airquality
  cases <- list(
    quote(lm(mpg ~ wt, data = mtcars)),
    quote(lm(Fertility ~ ., data = swiss)),
    quote(lm(Ozone ~ Solar.R + Wind + Temp, data = aq)),
    quote(lm(mpg ~ wt + factor(cyl), data = mtcars)),
    quote(lm(mpg ~ wt + hp, data = mtcars, weights = cyl)),
    quote(lm(mpg ~ wt + offset(hp / 10), data = mtcars)),
    quote(lm(mpg ~ wt, data = mtcars, offset = qsec)),
    quote(lm(y ~ x1 + x2, data = flat_sim_data()))
  )
  for (k in seq_along(cases)) {
    lc <- cases[[k]]
    info <- paste(deparse(lc), collapse = "")
    l <- eval(lc)
    qc <- lc
    qc[[1]] <- quote(quorvel)
    qc$penalize <- FALSE
    qc$n_draws <- 4000
    qc$burn <- 200
    set.seed(100 + k)
    fit <- eval(qc)
    ex <- exact_flat(l)
    d <- fit$draws[, names(ex$mean)]
    ess <- pmin(fit$diagnostics[names(ex$mean), "ess_bulk"], nrow(d))
    expect_lt(max(abs(colMeans(d) - ex$mean) / (ex$sd / sqrt(ess))), 4.5, label = info)
    # the spread's Monte Carlo error follows the mixing of the squared deviations
    ess_sq <- apply(sweep(d, 2, colMeans(d))^2, 2, function(v) quorvel:::ess_basic(matrix(v)))
    sd_tol <- 4 * sqrt((ex$kurtosis - 1) / (4 * pmin(ess_sq, nrow(d))))
    expect_lt(max(abs(apply(d, 2, sd) / ex$sd - 1) / sd_tol), 1, label = info)
    s2 <- fit$sigma^2
    expect_lt(abs(mean(s2) - ex$sigma2) / (sd(s2) / sqrt(fit$diagnostics["sigma", "ess_bulk"])), 4.5,
              label = info)
    # credible and prediction intervals at two points: lm's t intervals
    nd <- eval(lc$data)[rownames(l$model)[c(1, nrow(l$model))], ]
    cred <- predict(fit, nd, interval = "credible")
    conf <- predict(l, nd, interval = "confidence")
    expect_equal(unname(cred[, "upr"] - cred[, "lwr"]), unname(conf[, "upr"] - conf[, "lwr"]),
                 tolerance = 0.05, label = info)
    expect_equal(unname(cred[, "fit"]), unname(conf[, "fit"]),
                 tolerance = 0.1 * min(conf[, "upr"] - conf[, "lwr"]) / mean(abs(conf[, "fit"])),
                 label = info)
    set.seed(7)
    pred <- predict(fit, nd, interval = "prediction")
    # new observations have the fit's weights, read from newdata
    w_new <- if (is.null(lc$weights)) 1 else eval(lc$weights, nd)
    lpred <- predict(l, nd, interval = "prediction", weights = w_new)
    expect_equal(unname(pred[, "upr"] - pred[, "lwr"]),
                 unname(lpred[, "upr"] - lpred[, "lwr"]), tolerance = 0.06, label = info)
  }
})

test_that("credible intervals of the intercept and slopes cover the truth at the nominal rate", {
  skip_on_cran()
  covered <- matrix(NA, 200, 3)
  for (r in seq_len(nrow(covered))) {
    d <- flat_sim_data(n = 12, seed = 1000 + r)
    set.seed(r)
    fit <- quorvel(y ~ x1 + x2, data = d, penalize = FALSE, n_draws = 1000, burn = 100,
                   progress = FALSE)
    ci <- confint(fit)
    covered[r, ] <- ci[, 1] < flat_sim_truth & flat_sim_truth < ci[, 2]
  }
  rate <- colMeans(covered)
  # 200 replicates: the binomial sd of a 95 % rate is 0.015
  expect_true(all(rate > 0.90 & rate < 0.99), label = paste(rate, collapse = ", "))
})

test_that("a fixed normal prior gives the posterior mean of its one-dimensional integral", {
  skip_on_cran()
  v <- 0.3^2
  fixed_normal <- function(beta, scale) sum(dnorm(beta, 0, sqrt(v), log = TRUE))
  x <- as.matrix(swiss[, -1])
  y <- swiss$Fertility
  set.seed(5)
  fit <- suppressWarnings(quorvel(x, y, prior = fixed_normal, n_draws = 6000, burn = 500))
  ex <- exact_fixed_normal(x, y, v)
  std <- fit$draws[, -1] * rep(apply(x, 2, sd) / sd(y), each = nrow(fit$draws))
  z <- (colMeans(std) - ex$beta) / (apply(std, 2, sd) / sqrt(fit$diagnostics[colnames(x), "ess_bulk"]))
  expect_lt(max(abs(z)), 4.5)
  sig <- fit$sigma / sd(y)
  expect_lt(abs(mean(sig) - ex$sigma) / (sd(sig) / sqrt(fit$diagnostics["sigma", "ess_bulk"])), 4.5)
  # the prior pulls the coefficients in: not least squares
  ls <- drop(solve(crossprod(scale(x)), crossprod(scale(x), scale(y))))
  expect_gt(max(abs(ex$beta - ls)), 0.05)
})
