diag_cases <- function() {
  list(
    "one AR(1) chain, phi 0.9" = ar1_chains(1000, 1, 0.9, seed = 1),
    "four AR(1) chains, phi 0.5" = ar1_chains(500, 4, 0.5, seed = 2),
    "chains with shifted means" = ar1_chains(400, 3, 0.3, shift = 0.4, seed = 3),
    "odd length, negative correlation" = ar1_chains(301, 2, -0.6, seed = 4),
    "heavy tails" = local({ set.seed(5); matrix(rt(2000, df = 1.5), 500) }),
    "many ties" = local({ set.seed(6); matrix(rpois(1200, 2), 300) }),
    "seven iterations" = local({ set.seed(7); matrix(rnorm(14), 7) }),
    "five iterations" = local({ set.seed(8); matrix(rnorm(15), 5) }),
    # autocorrelations summed far beyond the first lags (the FFT's range)
    "slowly mixing, phi 0.995" = ar1_chains(2000, 4, 0.995, seed = 9),
    # one chain that never moved: its autocovariance is 0, its ranks tied
    "one stuck chain of four" = local({ x <- ar1_chains(400, 4, 0.5, seed = 10); x[, 3] <- 0.3; x }),
    # values a few units in the last place apart: distinct, nearly tied
    "values a few ulps apart" = local({
      set.seed(11)
      matrix(1 + sample(0:40, 1200, replace = TRUE) * .Machine$double.eps, 300)
    })
  )
}

test_that("R-hat, bulk and tail ESS and MCSE agree with the posterior package", {
  skip_if_not_installed("posterior")
  for (nm in names(diag_cases())) {
    x <- diag_cases()[[nm]]
    ours <- c(rhat = rhat_rank(x), bulk = ess_bulk(x), tail = ess_tail(x),
              mcse = mcse_mean(x))
    # posterior warns when it caps an ESS; the value is what is compared.
    ref <- suppressWarnings(c(rhat = posterior::rhat(x), bulk = posterior::ess_bulk(x),
                              tail = posterior::ess_tail(x),
                              mcse = posterior::mcse_mean(x)))
    # each within 1 %, not only the vector on average
    for (k in names(ours)) expect_equal(ours[[k]], ref[[k]], tolerance = 0.01, label = paste(nm, k))
    # and the pieces behind them: the ESS of each quantile indicator and of the mean
    parts <- diagnose(x, detail = TRUE)[c("ess_q05", "ess_q95", "ess_mean")]
    ref_parts <- suppressWarnings(c(posterior::ess_quantile(x, 0.05),
                                    posterior::ess_quantile(x, 0.95), posterior::ess_mean(x)))
    # Draws a few ulps apart are for the ranks: their deviations from the mean
    # are rounding, in posterior as here, so the raw-scale ESS is not compared.
    keep <- if (nm == "values a few ulps apart") 1:2 else 1:3
    expect_equal(unname(parts[keep]), unname(ref_parts[keep]), tolerance = 0.01, label = nm)
  }
})

test_that("the table of many parameters is each parameter's own, on any number of threads", {
  cases <- diag_cases()[c("four AR(1) chains, phi 0.5", "many ties", "one stuck chain of four")]
  cases <- lapply(cases, function(x) x[, rep_len(seq_len(ncol(x)), 4)][seq_len(300), ])
  stacked <- vapply(cases, as.vector, numeric(1200))  # parameters in columns, chain after chain
  stacked <- cbind(stacked, NaN, 2)
  one <- diagnostics_of(list(stacked[, 1:3], stacked[, 4], stacked[, 5]), 4L, threads = 1L)
  many <- diagnostics_of(list(stacked), 4L, threads = 3L)
  expect_identical(one, many)
  for (j in 1:3) {
    expect_equal(many[j, ], diagnose(matrix(stacked[, j], 300)), label = names(cases)[j])
  }
  expect_true(all(is.na(many[4:5, ]) & !is.nan(many[4:5, ])))
  expect_error(diagnostics_of(list(stacked, 1:3), 4L), "has 3 draws, not 1200")
  expect_error(diagnostics_of(list(stacked[1:1199, ]), 4L), "not 4 chains of equal length")
})

