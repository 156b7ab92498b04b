test_that("check_chains_cores() refuses bad values, naming the argument", {
  bad <- list(list(chains = 0, cores = 1, msg = "`chains` must be a whole number of at least 1"),
              list(chains = 2.5, cores = 1, msg = "`chains` must be a whole number"),
              list(chains = "4", cores = 1, msg = "`chains`"),
              list(chains = NA, cores = 1, msg = "`chains`"),
              list(chains = 4, cores = 0, msg = "`cores` must be a whole number of at least 1"),
              list(chains = 4, cores = c(1, 2), msg = "`cores`.*of length 2"))
  for (case in bad) {
    expect_error(check_chains_cores(case$chains, case$cores), case$msg,
                 label = paste(format(case$chains), format(case$cores)))
  }
  expect_identical(check_chains_cores(4, 2), list(chains = 4L, cores = 2L))
  withr::local_options(mc.cores = 3)
  expect_identical(check_chains_cores(4)$cores, 3L)
  withr::local_options(mc.cores = "many")
  expect_error(check_chains_cores(4), "getOption\\(\"mc.cores\"\\).*options\\(mc.cores")
  withr::local_options(mc.cores = NULL)
  expect_identical(check_chains_cores(4)$cores, 1L)
})

test_that("disperse_inits() leaves one chain alone and spreads several as documented", {
  start <- list(beta = c(a = 0.5, b = -0.2, c = 0), beta_se = c(0.1, 0.2, 0.05),
                sigma = 0.8, tau = 0.05, extra = "kept")
  set.seed(1)
  before <- .Random.seed
  expect_identical(disperse_inits(start, 1), list(start))
  expect_identical(.Random.seed, before)

  set.seed(2)
  inits <- disperse_inits(start, 4000)
  set.seed(2)
  expect_identical(disperse_inits(start, 4000), inits)
  expect_length(inits, 4000)
  expect_identical(names(inits[[1]]$beta), c("a", "b", "c"))
  expect_identical(inits[[7]]$extra, "kept")
  z <- t(sapply(inits, function(s) (s$beta - start$beta) / start$beta_se))
  # N(0, 1.5^2) per coefficient: sd within 4 standard errors of 1.5
  expect_true(all(abs(apply(z, 2, sd) - 1.5) < 4 * 1.5 / sqrt(2 * 4000)))
  expect_true(all(abs(colMeans(z)) < 4 * 1.5 / sqrt(4000)))
  log_tau <- log(sapply(inits, `[[`, "tau") / start$tau)
  expect_lt(abs(sd(log_tau) - 1), 4 / sqrt(2 * 4000))
  log_sigma <- log(sapply(inits, `[[`, "sigma") / start$sigma)
  expect_lt(abs(sd(log_sigma) - 0.2), 4 * 0.2 / sqrt(2 * 4000))

  no_se <- disperse_inits(modifyList(start, list(beta_se = NULL)), 3)
  expect_false(identical(no_se[[1]]$beta, start$beta))
  expect_error(disperse_inits(modifyList(start, list(beta_se = c(1, -1, 1))), 2),
               "`beta_se` of the start")
})

test_that("a precision factor spreads the starts as N(beta, 1.5^2 (U'U)^-1)", {
  S <- matrix(c(4, 3.9, 0, 3.9, 4, 0, 0, 0, 0.25), 3)
  start <- list(beta = c(1, -1, 0), beta_chol = chol(solve(S)), beta_se = NULL, sigma = 1,
                tau = 0.1)
  set.seed(4)
  inits <- disperse_inits(start, 4000)
  b <- t(sapply(inits, `[[`, "beta"))
  expect_null(inits[[1]]$beta_chol)
  expect_true(all(abs(colMeans(b) - start$beta) < 4 * 1.5 * sqrt(diag(S) / 4000)))
  # the correlation of 0.975 is kept, as independent spreads would not
  expect_equal(cov(b), 2.25 * S, tolerance = 0.08)
})

