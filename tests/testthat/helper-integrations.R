# Fixtures of the integration tests: a factor, a numeric covariate and their
# interaction, with a Gaussian and a 0/1 response.
integr_data <- function(n = 120, seed = 3) {
  set.seed(seed)
  d <- data.frame(g = factor(sample(c("a", "b", "c"), n, TRUE)), x = rnorm(n))
  d$y <- 1 + 2 * (d$g == "b") + d$x * (1 + (d$g == "c")) + rnorm(n)
  d$s <- rbinom(n, 1, plogis(-0.5 + (d$g == "b") + d$x))
  d
}

# Short two-chain fits of integr_data(); warnings of the short run are not
# under test. The data live in this frame, where the formula's environment
# lets emmeans find them again from the call.
integr_fit <- function(formula = y ~ g * x, ..., seed = 7) {
  d <- integr_data()
  set.seed(seed)
  suppressWarnings(quorvel(formula, data = d, n_draws = 200, burn = 100, chains = 2, ...))
}

# The draws of a set of estimates as one S x k matrix, chains stacked.
stacked_draws <- function(x) unname(as.matrix(coda::as.mcmc(x)))

# Highest posterior density intervals of the columns of a draws matrix, as
# emmeans computes them from the draws (coda's rule).
hpd <- function(draws, prob = 0.95) {
  h <- coda::HPDinterval(coda::as.mcmc(draws), prob = prob)
  matrix(h, ncol = 2L)
}
