# The blocked coefficient update: local-variance draws, block plan, exact
# posteriors, agreement with the coordinate update, reproducibility, choice.

local_variance <- function(type, u) .Call("quorvel_local_variance", type, u, PACKAGE = "quorvel")
block_plan <- function(XtX, cap) .Call("quorvel_block_plan", XtX, cap, PACKAGE = "quorvel")

# The closed-form laws of u = beta / tau, their CDFs and exact draws.
horseshoe_cdf <- function(t) {
  a <- abs(t)
  0.5 + sign(t) * (a * log1p(2 / a^2) + 2 * sqrt(2) * atan(a / sqrt(2))) / (2 * sqrt(2) * pi)
}
u_laws <- list(
  horseshoe = list(type = 1L, cdf = horseshoe_cdf,
                   draw = function(n) runif(n, 0, sqrt(2)) * rcauchy(n)),
  laplace = list(type = 2L, cdf = function(t) ifelse(t < 0, exp(t) / 2, 1 - exp(-t) / 2),
                 draw = function(n) rexp(n) * sample(c(-1, 1), n, replace = TRUE)),
  normal = list(type = 3L, cdf = pnorm, draw = rnorm),
  cauchy = list(type = 4L, cdf = pcauchy, draw = rcauchy)
)

# Starting from exact draws of u, `sweeps` rounds of psi | u then
# u | psi ~ N(0, psi) must keep u's law when psi | u is right.
invariance_p <- function(law, draw_psi, n = 20000, sweeps = 20, seed = 1) {
  set.seed(seed)
  u <- law$draw(n)
  for (k in seq_len(sweeps)) u <- rnorm(n, 0, sqrt(draw_psi(u)))
  suppressWarnings(stats::ks.test(u, law$cdf)$p.value)
}

test_that("the local-variance draws keep the law of u under psi | u then u | psi", {
  for (nm in names(u_laws)) {
    law <- u_laws[[nm]]
    p <- invariance_p(law, function(u) local_variance(law$type, u))
    expect_gt(p, 1e-3, label = paste(nm, "KS p-value", signif(p, 3)))
  }
  # The check has power: draws that are almost right drift away from the law.
  wrong <- list(
    # horseshoe: c^2 uniform on (0, 2) instead of proportional to 1 / (c^2 + u^2)
    horseshoe = function(u) (u^2 + runif(length(u), 0, 2)) / (2 * rexp(length(u))),
    # Laplace: the first root of the inverse-Gaussian draw, never its reflection
    laplace = function(u) {
      y <- rnorm(length(u))^2
      a <- abs(u)
      0.5 * (2 * a + y + sqrt(y^2 + 4 * a * y))
    },
    # Cauchy: the inverse-gamma shape 1/2 of the prior instead of the posterior's 1
    cauchy = function(u) (1 + u^2) / (2 * rgamma(length(u), 0.5))
  )
  for (nm in names(wrong)) {
    p <- invariance_p(u_laws[[nm]], wrong[[nm]])
    expect_lt(p, 1e-6, label = paste("wrong", nm, "draw, KS p-value", signif(p, 3)))
  }
})

test_that("local variances stay positive and finite at u = 0 and far in the tails", {
  set.seed(2)
  u <- c(0, 1e-300, -1e-160, 1e-20, 1, -50, 1e150)
  for (type in 1:4) {
    psi <- local_variance(type, rep(u, 50))
    expect_true(all(is.finite(psi) & psi > 0), label = paste("prior type", type))
  }
  expect_error(local_variance(7L, 1), "no local variances for prior type 7")
})