test_that("the ESS of AR(1) chains is near its known value and R-hat sees split halves", {
  # n (1 - phi) / (1 + phi) for a long chain: 1/3 of the draws at phi = 0.5.
  x <- ar1_chains(20000, 2, 0.5, seed = 8)
  expect_equal(ess_bulk(x) / length(x), 1 / 3, tolerance = 0.05)
  expect_equal(mcse_mean(x), sd(x) / sqrt(length(x) / 3), tolerance = 0.05)
  expect_lt(abs(rhat_rank(x) - 1), 0.005)
  # one chain whose second half sits elsewhere: only splitting shows it
  drift <- matrix(c(rnorm(500), rnorm(500, 1)), ncol = 1)
  expect_gt(rhat_rank(drift), 1.1)
  # a chain whose spread changes but not its centre: the folded (tail) R-hat
  set.seed(9)
  spread <- cbind(rnorm(1000), rnorm(1000, sd = 3))
  expect_gt(rhat_rank(spread), 1.05)
})

test_that("undefined diagnostics are NA, never NaN", {
  cases <- list(constant = matrix(2, 50, 2), missing = replace(matrix(rnorm(100), 50), 3, NA),
                "not a number" = replace(matrix(rnorm(100), 50), 60, NaN),
                infinite = replace(matrix(rnorm(100), 50), 7, Inf),
                "three iterations" = matrix(rnorm(6), 3),
                "one iteration" = matrix(rnorm(4), 1))
  for (nm in names(cases)) {
    x <- cases[[nm]]
    vals <- c(rhat_rank(x), ess_bulk(x), ess_tail(x), mcse_mean(x), diagnose(x))
    expect_true(all(is.na(vals) & !is.nan(vals)), label = nm)
  }
  expect_error(rhat_rank(letters), "numeric iterations x chains matrix")
})

test_that("diagnostics_table() reads the stacked draws chain by chain", {
  fit <- cars_chains(chains = 2, seed = 31)
  tab <- diagnostics_table(fit)
  expect_identical(colnames(tab), c("rhat", "ess_bulk", "ess_tail", "mcse"))
  expect_identical(rownames(tab), colnames(as.matrix(fit)))
  # moving the second chain of `wt` away is seen by R-hat for `wt` alone
  n <- fit$settings$n_draws
  moved <- fit
  moved$draws[n + seq_len(n), "wt"] <- moved$draws[n + seq_len(n), "wt"] + 3
  tab2 <- diagnostics_table(moved)
  expect_gt(tab2["wt", "rhat"], 1.5)
  expect_equal(tab2[rownames(tab2) != "wt", ], tab[rownames(tab) != "wt", ])
  # the same draws as one chain of 2n: no between-chain disagreement to see
  one <- moved
  one$settings$chains <- 1L
  one$settings$n_draws <- 2L * n
  expect_equal(diagnostics_table(one)["wt", "rhat"],
               rhat_rank(matrix(moved$draws[, "wt"], ncol = 1)))
  bad <- fit
  bad$settings$n_draws <- n + 1L
  expect_error(diagnostics_table(bad), "not 2 chains of")
})

