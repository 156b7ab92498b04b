user_logistic <- function(b, s) sum(dlogis(b, 0, s, log = TRUE))

tau_cases <- list(
  list(name = "horseshoe", prior_type = 1L, fun = NULL, log_prior = tau_log_priors$horseshoe),
  list(name = "laplace", prior_type = 2L, fun = NULL, log_prior = tau_log_priors$laplace),
  list(name = "normal", prior_type = 3L, fun = NULL, log_prior = tau_log_priors$normal),
  list(name = "cauchy", prior_type = 4L, fun = NULL, log_prior = tau_log_priors$cauchy),
  # prior_type 9 is no built-in code: the function must take over.
  list(name = "user", prior_type = 9L, fun = user_logistic,
       log_prior = function(b, t) sum(dlogis(b, 0, t, log = TRUE)))
)

test_that("with the coefficients pinned, the random walk draws tau from its target density", {
  pr <- pinned_problem()
  pen <- pr$beta_hat[pr$penalize > 0]
  for (case in tau_cases) {
    set.seed(101)
    res <- call_sample(pr, prior_type = case$prior_type, user_prior_function = case$fun,
                       nsamps = 20000L, burn = 1000L)
    # The pinning holds: the coefficients moved by far less than would matter.
    expect_lt(max(abs(sweep(standardized_beta(pr, res$beta), 2, pr$beta_hat))), 1e-4)
    z <- batch_z(res$vglobal, tau_target_moments(case$log_prior, pen))
    expect_true(all(abs(z) < 4), label = sprintf("%s: z = %s", case$name,
                                                 paste(round(z, 2), collapse = ", ")))
    expect_gt(res$tau_accept, 0.3)
    expect_lt(res$tau_accept, 0.6)
  }
})

test_that("starts far below and far above the posterior are left within the burn-in", {
  # Many small penalized coefficients put tau's posterior near 0.1.
  pr <- pinned_problem(beta = c(0.12, -0.08, 0.1, 0.05, -0.15, 0.07, 0.09, -0.11, 1), n = 60)
  pen <- pr$beta_hat[pr$penalize > 0]
  for (prior in 1:2) {
    ref <- tau_target_moments(tau_log_priors[[prior]], pen)
    for (start in c(1e-4, 10)) {
      set.seed(7)
      res <- call_sample(pr, prior_type = prior, tau = start, nsamps = 4000L, burn = 500L)
      label <- sprintf("prior %d from %g", prior, start)
      # The first kept draw is already a typical value of the target ...
      expect_lt(abs(res$vglobal[1] - ref[["mean"]]), 4 * ref[["sd"]], label = label)
      # ... and the kept chain as a whole has the target's moments.
      expect_true(all(abs(batch_z(res$vglobal, ref, batches = 20)) < 4), label = label)
    }
  }
})

test_that("with the coefficients free, extreme starts are left within the default burn-in", {
  pr <- mtcars_problem()
  for (prior in 1:2) {
    set.seed(23)
    ref <- call_sample(pr, prior_type = prior, tau = 0.2, nsamps = 20000L, burn = 1000L)$vglobal
    range <- quantile(ref, c(0.001, 0.999))
    for (start in c(1e-4, 10)) {
      set.seed(29)
      res <- call_sample(pr, prior_type = prior, tau = start, nsamps = 10000L, burn = 1000L)
      label <- sprintf("prior %d from %g", prior, start)
      expect_gt(res$vglobal[1], range[[1]], label = label)
      expect_lt(res$vglobal[1], range[[2]], label = label)
      z <- (mean(res$vglobal) - mean(ref)) / sqrt(batch_se(res$vglobal)^2 + batch_se(ref)^2)
      expect_lt(abs(z), 4, label = label)
    }
  }
})

test_that("the step adapts in the burn-in only: a seed fixes the chain and a longer run extends it", {
  pr <- small_problem()
  draw <- function(nsamps, ...) {
    set.seed(3)
    call_sample(pr, nsamps = nsamps, burn = 200L, ...)
  }
  short <- draw(300L)
  expect_identical(draw(300L), short)
  long <- draw(600L)
  expect_identical(long$vglobal[1:300, , drop = FALSE], short$vglobal)
  expect_identical(long$beta[1:300, , drop = FALSE], short$beta)
  expect_identical(long$tau_step, short$tau_step)
  # Adaptation moved the step away from its start 2.4 / sqrt(3) ...
  expect_false(isTRUE(all.equal(short$tau_step, 2.4 / sqrt(3))))
  # ... and without a burn-in a given step is used unchanged throughout.
  set.seed(3)
  no_burn <- call_sample(pr, nsamps = 300L, burn = -1L, tau_step = 0.37)
  expect_identical(no_burn$tau_step, 0.37)
  expect_equal(no_burn$tau_accept, mean(diff(c(0.3, no_burn$vglobal)) != 0))
})

test_that("the independence choice reproduces quorvel_quorvel draw for draw", {
  pr <- small_problem()
  for (prior in c(1L, 2L)) {
    set.seed(19)
    plain <- call_native(pr$Y, pr$X, beta_hat = pr$beta_hat, prior_type = prior,
                         nsamps = 200L, burn = 60L, thin = 2L, tau = 0.05)
    set.seed(19)
    chosen <- .Call("quorvel_sample", pr$Y, pr$X, pr$beta_hat, rep(0, 3), rep(1, 3), prior,
                    NULL, 1, 0, 0, 200L, 60L, 2L, 0.05, FALSE, 0L, NA_real_, 0.44,
                    PACKAGE = "quorvel")
    expect_identical(chosen[1:4], plain)
    expect_identical(chosen$tau_step, NA_real_)
    expect_gte(chosen$tau_accept, 0)
    expect_lte(chosen$tau_accept, 1)
  }
})

test_that("an unknown update, a target outside (0, 1) or a non-positive step is refused", {
  pr <- small_problem()
  bad <- list(list(tau_method = 2L, msg = "`tau_method` must be 0"),
              list(tau_method = -1L, msg = "`tau_method` must be 0"),
              list(tau_target = 0, msg = "`tau_target` must lie strictly between 0 and 1"),
              list(tau_target = 1, msg = "`tau_target` must lie strictly between 0 and 1"),
              list(tau_target = NA_real_, msg = "`tau_target` must lie strictly between 0 and 1"),
              list(tau_step = 0, msg = "`tau_step` must be NA"),
              list(tau_step = -0.5, msg = "`tau_step` must be NA"),
              list(tau_step = Inf, msg = "`tau_step` must be NA"))
  for (b in bad) {
    args <- c(list(pr, nsamps = 5L), b[names(b) != "msg"])
    expect_error(do.call(call_sample, args), b$msg, fixed = TRUE)
  }
})