test_that("blocks join correlated neighbours, the second partition straddles the first", {
  ar <- sparse_data(500, 40, rho = 0.9, seed = 51)$x
  parts <- block_plan(crossprod(scale(ar)), 10L)
  for (h in 1:2) {
    cols <- unlist(parts[[h]])
    expect_setequal(cols, 1:40)
    expect_length(cols, 40)
    expect_true(all(lengths(parts[[h]]) <= 10))
  }
  # AR columns: contiguous blocks of 10, and second-partition blocks that
  # hold the two sides of every boundary of the first.
  expect_equal(lapply(parts[[1]], sort), split(1:40, rep(1:4, each = 10)), ignore_attr = TRUE)
  for (edge in c(10, 20, 30)) {
    expect_true(any(vapply(parts[[2]], function(b) all(c(edge, edge + 1) %in% b), logical(1))),
                label = paste("a block across columns", edge, "and", edge + 1))
  }
  # Uncorrelated columns: every block is one column.
  iid <- sparse_data(2000, 30, seed = 52)$x
  parts <- block_plan(crossprod(scale(iid)), 10L)
  expect_true(all(lengths(parts[[1]]) == 1L) && all(lengths(parts[[2]]) == 1L))
  # A cap of 3 on a 6-column cluster
  expect_true(all(lengths(block_plan(crossprod(scale(ar[, 1:6])), 3L)[[1]]) <= 3))
})

# A cluster whose collinearity is not pairwise: five positive measurements,
# their squares and products (as model.matrix(~ .^2) makes them), beside
# `extra` independent columns.
collinear_design <- function(n = 300, extra = 8, seed = 72) {
  set.seed(seed)
  B <- matrix(3 + rnorm(n * 5), n)
  cl <- cbind(B, B^2, do.call(cbind, utils::combn(5, 2, function(ij) B[, ij[1]] * B[, ij[2]],
                                                   simplify = FALSE)))
  x <- cbind(cl, matrix(rnorm(n * extra), n))
  colnames(x) <- paste0("x", seq_len(ncol(x)))
  x
}
# A composition: 13 shares and a remainder close to minus their sum, no
# pair with |r| above 0.45, the remainder's variance inflation above 40.
composition_design <- function(n = 80, seed = 71) {
  set.seed(seed)
  z <- matrix(rnorm(n * 13), n)
  x <- cbind(z, -rowSums(z) + 0.5 * rnorm(n))
  colnames(x) <- paste0("x", seq_len(14))
  x
}

test_that("the cap from the design follows the collinearity, not a fixed size", {
  # A cluster of 20 forms one block (more than 10), independent columns
  # stay alone.
  x <- collinear_design()
  parts <- block_plan(crossprod(scale(x)), 0L)
  for (h in 1:2) {
    expect_equal(sort(parts[[h]][[1]]), 1:20)
    expect_equal(lengths(parts[[h]])[-1], rep(1L, 8))
  }
  # A cap of 10 cuts the same cluster.
  expect_true(all(lengths(block_plan(crossprod(scale(x)), 10L)[[1]]) <= 10))
  # A composition: no pair above the growth threshold holds the remainder,
  # so greedy growth leaves it apart; the plan draws all columns as one.
  comp <- composition_design()
  expect_true(any(lengths(block_plan(crossprod(scale(comp)), 14L)[[1]]) < 14))
  expect_equal(lengths(block_plan(crossprod(scale(comp)), 0L)[[1]]), 14L)
  # AR(1) columns: the collinearity is local, blocks of 10 hold it, and the
  # cluster of 40 is cut into blocks by two partitions that differ.
  ar <- sparse_data(500, 40, rho = 0.9, seed = 51)$x
  parts <- block_plan(crossprod(scale(ar)), 0L)
  expect_identical(parts[1:2], block_plan(crossprod(scale(ar)), 10L)[1:2])
  expect_false(identical(lapply(parts[[1]], sort), lapply(parts[[2]], sort)))
  # 4 passes for blocks of up to 25 columns, 3 beyond.
  expect_equal(attr(parts, "passes"), 4L)
  expect_equal(attr(block_plan(crossprod(scale(ar)), 30L), "passes"), 3L)
  # Aliased columns (p > n): no variance inflation to measure, blocks of 10.
  wide <- sparse_data(40, 60, rho = 0.9, seed = 63)$x
  expect_silent(parts <- block_plan(crossprod(scale(wide)), 0L))
  expect_equal(max(lengths(parts[[1]])), 10L)
})

