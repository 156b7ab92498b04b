# Runs the routine and its R recomputation after the same seed; returns both
# results and both generator states afterwards.
against_reference <- function(pr, ..., prior_type = 1L, user_prior_function = NULL,
                              seed = 17) {
  prior <- user_prior_function
  if (is.null(prior) && prior_type %in% 1:4) {
    prior <- function(b, s) ref_log_prior(prior_type, b, s)
  }
  set.seed(seed)
  native <- call_native(pr$Y, pr$X, beta_hat = pr$beta_hat, prior_type = prior_type,
                        user_prior_function = user_prior_function, ...)
  native_seed <- .Random.seed
  set.seed(seed)
  ref <- ref_chain(pr$Y, pr$X, pr$beta_hat, prior = prior, ...)
  list(native = native, ref = ref$result, fits = ref$fits,
       same_seed = identical(.Random.seed, native_seed))
}

test_that("iterations recomputed in R match the routine draw by draw", {
  pr <- small_problem()
  # 53 iterations: the 50 proposal fits and three steps from the last fit
  cmp <- against_reference(pr, penalize = c(1, 0, 1), nsamps = 53L, burn = -1L)
  expect_true(cmp$same_seed)
  expect_equal(cmp$native, cmp$ref, tolerance = 1e-10)
  expect_identical(cmp$native$loops, cmp$ref$loops)
  # the run went through rejections in the slice and accepted tau proposals
  expect_gt(max(cmp$native$loops), 2)
  expect_gt(length(unique(cmp$native$vglobal)), 3)
})

test_that("a user prior sees every scale in its place and its draws in theirs", {
  pr <- small_problem()
  # records the scale of each call and draws a number: the proposals of tau
  # show up as scales, through the 50 fits and after them
  jittery <- function() {
    scales <- numeric(60000)
    calls <- 0
    list(fn = function(b, s) {
      calls <<- calls + 1
      scales[calls] <<- s[1]
      sum(dnorm(b, sd = s, log = TRUE)) + runif(1, 0, 1e-3)
    }, seen = function() scales[seq_len(calls)])
  }
  native <- jittery()
  set.seed(4)
  res <- call_native(pr$Y, pr$X, beta_hat = pr$beta_hat, user_prior_function = native$fn,
                     nsamps = 3L, burn = 45L, thin = 3L)
  native_seed <- .Random.seed
  ref <- jittery()
  set.seed(4)
  expected <- ref_chain(pr$Y, pr$X, pr$beta_hat, prior = ref$fn, nsamps = 3L, burn = 45L,
                        thin = 3L)
  expect_identical(.Random.seed, native_seed)
  expect_equal(res, expected$result, tolerance = 1e-10)
  expect_equal(native$seen(), ref$seen(), tolerance = 1e-10)

  short <- function() {
    set.seed(4)
    call_native(pr$Y, pr$X, beta_hat = pr$beta_hat, user_prior_function = jittery()$fn,
                nsamps = 2L)
  }
  expect_identical(short(), short())
})

test_that("with no penalized coefficient the proposal is fitted to the normal density", {
  pr <- small_problem()
  cmp <- against_reference(pr, penalize = c(0, 0, 0), nsamps = 52L, burn = -1L)
  expect_true(cmp$same_seed)
  expect_equal(cmp$native, cmp$ref, tolerance = 1e-10)
  expect_true(all(cmp$native$loops == 0))
  fit <- cmp$fits[1, ]
  expect_equal(fit[["mu"]], 0.05010, tolerance = 1e-4)
  expect_equal(fit[["v"]], 0.0008336, tolerance = 1e-4)
  expect_equal(fit[["scale"]], 0.03328, tolerance = 1e-4)
  expect_equal(fit[["shape"]], 1.505, tolerance = 1e-3)
  # the coefficients then do not enter the fit: every fit is the same
  expect_true(all(apply(cmp$fits, 2, function(x) all(x == x[1]))))
})

test_that("degenerate noise parameters give substitute values without a draw", {
  pr <- small_problem()
  x <- pr$X[, 1, drop = FALSE]
  # Y equal to the single design column: rss is exactly 0 at beta_hat = 1
  perfect <- list(Y = x, X = x, beta_hat = 1)
  cmp <- against_reference(perfect, sigma_init = 0, nsamps = 12L, burn = -1L)
  expect_true(cmp$same_seed)
  expect_identical(cmp$native, cmp$ref)
  expect_true(all(is.nan(cmp$native$sigma)))
  expect_identical(cmp$native$beta[1, 1], 1)
  expect_true(all(is.nan(cmp$native$beta[-1, 1])))

  n <- nrow(pr$X)
  for (case in list(list(nu0 = -n, sigma = Inf), list(nu0 = -n - 1, sigma = NaN))) {
    cmp <- against_reference(pr, nu0 = case$nu0, nsamps = 1L, burn = -1L)
    expect_true(cmp$same_seed)
    expect_identical(cmp$native$sigma, matrix(case$sigma))
    expect_equal(cmp$native, cmp$ref, tolerance = 1e-10)
  }
})

test_that("an exact zero under the horseshoe shrinks the bracket for hundreds of steps", {
  pr <- small_problem()
  zero_start <- pr
  zero_start$beta_hat <- c(0, pr$beta_hat[2:3])
  cmp <- against_reference(zero_start, penalize = c(1, 0, 0), tau = 1, nsamps = 3L,
                           burn = -1L)
  expect_true(cmp$same_seed)
  expect_gt(cmp$native$loops[1], 200)
  expect_equal(cmp$native, cmp$ref, tolerance = 1e-10)
})

test_that("each update evaluates the prior as often as its step needs", {
  # 2 + shrinks per coefficient update, 1002 per tau update while it fits, then 2
  pr <- small_problem()
  counter <- counting_prior()
  normal <- function(b, s) {
    counter$calls <- counter$calls + 1
    sum(dnorm(b, sd = s, log = TRUE))
  }
  for (iters in c(3L, 52L)) {
    counter$calls <- 0
    res <- run_seeded(pr, user_prior_function = normal, nsamps = iters, burn = -1L)
    expect_identical(counter$calls, prior_calls(iters, sum(res$loops)))
  }
  expect_gt(sum(res$loops), 0)
})
