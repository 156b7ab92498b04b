# keep_draws: the draws of chosen coefficients kept exactly as a full fit
# makes them, summaries of the others from the running chain, and the
# methods' behaviour when draws are missing.

# More predictors than observations (the residual form), two chains of an odd
# length (the split chains drop a middle draw), every draw kept.
wide_data <- local({
  set.seed(11)
  n <- 60
  p <- 150
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  list(x = x, y = drop(x[, 1:4] %*% c(3, -2, 1.5, 1)) + rnorm(n))
})
wide_fit <- function(keep = TRUE, cores = 1L, n_draws = 1001) {
  set.seed(12)
  suppressWarnings(quorvel(wide_data$x, wide_data$y, s0 = 1, nu0 = 1, n_draws = n_draws,
                           burn = 300, chains = 2, cores = cores, progress = FALSE,
                           keep_draws = keep))
}
wide_full <- wide_fit()

test_that("keep_draws by names, positions or a logical keeps the full fit's draws exactly", {
  cols <- c("x2", "x7", "x90")
  cases <- list(names = cols, positions = c(2, 7, 90),
                logical = colnames(wide_data$x) %in% cols,
                with_intercept = c("(Intercept)", cols))
  for (nm in names(cases)) {
    sub <- wide_fit(cases[[nm]])
    expect_identical(colnames(sub$draws), c("(Intercept)", cols), label = nm)
    expect_identical(sub$draws, wide_full$draws[, colnames(sub$draws)], label = nm)
    expect_identical(sub$sigma, wide_full$sigma, label = nm)
    expect_identical(sub$tau, wide_full$tau, label = nm)
    # The means of the others are exact up to rounding; their sd likewise.
    others <- setdiff(colnames(wide_data$x), cols)
    expect_identical(rownames(sub$summaries), others, label = nm)
    expect_equal(sub$coefficients, wide_full$coefficients, tolerance = 1e-12, label = nm)
    expect_equal(sub$summaries[, "sd"], apply(wide_full$draws[, others], 2L, sd),
                 tolerance = 1e-10, label = nm)
    expect_identical(sub$diagnostics[c("(Intercept)", cols, "sigma", "tau"), ],
                     wide_full$diagnostics[c("(Intercept)", cols, "sigma", "tau"), ],
                     label = nm)
    expect_identical(rownames(sub$diagnostics), rownames(wide_full$diagnostics), label = nm)
  }
})

test_that("the summaries of coefficients not kept follow the full fit's within tolerance", {
  none <- wide_fit(FALSE)
  expect_identical(colnames(none$draws), "(Intercept)")
  expect_identical(none$draws, wide_full$draws[, 1L, drop = FALSE])
  cols <- colnames(wide_data$x)
  d <- wide_full$draws[, cols]
  sds <- apply(d, 2L, sd)
  # Quantiles from the histograms: the worst of the 450 within a third of a
  # posterior sd (0.21 on this chain), most within a few hundredths.
  probs <- c(0.025, 0.5, 0.975)
  err <- abs(quorvel:::coef_quantiles(none, cols, probs) -
               t(apply(d, 2L, quantile, probs, names = FALSE))) / sds
  expect_lt(max(err), 1 / 3)
  expect_lt(median(err), 0.03)
  # R-hat of the binned normal scores: within 0.02 of the exact one.
  full_d <- wide_full$diagnostics[cols, ]
  none_d <- none$diagnostics[cols, ]
  expect_lt(max(abs(none_d[, "rhat"] - full_d[, "rhat"])), 0.02)
  # ESS and MCSE from batch means: the median ratio near 1, nine in ten
  # within a factor of 2.5 of the exact estimator on the same draws.
  for (k in c("ess_bulk", "ess_tail", "mcse")) {
    r <- none_d[, k] / full_d[, k]
    expect_false(anyNA(r), label = k)
    expect_gt(median(r), 0.6, label = k)
    expect_lt(median(r), 1.4, label = k)
    expect_gt(mean(r > 0.4 & r < 2.5), 0.9, label = k)
  }
})

test_that("a fit that keeps some draws is the same for any number of cores", {
  one <- wide_fit(c(1, 5), cores = 1L)
  two <- wide_fit(c(1, 5), cores = 2L)
  one$call <- two$call <- NULL
  one$settings$cores <- two$settings$cores <- NULL
  expect_identical(one, two)
})

test_that("keep_draws that name no coefficients are refused, naming the argument", {
  cases <- list(unknown = "x999", zero = 0, beyond = 151, fraction = 2.5,
                na_logical = c(NA, rep(TRUE, 149)), short_logical = c(TRUE, FALSE),
                a_list = list(1))
  for (nm in names(cases)) {
    expect_error(wide_fit(cases[[nm]], n_draws = 10), "`keep_draws`", label = nm)
  }
  expect_error(wide_fit("x999", n_draws = 10), "`x999` is not a coefficient")
})

