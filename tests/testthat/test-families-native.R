# The compiled side of the binomial and student families and of the slab:
# the Polya-Gamma draw, log Z of the slab, posteriors against exact answers,
# and the control list's refusals.

test_that("PG(b, z) draws have the exact mean and variance, z = 0 to 200 and negative", {
  set.seed(101)
  N <- 20000
  for (b in c(1, 4)) {
    for (z in c(0, 1e-8, 0.5, 3, 20, 200, -3)) {
      x <- rpg_draws(N, b, z)
      m <- mean(x)
      v <- stats::var(x)
      z_mean <- (m - b * pg_mean(z)) / (stats::sd(x) / sqrt(N))
      z_var <- (v - b * pg_var(z)) / (stats::sd((x - m)^2) / sqrt(N))
      expect_true(all(x > 0))
      expect_true(abs(z_mean) < 4.5 && abs(z_var) < 4.5,
                  label = sprintf("b = %d, z = %g: z-scores %.2f (mean), %.2f (variance)",
                                  b, z, z_mean, z_var))
    }
  }
})

test_that("PG(1, z) draws follow the law of the infinite sum of gammas in each branch", {
  # The left piece draws from a Levy proposal while |z| / 2 * 0.64 < 1 and
  # from an inverse Gaussian beyond; 3.1 and 3.2 sit either side of the
  # switch (3.1 at the lowest acceptance rate), 50 where the right piece's
  # share is about exp(-200).
  set.seed(102)
  for (z in c(0, 1.5, 3.1, 3.2, 8, 50, -3.1)) {
    ref <- unlist(lapply(1:3, function(i) pg_by_sum(4000, z)))
    p <- suppressWarnings(stats::ks.test(rpg_draws(12000, 1, z), ref)$p.value)
    expect_true(p > 1e-3, label = sprintf("z = %g: KS p-value %.2g", z, p))
  }
})

test_that("PG(1, z) puts the exact mass on each piece of the proposal", {
  # J = 4 PG(1, z) lies beyond t = 0.64, the right piece, with probability
  # cosh(c) sum_n (-1)^n pi (n + 1/2) exp(-K_n t) / K_n, c = |z| / 2,
  # K_n = (n + 1/2)^2 pi^2 / 2 + c^2 / 2: the right and left proposals'
  # weights, and the series acceptance on both sides of t, must give it.
  right_mass <- function(z) {
    c <- abs(z) / 2
    k <- (0:20 + 0.5)^2 * pi^2 / 2 + c^2 / 2
    cosh(c) * sum((-1)^(0:20) * pi * (0:20 + 0.5) * exp(-k * 0.64) / k)
  }
  set.seed(103)
  N <- 1e5
  for (z in c(0, 1.5, 3.1, 3.2, 5, 8, -2)) {
    p <- right_mass(z)
    got <- mean(rpg_draws(N, 1, z) > 0.16)
    zs <- (got - p) / sqrt(p * (1 - p) / N)
    expect_true(abs(zs) < 4.5, label = sprintf("z = %g: P(J > t) %.4f, drawn %.4f (z-score %.2f)",
                                               z, p, got, zs))
  }
})

test_that("the slab's log Z matches adaptive quadrature and the asymptotes", {
  for (prior in names(slab_density)) {
    r <- c(1e-3, 0.1, 0.5, 1, 1.9, 2, 2.1, 5, 30, 1e3)
    got <- .Call("quorvel_slab_log_mass", prior, r, PACKAGE = "quorvel")
    expect_equal(got, slab_log_mass_ref(prior, r), tolerance = 1e-8, label = prior)
  }
  lz <- function(prior, r) .Call("quorvel_slab_log_mass", prior, r, PACKAGE = "quorvel")
  # Small r: 1 - Z is r^2 E u^2 / 2 for the light tails, and for the tails
  # c / u^2 of the Cauchy (c = 1 / pi) and horseshoe-type (1 / (sqrt 2 pi))
  # priors, r c sqrt(2 pi).
  r <- c(1e-8, 1e-6)
  expect_equal(-lz("normal", r), r^2 / 2, tolerance = 1e-6)
  expect_equal(-lz("laplace", r), r^2, tolerance = 1e-6)
  expect_equal(-lz("cauchy", r), r * sqrt(2 / pi), tolerance = 1e-6)
  expect_equal(-lz("horseshoe", r), r / sqrt(pi), tolerance = 1e-6)
  # Large r: Z = E[exp(-(r u)^2 / 2)] is g's mass near 0: sqrt(2 pi) g(0) / r
  # for a finite g(0), and (log r + log 2 + gamma / 2) / (r sqrt(pi)) for
  # the horseshoe-type's log pole (next terms: relative O(1 / r) for the
  # first two, O(1 / r^2) for the others).
  r <- c(1e6, 1e8)
  expect_equal(lz("normal", r), -0.5 * log1p(r^2), tolerance = 1e-12)
  expect_equal(lz("laplace", r), log(sqrt(2 * pi) * 0.5 / r), tolerance = 1e-7)
  expect_equal(lz("cauchy", r), log(sqrt(2 * pi) / pi / r), tolerance = 1e-7)
  expect_equal(lz("horseshoe", r),
               log((log(r) + log(2) - digamma(1) / 2) / (r * sqrt(pi))), tolerance = 1e-9)
  expect_identical(lz("horseshoe", c(0, Inf)), c(0, -Inf))
})