# Squares and interactions of uncentred variables: condition number 7e4, and
# least squares with its standard errors many posterior ranges away.
ill_conditioned <- function(n = 80, seed = 7) {
  set.seed(seed)
  d <- data.frame(a = 50 + rnorm(n), b = 20 + rnorm(n), c = 10 + rnorm(n))
  X <- model.matrix(~ (a + b + c)^2 + I(a^2) + I(b^2) + I(c^2), d)[, -1]
  list(X = X, y = drop(0.5 * scale(d$a) - 0.3 * scale(d$b) + rnorm(n)))
}

test_that("several chains start inside the posterior on a badly conditioned design", {
  pr <- ill_conditioned()
  set.seed(1)
  ref <- suppressWarnings(quorvel(pr$X, pr$y, chains = 2, n_draws = 4000, burn = 2000,
                                  progress = FALSE))
  expect_lt(max(ref$diagnostics[, "rhat"]), 1.01)
  st <- stats_from_rows(pr$X, pr$y, NULL, colnames(pr$X), "gram")
  b <- ref$draws[, -1] * rep(st$sdx / st$sdy, each = nrow(ref$draws))
  q <- apply(b, 2, quantile, c(0.005, 0.5, 0.995))
  far <- function(inits) max(sapply(inits, function(i) abs(i$beta - q[2, ]) / (q[3, ] - q[1, ])))
  settings <- check_settings(family = gaussian())
  pen <- rep(TRUE, ncol(pr$X))
  start <- single_start(st, pen, settings, FALSE)
  set.seed(2)
  ls_spread <- disperse_inits(list(beta = start$beta, beta_se = start$se, sigma = start$sigma,
                                   tau = start$tau), 4)
  # the fixture shows the fault: least squares' spread starts 10 ranges out
  expect_gt(far(ls_spread), 10)
  set.seed(2)
  inits <- chain_starts(start, 4, settings, pen, st)
  expect_lt(far(inits), 1)
  # tau starts near its posterior, not at its mode given least squares
  expect_lt(abs(log(median(sapply(inits, `[[`, "tau")) / median(ref$tau))), log(4))
  # the single chain's start is left as it was
  expect_identical(chain_starts(start, 1, settings, pen, st)[[1]]$beta, start$beta)
  # a Student-t fit disperses on its weighted problem in the same way
  tst <- family_problem(pr$X, list(y = pr$y), NULL, NULL, rep(TRUE, length(pr$y)), student(30),
                        colnames(pr$X))
  tls <- student_start(tst)
  tset <- check_settings(family = student(30))
  tstart <- single_start(tst, pen, tset, FALSE, ls = tls)
  set.seed(2)
  expect_lt(far(chain_starts(tstart, 4, tset, pen, tls$stats)), 1.5)

  # with X'X not formed: the ridge start and the conditional sds, within the
  # posterior too (p > 2n)
  set.seed(3)
  w <- cbind(pr$X[1:12, ], matrix(rnorm(12 * 20), 12))
  colnames(w) <- paste0("x", seq_len(ncol(w)))
  wy <- pr$y[1:12]
  wide_fit <- function(form) with_state_form(form, suppressWarnings(
    quorvel(w, wy, s0 = 1, nu0 = 1, chains = 2, n_draws = 3000, burn = 1000, progress = FALSE)))
  set.seed(4)
  wref <- wide_fit("gram")
  sw <- stats_from_rows(w, wy, NULL, colnames(w), "residual")
  expect_null(sw$XtX)
  wb <- wref$draws[, -1] * rep(sw$sdx / sw$sdy, each = nrow(wref$draws))
  q <- apply(wb, 2, quantile, c(0.005, 0.5, 0.995))
  wset <- check_settings(family = gaussian(), s0 = 1, nu0 = 1)
  wpen <- rep(TRUE, ncol(w))
  wstart <- single_start(sw, wpen, wset, TRUE)
  scale_ <- dispersal_scale(sw, wstart, wpen, wset)
  expect_null(scale_$beta_chol)
  expect_true(all(scale_$beta_se > 0 & scale_$beta_se < 1))
  set.seed(5)
  expect_lt(far(chain_starts(wstart, 4, wset, wpen, sw)), 2)
  set.seed(6)
  expect_lt(max(abs(colMeans(wide_fit("residual")$draws) - colMeans(wref$draws)) /
                  apply(wref$draws, 2, sd)), 0.5)
})

