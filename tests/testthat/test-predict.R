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

test_that("a factor response at newdata is coded by the fit's levels, as glm codes it", {
  skip_if_not_installed("rstantools")
  set.seed(31)
  d <- data.frame(x = rnorm(80))
  d$y <- factor(ifelse(rbinom(80, 1, plogis(d$x)) == 1, "yes", "no"))
  fit <- fit_family(y ~ x, data = d, family = binomial())
  ll <- rstantools::log_lik(fit)
  k <- 5
  expect_equal(unname(ll[k, ]), dbinom(unname(glm(y ~ x, binomial, d)$y), 1,
                                       plogis(fit$draws[k, 1] + fit$draws[k, 2] * d$x),
                                       log = TRUE))
  yes <- d$y == "yes"
  cases <- list(
    one_class_yes = droplevels(d[yes, ]),
    one_class_no = droplevels(d[!yes, ]),
    reversed = transform(d, y = factor(y, levels = c("yes", "no"))),
    text = transform(d, y = as.character(y)),
    unused_level = transform(d, y = factor(y, levels = c("no", "maybe", "yes")))
  )
  for (nm in names(cases)) {
    nd <- cases[[nm]]
    expect_equal(rstantools::log_lik(fit, newdata = nd), ll[, rownames(nd)], label = nm)
  }
  new_level <- transform(d[1:3, ], y = factor(c("no", "maybe", "yes")))
  expect_error(rstantools::log_lik(fit, newdata = new_level),
               "level \"maybe\" that the fit never saw; the fit's levels are \"no\", \"yes\"")
  expect_error(rstantools::log_lik(fit, newdata = transform(d, y = as.numeric(y == "yes"))),
               "factor of levels \"no\", \"yes\".*not numeric")
  # Numbers or logicals at the fit: a factor at newdata has no known success.
  d$b <- as.numeric(d$y == "yes")
  num <- fit_family(b ~ x, data = d, family = binomial())
  logi <- fit_family(I(y == "yes") ~ x, data = d, family = binomial())
  expect_equal(rstantools::log_lik(logi, newdata = d[1:4, ]), rstantools::log_lik(logi)[, 1:4])
  lin <- fit_family(x ~ b, data = d)
  refused <- list(
    list(num, transform(d, b = y)),
    list(lin, transform(d, x = factor(x > 0)))
  )
  for (r in refused) {
    expect_error(rstantools::log_lik(r[[1]], newdata = r[[2]]),
                 "The response in `newdata` is a factor, but the fit's was")
  }
})

test_that("posterior_predict() of a binomial fit draws the trials of one observation, as rstanarm", {
  skip_if_not_installed("rstantools")
  g <- grouped_data()
  g$p <- g$s / g$m
  g$w <- rep(c(0, 1, 2, 3), 10)
  set.seed(32)
  g$b <- rbinom(nrow(g), 1, 0.5)
  fits <- list(
    # successes of s + f trials, whatever the case weights
    counts = list(fit = fit_family(cbind(s, f) ~ x1 + x2, data = g, weights = w,
                                   family = binomial()), size = g$m),
    # proportions: their weights are the trials, as glm reads them
    proportions = list(fit = fit_family(p ~ x1 + x2, data = g, weights = m,
                                        family = binomial()), size = g$m),
    # 0/1 outcomes with case weights: 0/1 draws
    binary = list(fit = fit_family(b ~ x1 + x2, data = g, weights = w,
                                   family = binomial()), size = rep(1, nrow(g)))
  )
  for (nm in names(fits)) {
    fit <- fits[[nm]]$fit
    keep <- fit$trials > 0
    size <- fits[[nm]]$size[keep]
    set.seed(3)
    own <- rstantools::posterior_predict(fit)
    set.seed(3)
    new <- rstantools::posterior_predict(fit, newdata = g)
    # The same draws at the fit's rows and at the same rows as newdata.
    expect_identical(new, own, label = nm)
    expect_true(all(sweep(own, 2, size, `<=`)), label = nm)
    # Their mean is that of the trials, not of one (or of the case weights).
    epred <- rstantools::posterior_epred(fit)[, keep]
    expect_equal(sum(colMeans(own)), sum(size * colMeans(epred)), tolerance = 0.03,
                 label = nm)
    set.seed(3)
    pi <- rstantools::predictive_interval(fit, newdata = g, prob = 0.8)
    set.seed(3)
    expect_identical(pi, rstantools::predictive_interval(fit, prob = 0.8), label = nm)
  }
  # The trials of a cbind response at newdata are newdata's.
  fit <- fits$counts$fit
  big <- transform(g, s = 10 * s, f = 10 * f)
  yrep <- rstantools::posterior_predict(fit, newdata = big)
  expect_equal(sum(colMeans(yrep)), 10 * sum(g$m[g$w > 0] * colMeans(
    rstantools::posterior_epred(fit)[, g$w > 0])), tolerance = 0.03)
  expect_error(rstantools::posterior_predict(fit, newdata = g[c("x1", "x2")]),
               "does not give the fit's response `cbind\\(s, f\\)`, which posterior_predict")
  prop <- fits$proportions$fit
  expect_error(rstantools::posterior_predict(prop, newdata = g[c("x1", "x2")]),
               "weights `m` could not be read from `newdata`.*give the trials")
  expect_true(all(rstantools::posterior_predict(prop, newdata = g[1:2, c("x1", "x2")],
                                                weights = 20) <= 20))
  expect_true(all(rstantools::posterior_predict(fits$binary$fit, newdata = g[c("x1", "x2")])
                  %in% 0:1))
  x <- as.matrix(g[c("x1", "x2")])
  matrix_fit <- fit_family(x, cbind(g$s, g$f), family = binomial())
  expect_error(rstantools::posterior_predict(matrix_fit, newdata = x),
               "matrix fit of successes and failures cannot read the trials")
  expect_error(rstantools::posterior_predict(fit, weights = 2),
               "`weights` apply to `newdata`")
  expect_error(rstantools::posterior_predict(prop, newdata = g, weights = 1.5),
               "whole numbers of at least 0")
})