test_that("a binomial coefficient and tau follow the posterior by numerical integration", {
  skip_if_not_installed("posterior")
  d <- one_column_binomial()
  loglik <- d$loglik
  bhat <- d$bhat
  sdb <- d$sdb
  # The intercept's prior sd of 1e-4 holds it at 0, as the reference does.
  # The blocked draws go through each prior's local variances and the slab.
  cases <- list(
    list(prior = "horseshoe", c = 0.5, tau_update = "slice", update = "coordinate"),
    list(prior = "horseshoe", c = Inf, tau_update = "slice", update = "coordinate"),
    list(prior = "laplace", c = 0.5, tau_update = "slice", update = "coordinate"),
    list(prior = "normal", c = 1, tau_update = "random_walk", update = "coordinate"),
    list(prior = "cauchy", c = 0.5, tau_update = "slice", update = "coordinate"),
    list(prior = "horseshoe", c = 0.5, tau_update = "slice", update = "blocked"),
    list(prior = "laplace", c = Inf, tau_update = "slice", update = "blocked"),
    list(prior = "normal", c = 1, tau_update = "random_walk", update = "blocked"),
    list(prior = "cauchy", c = 0.5, tau_update = "slice", update = "blocked")
  )
  data <- family_data(matrix(d$x), d$s, trials = d$m, offset = d$off)
  for (cs in cases) {
    ref <- penalized_one_reference(loglik, cs$prior, bhat, sdb, c = cs$c)
    res <- family_run(data, family_control(1, prior = cs$prior, slab_scale = cs$c,
                                           tau_update = cs$tau_update, intercept_scale = 1e-4,
                                           beta_update = cs$update, n_draws = 30000L,
                                           burn = 2000L), seed = 7)
    z <- c(ess_z(res$beta[, 1], ref[["b_mean"]], ref[["b_sd"]]),
           ess_z(res$tau, ref[["tau_mean"]], ref[["tau_sd"]]))
    expect_true(all(abs(z) < 4),
                label = paste(cs$prior, cs$c, cs$tau_update, cs$update,
                              paste(round(z, 2), collapse = " ")))
  }
})

test_that("the gaussian run with a slab follows the posterior by numerical integration", {
  skip_if_not_installed("posterior")
  d <- one_predictor_data(n = 15, beta = 1.2, seed = 104)
  xs <- drop(scale(d$x))
  ys <- drop(scale(d$y))
  n <- nrow(d)
  xtx <- sum(xs^2)
  xty <- sum(xs * ys)
  # The intercept and the noise integrated out (s0 = nu0 = 0).
  loglik <- function(b) -(n - 1) / 2 * log(sum(ys^2) - 2 * b * xty + b^2 * xtx)
  bhat <- xty / xtx
  sdb <- sqrt((sum(ys^2) - xty^2 / xtx) / (n - 2) / xtx)
  # The centre: the elliptical update draws about it.
  gram <- list(XtX = matrix(xtx), Xty = xty, yty = sum(ys^2), n = n, beta_hat = bhat)
  resid <- list(X = matrix(xs), y = ys, n = n, beta_hat = 0)
  cases <- list(
    list(prior = "horseshoe", update = "coordinate", data = gram, tau_update = "slice"),
    list(prior = "horseshoe", update = "coordinate", data = resid, tau_update = "slice"),
    list(prior = "laplace", update = "blocked", data = gram, tau_update = "slice"),
    list(prior = "normal", update = "elliptical", data = gram, tau_update = "random_walk"),
    list(prior = "cauchy", update = "mixed", data = gram, tau_update = "slice")
  )
  for (cs in cases) {
    ref <- penalized_one_reference(loglik, cs$prior, bhat, sdb, c = 0.4)
    ctl <- family_control(1, prior = cs$prior, slab_scale = 0.4, beta_update = cs$update,
                          tau_update = cs$tau_update, n_draws = 30000L, burn = 2000L)
    ctl$family <- ctl$intercept_scale <- NULL
    if (cs$update == "blocked") ctl <- c(ctl, list(block_size = 1L, block_passes = 1L))
    res <- family_run(cs$data, ctl, seed = 8)
    expect_null(res$intercept)
    z <- c(ess_z(res$beta[, 1], ref[["b_mean"]], ref[["b_sd"]]),
           ess_z(res$tau, ref[["tau_mean"]], ref[["tau_sd"]]))
    expect_true(all(abs(z) < 4),
                label = paste(cs$prior, cs$update, if (is.null(cs$data$X)) "gram" else "resid",
                              paste(round(z, 2), collapse = " ")))
  }
})