test_that("a dispersed start that a user prior refuses falls back to the single start", {
  pr <- ill_conditioned()
  st <- stats_from_rows(pr$X, pr$y, NULL, colnames(pr$X), "gram")
  pen <- rep(TRUE, ncol(pr$X))
  # finite only where the first coefficient is at least the starts' centre
  # (which least squares passes)
  settings <- check_settings(family = gaussian(), beta_update = "coordinate",
                             prior = function(beta, scale) {
                               if (beta[1] < bound) -Inf else sum(dnorm(beta, 0, scale, log = TRUE))
                             })
  bound <- -Inf
  start <- single_start(st, pen, settings, FALSE)
  bound <- dispersal_scale(st, start, pen, settings)$beta[1]
  expect_gt(start$beta[1], bound)
  set.seed(8)
  inits <- chain_starts(start, 6, settings, pen, st)
  refused <- vapply(inits, function(i) identical(i$beta, start$beta), logical(1))
  expect_true(any(refused) && !all(refused))
  for (i in inits[refused]) expect_identical(i$tau, start$tau)
  for (i in inits[!refused]) expect_gte(i$beta[1], bound)
})

test_that("quorvel()'s chains follow the seed and the number of chains, not the cores", {
  pr <- small_problem(n = 40, p = 3, seed = 12)
  fit_with <- function(chains, cores) {
    set.seed(9)
    suppressWarnings(quorvel(pr$X, drop(pr$Y), n_draws = 150, burn = 50, chains = chains,
                             cores = cores))
  }
  one <- fit_with(1, 1)
  expect_identical(fit_with(1, 2)$draws, one$draws)
  # one chain runs on the session's own generator, leaving it moved on
  set.seed(9)
  untouched <- .Random.seed
  set.seed(9)
  invisible(suppressWarnings(quorvel(pr$X, drop(pr$Y), n_draws = 20, burn = 5, chains = 1)))
  expect_false(identical(.Random.seed, untouched))
  expect_identical(RNGkind()[1], "Mersenne-Twister")

  three <- fit_with(3, 1)
  expect_equal(nrow(three$draws), 450)
  expect_identical(three$settings$chains, 3L)
  for (field in c("draws", "sigma", "tau")) {
    expect_identical(fit_with(3, 2)[[field]], three[[field]], info = field)
  }
  expect_length(unique(three$tau_info$starts), 3)
  expect_false(identical(three$draws[1:150, ], one$draws))
})

test_that("the same seed gives the same chains whatever the cores and the backend", {
  pr <- small_problem(n = 40, p = 3, seed = 13)
  run_one <- native_runner(pr, n_draws = 100, burn = 50)
  start <- ls_start(pr)
  run <- function(cores, backend = "auto") {
    set.seed(2026)
    inits <- disperse_inits(start, 3)
    res <- sample_chains(run_one, inits, 3, cores, backend = backend)
    list(res = res, after = runif(1), kind = RNGkind())
  }
  one <- run(1)
  expect_length(one$res, 3)
  expect_false(identical(one$res[[1]]$beta, one$res[[2]]$beta))
  expect_identical(one$kind, c("Mersenne-Twister", "Inversion", "Rejection"))
  backends <- list(list(2, "auto"), list(3, "auto"))
  if (.Platform$OS.type == "unix") backends <- c(backends, list(list(2, "fork")))
  if (identical(Sys.getenv("NOT_CRAN"), "true")) backends <- c(backends, list(list(2, "psock")))
  for (b in backends) {
    other <- run(b[[1]], b[[2]])
    expect_identical(other, one, label = paste(b[[1]], "cores,", b[[2]]))
  }
  # several chains take one integer (the streams' seed) from the session's
  # generator, whatever the cores
  set.seed(2026)
  inits <- disperse_inits(start, 3)
  invisible(sample.int(.Machine$integer.max, 1L))
  expect_identical(runif(1), one$after)
})

