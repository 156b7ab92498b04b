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

# marginaleffects' summaries of posterior draws at every row need these
# versions (it checks them when called, not when installed).
skip_if_no_marginaleffects <- function() {
  skip_if_not_installed("marginaleffects")
  skip_if_not_installed("collapse", "2.0.18")
  skip_if_not_installed("backports", "1.5.0")
}

# Posterior medians and central intervals of the columns of a draws matrix.
center_interval <- function(draws, level = 0.95) {
  a <- (1 - level) / 2
  cbind(apply(draws, 2, stats::median), t(apply(draws, 2, stats::quantile, c(a, 1 - a),
                                                names = FALSE)))
}

test_that("marginaleffects' predictions are the draws of the regression function", {
  skip_if_no_marginaleffects()
  for (fam in c("gaussian", "binomial")) {
    fit <- if (fam == "binomial") integr_fit(s ~ g * x, family = binomial()) else integr_fit()
    p <- marginaleffects::predictions(fit)
    mu <- unname(rstantools::posterior_epred(fit))
    expect_equal(unname(marginaleffects::get_draws(p, "PxD")), t(mu), tolerance = 1e-10)
    expect_equal(unname(cbind(p$estimate, p$conf.low, p$conf.high)), center_interval(mu),
                 tolerance = 1e-10)
    link <- marginaleffects::predictions(fit, type = "link")
    expect_equal(unname(marginaleffects::get_draws(link, "PxD")),
                 t(unname(rstantools::posterior_linpred(fit))), tolerance = 1e-10)
    # at new rows
    nd <- data.frame(g = factor(c("c", "a"), levels = c("a", "b", "c")), x = c(-1, 2))
    pn <- marginaleffects::predictions(fit, newdata = nd)
    expect_equal(unname(marginaleffects::get_draws(pn, "PxD")),
                 t(unname(rstantools::posterior_epred(fit, newdata = nd))), tolerance = 1e-10)
  }
})

test_that("marginaleffects' comparisons and slopes are computed draw by draw", {
  skip_if_no_marginaleffects()
  d <- integr_data()
  at <- function(lev) transform(d, g = factor(lev, levels = levels(d$g)))
  for (fam in c("gaussian", "binomial")) {
    fit <- if (fam == "binomial") integr_fit(s ~ g * x, family = binomial()) else integr_fit()
    ep <- function(lev) unname(rstantools::posterior_epred(fit, newdata = at(lev)))
    base <- ep("a")
    # b - a and c - a at every row, and their average over the rows
    cm <- marginaleffects::comparisons(fit, variables = "g")
    hand <- cbind(ep("b") - base, ep("c") - base)
    expect_equal(unname(marginaleffects::get_draws(cm, "PxD")), t(hand), tolerance = 1e-10)
    avg <- marginaleffects::avg_comparisons(fit, variables = "g")
    avg_hand <- cbind(rowMeans(ep("b") - base), rowMeans(ep("c") - base))
    expect_equal(unname(cbind(avg$estimate, avg$conf.low, avg$conf.high)),
                 center_interval(avg_hand), tolerance = 1e-10)
  }
  # A Gaussian fit is linear in x: the finite-difference slope at each row is
  # the slope of its group, up to rounding.
  fit <- integr_fit()
  b <- fit$draws
  by_group <- cbind(a = b[, "x"], b = b[, "x"] + b[, "gb:x"], c = b[, "x"] + b[, "gc:x"])
  sl <- marginaleffects::avg_slopes(fit, variables = "x")
  slope_draws <- rowMeans(by_group[, as.character(d$g)])
  expect_equal(unname(marginaleffects::get_draws(sl, "PxD")), t(slope_draws),
               tolerance = 1e-7)
})

test_that("marginaleffects refuses a fit whose design it cannot rebuild", {
  skip_if_no_marginaleffects()
  kfit <- integr_fit(keep_draws = "x")
  expect_error(marginaleffects::predictions(kfit), "draws of every coefficient")
  expect_error(marginaleffects::predictions(integr_fit(), type = "probs"), "`type`")
})

# The CRAN packages of tidymodels this needs.
skip_if_no_tidymodels <- function(env = parent.frame()) {
  # Loading them asks for the time zone, which warns where none is set.
  if (!nzchar(Sys.getenv("TZ"))) withr::local_envvar(TZ = "UTC", .local_envir = env)
  for (p in c("parsnip", "workflows", "rsample", "tune", "yardstick")) skip_if_not_installed(p)
}

# A workflow of `model` with the quorvel engine (short runs) and `formula`.
integr_workflow <- function(model, formula) {
  model_def <- parsnip::set_engine(model, "quorvel", n_draws = 200, burn = 100, chains = 2)
  workflows::add_formula(workflows::add_model(workflows::workflow(), model_def), formula)
}