test_that("student-t noise: intercept, slope and sigma follow the posterior on a grid", {
  skip_if_not_installed("posterior")
  set.seed(105)
  n <- 25
  x <- drop(scale(rnorm(n)))
  y <- 0.5 + x + 0.7 * stats::rt(n, 3)
  y[3] <- y[3] + 6
  w <- rep(c(1, 2, 0.5), length.out = n)
  off <- rep(c(0, 0.2), length.out = n)
  df <- 3
  # Flat slope (not penalized), intercept ~ N(0, 2^2), 1 / sigma^2 ~ Gamma(1/2, rate 1/2).
  ls <- stats::lm(y ~ x, weights = w, offset = off)
  se <- sqrt(diag(stats::vcov(ls)))
  ga <- coef(ls)[1] + se[1] * seq(-9, 9, length.out = 81)
  gb <- coef(ls)[2] + se[2] * seq(-9, 9, length.out = 81)
  gl <- log(summary(ls)$sigma) + seq(-3, 1.5, length.out = 91)
  A <- rep(ga, times = length(gb))
  B <- rep(gb, each = length(ga))
  logp <- matrix(0, length(A), length(gl))
  for (k in seq_along(gl)) {
    sg <- exp(gl[k])
    ll <- numeric(length(A))
    for (i in seq_len(n)) {
      r <- (y[i] - off[i] - A - B * x[i]) * sqrt(w[i]) / sg
      ll <- ll + stats::dt(r, df, log = TRUE) - log(sg)
    }
    phi <- 1 / sg^2
    # the prior of phi in log sigma: phi^(1/2) exp(-phi / 2) up to a constant
    logp[, k] <- ll + stats::dnorm(A, 0, 2, log = TRUE) + 0.5 * log(phi) - phi / 2
  }
  pw <- exp(logp - max(logp))
  pw <- pw / sum(pw)
  mom <- function(v) {
    m <- sum(pw * v)
    c(m, sqrt(sum(pw * (v - m)^2)))
  }
  ref <- rbind(a = mom(A), b = mom(B), sigma = mom(outer(rep(1, length(A)), exp(gl))))
  data <- family_data(matrix(x), y, offset = off, weights = w)
  res <- family_run(data, family_control(1, family = "student", df = df, penalize = 0,
                                         intercept_scale = 2, s0 = 1, nu0 = 1, beta = 0,
                                         n_draws = 30000L, burn = 1000L), seed = 9)
  draws <- list(a = res$intercept, b = res$beta[, 1], sigma = res$sigma)
  for (nm in names(draws)) {
    z <- ess_z(draws[[nm]], ref[nm, 1], ref[nm, 2])
    expect_true(all(abs(z) < 4), label = paste(nm, paste(round(z, 2), collapse = " ")))
  }
})

test_that("blocked family draws of correlated columns sample the coordinate sweep's law", {
  skip_if_not_installed("posterior")
  set.seed(118)
  n <- 60
  # Columns 1-3 correlated at 0.95 (one block), the unpenalized column 2
  # inside it; column 4 on its own.
  z0 <- rnorm(n)
  X <- scale(cbind(sapply(1:3, function(j) 0.95 * z0 + sqrt(1 - 0.95^2) * rnorm(n)), rnorm(n)))
  eta <- drop(X %*% c(0.8, 0, 0, -0.6))
  m <- rep(c(1, 2), length.out = n)
  off <- rep(c(0, -0.3), length.out = n)
  pen <- c(1, 0, 1, 1)
  runs <- list(
    binomial = list(family_data(X, stats::rbinom(n, m, stats::plogis(eta + off)), trials = m,
                                offset = off),
                    # The whole-vector moves would mix the sweep's columns too.
                    list(prior = "horseshoe", slab_scale = 1.5, block_newton = FALSE,
                         eta_scale = FALSE)),
    student = list(family_data(X, 0.3 + eta + 0.7 * stats::rt(n, 3),
                               weights = rep(c(1, 2), length.out = n)),
                   list(family = "student", df = 3, prior = "laplace", slab_scale = 2))
  )
  for (nm in names(runs)) {
    base <- do.call(family_control, c(list(4, penalize = pen, n_draws = 20000L, burn = 1000L),
                                      runs[[nm]][[2]]))
    ref <- family_run(runs[[nm]][[1]], utils::modifyList(base, list(n_draws = 60000L)), seed = 23)
    blk <- family_run(runs[[nm]][[1]], utils::modifyList(base, list(beta_update = "blocked")),
                      seed = 24)
    par <- function(r) cbind(r$intercept, r$beta, r$tau, if (nm == "student") r$sigma)
    a <- par(blk)
    b <- par(ref)
    z <- law_z(a, b)
    expect_true(all(abs(z) < 4), label = paste(nm, paste(round(z, 2), collapse = " ")))
    # The correlated columns move together: a plan of single columns would
    # mix them no better than the sweep.
    ess <- function(r) posterior::ess_bulk(r$beta[, 2]) / nrow(r$beta)
    expect_gt(ess(blk), 2 * ess(ref), label = nm)
  }
})

