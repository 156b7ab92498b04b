# The binomial and Student-t families: responses, priors, agreement with
# classical fits, the methods after the fit, and what is refused.

test_that("every form of a binary response gives the same draws", {
  d <- logit_data(120)
  d$yl <- d$y == 1
  d$yf <- factor(ifelse(d$y == 1, "yes", "no"), levels = c("no", "yes"))
  d$w <- 1
  x <- as.matrix(d[, paste0("x", 1:4)])
  ref <- fit_family(y ~ x1 + x2 + x3 + x4, data = d, family = binomial())
  cases <- list(
    logical = quote(quorvel(yl ~ x1 + x2 + x3 + x4, data = d, family = binomial())),
    factor = quote(quorvel(yf ~ x1 + x2 + x3 + x4, data = d, family = binomial())),
    cbind = quote(quorvel(cbind(y, 1 - y) ~ x1 + x2 + x3 + x4, data = d,
                          family = binomial())),
    unit_weights = quote(quorvel(y ~ x1 + x2 + x3 + x4, data = d, weights = w,
                                 family = "binomial")),
    matrix = quote(quorvel(x, d$y, family = binomial)),
    matrix_2col = quote(quorvel(x, cbind(d$y, 1 - d$y), family = binomial()))
  )
  for (nm in names(cases)) {
    cl <- cases[[nm]]
    cl$n_draws <- 300
    cl$burn <- 200
    set.seed(1)
    fit <- suppressWarnings(eval(cl))
    expect_identical(unname(fit$draws), unname(ref$draws), label = nm)
    expect_identical(fit$tau, ref$tau, label = nm)
  }
  expect_null(ref$sigma)
})

test_that("case weights multiply the trials and proportions take their trials as weights", {
  g <- grouped_data()
  g$p <- g$s / g$m
  g$w <- sample(1:3, nrow(g), replace = TRUE)
  a <- fit_family(cbind(s * w, f * w) ~ x1 + x2, data = g, family = binomial())
  b <- fit_family(cbind(s, f) ~ x1 + x2, data = g, weights = w, family = binomial())
  expect_identical(a$draws, b$draws)
  c <- fit_family(p ~ x1 + x2, data = g, weights = m, family = binomial())
  d <- fit_family(cbind(s, f) ~ x1 + x2, data = g, family = binomial())
  expect_identical(c$draws, d$draws)
  expect_equal(fitted(c), fitted(d))
  # The fit keeps proportions and trials, as glm() does.
  expect_equal(unname(d$y), g$s / g$m)
  expect_equal(d$trials, g$m, ignore_attr = TRUE)
})

test_that("a fit from counts agrees in law with the fit of its expanded 0/1 rows", {
  g <- grouped_data(30)
  long <- g[rep(seq_len(nrow(g)), g$m), c("x1", "x2")]
  long$y <- unlist(lapply(seq_len(nrow(g)), function(i) rep(c(1, 0), c(g$s[i], g$f[i]))))
  a <- fit_family(cbind(s, f) ~ x1 + x2, data = g, family = binomial(), n_draws = 2000,
                  burn = 500)
  b <- fit_family(y ~ x1 + x2, data = long, family = binomial(), n_draws = 2000, burn = 500,
                  seed = 2)
  # The same standardization, so the same prior: only the sampling differs.
  expect_equal(a$scales, b$scales)
  expect_true(agree_in_law(a, b))
  expect_equal(nobs(a), nrow(g))
  expect_equal(nobs(b), nrow(long))
})

test_that("with nothing penalized and a flat intercept a logistic fit sits on glm()", {
  set.seed(21)
  n <- 3000
  d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.4), off = runif(n, -0.5, 0.5))
  d$y <- rbinom(n, 1, plogis(-0.5 + 0.8 * d$x1 - 0.6 * d$x2 + d$off))
  g <- glm(y ~ x1 + x2 + offset(off), data = d, family = binomial())
  fit <- fit_family(y ~ x1 + x2 + offset(off), data = d, family = binomial(),
                    penalize = FALSE, intercept_scale = Inf, n_draws = 1000, burn = 300)
  se <- sqrt(diag(vcov(g)))
  expect_lt(max(abs(coef(fit) - coef(g)) / se), 0.15)
  expect_lt(max(abs(apply(fit$draws, 2, sd) / se - 1)), 0.1)
  # The offset enters predictions as the formula says.
  nd <- d[1:5, ]
  expect_equal(predict(fit, nd), drop(cbind(1, as.matrix(nd[, c("x1", "x2")])) %*%
                                        coef(fit)) + nd$off)
})