test_that("a parsnip workflow fits and predicts as quorvel does with the same seed", {
  skip_if_no_tidymodels()
  d <- integr_data()
  d$f <- factor(ifelse(d$s == 1, "yes", "no"))
  nd <- d[1:7, ]
  wf <- integr_workflow(parsnip::linear_reg(), y ~ g + x)
  set.seed(11)
  wf_fit <- suppressWarnings(parsnip::fit(wf, data = d))
  set.seed(11)
  direct <- suppressWarnings(quorvel(y ~ g + x, data = d, n_draws = 200, burn = 100,
                                     chains = 2))
  expect_equal(predict(wf_fit, nd)$.pred, unname(predict(direct, nd)), tolerance = 1e-10)
  ci <- predict(wf_fit, nd, type = "conf_int", level = 0.9)
  hand <- predict(direct, nd, interval = "credible", level = 0.9)
  expect_equal(cbind(ci$.pred_lower, ci$.pred_upper), unname(hand[, c("lwr", "upr")]),
               tolerance = 1e-10)
  # logistic_reg(): the second level is the event, as for glm()
  lwf <- integr_workflow(parsnip::logistic_reg(), f ~ g + x)
  set.seed(12)
  lfit <- suppressWarnings(parsnip::fit(lwf, data = d))
  set.seed(12)
  ldirect <- suppressWarnings(quorvel(f ~ g + x, data = d, family = binomial(),
                                      n_draws = 200, burn = 100, chains = 2))
  p <- unname(predict(ldirect, nd, type = "response"))
  probs <- predict(lfit, nd, type = "prob")
  expect_named(probs, c(".pred_no", ".pred_yes"))
  expect_equal(probs$.pred_yes, p, tolerance = 1e-10)
  expect_equal(probs$.pred_no, 1 - p, tolerance = 1e-10)
  expect_identical(predict(lfit, nd)$.pred_class,
                   factor(ifelse(p >= 0.5, "yes", "no"), levels = c("no", "yes")))
})

test_that("fit_resamples() on 5 folds gives quorvel's predictions fold by fold", {
  skip_if_no_tidymodels()
  d <- integr_data()
  wf <- integr_workflow(parsnip::linear_reg(), y ~ g * x)
  set.seed(13)
  folds <- rsample::vfold_cv(d, v = 5)
  set.seed(14)
  res <- suppressMessages(suppressWarnings(tune::fit_resamples(
    wf, folds, control = tune::control_resamples(save_pred = TRUE))))
  got <- tune::collect_predictions(res)
  # tune runs each resample on its own L'Ecuyer-CMRG stream from the
  # session's seed (parallel's substreams of successive streams)
  set.seed(14)
  old_kind <- RNGkind("L'Ecuyer-CMRG")[1L]
  withr::defer(RNGkind(old_kind))
  seed <- .Random.seed
  for (i in 1:5) {
    assign(".Random.seed", parallel::nextRNGSubStream(seed), envir = globalenv())
    seed <- parallel::nextRNGStream(seed)
    split <- folds$splits[[i]]
    fold_fit <- suppressWarnings(quorvel(y ~ g * x, data = rsample::analysis(split),
                                         n_draws = 200, burn = 100, chains = 2))
    held <- rsample::assessment(split)
    mine <- got[got$id == folds$id[[i]], ]
    expect_equal(mine$.pred[order(mine$.row)],
                 unname(predict(fold_fit, held))[order(rsample::complement(split))],
                 tolerance = 1e-10)
  }
  rmse <- tune::collect_metrics(res)
  expect_true(all(is.finite(rmse$mean)))
})

# A sparse problem: three of eight predictors matter.
sparse_data <- function(n = 100, seed = 21) {
  set.seed(seed)
  x <- matrix(rnorm(n * 8), n, dimnames = list(NULL, paste0("x", 1:8)))
  d <- data.frame(x)
  d$y <- 3 * d$x1 - 2 * d$x2 + 1.5 * d$x3 + rnorm(n)
  d$s <- rbinom(n, 1, plogis(2 * d$x1 - 1.5 * d$x4 + d$x6))
  d
}

test_that("projpred selects the true predictors of a sparse problem first", {
  skip_if_not_installed("projpred")
  d <- sparse_data()
  set.seed(22)
  fit <- suppressWarnings(quorvel(y ~ . - s, data = d, n_draws = 300, burn = 200, chains = 2))
  ref <- projpred::get_refmodel(fit)
  # the reference model's draws are the fit's
  expect_equal(unname(ref$ref_predfun(ref$fit)), t(unname(
    rstantools::posterior_linpred(fit))), tolerance = 1e-10)
  expect_equal(ref$dis, fit$sigma)
  vs <- projpred::varsel(fit, nterms_max = 4, verbose = FALSE)
  expect_setequal(projpred::solution_terms(vs)[1:3], c("x1", "x2", "x3"))
  pr <- projpred::project(fit, solution_terms = c("x1", "x2", "x3"), ndraws = 30,
                          verbose = FALSE)
  expect_equal(dim(as.matrix(pr))[1L], 30L)
  # K-fold cross-validation refits quorvel on each fold
  cv <- suppressWarnings(projpred::cv_varsel(fit, cv_method = "kfold", K = 2,
                                             nterms_max = 3, verbose = FALSE))
  expect_setequal(projpred::solution_terms(cv)[1:3], c("x1", "x2", "x3"))
  set.seed(23)
  fb <- suppressWarnings(quorvel(s ~ x1 + x2 + x3 + x4 + x5 + x6, data = d,
                                 family = binomial(), n_draws = 300, burn = 200, chains = 2))
  vb <- projpred::varsel(fb, nterms_max = 3, verbose = FALSE)
  expect_setequal(projpred::solution_terms(vb)[1:2], c("x1", "x4"))
})

test_that("projpred refuses the fits it cannot take, saying why", {
  skip_if_not_installed("projpred")
  d <- sparse_data()
  set.seed(24)
  ft <- suppressWarnings(quorvel(y ~ x1 + x2, data = d, family = student(4), n_draws = 100,
                                 burn = 50, chains = 1))
  expect_error(projpred::get_refmodel(ft), "Student-t")
  set.seed(25)
  fw <- suppressWarnings(quorvel(y ~ x1 + x2, data = d, weights = rep(2, nrow(d)),
                                 n_draws = 100, burn = 50, chains = 1))
  expect_error(projpred::get_refmodel(fw), "without weights")
})