test_that("with nothing penalized and a flat intercept, large-n logistic draws sit on glm()", {
  skip_if_not_installed("posterior")
  set.seed(106)
  n <- 4000
  X <- scale(matrix(rnorm(n * 3), n, 3))
  s <- stats::rbinom(n, 1, stats::plogis(-0.4 + X %*% c(0.8, -0.5, 0)))
  fit <- stats::glm(s ~ X, family = stats::binomial)
  res <- family_run(family_data(X, s), family_control(3, penalize = rep(0, 3),
                                                      intercept_scale = Inf, n_draws = 4000L,
                                                      burn = 300L), seed = 10)
  draws <- cbind(res$intercept, res$beta)
  se <- sqrt(diag(stats::vcov(fit)))
  for (j in 1:4) {
    mcse <- stats::sd(draws[, j]) / sqrt(posterior::ess_bulk(draws[, j]))
    # Monte Carlo error, and the posterior mean's O(1 / n) distance from the MLE.
    expect_lt(abs(mean(draws[, j]) - stats::coef(fit)[j]), 4 * mcse + 0.05 * se[j])
    expect_equal(stats::sd(draws[, j]), unname(se[j]), tolerance = 0.06)
  }
  expect_true(all(res$sigma == 1))
})

test_that("a fit with trials equals the fit of the expanded 0/1 rows in law", {
  skip_if_not_installed("posterior")
  set.seed(107)
  n <- 40
  X <- scale(matrix(rnorm(n * 2), n, 2))
  m <- rep(c(1, 2, 5), length.out = n)
  s <- stats::rbinom(n, m, stats::plogis(0.3 + X %*% c(1, 0)))
  rows <- rep(seq_len(n), m)
  s01 <- unlist(lapply(seq_len(n), function(i) rep(c(1, 0), c(s[i], m[i] - s[i]))))
  ctl <- family_control(2, n_draws = 20000L, burn = 1000L, slab_scale = 2.5)
  a <- family_run(family_data(X, s, trials = m), ctl, seed = 11)
  b <- family_run(family_data(X[rows, , drop = FALSE], s01), ctl, seed = 12)
  pa <- cbind(a$intercept, a$beta, a$tau)
  pb <- cbind(b$intercept, b$beta, b$tau)
  z <- vapply(1:4, function(j) ess_z2(pa[, j], pb[, j]), numeric(1))
  zs <- vapply(1:4, function(j) ess_z2((pa[, j] - mean(pa[, j]))^2, (pb[, j] - mean(pb[, j]))^2),
               numeric(1))
  expect_true(all(abs(c(z, zs)) < 4), label = paste(round(c(z, zs), 2), collapse = " "))
})