test_that("draws beyond the memory budget are refused before sampling", {
  withr::local_options(quorvel.memory_budget = 1e5)
  err <- tryCatch(wide_fit(TRUE, n_draws = 1000), error = function(e) conditionMessage(e))
  expect_match(err, "would take about [0-9.]+ MB \\(2 chains x 1000 draws x 151 coefficients")
  expect_match(err, "memory budget of 0.095 MB")
  for (hint in c("`n_draws`", "`thin`", "`keep_draws`", "quorvel.memory_budget")) {
    expect_match(err, hint, fixed = TRUE)
  }
  # Keeping no coefficient's draws fits where all of them did not (the
  # summaries cost about 525 draws per coefficient and chain).
  withr::local_options(quorvel.memory_budget = 1.5e6)
  expect_error(wide_fit(TRUE, n_draws = 1000), "memory budget")
  expect_s3_class(wide_fit(FALSE, n_draws = 1000), "quorvel")
  # By default a share of the memory the system reports: terabytes of draws
  # are refused before anything runs.
  if (is.finite(quorvel:::available_memory())) {
    withr::local_options(quorvel.memory_budget = NULL)
    expect_error(wide_fit(TRUE, n_draws = 1e9), "80 % of the memory available")
  }
  withr::local_options(quorvel.memory_budget = -1)
  expect_error(wide_fit(FALSE, n_draws = 10), "quorvel.memory_budget\\)` must be a positive")
})

test_that("methods work from the summaries where that is exact and refuse what needs every draw", {
  full <- fit_cars(chains = 2)
  sub <- fit_cars(chains = 2, keep_draws = "wt")
  expect_equal(coef(sub), coef(full), tolerance = 1e-12)
  # predict() without intervals is the linear predictor at the means.
  new <- data.frame(wt = c(2.5, 3.5), hp = c(100, 200), qsec = c(17, 19))
  expect_equal(predict(sub, new), predict(full, new), tolerance = 1e-10)
  expect_equal(predict(sub), fitted(full), tolerance = 1e-10)
  # Intervals of the kept coefficient are the full fit's; all rows are there.
  expect_identical(confint(sub, "wt"), confint(full, "wt"))
  expect_identical(rownames(confint(sub)), names(coef(full)))
  s <- coef(summary(sub))
  expect_identical(dimnames(s), dimnames(coef(summary(full))))
  expect_identical(s["wt", ], coef(summary(full))["wt", ])
  expect_identical(colnames(as.matrix(sub)), c("(Intercept)", "wt", "sigma", "tau"))
  expect_identical(generics::tidy(sub)$term, generics::tidy(full)$term)
  expect_output(print(sub), "the draws of 2 of 4\\s+coefficients kept")
  expect_output(print(summary(sub)), "the draws of 2 of 4\\s+coefficients kept")
  refused <- list(
    vcov = function() vcov(sub),
    credible = function() predict(sub, new, interval = "credible"),
    draws = function() predict(sub, new, summary = FALSE),
    linpred = function() rstantools::posterior_linpred(sub),
    predict = function() rstantools::posterior_predict(sub),
    log_lik = function() rstantools::log_lik(sub),
    bayes_R2 = function() rstantools::bayes_R2(sub),
    selection = function() selection(sub))
  for (nm in names(refused)) {
    expect_error(refused[[nm]](), "refit with `keep_draws = TRUE`", label = nm)
  }
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_error(plot(sub, type = "trace", pars = "hp"), "did not keep")
  # A fit that kept the penalized coefficients' draws still gives selection().
  expect_s3_class(selection(fit_cars(chains = 2, keep_draws = c("wt", "hp", "qsec"))),
                  "quorvel_selection")
})

test_that("forked chains handed back through files give the fit of chains in the session", {
  skip_on_os("windows")
  # Every chain's draws through a file, however small.
  old <- quorvel:::spill_bytes
  assignInNamespace("spill_bytes", 0, "quorvel")
  on.exit(assignInNamespace("spill_bytes", old, "quorvel"), add = TRUE)
  for (keep in list(TRUE, c(1, 5))) {
    one <- wide_fit(keep, cores = 1L, n_draws = 201)
    two <- wide_fit(keep, cores = 2L, n_draws = 201)
    one$call <- two$call <- NULL
    one$settings$cores <- two$settings$cores <- NULL
    expect_identical(one, two)
  }
  expect_length(list.files(tempdir(), "^quorvel-draws-"), 0L)
})

