user_logistic <- function(b, s) sum(dlogis(b, 0, s, log = TRUE))

tau_cases <- list(
  list(name = "horseshoe", prior = "horseshoe", fun = NULL, log_prior = tau_log_priors$horseshoe),
  list(name = "laplace", prior = "laplace", fun = NULL, log_prior = tau_log_priors$laplace),
  list(name = "normal", prior = "normal", fun = NULL, log_prior = tau_log_priors$normal),
  list(name = "cauchy", prior = "cauchy", fun = NULL, log_prior = tau_log_priors$cauchy),
  # No built-in prior has this name: the function must take over.
  list(name = "user", prior = "user", fun = user_logistic,
       log_prior = function(b, t) sum(dlogis(b, 0, t, log = TRUE)))
)

test_that("with the coefficients pinned, the random walk draws tau from its target density", {
  pr <- pinned_problem()
  pen <- pr$beta_hat[pr$penalize > 0]
  for (case in tau_cases) {
    set.seed(101)
    res <- call_run(pr, prior = case$prior, prior_fun = case$fun, n_draws = 20000L,
                    burn = 1000L)
    # The pinning holds: the coefficients moved by far less than would matter.
    expect_lt(max(abs(sweep(res$beta, 2, pr$beta_hat))), 1e-4)
    z <- batch_z(res$tau, tau_target_moments(case$log_prior, pen))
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
  for (prior in c("horseshoe", "laplace")) {
    ref <- tau_target_moments(tau_log_priors[[prior]], pen)
    for (start in c(1e-4, 10)) {
      set.seed(7)
      res <- call_run(pr, prior = prior, tau = start, n_draws = 4000L, burn = 500L)
      label <- sprintf("prior %s from %g", prior, start)
      # The first kept draw is already a typical value of the target ...
      expect_lt(abs(res$tau[1] - ref[["mean"]]), 4 * ref[["sd"]], label = label)
      # ... and the kept chain as a whole has the target's moments.
      expect_true(all(abs(batch_z(res$tau, ref, batches = 20)) < 4), label = label)
    }
  }
})

test_that("with the coefficients free, extreme starts are left within the default burn-in", {
  pr <- mtcars_problem()
  for (prior in c("horseshoe", "laplace")) {
    set.seed(23)
    ref <- call_run(pr, prior = prior, tau = 0.2, n_draws = 20000L, burn = 1000L)$tau
    range <- quantile(ref, c(0.001, 0.999))
    for (start in c(1e-4, 10)) {
      set.seed(29)
      res <- call_run(pr, prior = prior, tau = start, n_draws = 10000L, burn = 1000L)
      label <- sprintf("prior %s from %g", prior, start)
      expect_gt(res$tau[1], range[[1]], label = label)
      expect_lt(res$tau[1], range[[2]], label = label)
      z <- (mean(res$tau) - mean(ref)) / sqrt(batch_se(res$tau)^2 + batch_se(ref)^2)
      expect_lt(abs(z), 4, label = label)
    }
  }
})

test_that("the step adapts in the burn-in only: a seed fixes the chain and a longer run extends it", {
  pr <- small_problem()
  draw <- function(n_draws, ...) {
    set.seed(3)
    call_run(pr, n_draws = n_draws, burn = 200L, ...)
  }
  short <- draw(300L)
  expect_identical(draw(300L), short)
  long <- draw(600L)
  expect_identical(long$tau[1:300, , drop = FALSE], short$tau)
  expect_identical(long$beta[1:300, , drop = FALSE], short$beta)
  expect_identical(long$tau_step, short$tau_step)
  # Adaptation moved the step away from its start 2.4 / sqrt(3) ...
  expect_false(isTRUE(all.equal(short$tau_step, 2.4 / sqrt(3))))
  # ... and without a burn-in a given step is used unchanged throughout.
  set.seed(3)
  no_burn <- call_run(pr, n_draws = 300L, burn = -1L, tau_step = 0.37)
  expect_identical(no_burn$tau_step, 0.37)
  expect_equal(no_burn$tau_accept, mean(diff(c(0.3, no_burn$tau)) != 0))
})

test_that("the independence update reports its acceptance and no step", {
  pr <- small_problem()
  for (prior in c("horseshoe", "laplace")) {
    set.seed(19)
    res <- call_run(pr, prior = prior, tau_update = "independence", n_draws = 200L,
                    burn = 60L, thin = 2L, tau = 0.05)
    expect_identical(res$tau_step, NA_real_)
    expect_gte(res$tau_accept, 0)
    expect_lte(res$tau_accept, 1)
    expect_true(all(res$tau > 0))
  }
})

test_that("an unknown update, a target outside (0, 1) or a non-positive step is refused", {
  pr <- small_problem()
  bad <- list(list(tau_update = "randomwalk", msg = "`control$tau_update` is \"randomwalk\"; use \"independence\", \"random_walk\" or \"slice\""),
              list(tau_update = 1L, msg = "`control$tau_update` must be one string"),
              list(tau_update = c("slice", "slice"), msg = "`control$tau_update` must be one string"),
              list(beta_update = NA_character_, msg = "`control$beta_update` must be one string: \"elliptical\", \"coordinate\", \"mixed\" or \"blocked\""),
              list(prior = "Horseshoe", msg = "`control$prior` is \"Horseshoe\"; use \"horseshoe\", \"laplace\", \"normal\" or \"cauchy\""),
              list(tau_target = 0, msg = "`control$tau_target` must lie strictly between 0 and 1"),
              list(tau_target = 1, msg = "`control$tau_target` must lie strictly between 0 and 1"),
              list(tau_target = NA_real_, msg = "`control$tau_target` must lie strictly between 0 and 1"),
              list(tau_step = 0, msg = "`control$tau_step` must be NA"),
              list(tau_step = -0.5, msg = "`control$tau_step` must be NA"),
              list(tau_step = Inf, msg = "`control$tau_step` must be NA"),
              # The codes of the former control list are refused by name.
              list(tau_method = 1L, msg = "`control` has an element \"tau_method\" that the run does not use"))
  for (b in bad) {
    args <- c(list(pr, n_draws = 5L), b[names(b) != "msg"])
    expect_error(do.call(call_run, args), b$msg, fixed = TRUE, class = "quorvel_control_error")
  }
  # A prior function stands in for the built-in prior, whatever its name.
  expect_no_error(call_run(pr, prior = "none", prior_fun = function(b, s) 0, n_draws = 2L,
                           burn = 0L))
})

test_that("the run refuses data and control lists it cannot read, naming the element", {
  pr <- small_problem()
  st <- .Call("quorvel_stats", pr$X, drop(pr$Y), NULL, PACKAGE = "quorvel")
  data <- list(XtX = st$XtX, Xty = st$Xty, yty = st$yty, n = st$n, beta_hat = pr$beta_hat)
  control <- list(beta = pr$beta_hat, sigma = 1, tau = 0.1, penalize = rep(1, 3),
                  prior = "horseshoe", prior_fun = NULL, s0 = 0, nu0 = 0, tau_scale = 1,
                  n_draws = 5L, burn = 0L, thin = 1L, beta_update = "elliptical",
                  tau_update = "random_walk", tau_step = NA_real_, progress = FALSE)
  run <- function(d = data, k = control) .Call("quorvel_run", d, k, PACKAGE = "quorvel")
  expect_identical(dim(run()$beta), c(5L, 3L))
  cases <- list(
    list(d = 1:3, msg = "`data` must be a list."),
    list(k = unname(control), msg = "`control` must be a list with names."),
    list(k = control[names(control) != "n_draws"], msg = "`control` has no element `n_draws`."),
    list(d = data[names(data) != "beta_hat"], msg = "`data` has no element `beta_hat`."),
    list(d = c(data, list(w = 1)), msg = "`data` has an element \"w\" that the run does not use"),
    list(k = modifyList(control, list(tau = "a")), msg = "`control$tau`: "),
    list(k = modifyList(control, list(tau = 0)), msg = "`control$tau` must be a finite number above 0, not 0."),
    list(k = modifyList(control, list(sigma = NaN)), msg = "`control$sigma` must be a finite number of at least 0"),
    list(k = modifyList(control, list(s0 = -1)), msg = "`control$s0` must be a finite number of at least 0"),
    list(k = modifyList(control, list(tau_scale = Inf)), msg = "`control$tau_scale`"),
    list(k = modifyList(control, list(penalize = c(1, NA, 1))), msg = "`control$penalize` must be 0/1 flags"),
    list(k = modifyList(control, list(prior_fun = 3)), msg = "`control$prior_fun` must be NULL or a function."),
    list(k = modifyList(control, list(beta = c(0, NaN, 0))), msg = "`control$beta` must be finite."),
    list(d = modifyList(data, list(n = 1)), msg = "`data$n` must be a count of at least 2"),
    list(d = modifyList(data, list(yty = NA_real_)), msg = "`data$XtX`, `data$Xty` and `data$yty` must be finite."),
    list(d = modifyList(data, list(XtX = st$XtX * Inf)), msg = "must be finite.")
  )
  for (case in cases) {
    args <- case[names(case) != "msg"]
    expect_error(do.call(run, args), case$msg, fixed = TRUE, class = "quorvel_control_error",
                 label = case$msg)
  }
  # Stores beyond the machine's memory are refused before any is made, not
  # left to the system to kill R while they are filled.
  expect_error(run(k = modifyList(control, list(n_draws = .Machine$integer.max - 1L, burn = -1L))),
               "The run needs about [0-9.]+ GB of memory, more than the")
  # The residual form holds no p x p matrix: 40000 columns on 3 rows (a p x p
  # matrix of them would take 12.8 GB, four 51 GB) run.
  set.seed(2)
  wide_x <- matrix(rnorm(3 * 40000), 3, 40000)
  wide <- list(XtX = NULL, Xty = NULL, yty = NULL, n = 3, beta_hat = numeric(40000),
               X = wide_x, y = c(-1, 0, 1))
  wk <- modifyList(control, list(beta = numeric(40000), penalize = rep(1, 40000), n_draws = 1L,
                                 s0 = 1, nu0 = 1, beta_update = "coordinate",
                                 tau_update = "slice"))
  expect_identical(dim(run(d = wide, k = wk)$beta), c(1L, 40000L))
})

test_that("the codes R reads come from the tables that parse the control list", {
  k <- .Call("quorvel_constants", PACKAGE = "quorvel")
  expect_identical(k$priors, c("horseshoe", "laplace", "normal", "cauchy"))
  expect_identical(k$beta_updates, c("elliptical", "coordinate", "mixed", "blocked"))
  expect_identical(k$tau_updates, c("independence", "random_walk", "slice"))
  expect_identical(k$tau_grid, c(1e-4, 0.1))
  expect_identical(tau_grid_range(), k$tau_grid)
  # Every name of the tables is one the run accepts.
  pr <- small_problem()
  for (prior in k$priors) expect_no_error(call_run(pr, prior = prior, n_draws = 2L, burn = 0L))
  for (beta in k$beta_updates) {
    for (tau in k$tau_updates) {
      if (tau == "slice" && beta == "elliptical") next
      res <- call_run(pr, beta_update = beta, tau_update = tau, n_draws = 3L, burn = 1L)
      expect_identical(dim(res$beta), c(3L, 3L))
      expect_identical(dim(res$shrinks), c(3L, 1L))
    }
  }
})