test_that("rows of no weight are left out of log_lik, loo, waic and the predictive draws", {
  skip_if_not_installed("loo")
  skip_if_not_installed("generics")
  g <- grouped_data()
  g[c(3, 7), c("s", "f", "m")] <- 0
  g$w <- rep(c(1, 0, 2, 1), 10)
  set.seed(33)
  g$b <- rbinom(nrow(g), 1, 0.5)
  g$y <- g$x1 + rnorm(nrow(g))
  fits <- list(
    gaussian = fit_family(y ~ x1 + x2, data = g, weights = w, chains = 2),
    student = fit_family(y ~ x1 + x2, data = g, weights = w, family = student(4), chains = 2),
    counts = fit_family(cbind(s, f) ~ x1 + x2, data = g, family = binomial(), chains = 2),
    binary = fit_family(b ~ x1 + x2, data = g, weights = w, family = binomial(), chains = 2)
  )
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    with_data <- rownames(g)[if (nm == "counts") g$m > 0 else g$w > 0]
    expect_equal(nobs(fit), length(with_data), label = nm)
    ll <- rstantools::log_lik(fit)
    expect_identical(colnames(ll), with_data, label = nm)
    expect_true(all(is.finite(ll)), label = nm)
    # newdata: its rows of no weight likewise, its rows with data as the fit's
    expect_equal(rstantools::log_lik(fit, newdata = g), ll, label = nm)
    expect_equal(rstantools::log_lik(fit, newdata = g[with_data, ]), ll, label = nm)
    # (Pareto k warnings of such short runs are muffled, not their cause.)
    a <- suppressWarnings(loo::loo(fit))
    b <- suppressWarnings(loo::loo(fit, max_cells = 10))
    expect_identical(rownames(a$pointwise), with_data, label = nm)
    expect_true(all(is.finite(a$diagnostics$pareto_k)), label = nm)
    expect_equal(a$pointwise, b$pointwise, ignore_attr = TRUE, label = nm)
    expect_equal(suppressWarnings(loo::waic(fit))$pointwise,
                 suppressWarnings(loo::waic(fit, max_cells = 10))$pointwise,
                 ignore_attr = TRUE, label = nm)
    yrep <- rstantools::posterior_predict(fit, draws = 50)
    expect_identical(colnames(yrep), with_data, label = nm)
    expect_true(all(is.finite(yrep)), label = nm)
    expect_identical(colnames(rstantools::posterior_predict(fit, newdata = g, draws = 5)),
                     with_data, label = nm)
    pi <- rstantools::predictive_interval(fit)
    expect_identical(rownames(pi), with_data, label = nm)
    expect_true(all(is.finite(pi)), label = nm)
    # The regression function does not depend on the weights: every row.
    expect_identical(ncol(rstantools::posterior_epred(fit)), nrow(g), label = nm)
    # Bayesian R2 is that of the fit's rows with data alone.
    sub <- fit
    keep <- rownames(g) %in% with_data
    sub$model <- fit$model[keep, ]
    sub$y <- fit$y[keep]
    sub$weights <- fit$weights[keep]
    sub$trials <- fit$trials[keep]
    expect_equal(rstantools::bayes_R2(fit), rstantools::bayes_R2(sub), label = nm)
    expect_identical(generics::glance(fit)$nobs, length(with_data), label = nm)
  }
  # A matrix fit names the columns by the rows' positions.
  x <- as.matrix(g[c("x1", "x2")])
  mfit <- fit_family(unname(x), g$y, weights = g$w)
  expect_identical(colnames(rstantools::log_lik(mfit)), as.character(which(g$w > 0)))
  # predict() keeps every row; at one of weight 0 a new response is anywhere, as in lm.
  fit <- fits$gaussian
  set.seed(4)
  pr <- predict(fit, interval = "prediction")
  ref <- suppressWarnings(predict(lm(y ~ x1 + x2, data = g, weights = w), interval = "prediction"))
  expect_equal(pr[, "fit"], fitted(fit))
  expect_identical(is.infinite(pr[, "lwr"]), is.infinite(ref[, "lwr"]))
  expect_identical(pr[g$w == 0, "upr"], ref[g$w == 0, "upr"])
  expect_error(rstantools::posterior_predict(fit, newdata = g, weights = 0),
               "No observation carries data")
})