test_that("chains handed back through files stack into the same matrix as in memory", {
  # Three chains of 7 draws of 5 columns, the first and last spilled.
  set.seed(3)
  parts <- lapply(1:3, function(k) {
    matrix(rnorm(35), 7, 5, dimnames = list(NULL, c("(Intercept)", paste0("x", 1:4))))
  })
  outs <- lapply(1:3, function(k) list(value = list(draws = parts[[k]], sigma = k)))
  spilled <- lapply(1:3, function(k) quorvel:::spill_draws(outs[[k]], min_bytes = if (k == 2) Inf else 0))
  expect_s3_class(spilled[[1]]$value$draws, "quorvel_spilled")
  expect_true(is.matrix(spilled[[2]]$value$draws))
  paths <- c(spilled[[1]]$value$draws$path, spilled[[3]]$value$draws$path)
  expect_true(all(file.exists(paths)))
  box <- new.env()
  box$outs <- lapply(spilled, `[[`, "value")
  stacked <- quorvel:::stack_draws(box)
  expect_identical(stacked, do.call(rbind, parts))
  expect_false(any(file.exists(paths)))
  expect_true(all(vapply(box$outs, function(o) is.null(o$draws), logical(1))))
})

test_that("keeping none, all but one, one or every coefficient's draws works in each family", {
  d <- logit_data(n = 80)
  d$z <- d$x1 - d$x2 + rnorm(80)
  families <- list(gaussian = list(f = z ~ x1 + x2 + x3 + x4, family = gaussian()),
                   binomial = list(f = y ~ x1 + x2 + x3 + x4, family = binomial()),
                   student = list(f = z ~ x1 + x2 + x3 + x4, family = student(4)))
  keeps <- list(none = FALSE, one_summarized = c("x1", "x2", "x3"), one_kept = "x2",
                all = TRUE)
  cols <- paste0("x", 1:4)
  for (fam in names(families)) {
    fit <- function(keep) {
      fit_family(families[[fam]]$f, d, family = families[[fam]]$family, chains = 2,
                 n_draws = 200, burn = 50, keep_draws = keep)
    }
    full <- fit(TRUE)
    for (k in names(keeps)) {
      lab <- paste(fam, k)
      sub <- fit(keeps[[k]])
      kept <- if (isTRUE(keeps[[k]])) cols else if (isFALSE(keeps[[k]])) character() else
        keeps[[k]]
      expect_identical(colnames(sub$draws), c("(Intercept)", kept), label = lab)
      expect_identical(sub$draws, full$draws[, colnames(sub$draws), drop = FALSE], label = lab)
      expect_identical(rownames(sub$summaries), if (length(kept) < 4) setdiff(cols, kept),
                       label = lab)
      expect_identical(names(coef(sub)), c("(Intercept)", cols), label = lab)
      expect_equal(coef(sub), coef(full), tolerance = 1e-10, label = lab)
      expect_identical(rownames(sub$diagnostics), rownames(full$diagnostics), label = lab)
      expect_false(anyNA(sub$diagnostics[cols, c("rhat", "ess_bulk")]), label = lab)
      expect_identical(dim(confint(sub)), c(5L, 2L), label = lab)
      expect_identical(dimnames(coef(summary(sub))), dimnames(coef(summary(full))), label = lab)
    }
  }
})

test_that("quantiles beyond the summaries' range are refused for coefficients not kept", {
  full <- fit_cars(chains = 2)
  sub <- fit_cars(chains = 2, keep_draws = "wt")
  # Every consumer of quantiles, at a level beyond 99 %: no other level's
  # numbers under its labels.
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  beyond <- list(
    confint = list(function() confint(sub, level = 0.999), "level"),
    confint_parm = list(function() confint(sub, "hp", level = 0.995), "level"),
    summary = list(function() summary(sub, probs = c(0.001, 0.5)), "probs"),
    summary_upper = list(function() summary(sub, probs = 0.998), "probs"),
    posterior_interval = list(function() {
      rstantools::posterior_interval(sub, prob = 0.999, pars = c("wt", "hp"))
    }, "prob"),
    tidy = list(function() generics::tidy(sub, conf.level = 0.999), "conf.level"),
    plot = list(function() plot(sub, level = 0.999), "level"))
  for (nm in names(beyond)) {
    err <- tryCatch(beyond[[nm]][[1]](), error = conditionMessage)
    expect_match(err, paste0("`", beyond[[nm]][[2]], "` asks for the quantile"), label = nm)
    expect_match(err, "from 0.5 % to 99.5 % only", fixed = TRUE, label = nm)
    expect_match(err, "`keep_draws = TRUE`", fixed = TRUE, label = nm)
  }
  # At the edges of the range: the summaries' own quantiles.
  s <- sub$summaries[c("hp", "qsec"), c("0.5%", "99.5%")]
  expect_equal(unname(confint(sub, level = 0.99)[c("hp", "qsec"), ]), unname(s))
  expect_equal(unname(rstantools::posterior_interval(sub, prob = 0.99, pars = c("hp", "qsec"))),
               unname(s))
  expect_identical(colnames(rstantools::posterior_interval(sub, prob = 0.9, pars = "hp")),
                   c("5%", "95%"))
  # Kept coefficients take any level, from their draws.
  expect_identical(confint(sub, "wt", level = 0.999), confint(full, "wt", level = 0.999))
  expect_identical(rstantools::posterior_interval(sub, prob = 0.999, pars = "wt"),
                   rstantools::posterior_interval(full, prob = 0.999, pars = "wt"))
})