test_that("diagnostics_table() matches posterior's summary of the same fit", {
  skip_if_not_installed("posterior")
  fit <- cars_chains(chains = 3, seed = 41)
  ref <- posterior::summarise_draws(posterior::as_draws_array(as.array(fit)),
                                    posterior::rhat, posterior::ess_bulk,
                                    posterior::ess_tail, posterior::mcse_mean)
  tab <- diagnostics_table(fit)
  expect_equal(unname(tab[, "rhat"]), ref$`posterior::rhat`, tolerance = 1e-8,
               ignore_attr = TRUE)
  expect_equal(unname(tab[, "ess_bulk"]), ref$`posterior::ess_bulk`, tolerance = 1e-8,
               ignore_attr = TRUE)
  expect_equal(unname(tab[, "ess_tail"]), ref$`posterior::ess_tail`, tolerance = 1e-8,
               ignore_attr = TRUE)
  expect_equal(unname(tab[, "mcse"]), ref$`posterior::mcse_mean`, tolerance = 1e-8,
               ignore_attr = TRUE)
})

# A fit-shaped list with given draws, enough for the diagnostics.
synthetic_fit <- function(draws, chains) {
  structure(list(draws = draws, sigma = rep(1, nrow(draws)) + rnorm(nrow(draws), sd = 0.01),
                 tau = rep(0.1, nrow(draws)),
                 settings = list(chains = chains, n_draws = nrow(draws) / chains),
                 tau_info = list(applicable = TRUE, frozen = FALSE)),
            class = "quorvel")
}

test_that("warn_diagnostics() warns briefly, naming the worst parameters", {
  good <- cars_chains(chains = 2, seed = 51, n_draws = 1000, burn = 300)
  diag <- diagnostics_table(good)
  expect_true(all(diag[, "rhat"] < 1.01 & diag[, "ess_bulk"] > 200 &
                    diag[, "ess_tail"] > 200))
  expect_no_warning(warn_diagnostics(good))

  n <- good$settings$n_draws
  moved <- good
  moved$draws[n + seq_len(n), "hp"] <- moved$draws[n + seq_len(n), "hp"] + 1
  expect_warning(warn_diagnostics(moved), "R-hat above 1.01 for 1 of 6 parameters \\(hp ")

  # p = 1000 chains that never mix: still one short message
  set.seed(52)
  p <- 1000
  stuck <- matrix(rep(rnorm(2 * p), each = 60) + rnorm(120 * p, sd = 0.1), 120)
  colnames(stuck) <- paste0("coefficient_", seq_len(p))
  msg <- tryCatch(warn_diagnostics(synthetic_fit(stuck, 2)),
                  warning = function(w) conditionMessage(w))
  expect_match(msg, "R-hat above 1.01 for [0-9]+ of 1002 parameters")
  expect_match(msg, "ESS below 200 \\(100 per chain\\)")
  expect_match(msg, "Run about [0-9]+ times longer")
  expect_lt(nchar(msg), 400)

  short <- synthetic_fit(matrix(rnorm(8), 4, dimnames = list(NULL, c("a", "b"))), 2)
  expect_warning(warn_diagnostics(short), "Only 2 draws per chain: too few")
})

test_that("a constant parameter (a fixed tau) is left out of the warning", {
  fit <- cars_chains(chains = 2, seed = 61, n_draws = 1000, burn = 300)
  fit$tau[] <- 0.05
  expect_true(is.na(diagnostics_table(fit)["tau", "rhat"]))
  expect_no_warning(warn_diagnostics(fit))
})

test_that("add_diagnostics() replaces the old ess column of a summary table", {
  fit <- cars_chains(chains = 2, seed = 71)
  tab <- add_diagnostics(summary(fit)$table, diagnostics_table(fit))
  expect_identical(colnames(tab), c("mean", "sd", "2.5%", "50%", "97.5%", "mcse",
                                    "rhat", "ess_bulk", "ess_tail"))
  expect_identical(rownames(tab), colnames(as.matrix(fit)))
})

