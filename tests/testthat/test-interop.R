test_that("as.array() gives iterations x chains x parameters, chain by chain", {
  fit <- cars_chains(chains = 3, seed = 81, n_draws = 120)
  a <- as.array(fit)
  m <- as.matrix(fit)
  expect_identical(dim(a), c(120L, 3L, ncol(m)))
  expect_identical(names(dimnames(a)), c("iteration", "chain", "variable"))
  expect_identical(dimnames(a)$variable, colnames(m))
  for (k in 1:3) {
    expect_identical(unname(a[, k, ]), unname(m[(k - 1) * 120 + 1:120, ]))
  }
  # a fit from before several chains: one chain of all draws
  single <- fit_cars(seed = 82, n_draws = 100, chains = 1)
  expect_identical(dim(as.array(single)), c(100L, 1L, 6L))
})

test_that("posterior's draws objects keep chains, iterations and names", {
  skip_if_not_installed("posterior")
  fit <- cars_chains(chains = 3, seed = 83, n_draws = 100)
  m <- as.matrix(fit)
  for (d in list(posterior::as_draws(fit), posterior::as_draws_array(fit),
                 posterior::as_draws_df(fit), posterior::as_draws_matrix(fit))) {
    expect_true(posterior::is_draws(d))
    expect_equal(posterior::nchains(d), 3)
    expect_equal(posterior::niterations(d), 100)
    expect_identical(posterior::variables(d), colnames(m))
  }
  df <- posterior::as_draws_df(fit)
  expect_identical(df$.chain, rep(1:3, each = 100))
  expect_identical(df$.iteration, rep(1:100, 3))
  expect_identical(df$hp, unname(m[, "hp"]))
  expect_identical(posterior::ndraws(fit), 300L)
  expect_identical(posterior::nchains(fit), 3L)
  expect_identical(posterior::niterations(fit), 100L)
})

test_that("bayesplot's mcmc_*() and pp_check() take the fit", {
  skip_if_not_installed("bayesplot")
  fit <- cars_chains(chains = 2, seed = 84, n_draws = 100)
  p <- bayesplot::mcmc_trace(fit, pars = c("wt", "sigma"))
  expect_s3_class(p, "ggplot")
  expect_identical(nlevels(factor(p$data$chain)), 2L)
  expect_setequal(as.character(unique(p$data$parameter)), c("wt", "sigma"))
  set.seed(1)
  pp <- bayesplot::pp_check(fit, ndraws = 20)
  expect_s3_class(pp, "ggplot")
  # the observed response and 20 replicates of all 32 observations
  expect_identical(sum(pp$data$is_y), 32L)
  expect_identical(nrow(pp$data), 32L * 21L)
  expect_s3_class(bayesplot::pp_check(fit, type = "stat", ndraws = 50, stat = "mean"),
                  "ggplot")
  expect_error(bayesplot::pp_check(fit, type = "no_such_plot"), "names no bayesplot function")
})

test_that("rstantools' predictive functions give S x n draws of the right law", {
  skip_if_not_installed("rstantools")
  fit <- cars_chains(chains = 2, seed = 85, n_draws = 400)
  S <- 800L
  n <- 32L
  mu <- predict(fit, summary = FALSE)
  expect_identical(rstantools::posterior_linpred(fit), mu)
  expect_identical(rstantools::posterior_epred(fit), mu)
  expect_identical(dim(rstantools::posterior_linpred(fit, draws = 50)), c(50L, n))
  new <- data.frame(wt = c(2.5, 3.5), hp = c(100, 200), qsec = c(18, 17))
  expect_identical(dim(rstantools::posterior_epred(fit, newdata = new)), c(S, 2L))
  expect_identical(rstantools::nsamples(fit), S)

  # new responses: the linear predictor plus N(0, sigma^2 / w) noise
  fit$weights <- rep(c(1, 4), 16)
  set.seed(2)
  yrep <- rstantools::posterior_predict(fit)
  expect_identical(dim(yrep), c(S, n))
  z <- (yrep - mu) * outer(1 / fit$sigma, sqrt(fit$weights))
  expect_lt(abs(mean(z)), 4 / sqrt(length(z)))
  expect_lt(abs(var(as.vector(z)) - 1), 4 * sqrt(2 / length(z)))
  expect_error(rstantools::posterior_predict(fit, draws = S + 1), "holds only 800 draws")

  pi <- rstantools::posterior_interval(fit, prob = 0.8)
  expect_identical(dimnames(pi), list(colnames(as.matrix(fit)), c("10%", "90%")))
  expect_equal(pi["wt", ], quantile(fit$draws[, "wt"], c(0.1, 0.9)), ignore_attr = TRUE)
  expect_identical(rownames(rstantools::posterior_interval(fit, pars = "hp")), "hp")
  expect_error(rstantools::posterior_interval(fit, pars = "cyl"), "`pars` names `cyl`")
  set.seed(3)
  pri <- rstantools::predictive_interval(fit, prob = 0.5, newdata = new, weights = 1)
  expect_identical(dim(pri), c(2L, 2L))
  expect_true(all(pri[, 1] < pri[, 2]))
})