test_that("with nothing penalized the blocked draws follow the exact posterior", {
  skip_if_not_installed("posterior")
  d <- sparse_data(60, 8, rho = 0.9, seed = 53)
  df <- data.frame(y = d$y, d$x)
  ex <- exact_flat(stats::lm(y ~ ., data = df))
  set.seed(3)
  fit <- quorvel(y ~ ., data = df, penalize = FALSE, beta_update = "blocked", n_draws = 20000,
                 burn = 500, chains = 1, progress = FALSE)
  expect_equal(fit$settings$beta_update, "blocked")
  z <- unlist(lapply(names(ex$mean), function(j) ess_z(fit$draws[, j], ex$mean[[j]], ex$sd[[j]])))
  expect_true(all(abs(z) < 4), label = paste(round(z, 2), collapse = " "))
  # the joint law, not only the margins: neighbours' correlation as lm() has it
  V <- stats::vcov(stats::lm(y ~ ., data = df))
  expect_equal(stats::cor(fit$draws[, "x4"], fit$draws[, "x5"]),
               V["x4", "x5"] / sqrt(V["x4", "x4"] * V["x5", "x5"]), tolerance = 0.03)
  # One block of 20 columns (the plan's own cap) drawn jointly.
  x <- collinear_design(n = 200, extra = 3, seed = 73)
  df <- data.frame(y = drop(x[, 1:3] %*% c(1, -1, 0.5)) + rnorm(200), x)
  l <- stats::lm(y ~ ., data = df)
  ex <- exact_flat(l)
  set.seed(5)
  fit <- quorvel(y ~ ., data = df, penalize = FALSE, beta_update = "blocked", n_draws = 10000,
                 burn = 200, chains = 1, progress = FALSE)
  z <- unlist(lapply(names(ex$mean), function(j) ess_z(fit$draws[, j], ex$mean[[j]], ex$sd[[j]])))
  expect_true(all(abs(z) < 4), label = paste(round(z, 2), collapse = " "))
  V <- stats::vcov(l)
  expect_equal(stats::cor(fit$draws[, "x1"], fit$draws[, "x6"]),
               V["x1", "x6"] / sqrt(V["x1", "x1"] * V["x6", "x6"]), tolerance = 0.03)
})

test_that("the blocked and coordinate updates sample the same posterior", {
  skip_if_not_installed("posterior")
  cases <- list(
    list(prior = "horseshoe", d = sparse_data(150, 12, rho = 0.9, seed = 54)),
    list(prior = "laplace", d = sparse_data(150, 12, rho = 0.9, seed = 55)),
    list(prior = "normal", d = sparse_data(150, 12, rho = 0.8, seed = 56)),
    list(prior = "cauchy", d = sparse_data(150, 12, rho = 0.8, seed = 57)),
    # unpenalized columns inside correlated blocks
    list(prior = "horseshoe", d = sparse_data(150, 12, rho = 0.9, seed = 58),
         penalize = paste0("x", c(1:3, 6:12))),
    # more predictors than observations
    list(prior = "horseshoe", d = sparse_data(40, 60, rho = 0.8, seed = 59), s0 = 1, nu0 = 1),
    # one block of all 14 columns, from the design
    list(prior = "horseshoe", d = local({
      x <- composition_design(n = 150, seed = 74)
      list(x = x, y = drop(x[, 1:2] %*% c(1.5, -1)) + rnorm(150))
    }))
  )
  for (cs in cases) {
    fits <- lapply(c("blocked", "coordinate"), function(upd) {
      set.seed(10)
      suppressWarnings(quorvel(cs$d$x, cs$d$y, prior = cs$prior, penalize = cs$penalize,
                               s0 = cs$s0 %||% 0, nu0 = cs$nu0 %||% 0, n_draws = 20000,
                               burn = 1000, thin = 1, beta_update = upd, chains = 1,
                               progress = FALSE))
    })
    expect_equal(fits[[1]]$settings$beta_update, "blocked")
    a <- cbind(as.matrix(fits[[1]]), tau = fits[[1]]$tau, sigma = fits[[1]]$sigma)
    b <- cbind(as.matrix(fits[[2]]), tau = fits[[2]]$tau, sigma = fits[[2]]$sigma)
    z <- vapply(colnames(a), function(j) ess_z2(a[, j], b[, j]), numeric(1))
    expect_true(all(abs(z) < 4),
                label = paste(cs$prior, nrow(cs$d$x), ncol(cs$d$x), names(z)[which.max(abs(z))],
                              round(max(abs(z)), 2)))
  }
})