test_that("a Student-t fit with large df approaches the gaussian fit", {
  t_fit <- fit_family(mpg ~ wt + hp, data = mtcars, family = student(1e4), penalize = FALSE,
                      n_draws = 3000, burn = 500)
  g_fit <- fit_family(mpg ~ wt + hp, data = mtcars, penalize = FALSE, n_draws = 3000,
                      burn = 500, seed = 2)
  expect_true(agree_in_law(t_fit, g_fit, slack = 0.02 * abs(coef(g_fit))))
  expect_equal(sigma(t_fit), sigma(g_fit), tolerance = 0.05)
  # Small df: a few gross outliers move the slope far less than under normal errors.
  d <- mtcars
  d$mpg[order(d$wt)[1:3]] <- 0
  robust <- fit_family(mpg ~ wt, data = d, family = student(3), penalize = FALSE)
  normal <- fit_family(mpg ~ wt, data = d, penalize = FALSE)
  clean <- coef(lm(mpg ~ wt, data = mtcars))[["wt"]]
  expect_lt(abs(coef(robust)[["wt"]] - clean), abs(coef(normal)[["wt"]] - clean) / 2)
})

test_that("predict, fitted and residuals of a binomial fit follow the logit link", {
  skip_if_not_installed("rstantools")
  g <- grouped_data()
  fit <- fit_family(cbind(s, f) ~ x1 + x2, data = g, family = binomial())
  eta <- rstantools::posterior_linpred(fit)
  mu <- plogis(eta)
  expect_equal(predict(fit), colMeans(eta), ignore_attr = TRUE)
  expect_equal(predict(fit, type = "response"), colMeans(mu), ignore_attr = TRUE)
  expect_equal(fitted(fit), predict(fit, type = "response"))
  ci <- predict(fit, interval = "credible", type = "response")
  expect_true(all(ci[, "lwr"] < ci[, "fit"] & ci[, "fit"] < ci[, "upr"] & ci[, "upr"] < 1))
  expect_equal(ci[, "lwr"], plogis(predict(fit, interval = "credible")[, "lwr"]),
               tolerance = 1e-3)
  # Residuals against the binomial family object's own definitions.
  y <- g$s / g$m
  m_hat <- fitted(fit)
  fam <- binomial()
  expect_equal(residuals(fit), y - m_hat, ignore_attr = TRUE)
  expect_equal(residuals(fit, type = "pearson"),
               (y - m_hat) * sqrt(g$m / fam$variance(m_hat)), ignore_attr = TRUE)
  expect_equal(residuals(fit, type = "deviance"),
               sign(y - m_hat) * sqrt(fam$dev.resids(y, m_hat, g$m)), ignore_attr = TRUE)
  expect_equal(deviance(fit), sum(fam$dev.resids(y, m_hat, g$m)))
  expect_error(predict(fit, interval = "prediction"), "posterior_predict")
  expect_error(sigma(fit), "no noise scale")
})

test_that("the fitted probabilities are the posterior means over every kept draw and row", {
  # Thinned chains, an offset, and a row without trials, which the run never sees.
  g <- grouped_data()
  g[3, c("s", "f", "m")] <- 0
  g$off <- seq(-0.5, 0.5, length.out = nrow(g))
  fit <- fit_family(cbind(s, f) ~ x1 + x2 + offset(off), data = g, family = binomial(),
                    chains = 2, thin = 2)
  eta <- tcrossprod(fit$draws, cbind(1, g$x1, g$x2)) + rep(g$off, each = nrow(fit$draws))
  expect_equal(unname(fitted(fit)), colMeans(plogis(eta)), tolerance = 1e-10)
})

test_that("the posterior functions of a binomial fit are on the scale of their names", {
  skip_if_not_installed("rstantools")
  g <- grouped_data()
  fit <- fit_family(cbind(s, f) ~ x1 + x2, data = g, family = binomial(), chains = 2)
  S <- nrow(fit$draws)
  eta <- rstantools::posterior_linpred(fit)
  expect_equal(dim(eta), c(S, nrow(g)))
  expect_equal(rstantools::posterior_linpred(fit, transform = TRUE), plogis(eta))
  expect_equal(rstantools::posterior_epred(fit), plogis(eta))
  set.seed(3)
  yrep <- rstantools::posterior_predict(fit, draws = 200)
  expect_equal(dim(yrep), c(200, nrow(g)))
  expect_true(all(yrep == round(yrep) & yrep >= 0 & sweep(yrep, 2, g$m, `<=`)))
  # New rows: the trials of their response (see test-predict.R).
  nd <- data.frame(x1 = c(-1, 1), x2 = 0, s = c(0, 1), f = c(1, 9))
  expect_true(all(sweep(rstantools::posterior_predict(fit, nd), 2, c(1, 10), `<=`)))
  # log_lik by hand on one draw.
  ll <- rstantools::log_lik(fit)
  k <- 17
  eta_k <- fit$draws[k, 1] + fit$draws[k, 2] * g$x1 + fit$draws[k, 3] * g$x2
  expect_equal(ll[k, ], dbinom(g$s, g$m, plogis(eta_k), log = TRUE), ignore_attr = TRUE)
  expect_equal(unname(rstantools::log_lik(fit, newdata = g[1:3, ])), unname(ll[, 1:3]))
  r2 <- rstantools::bayes_R2(fit)
  expect_length(r2, S)
  expect_true(all(r2 > 0 & r2 < 1))
  m <- as.matrix(fit)
  expect_false("sigma" %in% colnames(m))
  expect_true("tau" %in% colnames(m))
  expect_false("sigma" %in% rownames(summary(fit)$table))
})