test_that("a coefficient whose draws never moved in some chain is warned about", {
  fit <- cars_chains(chains = 2, seed = 61, n_draws = 200)
  expect_silent(warn_stuck(fit))
  n <- fit$settings$n_draws
  stuck <- fit
  stuck$draws[n + seq_len(n), "hp"] <- stuck$draws[n + 1L, "hp"]
  expect_warning(warn_stuck(stuck), "The draws of `hp` never moved after the burn-in in some chain")
  # per chain: a chain that moved, one that did not, and one of NaN (which
  # the warning of degenerate draws reports instead)
  expect_identical(frozen_chains(c(1, 2, 3, 5, 5, 5, NaN, NaN, NaN), 3), c(FALSE, TRUE, FALSE))
})

test_that("each chain's tail quantiles are R's type 7, NaN for a chain with a non-finite draw", {
  set.seed(71)
  d <- cbind(a = rnorm(600), b = rexp(600), c = rnorm(600))
  d[450, "c"] <- NaN
  tails <- native_chain_tails(d, 3, 0.005)
  expect_identical(dim(tails), c(6L, 3L))
  for (k in 1:3) {
    rows <- (k - 1) * 200 + 1:200
    for (j in 1:2) {
      expect_equal(tails[2 * k - c(1, 0), j], unname(quantile(d[rows, j], c(0.005, 0.995))))
    }
  }
  expect_identical(is.nan(tails[, 3]), c(FALSE, FALSE, FALSE, FALSE, TRUE, TRUE))
  # the second halves of odd chains leave out their middle draw
  odd <- d[1:594, ]
  late <- native_chain_tails(odd, 2, 0.005, second_half = TRUE)
  for (k in 1:2) {
    rows <- (k - 1) * 297 + 150:297
    expect_equal(late[2 * k - c(1, 0), 1], unname(quantile(odd[rows, 1], c(0.005, 0.995))))
  }
  expect_error(native_chain_tails(d, 7, 0.005), "not 7 chains of equal length")
})

test_that("a chain's far excursion is warned about, heavy tails that agree are not", {
  n <- 1000
  # converged chains: normal, iid Cauchy and autocorrelated t(1.5) columns
  ar <- qt(pnorm(ar1_chains(n, 4, 0.9, seed = 73) * sqrt(1 - 0.9^2)), df = 1.5)
  set.seed(72)
  draws <- cbind(`(Intercept)` = rnorm(4 * n), x1 = rnorm(4 * n), x2 = rcauchy(4 * n),
                 x3 = as.vector(ar))
  fit <- structure(list(draws = draws, settings = list(chains = 4L, n_draws = n)),
                   class = "quorvel")
  e <- chain_excursions(draws, 4)
  expect_identical(dim(e), c(4L, 4L))
  expect_lt(max(e), 5)
  expect_silent(warn_excursion(fit))
  # a start kept for 15 draws, 40 posterior sds away, that R-hat hardly sees
  far <- fit
  far$draws[n + 1:15, "x1"] <- 40
  expect_lt(diagnose(matrix(far$draws[, "x1"], n))[["rhat"]], 1.01)
  expect_gt(chain_excursions(far$draws, 4)[2, "x1"], 5)
  expect_warning(warn_excursion(far),
                 "far outside the range of the other chains.*: chain 2 \\(`x1`\\).*forgotten its start")
  # a far mode found by two chains is named chain by chain
  far$draws[3 * n + 1:400, "x2"] <- 1e4 + rnorm(400)
  expect_warning(warn_excursion(far), "chain 2 \\(`x1`\\); chain 4 \\(`x2`\\)")
  # a start that every chain kept for its first 150 draws: no chain is
  # outside the others, but each is outside the chains' second halves
  all_kept <- fit
  all_kept$draws[rep((0:3) * n, each = 150) + 1:150, "x1"] <- 40 + rnorm(600)
  expect_warning(warn_excursion(all_kept), "chain 1 \\(`x1`\\); chain 2 \\(`x1`\\)")
  # a column constant in the other chains is left to the other warnings
  flat <- fit
  flat$draws[-(1:n), "x1"] <- 1
  expect_true(all(is.na(chain_excursions(flat$draws, 4)[1, "x1"])))
  expect_silent(warn_excursion(flat))
})