test_that("keep_draws takes the formula's term labels, a factor's term keeping all its columns", {
  d <- transform(mtcars, cyl = factor(cyl), gear = factor(gear))
  fit <- function(keep, data = d) {
    set.seed(4)
    suppressWarnings(quorvel(mpg ~ wt + cyl + gear + wt:hp, data = data, n_draws = 100,
                             burn = 50, chains = 2, keep_draws = keep))
  }
  full <- fit(TRUE)
  cases <- list(factor_term = list("cyl", c("cyl6", "cyl8")),
                term_and_column = list(c("gear", "wt"), c("wt", "gear4", "gear5")),
                interaction = list("wt:hp", "wt:hp"),
                one_level = list("cyl8", "cyl8"))
  for (nm in names(cases)) {
    sub <- fit(cases[[nm]][[1]])
    kept <- intersect(names(coef(full))[-1], cases[[nm]][[2]])
    expect_identical(colnames(sub$draws), c("(Intercept)", kept), label = nm)
    expect_identical(sub$draws, full$draws[, colnames(sub$draws)], label = nm)
  }
  expect_error(fit("carb"), "`carb` is not a coefficient or term of the fit")
  # The same terms through the sufficient statistics of the rows.
  st <- regression_stats(mpg ~ wt + cyl + gear + wt:hp, d)
  set.seed(4)
  sub <- suppressWarnings(quorvel(st, n_draws = 100, burn = 50, chains = 2, keep_draws = "cyl"))
  expect_identical(colnames(sub$draws), c("(Intercept)", "cyl6", "cyl8"))
  # In the other families too.
  set.seed(4)
  sub <- suppressWarnings(quorvel(am ~ wt + cyl, data = d, family = binomial(), n_draws = 100,
                                  burn = 50, chains = 2, keep_draws = "cyl"))
  expect_identical(colnames(sub$draws), c("(Intercept)", "cyl6", "cyl8"))
})

test_that("the summaries' R-hat follows the exact one on a wide fit whose chains wander", {
  # At p >> n many null coefficients spend a chain's first draws in an
  # excursion and the rest near 0: a grid from those draws alone put the
  # later ones in a single bin, and R-hat up to 0.06 above the exact one.
  set.seed(21)
  n <- 100
  p <- 2000
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  y <- drop(x[, 1:5] %*% c(3, -2, 1.5, 1, -1)) + rnorm(n)
  fit <- function(keep) {
    set.seed(22)
    suppressWarnings(quorvel(x, y, s0 = 1, nu0 = 1, n_draws = 400, burn = 100, chains = 4,
                             progress = FALSE, keep_draws = keep))
  }
  full <- fit(TRUE)
  sub <- fit(1:5)
  expect_identical(sub$draws, full$draws[, colnames(sub$draws)])
  rows <- rownames(sub$summaries)
  # The exact diagnostics are posterior's on the same chains.
  arr <- array(full$draws[, rows[1:3]], c(400, 4, 3))
  expect_equal(unname(full$diagnostics[rows[1:3], "rhat"]),
               apply(arr, 3L, posterior::rhat), tolerance = 1e-10)
  exact <- full$diagnostics[rows, ]
  summ <- sub$diagnostics[rows, ]
  expect_lt(max(abs(summ[, "rhat"] - exact[, "rhat"])), 0.01)
  expect_lt(abs(sum(summ[, "rhat"] > 1.01) - sum(exact[, "rhat"] > 1.01)), 0.02 * length(rows))
  # ESS: nine in ten within a factor 2.5, the smallest not below 0.4 times
  # the exact smallest; where it is more than 2.5 times the exact one the
  # chains disagree and R-hat flags the coefficient anyway.
  for (k in c("ess_bulk", "ess_tail")) {
    r <- summ[, k] / exact[, k]
    expect_gt(mean(r > 0.4 & r < 2.5), 0.9, label = k)
    expect_gt(min(summ[, k]) / min(exact[, k]), 0.4, label = k)
    expect_true(all(summ[r > 2.5, "rhat"] > 1.01), label = k)
  }
})