test_that("loo, waic and the function form agree on each family", {
  skip_if_not_installed("loo")
  g <- grouped_data()
  fits <- list(
    binomial = fit_family(cbind(s, f) ~ x1 + x2, data = g, family = binomial(), chains = 2),
    student = fit_family(mpg ~ wt + hp, data = mtcars, family = student(4),
                         weights = rep(c(1, 2), 16), chains = 2)
  )
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    a <- suppressWarnings(loo::loo(fit))
    b <- suppressWarnings(loo::loo(fit, max_cells = 10))
    expect_true(is.finite(a$estimates["elpd_loo", "Estimate"]), label = nm)
    expect_equal(a$pointwise[, "elpd_loo"], b$pointwise[, "elpd_loo"], ignore_attr = TRUE,
                 label = nm)
    w <- suppressWarnings(loo::waic(fit, max_cells = 10))
    expect_equal(w$estimates, suppressWarnings(loo::waic(fit))$estimates, label = nm)
  }
})

test_that("the methods of a Student-t fit use its t noise and weights", {
  skip_if_not_installed("rstantools")
  w <- rep(c(1, 3), 16)
  fit <- fit_family(mpg ~ wt + hp, data = mtcars, family = student(5), weights = w)
  ll <- rstantools::log_lik(fit)
  k <- 9
  mu <- fit$draws[k, 1] + fit$draws[k, 2] * mtcars$wt + fit$draws[k, 3] * mtcars$hp
  sd <- fit$sigma[k] / sqrt(w)
  expect_equal(ll[k, ], dt((mtcars$mpg - mu) / sd, 5, log = TRUE) - log(sd),
               ignore_attr = TRUE)
  expect_equal(predict(fit, type = "response"), predict(fit))
  expect_equal(rstantools::posterior_epred(fit), rstantools::posterior_linpred(fit))
  expect_equal(residuals(fit, type = "pearson"), residuals(fit) * sqrt(w))
  # Draws of new responses have t tails: their spread matches t_5 scaled by sigma.
  set.seed(5)
  yrep <- rstantools::posterior_predict(fit, newdata = mtcars[rep(1, 4000), ], weights = 1)
  z <- (yrep[, 1] - rstantools::posterior_linpred(fit)[, 1]) / fit$sigma
  expect_equal(unname(quantile(z, c(0.05, 0.95))), qt(c(0.05, 0.95), 5), tolerance = 0.1)
  expect_true(all(c("sigma", "tau") %in% colnames(as.matrix(fit))))
})

test_that("Pearson and deviance residuals follow lm and glm, and the t deviance its definition", {
  d <- transform(mtcars, w = rep(c(0.5, 1, 2, 1), 8))
  ref <- lm(mpg ~ wt + hp, data = d, weights = w)
  # glm's gaussian Pearson residuals are lm's: no dispersion in them.
  expect_equal(residuals(glm(mpg ~ wt + hp, data = d, weights = w), "pearson"),
               residuals(ref, "pearson"))
  fits <- list(
    gaussian = fit_family(mpg ~ wt + hp, data = d, weights = w, penalize = FALSE,
                          n_draws = 4000, burn = 500),
    student = fit_family(mpg ~ wt + hp, data = d, weights = w, family = student(4),
                         penalize = FALSE),
    # As df grows the t deviance residual becomes the gaussian's.
    student_large_df = fit_family(mpg ~ wt + hp, data = d, weights = w,
                                  family = student(1e7), penalize = FALSE)
  )
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    r <- sqrt(d$w) * (d$mpg - fitted(fit))
    expect_equal(residuals(fit, "pearson"), r, label = nm)
    s <- sigma(fit)
    nu <- fit$family$df
    dev <- if (nm == "gaussian") r else
      sign(r) * s * sqrt((nu + 1) * log1p(r^2 / (nu * s^2)))
    expect_equal(residuals(fit, "deviance"), dev, label = nm)
    expect_equal(deviance(fit), sum(dev^2), label = nm)
    if (nm != "student") expect_equal(residuals(fit, "deviance"), r, tolerance = 1e-6, label = nm)
  }
  # Under flat priors the posterior mean is lm's fit, up to Monte Carlo error.
  expect_equal(residuals(fits$gaussian, "pearson"), residuals(ref, "pearson"),
               tolerance = 0.02)
})