test_that("family runs are reproducible from the seed and answer in the agreed shape", {
  set.seed(108)
  n <- 50
  X <- scale(matrix(rnorm(n * 4), n, 4))
  s <- stats::rbinom(n, 1, 0.5)
  y <- drop(X %*% c(1, 0, 0, 0)) + stats::rt(n, 4)
  runs <- list(
    binomial = list(family_data(X, s), family_control(4, n_draws = 50L, burn = 10L)),
    student = list(family_data(X, y), family_control(4, family = "student", df = 4,
                                                     n_draws = 50L, burn = 10L)),
    binomial_blocked = list(family_data(X, s), family_control(4, n_draws = 50L, burn = 10L,
                                                              beta_update = "blocked")),
    student_blocked = list(family_data(X, y),
                           family_control(4, family = "student", df = 4, n_draws = 50L,
                                          burn = 10L, beta_update = "blocked"))
  )
  for (nm in names(runs)) {
    r1 <- family_run(runs[[nm]][[1]], runs[[nm]][[2]], seed = 3)
    r2 <- family_run(runs[[nm]][[1]], runs[[nm]][[2]], seed = 3)
    r3 <- family_run(runs[[nm]][[1]], runs[[nm]][[2]], seed = 4)
    expect_identical(r1, r2, label = nm)
    expect_false(identical(r1$beta, r3$beta), label = nm)
    expect_equal(dim(r1$beta), c(50L, 4L))
    expect_length(r1$intercept, 50)
    expect_true(all(is.finite(c(r1$beta, r1$intercept, r1$tau, r1$sigma))))
  }
  expect_identical(quorvel:::native_constants()$families, c("gaussian", "binomial", "student"))
  set.seed(5)
  a <- rpg_draws(10, 2, 1.5)
  set.seed(5)
  expect_identical(rpg_draws(10, 2, 1.5), a)
  # b and z are recycled, each draw from its own pair
  set.seed(6)
  mixed <- rpg_draws(4, c(1, 3), c(0.5, 40))
  set.seed(6)
  one_by_one <- c(rpg_draws(1, 1, 0.5), rpg_draws(1, 3, 40), rpg_draws(1, 1, 0.5), rpg_draws(1, 3, 40))
  expect_identical(mixed, one_by_one)
  expect_error(rpg_draws(2, 0, 1), "`b` must be whole numbers of at least 1")
  expect_error(rpg_draws(2, 1.5, 1), "`b` must be whole numbers of at least 1")
  expect_true(is.nan(rpg_draws(1, 1, Inf)))
})

test_that("the control parsing refuses what does not fit the family", {
  X <- scale(matrix(stats::rnorm(40), 20, 2))
  s <- rep(0:1, 10)
  bin <- family_data(X, s)
  gram <- list(XtX = crossprod(X), Xty = drop(crossprod(X, s)), yty = sum(s^2), n = 20,
               beta_hat = c(0, 0))
  ctl <- family_control(2, n_draws = 5L, burn = 0L)
  gctl <- ctl[setdiff(names(ctl), c("family", "intercept_scale"))]
  stu <- utils::modifyList(ctl, list(family = "student", df = 3))
  cases <- list(
    list(bin, utils::modifyList(ctl, list(family = "poisson")), "`control$family` is \"poisson\""),
    list(bin, utils::modifyList(ctl, list(family = 1)), "`control$family` must be one string"),
    list(bin, stu[names(stu) != "df"], "needs `control$df`"),
    list(bin, utils::modifyList(stu, list(df = 0)), "`control$df` must be a positive finite"),
    list(bin, utils::modifyList(stu, list(df = Inf)), "`control$df` must be a positive finite"),
    list(bin, utils::modifyList(stu, list(df = NA_real_)), "`control$df` must be a positive finite"),
    list(bin, utils::modifyList(ctl, list(beta_update = "mixed")),
         "`control$beta_update` must be \"coordinate\" or \"blocked\" for the binomial family"),
    list(bin, utils::modifyList(stu, list(beta_update = "elliptical")),
         "`control$beta_update` must be \"coordinate\" or \"blocked\" for the student family"),
    list(gram, ctl, "The binomial family runs on the design itself"),
    list(c(bin[names(bin) != "y"], list(y = c(-1, s[-1]))), ctl, "row 1 has -1 of 1"),
    list(c(bin[names(bin) != "y"], list(y = c(0.5, s[-1]))), ctl, "row 1 has 0.5 of 1"),
    list(c(bin[names(bin) != "y"], list(y = c(3, s[-1]))), ctl, "row 1 has 3 of 1"),
    list(c(bin, list(trials = rep(c(0, 1), 10))), ctl,
         "`data$trials` must be whole numbers of at least 1; row 1 has 0"),
    list(c(bin, list(trials = rep(1.5, 20))), ctl, "row 1 has 1.5"),
    list(c(bin, list(trials = rep(2, 19))), ctl, "`data$trials` must have one value per row"),
    list(c(bin, list(offset = c(NA, rep(0, 19)))), ctl, "`data$offset` must be finite"),
    list(c(bin, list(offset = c(Inf, rep(0, 19)))), ctl, "`data$offset` must be finite"),
    list(c(bin, list(weights = rep(1, 20))), ctl, "`data$weights` (precision weights) belong"),
    list(c(bin, list(weights = c(Inf, rep(1, 19)))), stu, "`data$weights` must be finite"),
    list(c(bin, list(weights = c(0, rep(1, 19)))), stu, "`data$weights` must be positive"),
    list(c(bin, list(trials = rep(1, 20))), stu, "`data$trials` belongs to the binomial family"),
    list(bin, utils::modifyList(stu, list(sigma = 0)), "`control$sigma`"),
    list(gram, utils::modifyList(gctl, list(intercept_scale = 2.5)),
         "`control$intercept_scale` must be Inf for the gaussian family"),
    list(c(gram, list(offset = rep(0, 20))), gctl, "`data$offset` is used by the binomial"),
    list(bin, utils::modifyList(ctl, list(intercept_scale = -1)),
         "`control$intercept_scale` must be a positive number or Inf"),
    list(bin, utils::modifyList(ctl, list(intercept = NA_real_)), "`control$intercept`"),
    list(bin, utils::modifyList(ctl, list(collapsed = TRUE, collapsed_threshold = 0)),
         "`control$collapsed_threshold` must be a finite number above 0"),
    list(bin, utils::modifyList(ctl, list(slab_scale = 0)),
         "`control$slab_scale` must be a positive number or Inf"),
    list(bin, utils::modifyList(ctl, list(slab_scale = NA_real_)),
         "`control$slab_scale` must be a positive number or Inf"),
    list(bin, c(ctl[names(ctl) != "prior_fun"], list(prior_fun = function(b, s) 0, slab_scale = 2)),
         "`control$slab_scale` must be Inf with a prior function or prior terms"),
    list(gram, c(gctl[names(gctl) != "prior_fun"],
                 list(prior_fun = NULL, prior_terms = function(u, t) 0 * u, slab_scale = 2)),
         "`control$slab_scale` must be Inf with a prior function or prior terms")
  )
  for (cs in cases) {
    expect_error(.Call("quorvel_run", cs[[1]], cs[[2]], PACKAGE = "quorvel"), cs[[3]],
                 fixed = TRUE, class = "quorvel_control_error")
  }
  # The blocked draw needs the local variances of a built-in prior.
  blk <- c(utils::modifyList(ctl, list(beta_update = "blocked")),
           list(prior_terms = function(u, t) stats::dnorm(u, log = TRUE) - log(t)))
  expect_error(.Call("quorvel_run", bin, blk, PACKAGE = "quorvel"),
               "The blocked update needs a built-in prior", fixed = TRUE)
})

