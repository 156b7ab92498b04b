# Guards speed work against any change of result: runs a fixed set of chains
# under fixed seeds and either saves everything they return (with the state of
# R's generator afterwards and the console output) or compares a new build's
# output with a saved file, bit for bit.
#
#   Rscript bench/identity.R save  /tmp/quorvel-ref.rds [LIB]
#   Rscript bench/identity.R check /tmp/quorvel-ref.rds [LIB]
#
# LIB is a library holding the build to use; without it the checkout is
# installed into a private library first. Results depend on the BLAS and the
# compiler, so compare only files made on the same machine.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2 || !args[1] %in% c("save", "check")) {
  stop("usage: Rscript bench/identity.R save|check FILE [LIB]", call. = FALSE)
}
mode <- args[1]
file <- args[2]
if (length(args) >= 3) {
  .libPaths(c(args[3], .libPaths()))
} else {
  source(file.path("tools", "deps.R"))
  quorvel_deps()
  quorvel_install(file.path(tempdir(), "quorvel-identity-lib"))
}
library(quorvel)

problem <- function(n, p, seed, noise = 1) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  beta <- numeric(p)
  beta[seq_len(min(p, 3))] <- c(2, -1.5, 1)[seq_len(min(p, 3))]
  Y <- matrix(X %*% beta + noise * rnorm(n))
  Xs <- scale(X)
  list(Y = Y, X = X, beta_hat = drop(solve(crossprod(Xs), crossprod(Xs, scale(Y)))))
}

# One case: the data, any arguments that differ from the defaults, the
# routine and the seed set just before the call.
run_case <- function(d, seed, ..., routine = "quorvel_quorvel") {
  a <- list(Y = d$Y, X = d$X, beta_hat = d$beta_hat, beta_dev = rep(0, ncol(d$X)),
            penalize = rep(1, ncol(d$X)), prior_type = 1L, user_prior_function = NULL,
            sigma_init = sd(d$Y), s0 = 0, nu0 = 0, nsamps = 150L, burn = 60L, thin = 1L,
            tau = 0.05, verbose = FALSE)
  over <- list(...)
  a[names(over)] <- over
  set.seed(seed)
  out <- capture.output(
    res <- tryCatch(do.call(.Call, c(list(routine), unname(a), PACKAGE = "quorvel")),
                    error = function(e) list(error = class(e), message = conditionMessage(e))))
  list(result = res, seed_after = .Random.seed, output = out)
}

d5 <- problem(60, 5, 1)
d1 <- problem(40, 1, 2)
d50 <- problem(200, 50, 3)
exact <- problem(20, 3, 4, noise = 0)  # rss cancels to about 0: a NaN chain
normal_prior <- function(b, s) sum(dnorm(b, 0, s, log = TRUE))
drawing_prior <- function(b, s) sum(dnorm(b, 0, s, log = TRUE)) + 1e-3 * runif(1)

cases <- list(
  horseshoe = run_case(d5, 1, prior_type = 1L),
  laplace = run_case(d5, 2, prior_type = 2L),
  normal = run_case(d5, 3, prior_type = 3L),
  cauchy = run_case(d5, 4, prior_type = 4L),
  user = run_case(d5, 5, user_prior_function = normal_prior, nsamps = 60L, burn = 10L),
  user_draws = run_case(d5, 6, user_prior_function = drawing_prior, nsamps = 60L, burn = 10L),
  invalid_type = run_case(d5, 7, prior_type = 7L, nsamps = 3L, burn = 0L),
  m0 = run_case(d5, 8, penalize = rep(0, 5)),
  partial = run_case(d5, 9, penalize = c(1, 0, 1, 0, 0), prior_type = 4L),
  p1 = run_case(d1, 10),
  p50 = run_case(d50, 11),
  p50_laplace = run_case(d50, 12, prior_type = 2L, tau = 0.2),
  thin_burn = run_case(d5, 13, burn = 100L, thin = 10L, nsamps = 20L),
  burn_neg = run_case(d5, 14, burn = -1L, thin = 3L, nsamps = 40L),
  burn0 = run_case(d5, 15, burn = 0L, nsamps = 80L),
  short = run_case(d5, 16, burn = 5L, nsamps = 10L),
  nsamps0 = run_case(d5, 17, nsamps = 0L),
  priors_s0 = run_case(d5, 18, s0 = 2, nu0 = 3, sigma_init = 0.5),
  exact_fit = run_case(exact, 19, nsamps = 30L),
  nu0_minus_n = run_case(d5, 20, nu0 = -60, nsamps = 20L),
  zero_start = run_case(within(d5, beta_hat[2] <- 0), 21, nsamps = 20L, burn = 2L),
  verbose = run_case(d1, 22, nsamps = 2100L, burn = 0L, verbose = TRUE),
  long_flags = run_case(d5, 27, penalize = c(1, 0, 1, 0, 0, 1), nsamps = 5L),
  long_all = run_case(within(d5, beta_hat <- c(beta_hat, 0.1)), 28,
                      beta_dev = rep(0, 6), penalize = rep(1, 6), nsamps = 5L),
  short_dev = run_case(d5, 29, beta_dev = rep(0, 4), nsamps = 5L),
  user_error = run_case(d5, 30, user_prior_function = function(b, s) stop("no prior here")),
  user_length2 = run_case(d5, 31, user_prior_function = function(b, s) c(1, 2)),
  not_function = run_case(d5, 32, user_prior_function = 3),
  neg_tau = run_case(d5, 33, tau = -0.1, nsamps = 60L),
  # Empty cases, where the set-up and the stores meet matrices without memory.
  no_rows = run_case(within(d5, { Y <- Y[0L, , drop = FALSE]; X <- X[0L, ] }), 23),
  no_columns = run_case(within(d5, { X <- X[, 0L]; beta_hat <- numeric(0) }), 24,
                        beta_dev = numeric(0), penalize = numeric(0), nsamps = 20L),
  no_columns_no_draws = run_case(within(d5, { X <- X[, 0L]; beta_hat <- numeric(0) }), 25,
                                 beta_dev = numeric(0), penalize = numeric(0), nsamps = 0L),
  one_row = run_case(within(d5, { Y <- Y[1L, , drop = FALSE]; X <- X[1L, , drop = FALSE] }), 26,
                     nsamps = 5L)
)

if (mode == "save") {
  saveRDS(cases, file)
  cat(sprintf("saved %d cases to %s\n", length(cases), file))
} else {
  ref <- readRDS(file)
  same <- vapply(names(ref), function(k) identical(ref[[k]], cases[[k]]), logical(1))
  for (k in names(ref)[!same]) cat("DIFFERS:", k, "\n")
  cat(sprintf("%d of %d cases identical\n", sum(same), length(same)))
  if (!all(same) || !setequal(names(ref), names(cases))) quit(status = 1L)
}