test_that("print, summary, tidy, glance and selection name the family", {
  skip_if_not_installed("generics")
  fit <- fit_family(y ~ x1 + x2 + x3 + x4, data = logit_data(150), family = binomial())
  out <- capture.output(print(fit))
  expect_match(out[1], "logistic regression")
  expect_false(any(grepl("^sigma", out)))
  s <- capture.output(summary(fit))
  expect_true(any(grepl("Family: binomial, logit link; 150 observations", s)))
  expect_true(any(grepl("slab of scale 2.5", s)))
  expect_true(any(grepl("normal\\(0, 2.5\\) on the intercept", s)))
  gl <- generics::glance(fit)
  expect_false("sigma" %in% names(gl))
  expect_true(gl$r.squared > 0 && gl$r.squared < 1)
  td <- generics::tidy(fit, aux = TRUE)
  expect_identical(td$term, c("(Intercept)", paste0("x", 1:4), "tau"))
  sel <- selection(fit)
  # The logistic scale is not standardized by the response.
  sdx <- apply(model.matrix(fit)[, -1], 2, sd)
  expect_equal(sel$mean, unname(colMeans(sweep(fit$draws[, -1], 2, sdx, `*`))))
  st <- fit_family(mpg ~ wt + hp, data = mtcars, family = student(4))
  # The header says what a coefficient of selection() measures in each family.
  gs <- fit_family(mpg ~ wt + hp, data = mtcars)
  scales <- list(
    list(sel, "standardized scale \\(log-odds per sd of the predictor\\)$"),
    list(selection(fit, standardize = FALSE),
         "scale of the data \\(log-odds per unit of the predictor\\)$"),
    list(selection(st), "standardized scale \\(sds of the response per sd of the predictor\\)$"),
    list(selection(gs), "standardized scale \\(sds of the response per sd of the predictor\\)$"),
    list(selection(st, standardize = FALSE),
         "scale of the data \\(response units per unit of the predictor\\)$"))
  for (cs in scales) {
    expect_match(capture.output(print(cs[[1]]))[2], cs[[2]], label = attr(cs[[1]], "family"))
  }
  expect_match(capture.output(print(st))[1], "Student-t errors \\(df = 4\\)")
  expect_true(any(grepl("Family: Student-t errors, df = 4", capture.output(summary(st)))))
})

test_that("the same seed gives the same family fit for any number of cores", {
  skip_on_os("windows")
  d <- logit_data(100)
  for (fam in list(binomial(), student(4))) {
    f <- if (fam$family == "binomial") y ~ x1 + x2 else x1 ~ x2 + x3
    a <- fit_family(f, data = d, family = fam, chains = 3, cores = 1)
    b <- fit_family(f, data = d, family = fam, chains = 3, cores = 3)
    expect_identical(a$draws, b$draws)
    expect_identical(a$tau, b$tau)
    expect_identical(a$sigma, b$sigma)
    # The chains start apart, intercepts included.
    expect_gt(sd(a$draws[c(1, 301, 601), 1]), 0)
  }
})

test_that("\"auto\" picks the blocked draw for families on correlated designs only", {
  set.seed(21)
  n <- 80
  z <- matrix(rnorm(n * 5), n)
  ar <- z
  # AR(0.9) columns: the correlation matrix's condition number is 73 (above
  # the switch at 30; AR(0.8) here has 26).
  for (j in 2:5) ar[, j] <- 0.9 * ar[, j - 1] + sqrt(0.19) * z[, j]
  colnames(ar) <- colnames(z) <- paste0("x", 1:5)
  # Orthogonal columns: no pair near the threshold.
  iid <- qr.Q(qr(scale(z))) * sqrt(n)
  colnames(iid) <- colnames(z)
  yb <- rbinom(n, 1, plogis(ar[, 1] - ar[, 3]))
  yt <- drop(ar[, 1] - ar[, 3]) + rt(n, 4)
  terms <- prior_terms(function(u, tau) dnorm(u, log = TRUE) - log(tau))
  cases <- list(
    list(ar, yb, binomial(), list(), "blocked"),
    list(ar, yt, student(4), list(), "blocked"),
    list(iid, yb, binomial(), list(), "coordinate"),
    list(iid, yt, student(4), list(), "coordinate"),
    list(ar, yb, binomial(), list(prior = terms), "coordinate"),
    list(ar, yb, binomial(), list(beta_update = "coordinate"), "coordinate"),
    list(iid, yt, student(4), list(beta_update = "blocked"), "blocked")
  )
  for (cs in cases) {
    fit <- do.call(fit_family, c(list(cs[[1]], cs[[2]], family = cs[[3]], chains = 1,
                                      n_draws = 20, burn = 10), cs[[4]]))
    expect_identical(fit$settings$beta_update, cs[[5]],
                     label = paste(cs[[3]]$family, cs[[5]], names(cs[[4]])))
  }
  expect_output(print(summary(fit)), "blocked Gibbs draws of correlated columns")
  # A blocked fit is reproducible from the seed, for any number of cores.
  a <- fit_family(ar, yb, family = binomial(), chains = 2, n_draws = 30, burn = 10, seed = 4)
  b <- fit_family(ar, yb, family = binomial(), chains = 2, n_draws = 30, burn = 10, seed = 4,
                  cores = if (.Platform$OS.type == "windows") 1 else 2)
  expect_identical(a$draws, b$draws)
  expect_identical(a$tau, b$tau)
  expect_identical(a$settings$beta_update, "blocked")
})

