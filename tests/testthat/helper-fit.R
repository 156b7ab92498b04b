# Fixtures of the interface tests: small fits, each with its own seed.

# mtcars, three predictors, the default horseshoe prior and update. Warnings
# (a short run may warn about effective sample sizes) are not under test here.
fit_cars <- function(..., seed = 1, n_draws = 500, burn = 300) {
  set.seed(seed)
  # The values are spliced into the call so that printed fits show them.
  suppressWarnings(eval(bquote(quorvel(mpg ~ wt + hp + qsec, data = mtcars,
                                       n_draws = .(n_draws), burn = .(burn), ...))))
}

# A regression whose response is an exact linear function of the predictor:
# with s0 = 0 the noise law has no residual sum of squares to work with.
perfect_fit_data <- function() {
  x <- c(1, 3, 2, 5, 4, 7, 6, 9, 8, 10)
  data.frame(x = x, y = 2 * x + 1)
}

# An AR(1) chain with known effective sample size n (1 - phi) / (1 + phi).
ar1_chain <- function(n, phi, seed = 5) {
  set.seed(seed)
  drop(stats::filter(rnorm(n), phi, method = "recursive"))
}

# Runs expr and returns its value with every warning message it raised, so a
# test can look for one warning among others (such as small-ESS warnings).
with_warnings <- function(expr) {
  msgs <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = msgs)
}