test_that("family runs sample the same law with a prior function, prior terms and the built-in prior", {
  skip_if_not_installed("posterior")
  set.seed(109)
  n <- 60
  X <- scale(matrix(rnorm(n * 3), n, 3))
  s <- stats::rbinom(n, 1, stats::plogis(X %*% c(1.5, 0, 0)))
  data <- family_data(X, s)
  ctl <- family_control(3, prior = "normal", n_draws = 6000L, burn = 500L)
  user <- utils::modifyList(ctl, list(prior_fun = function(b, sc) sum(stats::dnorm(b, 0, sc, log = TRUE))))
  terms <- c(ctl, list(prior_terms = function(u, tau) stats::dnorm(u, log = TRUE) - log(tau)))
  ref <- family_run(data, utils::modifyList(ctl, list(n_draws = 30000L)), seed = 13)
  for (alt in list(list("prior function", user), list("prior terms", terms))) {
    res <- family_run(data, alt[[2]], seed = 14)
    a <- cbind(res$intercept, res$beta, res$tau)
    b <- cbind(ref$intercept, ref$beta, ref$tau)
    z <- vapply(seq_len(ncol(a)), function(j) ess_z2(a[, j], b[, j]), numeric(1))
    expect_true(all(abs(z) < 4), label = paste(alt[[1]], paste(round(z, 2), collapse = " ")))
  }
})

test_that("student runs: the scale move with the weighted likelihood agrees with the random walk", {
  skip_if_not_installed("posterior")
  set.seed(110)
  n <- 40
  X <- scale(matrix(rnorm(n * 5), n, 5))
  y <- drop(X %*% c(1, -0.5, 0, 0, 0)) + 0.8 * stats::rt(n, 3)
  data <- family_data(X, y, weights = rep(c(1, 3), length.out = n))
  fits <- lapply(c("slice", "random_walk"), function(tu) {
    family_run(data, family_control(5, family = "student", df = 3, tau_update = tu, tau = 0.3,
                                    slab_scale = 2, intercept_scale = Inf,
                                    n_draws = 30000L, burn = 1000L), seed = 15)
  })
  par <- function(r) cbind(r$intercept, r$beta, r$tau, r$sigma)
  a <- par(fits[[1]])
  b <- par(fits[[2]])
  z <- vapply(seq_len(ncol(a)), function(j) ess_z2(a[, j], b[, j]), numeric(1))
  expect_true(all(abs(z) < 4), label = paste(round(z, 2), collapse = " "))
})