test_that("user priors, penalize and tau_scale run with the families", {
  d <- logit_data(150)
  terms <- prior_terms(function(u, tau) dnorm(u, log = TRUE) - log(tau))
  a <- fit_family(y ~ x1 + x2 + x3 + x4, data = d, family = binomial(), prior = terms,
                  penalize = c("x3", "x4"), tau_scale = 0.5, slab_scale = Inf)
  # The terms equal the built-in normal prior: the same chain up to rounding,
  # once the built-in prior's own moves (prior terms have no local
  # variances) are off.
  withr::local_options(quorvel.binomial_moves = list(block_newton = FALSE, eta_scale = FALSE))
  b <- fit_family(y ~ x1 + x2 + x3 + x4, data = d, family = binomial(), prior = "normal",
                  penalize = c("x3", "x4"), tau_scale = 0.5, slab_scale = Inf)
  expect_equal(a$draws, b$draws, tolerance = 1e-6)
  expect_identical(unname(a$penalize), c(FALSE, FALSE, TRUE, TRUE))
  # A user prior gets no slab by default; the binomial default with a built-in one is 2.5.
  expect_identical(a$settings$slab_scale, Inf)
  expect_identical(fit_family(y ~ x1, data = d, family = binomial())$settings$slab_scale, 2.5)
})

test_that("the separation warning fires on separable data and the slab silences it", {
  d <- data.frame(x1 = c(-3:-1, 1:3) + 0.1 * (1:6), x2 = c(0.3, -1, 0.2, 1, -0.4, 0.5))
  d$y <- as.numeric(d$x1 > 0)
  r <- with_warnings(fit_family(y ~ x1 + x2, data = d, family = binomial(),
                                slab_scale = Inf, quiet = FALSE))
  expect_true(any(grepl("separated by the predictors.*slab_scale", r$warnings)))
  r <- with_warnings(fit_family(y ~ x1 + x2, data = d, family = binomial(), quiet = FALSE))
  expect_false(any(grepl("separated", r$warnings)))
  # More predictors than observations: separable for sure.
  set.seed(2)
  x <- matrix(rnorm(20 * 30), 20)
  r <- with_warnings(fit_family(x, rbinom(20, 1, 0.5), family = binomial(),
                                slab_scale = Inf, n_draws = 50, burn = 50, quiet = FALSE))
  expect_true(any(grepl("certainly separable", r$warnings)))
  # As many rows as parameters, but counts strictly between 0 and their trials: the
  # saturated fit is finite, so no warning.
  g <- data.frame(s = c(3, 5, 2), f = c(4, 2, 6), x1 = c(-1, 0, 1), x2 = c(0.5, -1, 0.2))
  r <- with_warnings(fit_family(cbind(s, f) ~ x1 + x2, data = g, family = binomial(),
                                slab_scale = Inf, quiet = FALSE))
  expect_false(any(grepl("separ", r$warnings)))
  # Overlapping classes: no warning.
  r <- with_warnings(fit_family(y ~ x1 + x2, data = logit_data(200), family = binomial(),
                                slab_scale = Inf, quiet = FALSE))
  expect_false(any(grepl("separated", r$warnings)))
})

test_that("separation is warned of whatever the prior, and an improper posterior is named", {
  # x1 has mean 0 and separates at 0 by itself; at 1 it needs the intercept.
  d <- data.frame(x1 = c(-10:-1, 1:10) / 5, x2 = round(sin(1:20), 2))
  d$y <- as.numeric(d$x1 > 0)
  d$z <- as.numeric(d$x1 > 1)
  improper <- "coefficients( without shrinkage \\(`penalize`\\))? separate it by themselves.*improper"
  cases <- list(
    list(args = list(y ~ x1 + x2, penalize = FALSE), want = improper),
    list(args = list(y ~ x1 + x2, penalize = "x2"), want = improper),
    list(args = list(y ~ x1 + x2, penalize = FALSE, intercept_scale = Inf),
         want = "with the flat intercept separate it by themselves"),
    list(args = list(z ~ x1, penalize = FALSE),
         want = "separate it with the intercept.*only the intercept's prior"),
    list(args = list(y ~ x1 + x2, prior = "laplace", slab_scale = Inf),
         want = "a shrinkage prior without a slab holds the coefficients.*slab_scale = 2.5"),
    # The slab holds the penalized x1; the flat x2 does not separate.
    list(args = list(y ~ x1 + x2, penalize = "x1"), want = NULL),
    list(args = list(y ~ x1 + x2), want = NULL)
  )
  for (cs in cases) {
    r <- with_warnings(do.call(fit_family, c(cs$args, list(data = d, family = binomial(),
                                                          chains = 2, quiet = FALSE))))
    sep <- grep("separated by the predictors", r$warnings, value = TRUE)
    label <- deparse(cs$args)
    if (is.null(cs$want)) {
      expect_length(sep, 0L)
    } else {
      expect_length(sep, 1L)
      expect_match(sep, cs$want, label = label)
    }
    # Where no run length can help, the diagnostics' warning gives no such advice.
    diag <- grep("R-hat|ESS", r$warnings, value = TRUE)
    expect_identical(any(grepl("longer", diag)),
                     length(diag) > 0L && !any(grepl("improper", sep)), label = label)
    expect_identical(isTRUE(r$value$improper), any(grepl("improper", sep)), label = label)
  }
})

