# emmeans, marginaleffects, parsnip and projpred on quorvel fits, against
# the same quantities computed from the draws.

test_that("emmeans gives the draws of the means, contrasts and trends", {
  skip_if_not_installed("emmeans")
  skip_if_not_installed("coda")
  fit <- integr_fit()
  d <- integr_data()
  lev <- levels(d$g)
  grid <- data.frame(g = factor(lev, levels = lev), x = mean(d$x))
  eta <- unname(rstantools::posterior_linpred(fit, newdata = grid))
  # (emmeans notes that g is in an interaction)
  emm <- suppressMessages(emmeans::emmeans(fit, ~ g))
  expect_equal(stacked_draws(emm), eta, tolerance = 1e-10)
  # the summary: posterior medians and HPD intervals of those draws
  s <- summary(emm)
  expect_equal(s$emmean, apply(eta, 2, stats::median), tolerance = 1e-10)
  expect_equal(cbind(s$lower.HPD, s$upper.HPD), hpd(eta), tolerance = 1e-10)
  # pairwise differences, in emmeans' order a - b, a - c, b - c
  diffs <- eta[, c(1, 1, 2)] - eta[, c(2, 3, 3)]
  expect_equal(stacked_draws(pairs(emm)), diffs, tolerance = 1e-10)
  # the slope in x within each group: x plus its interaction
  b <- unname(fit$draws)
  colnames(b) <- colnames(fit$draws)
  slopes <- cbind(b[, "x"], b[, "x"] + b[, "gb:x"], b[, "x"] + b[, "gc:x"])
  tr <- emmeans::emtrends(fit, ~ g, var = "x")
  expect_equal(stacked_draws(tr), slopes, tolerance = 1e-8)
  expect_equal(attr(emm@post.beta, "n.chains"), 2L)
})

test_that("emmeans of a binomial fit works on the logit and the probability scale", {
  skip_if_not_installed("emmeans")
  skip_if_not_installed("coda")
  fit <- integr_fit(s ~ g + x, family = binomial())
  d <- integr_data()
  lev <- levels(d$g)
  grid <- data.frame(g = factor(lev, levels = lev), x = mean(d$x))
  emm <- emmeans::emmeans(fit, ~ g)
  expect_equal(stacked_draws(emm), unname(rstantools::posterior_linpred(fit, newdata = grid)),
               tolerance = 1e-10)
  p <- unname(rstantools::posterior_epred(fit, newdata = grid))
  resp <- summary(emmeans::emmeans(fit, ~ g, type = "response"))
  expect_equal(resp$prob, apply(p, 2, stats::median), tolerance = 1e-10)
  expect_equal(cbind(resp$lower.HPD, resp$upper.HPD), hpd(p), tolerance = 1e-10)
  # differences of probabilities, draw by draw
  rg <- emmeans::regrid(emm)
  expect_equal(stacked_draws(rg), p, tolerance = 1e-10)
  expect_equal(stacked_draws(pairs(rg)), p[, c(1, 1, 2)] - p[, c(2, 3, 3)], tolerance = 1e-10)
})

test_that("emmeans refuses a matrix fit and a fit without every coefficient's draws", {
  skip_if_not_installed("emmeans")
  d <- integr_data()
  set.seed(8)
  mfit <- suppressWarnings(quorvel(x = cbind(x = d$x), y = d$y, n_draws = 100, burn = 50,
                                   chains = 1))
  expect_error(emmeans::emmeans(mfit, ~ x), "needs a formula fit")
  kfit <- integr_fit(keep_draws = "x")
  expect_error(emmeans::emmeans(kfit, ~ g), "draws of every coefficient")
})