test_that("an intercept-only binomial fit follows its normal prior and likelihood", {
  skip_if_not_installed("posterior")
  m <- c(1, 2, 4, 1, 3, 2)
  s <- c(1, 2, 3, 1, 3, 1)
  off <- c(0, 0.5, -0.5, 0, 1, 0)
  # a ~ N(0, 0.8^2): the prior pulls the mean visibly from the MLE.
  lp <- function(a) vapply(a, function(a) sum(s * (a + off) - m * log1p(exp(a + off))), 0) +
    stats::dnorm(a, 0, 0.8, log = TRUE)
  g <- seq(-8, 8, by = 1e-3)
  w <- exp(lp(g) - max(lp(g)))
  w <- w / sum(w)
  mu <- sum(w * g)
  sdv <- sqrt(sum(w * (g - mu)^2))
  res <- family_run(family_data(matrix(0, 6, 0), s, trials = m, offset = off),
                    family_control(0, intercept_scale = 0.8, n_draws = 20000L, burn = 200L),
                    seed = 16)
  expect_equal(dim(res$beta), c(20000L, 0L))
  z <- ess_z(res$intercept, mu, sdv)
  expect_true(all(abs(z) < 4), label = paste(round(z, 2), collapse = " "))
})

test_that("on separable data the moves on the logistic likelihood sample the augmented run's law", {
  skip_if_not_installed("posterior")
  set.seed(117)
  n <- 40
  X <- scale(matrix(rnorm(n * 16), n, 16))
  # Completely separated by the first columns; the nulls keep tau small.
  s <- as.double(X[, 1] + 0.3 * X[, 2] > 0)
  data <- family_data(X, s)
  # The moves of the whole vector with tau carry the slab's terms and its
  # log Z, which differ by prior.
  # The third case is the run on data only nearly separable at n > p: the
  # set's threshold of 10 and the Newton move beside the collapsed draws.
  cases <- list(list(prior = "horseshoe", slab = 2.5), list(prior = "laplace", slab = 1.5),
                list(prior = "horseshoe", slab = 2.5,
                     extra = list(collapsed_threshold = 10, newton = TRUE)))
  for (cs in cases) {
    ctl <- family_control(16, prior = cs$prior, slab_scale = cs$slab, n_draws = 20000L,
                          burn = 1000L, block_newton = FALSE)
    ref <- family_run(data, ctl, seed = 21)
    col <- family_run(data, c(ctl, list(collapsed = TRUE), cs$extra), seed = 23)
    if (isTRUE(cs$extra$newton)) expect_gt(col$newton_accept, 0) else
      expect_true(is.na(col$newton_accept))
    # The large coefficients left the scale set, so they took the collapsed
    # draws and the move of the whole vector ran. The set is chosen from the
    # burn-in's draws: under the Laplace prior and this slab the largest
    # coefficient sits near the threshold, and some seeds leave it in.
    expect_lt(col$scale_set, 16)
    expect_gt(col$scale_set, 0)
    a <- cbind(col$intercept, col$beta, col$tau)
    b <- cbind(ref$intercept, ref$beta, ref$tau)
    z <- vapply(seq_len(ncol(a)), function(j) ess_z2(a[, j], b[, j]), numeric(1))
    expect_true(all(abs(z) < 4), label = paste(cs$prior, if (length(cs$extra)) "with Newton",
                                               paste(round(z, 2), collapse = " ")))
    # A collapsed move that ignored the data would put the first coefficient at 0.
    expect_gt(mean(col$beta[, 1]), 1)
  }
})