test_that("the gaussian 0/1 warning points to the binomial family, which silences it", {
  d <- logit_data(60)
  # A short run may warn of its convergence too; only the 0/1 warning is the point.
  g <- with_warnings(quorvel(y ~ x1, data = d, n_draws = 200, burn = 100, chains = 1))
  expect_true(any(grepl(
    "linear probability model\\). For a logistic regression use `family = binomial\\(\\)`",
    g$warnings)))
  r <- with_warnings(fit_family(y ~ x1, data = d, family = binomial(), quiet = FALSE))
  expect_false(any(grepl("0 and 1", r$warnings)))
})

test_that("families, responses and settings that do not fit are refused with what to do", {
  d <- logit_data(40)
  d$f3 <- factor(rep(c("a", "b", "c"), length.out = 40))
  d$cnt <- rpois(40, 3)
  d$ch <- ifelse(d$y == 1, "yes", "no")
  d$w <- 1.5
  st <- regression_stats(x1 ~ x2, d)
  moments <- c("n", "sum_w", "xbar", "ybar", "XtX", "Xty", "yty")
  expect_identical(regression_stats(x1 ~ x2, d, family = gaussian())[moments], st[moments])
  cases <- list(
    list(quote(quorvel(cnt ~ x1, d, family = poisson())), "poisson family is not supported"),
    list(quote(quorvel(y ~ x1, d, family = quasibinomial())), "quasi-likelihood"),
    list(quote(quorvel(y ~ x1, d, family = binomial("probit"))), "logit link only"),
    list(quote(quorvel(x1 ~ x2, d, family = gaussian("log"))), "identity link only"),
    list(quote(quorvel(x1 ~ x2, d, family = "student")), "student\\(df = 4\\)"),
    list(quote(quorvel(x1 ~ x2, d, family = "nosuch")), "not a family quorvel\\(\\) knows"),
    list(quote(quorvel(x1 ~ x2, d, family = 3)), "family object"),
    list(quote(quorvel(x1 ~ x2, d, family = student())), "`df` is missing"),
    list(quote(quorvel(x1 ~ x2, d, family = student(-1))), "`df` must be a positive"),
    list(quote(quorvel(f3 ~ x1, d, family = binomial())), "factor of 3 levels"),
    list(quote(quorvel(cnt ~ x1, d, family = binomial())), "cbind\\(successes, failures\\)"),
    list(quote(quorvel(ch ~ x1, d, family = binomial())), "convert it to a factor"),
    list(quote(quorvel(y ~ x1, d, weights = w, family = binomial())), "whole numbers"),
    list(quote(quorvel(cbind(cnt, -1) ~ x1, d, family = binomial())), "at least 0"),
    list(quote(quorvel(cbind(cnt, cnt, cnt) ~ x1, d, family = binomial())), "has 3 columns"),
    list(quote(quorvel(f3 ~ x1, d, family = student(4))), "family = binomial"),
    list(quote(quorvel(y ~ x1, d, family = binomial(), beta_update = "mixed")),
         "use `beta_update = \"coordinate\"` or `\"blocked\"`"),
    list(quote(quorvel(y ~ x1, d, family = student(4), beta_update = "blocked",
                       prior = function(b, s) sum(dnorm(b, 0, s, log = TRUE)))),
         "`beta_update = \"blocked\"` needs a built-in `prior`.*Use `beta_update = \"coordinate\"`[.]$"),
    list(quote(quorvel(y ~ x1, d, family = binomial(),
                       prior = prior_terms(function(u, tau) -u^2), slab_scale = 2)),
         "`slab_scale` needs a built-in `prior`"),
    list(quote(quorvel(x1 ~ x2, d, intercept_scale = 1)), "integrates its intercept out"),
    list(quote(quorvel(y ~ x1, d, family = binomial(), slab_scale = -1)),
         "`slab_scale` must be a positive number, or Inf"),
    list(quote(quorvel(st, family = binomial())), "needs every row in every iteration"),
    list(quote(quorvel(y ~ x1 + I(2 * x1) + x2, d, family = binomial(), penalize = FALSE)),
         "unpenalized columns are rank deficient"),
    list(quote(quorvel(matrix(rnorm(200), 10), rnorm(10), family = student(4), s0 = 0)),
         "Give a positive `s0`"),
    list(quote(quorvel(x1 ~ x2, data = function(reset = FALSE) NULL, family = student(3))),
         "needs every row in every iteration"),
    list(quote(regression_stats(y ~ x1, d, family = binomial())),
         "binomial family cannot be fitted from statistics.*needs every row"),
    list(quote(regression_stats(x1 ~ x2, d, family = "student")), "student\\(df = 4\\)"),
    list(quote(regression_stats(x1 ~ x2, function(reset = FALSE) NULL, family = student(3))),
         "student family cannot be fitted from statistics")
  )
  for (cs in cases) {
    expect_error(suppressWarnings(eval(cs[[1]])), cs[[2]], label = deparse(cs[[1]]))
  }
})