test_that("the user's RNG kind is restored after chains run in the session", {
  run_one <- function(init) runif(2)
  withr::local_seed(5, .rng_kind = "Knuth-TAOCP-2002")
  res <- sample_chains(run_one, list(1, 2), 2, 1)
  expect_identical(RNGkind()[1], "Knuth-TAOCP-2002")
  expect_false(identical(res[[1]], res[[2]]))
})

test_that("a failing chain is reported by number, and chain warnings are passed on", {
  flaky <- function(init) {
    if (init == 2) stop("the log prior is not finite")
    if (init == 3) warning("tau hit its bound")
    init
  }
  for (cores in c(1, 3)) {
    expect_error(sample_chains(flaky, list(1, 2, 3), 3, cores),
                 "^Chain 2 failed: the log prior is not finite$")
    expect_warning(res <- sample_chains(flaky, list(1, 4, 3), 3, cores),
                   "^Chain 3: tau hit its bound$")
    expect_identical(res, list(1, 4, 3))
  }
  # in the session, the chains after a failure are not run
  ran <- new.env()
  ran$inits <- numeric()
  counting <- function(init) {
    ran$inits <- c(ran$inits, init)
    flaky(init)
  }
  expect_error(sample_chains(counting, list(1, 2, 3), 3, 1), "^Chain 2 failed")
  expect_identical(ran$inits, c(1, 2))
  expect_error(sample_chains(flaky, list(1, 2), 3, 1), "`inits` must be a list of 3")
  expect_error(sample_chains(flaky, list(1), 1, 1, backend = "threads"), "`backend`")
})

# A runner that records its process id, then sleeps unless told to fail.
sleeper <- function(dir) {
  env <- new.env(parent = globalenv())
  env$dir <- dir
  local(function(init) {
    writeLines("", file.path(dir, paste0("worker-", Sys.getpid())))
    if (identical(init, "fail")) {
      Sys.sleep(0.5)
      stop("failed on purpose")
    }
    Sys.sleep(30)
    writeLines("", file.path(dir, paste0("done-", Sys.getpid())))
    init
  }, envir = env)
}

worker_pids <- function(dir) {
  as.integer(sub("worker-", "", list.files(dir, pattern = "^worker-")))
}

test_that("when one chain fails the other workers are stopped, none left behind", {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self"), "needs /proc to see processes")
  for (backend in c("fork", "psock")) {
    dir <- withr::local_tempdir()
    expect_error(sample_chains(sleeper(dir), list("a", "fail", "b"), 3, 3,
                               backend = backend),
                 "Chain 2 failed: failed on purpose")
    pids <- worker_pids(dir)
    expect_length(pids, 3)
    expect_true(all_stopped(pids), label = backend)
    expect_length(list.files(dir, pattern = "^done-"), 0)
  }
})

test_that("an interrupt stops every worker", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self"), "needs /proc to see processes")
  rscript <- file.path(R.home("bin"), "Rscript")
  for (backend in c("fork", "psock")) {
    dir <- withr::local_tempdir()
    script <- file.path(dir, "run.R")
    writeLines(c(
      sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
      sprintf("dir <- %s", deparse(dir)),
      "writeLines(as.character(Sys.getpid()), file.path(dir, 'parent'))",
      "sleeper <- ", deparse(sleeper),
      sprintf("quorvel:::sample_chains(sleeper(dir), list(1, 2), 2, 2, backend = '%s')",
              backend)), script)
    system2(rscript, c("--vanilla", shQuote(script)), wait = FALSE, stdout = FALSE,
            stderr = FALSE)
    # wait (bounded) for both workers to start
    for (i in 1:200) {
      if (length(worker_pids(dir)) == 2L && file.exists(file.path(dir, "parent"))) break
      Sys.sleep(0.1)
    }
    expect_length(worker_pids(dir), 2)
    parent <- as.integer(readLines(file.path(dir, "parent")))
    tools::pskill(parent, tools::SIGINT)
    for (i in 1:200) {
      if (!process_alive(parent)) break
      Sys.sleep(0.1)
    }
    expect_false(process_alive(parent), label = paste(backend, "parent"))
    expect_true(all_stopped(worker_pids(dir)), label = paste(backend, "workers"))
    expect_length(list.files(dir, pattern = "^done-"), 0)
  }
})