test_that("log_lik() is the pointwise normal log density, weights included", {
  skip_if_not_installed("rstantools")
  fit <- cars_chains(chains = 2, seed = 86, n_draws = 100)
  fit$weights <- seq(0.5, 2, length.out = 32)
  ll <- rstantools::log_lik(fit)
  mu <- predict(fit, summary = FALSE)
  expect_identical(dim(ll), c(200L, 32L))
  i <- 7
  s <- 150
  expect_equal(ll[s, i], dnorm(mtcars$mpg[i], mu[s, i], fit$sigma[s] / sqrt(fit$weights[i]),
                               log = TRUE), ignore_attr = TRUE)
  # on new data the response is read from it
  new <- mtcars[1:3, ]
  ll_new <- rstantools::log_lik(fit, newdata = new, weights = 1)
  expect_equal(ll_new[, 1], dnorm(new$mpg[1], predict(fit, new, summary = FALSE)[, 1],
                                  fit$sigma, log = TRUE), ignore_attr = TRUE)
  matrix_fit <- fit_cars(seed = 87)
  matrix_fit$terms <- NULL
  expect_error(rstantools::log_lik(matrix_fit, newdata = mtcars), "needs a formula fit")
})

test_that("bayes_R2() draws sit near the classical R2 on a well-determined fit", {
  skip_if_not_installed("rstantools")
  fit <- cars_chains(chains = 2, seed = 88, n_draws = 500)
  r2 <- rstantools::bayes_R2(fit)
  expect_length(r2, 1000)
  expect_true(all(r2 > 0 & r2 < 1))
  expect_equal(median(r2), summary(lm(mpg ~ wt + hp + qsec, mtcars))$r.squared,
               tolerance = 0.05)
})

test_that("loo() and waic() agree between the matrix and the function form", {
  skip_if_not_installed("loo")
  fit <- cars_chains(chains = 2, seed = 89, n_draws = 300)
  # (loo's warnings on Pareto k for 32 observations are not under test)
  full <- suppressWarnings(loo::loo(fit))
  expect_s3_class(full, "psis_loo")
  expect_identical(dim(full$pointwise)[1], 32L)
  # by observation, as loo does for a log-likelihood matrix too large to build
  by_obs <- suppressWarnings(loo::loo(fit, max_cells = 1))
  expect_equal(by_obs$estimates, full$estimates, tolerance = 1e-10)
  expect_equal(by_obs$diagnostics$pareto_k, full$diagnostics$pareto_k, tolerance = 1e-10)
  # the relative efficiencies come from the chains
  r_eff <- loo::relative_eff(exp(rstantools::log_lik(fit)), chain_id = rep(1:2, each = 300))
  expect_equal(suppressWarnings(loo::loo(fit, r_eff = r_eff))$estimates, full$estimates)
  w <- suppressWarnings(loo::waic(fit))
  expect_s3_class(w, "waic")
  expect_equal(suppressWarnings(loo::waic(fit, max_cells = 1))$estimates, w$estimates,
               tolerance = 1e-10)
  # a well-specified regression: the effective number of parameters is near
  # the 5 it has (4 coefficients and sigma), and PSIS agrees with WAIC
  expect_gt(full$estimates["p_loo", "Estimate"], 3)
  expect_lt(full$estimates["p_loo", "Estimate"], 8)
  expect_lt(abs(full$estimates["elpd_loo", "Estimate"] - w$estimates["elpd_waic", "Estimate"]),
            1)
})

test_that("tidy() and glance() give one row per term and one per fit", {
  skip_if_not_installed("generics")
  fit <- cars_chains(chains = 2, seed = 90, n_draws = 300)
  td <- generics::tidy(fit)
  expect_identical(names(td), c("term", "estimate", "std.error", "conf.low", "conf.high",
                                "rhat", "ess_bulk", "ess_tail"))
  expect_identical(td$term, c("(Intercept)", "wt", "hp", "qsec"))
  expect_equal(td$estimate, unname(colMeans(fit$draws)))
  expect_equal(td$conf.low[2], unname(quantile(fit$draws[, "wt"], 0.025)))
  diag <- diagnostics_table(fit)
  expect_equal(td$rhat, unname(diag[1:4, "rhat"]))
  td_aux <- generics::tidy(fit, conf.int = FALSE, aux = TRUE)
  expect_identical(td_aux$term, colnames(as.matrix(fit)))
  expect_false("conf.low" %in% names(td_aux))
  expect_error(generics::tidy(fit, conf.level = 1.5), "`conf.level`")
  gl <- generics::glance(fit)
  expect_identical(nrow(gl), 1L)
  expect_identical(names(gl), c("nobs", "ndraws", "chains", "r.squared", "sigma"))
  expect_identical(c(gl$nobs, gl$ndraws, gl$chains), c(32L, 600L, 2L))
  expect_equal(gl$sigma, mean(fit$sigma))
})

test_that("coda::as.mcmc.list() gives one mcmc object per chain", {
  skip_if_not_installed("coda")
  fit <- cars_chains(chains = 3, seed = 91, n_draws = 150)
  ml <- coda::as.mcmc.list(fit)
  expect_s3_class(ml, "mcmc.list")
  expect_identical(coda::nchain(ml), 3L)
  expect_identical(coda::niter(ml), 150L)
  expect_identical(coda::varnames(ml), colnames(as.matrix(fit)))
  expect_identical(unname(as.matrix(ml[[2]])), unname(as.matrix(fit)[151:300, ]))
  expect_identical(start(ml), start(coda::as.mcmc(fit_cars(seed = 92, n_draws = 150, burn = 200))))
  gd <- coda::gelman.diag(ml[, c("wt", "hp")])
  expect_true(all(gd$psrf[, 1] < 1.1))
})