test_that("settings that cannot apply are refused when given, and only then", {
  d <- logit_data(40)
  xm <- as.matrix(d[, c("x1", "x2")])
  st <- regression_stats(x1 ~ x2 + x3, d)
  noise <- "sets the prior of the noise precision, which a binomial fit does not have"
  flat <- "Nothing is penalized \\(`penalize`\\), so no coefficient has the shrinkage prior"
  cases <- list(
    list(quote(quorvel(y ~ x1, d, family = binomial(), s0 = 1)), paste0("^`s0` ", noise)),
    list(quote(quorvel(xm, d$y, family = binomial(), nu0 = 2)), paste0("^`nu0` ", noise)),
    list(quote(quorvel(xm, d$y, family = "binomial", s0 = 0, nu0 = 0)),
         "^`s0` and `nu0` set the prior of the noise precision.*Leave them out"),
    list(quote(quorvel(x1 ~ x2 + x3, d, penalize = FALSE, slab_scale = 2)),
         paste0(flat, " that `slab_scale` belongs to.*Leave it out")),
    list(quote(quorvel(y ~ x1 + x2, d, family = binomial(), penalize = FALSE, slab_scale = 2.5)),
         "`slab_scale` belongs to"),
    list(quote(quorvel(x1 ~ x2, d, family = student(4), penalize = character(), tau = 0.1)),
         "`tau` belongs to"),
    list(quote(quorvel(xm, d$x3, penalize = FALSE, tau_scale = 1)), "`tau_scale` belongs to"),
    list(quote(quorvel(x1 ~ x2, d, penalize = FALSE, tau_update = "random_walk",
                       tau_step = 0.2)), "`tau_step` and `tau_update` belong to.*Leave them"),
    list(quote(quorvel(st, penalize = FALSE, tau = 0.2, tau_scale = 2, tau_update = "slice")),
         "`tau`, `tau_scale` and `tau_update` belong to")
  )
  for (cs in cases) {
    expect_error(suppressWarnings(eval(cs[[1]])), cs[[2]], label = deparse(cs[[1]])[1])
  }
  # Left at their defaults, or where they apply, they run; NULL stands for the default.
  short <- function(...) fit_family(..., chains = 1, n_draws = 20, burn = 10)
  expect_identical(short(xm, d$y, family = binomial(), penalize = FALSE)$settings$slab_scale,
                   2.5)
  ok <- list(short(y ~ x1, data = d, family = binomial(), penalize = FALSE, slab_scale = Inf,
                   tau_update = "auto", prior = "laplace", s0 = NULL),
             short(x1 ~ x2, data = d, family = student(4), s0 = 1, nu0 = 2, tau_scale = 0.5),
             short(xm, d$x3, penalize = "x1", tau = 0.2, slab_scale = 3))
  expect_identical(ok[[2]]$settings[c("s0", "nu0", "tau_scale")],
                   list(s0 = 1, nu0 = 2, tau_scale = 0.5))
  expect_identical(ok[[3]]$tau_info$start, 0.2)
})

test_that("student() is a family object with its df", {
  f <- student(3.5)
  expect_s3_class(f, "family")
  expect_identical(f$family, "student")
  expect_identical(f$link, "identity")
  expect_identical(f$df, 3.5)
  expect_equal(f$linkinv(1:3), 1:3)
  expect_output(print(f), "Family: student")
})

test_that("family() returns the fit's family object, as glm() does", {
  d <- logit_data(60)
  short <- function(...) fit_family(..., chains = 1, n_draws = 20, burn = 10)
  cases <- list(list(fit = short(x1 ~ x2, data = d), fam = gaussian()),
                list(fit = short(y ~ x1 + x2, data = d, family = binomial()), fam = binomial()),
                list(fit = short(x1 ~ x2, data = d, family = student(4.5)), fam = student(4.5)),
                list(fit = short(regression_stats(x1 ~ x2, d)), fam = gaussian()))
  for (cs in cases) {
    fam <- family(cs$fit)
    expect_s3_class(fam, "family")
    expect_equal(fam, cs$fam, label = cs$fam$family)
  }
  expect_equal(family(cases[[2]]$fit), family(glm(y ~ x1 + x2, binomial, d)))
  expect_identical(family(short(x1 ~ x2, data = d, family = student(3)))$df, 3)
  expect_error(family(cs$fit, 1), "Unknown argument")
})