test_that("R-hat is near 1 for dispersed chains of a well-posed problem", {
  skip_on_cran()
  pr <- small_problem(n = 100, p = 4, seed = 14)
  run_one <- native_runner(pr, n_draws = 1000, burn = 500)
  set.seed(15)
  res <- sample_chains(run_one, disperse_inits(ls_start(pr), 4), 4, 2)
  tab <- diagnostics_table(native_chain_fit(res))
  expect_true(all(tab[c(paste0("x", 1:4), "sigma"), "rhat"] < 1.01))
  expect_lt(tab["tau", "rhat"], 1.02)
  expect_true(all(tab[c(paste0("x", 1:4), "sigma"), "ess_bulk"] > 400))
})

test_that("R-hat exceeds 1.01 when two chains start far apart with a short burn-in", {
  pr <- small_problem(n = 100, p = 4, seed = 16)
  run_one <- native_runner(pr, n_draws = 100, burn = 0)
  start <- ls_start(pr)
  inits <- list(modifyList(start, list(tau = 1e-6)), modifyList(start, list(tau = 50)))
  set.seed(17)
  res <- sample_chains(run_one, inits, 2, 1)
  fit <- native_chain_fit(res)
  tab <- diagnostics_table(fit)
  expect_gt(tab["tau", "rhat"], 1.01)
  expect_warning(warn_diagnostics(fit), "R-hat above 1.01 for [0-9]+ of 6 parameters \\(tau")
})

test_that("chains on a user's cluster or a future plan equal the forked chains", {
  skip_on_cran()
  pr <- small_problem(n = 40, p = 3, seed = 12)
  fit_on <- function(...) {
    set.seed(9)
    suppressWarnings(quorvel(pr$X, drop(pr$Y), n_draws = 100, burn = 30, chains = 3, ...))
  }
  local_fit <- fit_on(cores = 2)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  has <- function() requireNamespace("quorvel", quietly = TRUE)
  environment(has) <- globalenv()
  if (!all(unlist(parallel::clusterCall(cl, has)))) {
    expect_error(fit_on(cluster = cl), "quorvel is not installed on nodes 1, 2 of `cluster`")
    parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  }
  on_cluster <- fit_on(cluster = cl)
  expect_identical(on_cluster$draws, local_fit$draws)
  expect_identical(on_cluster$tau, local_fit$tau)

  # a failing chain is reported, and the cluster is left clean for the next run
  run_one <- function(init) {
    if (init == 2) stop("bad start")
    Sys.sleep(0.2 * init)
    runif(1)
  }
  expect_error(sample_chains(run_one, list(1, 2, 3, 4), 4, cluster = cl), "Chain 2 failed: bad start")
  set.seed(3)
  good <- sample_chains(function(init) c(init, runif(1)), list(1, 2, 3), 3, cluster = cl)
  set.seed(3)
  same <- sample_chains(function(init) c(init, runif(1)), list(1, 2, 3), 3, cores = 1)
  expect_identical(good, same)

  # results an interrupted fit left in the sockets (here one made by hand, as
  # a chain still running at the interrupt returns it) are skipped, and the
  # cluster answers its next call with that call's result
  send_call <- utils::getFromNamespace("sendCall", "parallel")
  send_call(cl[[1]], function() "stale", list(), tag = c(0, 1))
  expect_identical(fit_on(cluster = cl)$draws, local_fit$draws)
  expect_identical(unlist(parallel::clusterCall(cl, function() "fresh")), c("fresh", "fresh"))

  expect_error(fit_on(cluster = "somewhere"), "`cluster` must be NULL, a cluster")
  stopped <- parallel::makePSOCKcluster(1)
  parallel::stopCluster(stopped)
  expect_error(fit_on(cluster = stopped), "The nodes of `cluster` cannot be reached.*stopCluster")
  skip_if_not_installed("future")
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  expect_identical(fit_on(cluster = "future")$draws, local_fit$draws)
  future::plan("multisession", workers = 2)
  expect_identical(fit_on(cluster = "future")$draws, local_fit$draws)
})
