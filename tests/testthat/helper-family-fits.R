# Fixtures of the family tests: small logistic and Student-t problems.

# A logistic regression with two effects among four predictors.
logit_data <- function(n = 300, seed = 11) {
  set.seed(seed)
  x <- matrix(rnorm(n * 4), n, 4, dimnames = list(NULL, paste0("x", 1:4)))
  y <- rbinom(n, 1, plogis(0.3 + x[, 1] - 0.8 * x[, 2]))
  data.frame(y = y, x)
}

# Grouped binomial counts: each of `k` rows has `m` trials.
grouped_data <- function(k = 40, seed = 12) {
  set.seed(seed)
  x1 <- rnorm(k)
  x2 <- rnorm(k)
  m <- sample(1:6, k, replace = TRUE)
  s <- rbinom(k, m, plogis(-0.2 + 0.9 * x1 - 0.5 * x2))
  data.frame(s = s, f = m - s, m = m, x1 = x1, x2 = x2)
}

# A short family fit under a seed, warnings of short runs muffled unless
# `quiet = FALSE`. The arguments are spliced into the call, so that column
# names given as `weights` are found in `data`.
fit_family <- function(..., seed = 1, n_draws = 300, burn = 200, quiet = TRUE) {
  cl <- match.call()
  cl[[1L]] <- quote(quorvel)
  cl$seed <- cl$quiet <- NULL
  cl$n_draws <- n_draws
  cl$burn <- burn
  set.seed(seed)
  if (quiet) suppressWarnings(eval(cl, parent.frame())) else eval(cl, parent.frame())
}

# Whether two fits' posterior means of the coefficients agree within `k`
# combined Monte Carlo standard errors (plus a small absolute slack).
agree_in_law <- function(a, b, k = 4, slack = 0.01) {
  se <- sqrt(a$diagnostics[names(coef(a)), "mcse"]^2 + b$diagnostics[names(coef(b)), "mcse"]^2)
  all(abs(coef(a) - coef(b)) < k * se + slack)
}