test_that("the slab and the intercept's prior act where the help page says", {
  # A narrow slab holds the standardized coefficients near 0 in every family,
  # the gaussian one (with its own default update) included.
  cases <- list(gaussian = list(f = mpg ~ wt + hp + qsec, fam = gaussian()),
                student = list(f = mpg ~ wt + hp + qsec, fam = student(5)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    a <- fit_family(cs$f, data = mtcars, family = cs$fam, slab_scale = 0.05)
    b <- fit_family(cs$f, data = mtcars, family = cs$fam)
    std <- function(fit) abs(coef(fit)[-1] * fit$scales$x / fit$scales$y)
    expect_true(all(std(a) < 0.1), label = nm)
    expect_gt(max(std(b)), 0.3, label = nm)
    expect_identical(a$settings$slab_scale, 0.05)
  }
  # A tight intercept prior pins the intercept of the centred predictors at 0.
  d <- MASS::Pima.tr
  fit <- fit_family(type ~ glu + bmi, data = d, family = binomial(), intercept_scale = 0.01)
  centred <- fit$draws[, 1] + fit$draws[, -1] %*% colMeans(d[, c("glu", "bmi")])
  expect_lt(max(abs(centred)), 0.06)
  free <- fit_family(type ~ glu + bmi, data = d, family = binomial())
  expect_lt(mean(free$draws[, 1] + free$draws[, -1] %*% colMeans(d[, c("glu", "bmi")])), -0.5)
})

test_that("pp_check of a binomial fit compares the numbers of successes", {
  skip_if_not_installed("bayesplot")
  g <- grouped_data()
  fit <- fit_family(cbind(s, f) ~ x1 + x2, data = g, family = binomial())
  p <- bayesplot::pp_check(fit, ndraws = 20)
  expect_s3_class(p, "ggplot")
  # Bars of the observed counts: how many rows have each number of successes.
  expect_equal(replace(p$data$y_obs, is.na(p$data$y_obs), 0),
               vapply(p$data$x, function(k) sum(g$s == k), numeric(1)),
               ignore_attr = TRUE)
})

test_that("keep_draws on a family fit keeps the full fit's draws and means, and refuses what needs the rest", {
  d <- logit_data(200)
  d$m <- rep(c(1, 3), length.out = 200)
  d$s <- pmin(d$m, d$y * d$m)
  mt <- transform(mtcars, w = rep(1:2, 16))
  fits <- list(
    binomial = function(keep) fit_family(cbind(s, m - s) ~ x1 + x2 + x3 + x4 + offset(0.1 * x1),
                                         data = d, family = binomial(), chains = 2,
                                         keep_draws = keep),
    student = function(keep) fit_family(mpg ~ wt + hp + qsec + drat, data = mt,
                                        family = student(4), chains = 2, weights = w,
                                        keep_draws = keep))
  for (nm in names(fits)) {
    full <- fits[[nm]](TRUE)
    sub <- fits[[nm]](2)
    kept <- c("(Intercept)", colnames(full$draws)[3L])
    others <- setdiff(colnames(full$draws), kept)
    expect_identical(sub$draws, full$draws[, kept], label = nm)
    expect_identical(sub$tau, full$tau, label = nm)
    expect_identical(rownames(sub$summaries), others, label = nm)
    expect_equal(sub$coefficients, full$coefficients, tolerance = 1e-12, label = nm)
    expect_equal(fitted(sub), fitted(full), tolerance = 1e-12, label = nm)
    expect_equal(residuals(sub, type = "pearson"), residuals(full, type = "pearson"),
                 tolerance = 1e-12, label = nm)
    expect_equal(predict(sub, newdata = head(if (nm == "binomial") d else mt)),
                 predict(full, newdata = head(if (nm == "binomial") d else mt)),
                 tolerance = 1e-12, label = nm)
    expect_error(vcov(sub), "refit with `keep_draws = TRUE`", label = nm)
  }
  # Not exact from the means: the response scale of a binomial fit.
  expect_error(predict(sub_binomial <- fits$binomial(FALSE), type = "response"),
               "predict\\(\\) with `type = \"response\"` needs the draws of every coefficient")
  expect_identical(colnames(sub_binomial$draws), "(Intercept)")
  # Rows without trials need every draw for their fitted probabilities.
  d$m[1:2] <- 0
  d$s[1:2] <- 0
  expect_error(fits$binomial(1), "2 rows have none")
  expect_s3_class(fits$binomial(paste0("x", 1:4)), "quorvel")
  expect_s3_class(fits$binomial(TRUE), "quorvel")
})