test_that("a blocked fit is reproducible under set.seed and the same for any cores", {
  skip_on_os("windows")
  d <- sparse_data(200, 20, rho = 0.9, seed = 60)
  fit <- function(cores) {
    set.seed(4)
    suppressWarnings(quorvel(d$x, d$y, beta_update = "blocked", n_draws = 200, burn = 100,
                             chains = 2, cores = cores, progress = FALSE))
  }
  a <- fit(1)
  b <- fit(1)
  c2 <- fit(2)
  expect_identical(a$draws, b$draws)
  expect_identical(a$tau, b$tau)
  expect_identical(a$draws, c2$draws)
  expect_identical(a$sigma, c2$sigma)
  expect_false(identical(a$draws[1:200, ], a$draws[201:400, ]))
})

test_that("\"auto\" picks the blocked update for correlated designs only", {
  ar <- sparse_data(300, 40, rho = 0.9, seed = 61)
  iid <- sparse_data(2000, 40, seed = 62)
  pick <- function(d, ...) {
    set.seed(1)
    suppressWarnings(quorvel(d$x, d$y, n_draws = 20, burn = 10, chains = 1, progress = FALSE,
                             ...))$settings$beta_update
  }
  expect_equal(pick(ar), "blocked")
  expect_equal(pick(iid), "coordinate")
  # p > 2n: the residual form, where X'X is never formed
  wide <- sparse_data(30, 80, rho = 0.9, seed = 63)
  expect_equal(pick(wide, s0 = 1, nu0 = 1), "coordinate")
  # The switch is the correlation matrix's condition number, not one pair:
  # AR(0.5) columns have neighbours at |r| = 0.5 and kappa about 16 (the
  # coordinate sweep is faster); one pair at |r| 0.99 among independent
  # columns has kappa about 400.
  gram <- function(x) crossprod(scale(x))
  ar5 <- sparse_data(1000, 40, rho = 0.5, seed = 64)$x
  pair <- sparse_data(1000, 40, seed = 65)$x
  pair[, 2] <- pair[, 1] + 0.1 * pair[, 2]
  choices <- list(list(ar5, "coordinate"), list(pair, "blocked"), list(ar$x, "blocked"),
                  list(iid$x, "coordinate"), list(collinear_design(), "blocked"))
  for (cs in choices) {
    expect_equal(auto_beta_update(nrow(cs[[1]]), ncol(cs[[1]]), "gram", gram(cs[[1]])), cs[[2]])
    # the families' rule is the same on the standardized design
    expect_equal(family_auto_update("auto", scale(cs[[1]])), cs[[2]])
  }
  expect_equal(family_auto_update("coordinate", scale(pair)), "coordinate")
  expect_equal(auto_beta_update(100, 10, "gram", diag(10)), "mixed")
  expect_equal(auto_beta_update(100, 40, "gram", diag(40)), "coordinate")
  expect_equal(auto_beta_update(100, 10, "residual", NULL), "coordinate")
  set.seed(1)
  fit <- suppressWarnings(quorvel(ar$x, ar$y, n_draws = 20, burn = 10, chains = 1))
  expect_output(print(summary(fit)), "blocked Gibbs draws")
})

test_that("the blocked update refuses a prior function, with what to use instead", {
  lp <- function(beta, scale) sum(dnorm(beta, 0, scale, log = TRUE))
  expect_error(quorvel(mpg ~ wt + hp, data = mtcars, prior = lp, beta_update = "blocked"),
               "needs a built-in `prior`.*\"coordinate\"")
})