test_that("the Newton move of the large coefficients keeps the binomial posterior", {
  skip_if_not_installed("posterior")
  # The exact answer: one unpenalized column with trials and an offset, the
  # intercept held at 0 by its prior, so the block is (intercept, slope) and
  # the slope's posterior is the likelihood's.
  d <- one_column_binomial()
  loglik <- d$loglik
  bhat <- d$bhat
  l0 <- loglik(bhat)
  mom <- function(k) {
    stats::integrate(function(b) b^k * exp(loglik(b) - l0), bhat - 12, bhat + 12,
                     rel.tol = 1e-10)$value
  }
  z0 <- mom(0)
  ref_mean <- mom(1) / z0
  ref_sd <- sqrt(mom(2) / z0 - ref_mean^2)
  one <- family_run(family_data(matrix(d$x), d$s, trials = d$m, offset = d$off),
                    family_control(1, penalize = 0, intercept_scale = 1e-4, n_draws = 20000L,
                                   burn = 1000L), seed = 41)
  z <- ess_z(one$beta[, 1], ref_mean, ref_sd)
  expect_true(all(abs(z) < 4), label = paste("z-scores (mean, sd)", paste(round(z, 2), collapse = " ")))
  expect_gt(one$newton_accept, 0.5)

  # Large penalized coefficients (outside the scale set: tau's prior scale
  # puts them at |beta| / tau of 40-50), a slab, an unpenalized column,
  # trials and an offset: the run with the move against the augmented draws
  # alone.
  set.seed(119)
  n <- 80
  X <- scale(matrix(rnorm(n * 12), n, 12))
  m <- rep(c(1, 2), length.out = n)
  off <- rep(c(0, -0.3), length.out = n)
  s <- stats::rbinom(n, m, stats::plogis(0.3 + X %*% c(2.5, -2, numeric(10)) + off))
  data <- family_data(X, s, trials = m, offset = off)
  ctl <- family_control(12, penalize = c(1, 1, 0, rep(1, 9)), slab_scale = 2.5,
                        tau_scale = 0.05, n_draws = 20000L, burn = 1000L,
                        block_newton = FALSE, eta_scale = FALSE)
  a <- family_run(data, ctl, seed = 31)
  b <- family_run(data, utils::modifyList(ctl, c(moves_off, newton = FALSE)), seed = 32)
  # The two large ones left the set, so the block is four wide.
  expect_equal(a$scale_set, 9)
  expect_true(a$newton_accept > 0 && a$newton_accept <= 1)
  expect_true(is.na(b$newton_accept))
  pa <- cbind(a$intercept, a$beta, a$tau)
  pb <- cbind(b$intercept, b$beta, b$tau)
  z <- law_z(pa, pb)
  expect_true(all(abs(z) < 4), label = paste(round(z, 2), collapse = " "))
  # The move is what mixes the large ones: the augmented draws alone hold them.
  ess <- function(r) posterior::ess_bulk(r$beta[, 1])
  expect_gt(ess(a), 1.5 * ess(b))

  # Reproducible from the seed.
  short <- utils::modifyList(ctl, list(n_draws = 300L, burn = 100L))
  r1 <- family_run(data, short, seed = 5)
  r2 <- family_run(data, short, seed = 5)
  expect_identical(r1$beta, r2$beta)
  expect_identical(r1$intercept, r2$intercept)
  expect_identical(r1$newton_accept, r2$newton_accept)
  # Off by default with the blocked draw, on when asked for.
  blk <- utils::modifyList(short, list(beta_update = "blocked"))
  expect_true(is.na(family_run(data, blk, seed = 5)$newton_accept))
  expect_gt(family_run(data, c(blk, list(newton = TRUE)), seed = 5)$newton_accept, 0)
})

test_that("the moves that mix the intercept and the size of the linear predictor keep the law", {
  skip_if_not_installed("posterior")
  # Nearly separable, as with integer scores: the intercept on the data's
  # scale and the coefficients' common size mix slowly given the weights.
  # Trials, an offset, an unpenalized column and a slab; each move alone and
  # all together, with the sweep and the blocked draw (one block of the
  # correlated pair, two singles), against the Polya-Gamma draws alone.
  # These data are sharp enough for the scale move.
  set.seed(120)
  n <- 100
  z0 <- sample(1:10, n, replace = TRUE)
  raw <- cbind(z0, pmin(10, pmax(1, z0 + sample(-2:2, n, replace = TRUE))),
               sample(1:10, n, replace = TRUE), rnorm(n))
  X <- scale(raw)
  m <- rep(c(1, 2), length.out = n)
  off <- rep(c(0, -0.3), length.out = n)
  s <- stats::rbinom(n, m, stats::plogis(-0.5 + X %*% c(2.5, 2, 0, 0.5) + off))
  data <- family_data(X, s, trials = m, offset = off)
  base <- family_control(4, penalize = c(1, 1, 1, 0), slab_scale = 2.5, n_draws = 20000L,
                         burn = 1000L, newton = FALSE)
  ref <- family_run(data, utils::modifyList(base, c(moves_off, n_draws = 60000L)), seed = 51)
  par <- function(r) cbind(r$intercept, r$beta, r$tau)
  one <- function(name) utils::modifyList(moves_off, stats::setNames(list(TRUE), name))
  cases <- list(joint = one("joint_intercept"), newton = one("block_newton"),
                scale = one("eta_scale"), all = list(),
                blocked = list(beta_update = "blocked"),
                blocked_newton = c(one("block_newton"), beta_update = "blocked"))
  for (nm in names(cases)) {
    got <- family_run(data, utils::modifyList(base, cases[[nm]]), seed = 52)
    a <- par(got)
    b <- par(ref)
    z <- law_z(a, b)
    expect_true(all(abs(z) < 4), label = paste(nm, paste(round(z, 2), collapse = " ")))
    if (nm == "all") {
      # What they are for: the common size of the linear predictor, here
      # the sum of the two large coefficients, mixes far better per draw.
      ess <- function(r) posterior::ess_bulk(r$beta[, 1] + r$beta[, 2]) / nrow(r$beta)
      expect_gt(ess(got), 2 * ess(ref))
      expect_gt(got$newton_accept, 0.2)
    }
  }
})
