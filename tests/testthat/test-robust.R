# The native routine under stress: user prior functions that misbehave,
# garbage collections while the sampler holds R objects, R's exits through
# the native frames, and runs too large to allocate.

robust_problem <- small_problem(n = 20, p = 3, seed = 5)

robust_run <- function(f, nsamps = 2L, burn = -1L, seed = 1, ...) {
  pr <- robust_problem
  set.seed(seed)
  call_native(pr$Y, pr$X, beta_hat = pr$beta_hat, user_prior_function = f,
              nsamps = nsamps, burn = burn, ...)
}

log_normal <- function(b, s) sum(stats::dnorm(b, 0, s, log = TRUE))

expect_cpp_error <- function(expr, class, pattern) {
  err <- tryCatch({ force(expr); NULL }, error = function(e) e)
  expect_s3_class(err, "error")
  expect_identical(class(err), c(class, "C++Error", "error", "condition"))
  expect_match(conditionMessage(err), pattern, ignore.case = TRUE)
}

test_that("a misbehaving prior function ends the run with the documented error", {
  cases <- list(
    list(function(b, s) stop("prior failed here"), "Rcpp::eval_error", "prior failed here"),
    list(function(b, s) c(0, 0), "Rcpp::not_compatible", "single value"),
    list(function(b, s) NULL, "Rcpp::not_compatible", "single value"),
    list(function(b, s) "0", "Rcpp::not_compatible", "compatible with requested type"),
    list(function(b, s) list(0), "Rcpp::not_compatible", "compatible with requested type"),
    list(function(b, s) sum, "Rcpp::not_compatible", "compatible with requested type"),
    list(function() 0, "Rcpp::eval_error", "unused argument"),
    list(function(b, s, extra) extra, "Rcpp::eval_error", "extra"),
    # A returned error condition is taken as the function's error.
    list(function(b, s) simpleError("returned, not signalled"), "Rcpp::eval_error",
         "returned, not signalled")
  )
  for (case in cases) expect_cpp_error(robust_run(case[[1]]), case[[2]], case[[3]])
  # The session goes on as before.
  expect_named(robust_run(log_normal), c("loops", "sigma", "vglobal", "beta"))
})

test_that("a prior that draws random numbers keeps runs reproducible", {
  noisy <- function(b, s) log_normal(b, s) + stats::rnorm(1, sd = 1e-3)
  first <- robust_run(noisy, seed = 4)
  seed_first <- .Random.seed
  second <- robust_run(noisy, seed = 4)
  expect_identical(second, first)
  expect_identical(.Random.seed, seed_first)
  set.seed(4)
  expect_false(identical(.Random.seed, seed_first))

  # Failing after some draws: the same generator state every time, and one
  # that includes the draws.
  failing <- function() {
    calls <- 0
    function(b, s) {
      calls <<- calls + 1
      if (calls == 1500) stop("enough")
      stats::runif(1)
    }
  }
  end_state <- function() {
    set.seed(9)
    try(robust_run(failing(), nsamps = 3L, seed = 9), silent = TRUE)
    .Random.seed
  }
  state <- end_state()
  expect_identical(end_state(), state)
  set.seed(9)
  expect_false(identical(.Random.seed, state))
})

test_that("garbage collections while the sampler holds R objects change nothing", {
  calls <- 0
  heavy <- function(b, s) {
    calls <<- calls + 1
    junk <- lapply(1:20, function(i) numeric(500))
    if (calls %% 100 == 0) gc()
    log_normal(b, s) + 0 * length(junk)
  }
  expect_identical(robust_run(heavy, nsamps = 1L), robust_run(log_normal, nsamps = 1L))
  expect_gt(calls, 1000)

  # A collection at every allocation (every 1000th with a user function,
  # which allocates at each of its calls).
  for (case in list(list(f = NULL, step = 1), list(f = log_normal, step = 1000))) {
    plain <- robust_run(case$f, nsamps = 1L)
    on.exit(gctorture(FALSE), add = TRUE)
    gctorture2(case$step)
    tortured <- robust_run(case$f, nsamps = 1L)
    gctorture(FALSE)
    expect_identical(tortured, plain)
  }
})

test_that("the sampler can be called from inside a prior function", {
  pr <- small_problem(n = 10, p = 2, seed = 8)
  inner_results <- list()
  recursive <- function(b, s) {
    if (length(inner_results) < 5 && stats::runif(1) < 0.01) {
      inner_results[[length(inner_results) + 1]] <<-
        call_native(pr$Y, pr$X, beta_hat = pr$beta_hat, nsamps = 2L)
    }
    log_normal(b, s)
  }
  first <- robust_run(recursive, nsamps = 2L, seed = 3)
  inner_first <- inner_results
  inner_results <- list()
  expect_identical(robust_run(recursive, nsamps = 2L, seed = 3), first)
  expect_identical(inner_results, inner_first)
  expect_length(inner_first, 5)
  expect_equal(dim(inner_first[[1]]$beta), c(2L, 2L))
  expect_equal(dim(first$beta), c(2L, 3L))

  # An inner run that fails ends the outer run with the inner run's message.
  failing_inner <- function(b, s) call_native(pr$Y, as.vector(pr$X))
  expect_cpp_error(robust_run(failing_inner), "Rcpp::eval_error", "not a matrix")
})

rss_mb <- function() {
  gc()
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

test_that("R exits through the routine leave no native copies behind", {
  skip_if_not(file.exists("/proc/self/status"), "needs /proc/self/status")
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "ASan holds freed memory in quarantine")
  pr <- small_problem(n = 20, p = 1, seed = 6)
  X <- matrix(stats::rnorm(5e5), ncol = 1)  # 4 MB per native copy
  # An exiting warning handler leaves the coercion of the complex response.
  warned <- function(expr) tryCatch(expr, warning = function(w) conditionMessage(w))
  conversion <- function() warned(call_native(X + 1i, X, nsamps = 1L))
  # ... or the conversion of a user prior's complex value, mid-run.
  prior_value <- function() warned(call_native(X[, 1, drop = FALSE] * 2, X, nsamps = 1L,
                                               user_prior_function = function(b, s) 1i))
  # ... or R's error reading the message of a returned condition that has none.
  no_message <- function(b, s) structure(list(message = NULL), class = c("error", "condition"))
  malformed <- function() tryCatch(call_native(X[, 1, drop = FALSE] * 2, X, nsamps = 1L,
                                               user_prior_function = no_message),
                                   error = function(e) conditionMessage(e))
  for (leave in list(conversion, prior_value, malformed)) {
    expect_match(leave(), "imaginary parts discarded|character vector")
    # A leaked copy would grow the process by 4 MB a call, 180 MB over 45
    # calls; the allocator alone moves it by up to a few tens of MB.
    before <- rss_mb()
    for (k in 1:45) leave()
    expect_lt(rss_mb() - before, 90)
  }
  # The same exits as errors, with warnings made errors.
  withr_warn <- options(warn = 2)
  on.exit(options(withr_warn), add = TRUE)
  expect_error(call_native(pr$Y, pr$X, nsamps = 1e10), "coercion to integer range")
  options(withr_warn)
  expect_named(call_native(pr$Y, pr$X, nsamps = 1L), c("loops", "sigma", "vglobal", "beta"))
})

test_that("runs too large to allocate or count are refused before any work", {
  pr <- small_problem(n = 20, p = 2, seed = 7)
  x1 <- pr$X[, 1, drop = FALSE]
  expect_cpp_error(call_native(pr$Y, pr$X, nsamps = .Machine$integer.max),
                   "Rcpp::exception", "iterations")
  # The stores alone would hold 2e9 x 4 doubles: refused for memory where the
  # allocator would have promised it and the system killed R instead.
  mem_gb <- if (file.exists("/proc/meminfo")) {
    as.numeric(gsub("[^0-9]", "", grep("^MemTotal:", readLines("/proc/meminfo"), value = TRUE))) / 2^20
  } else NA
  skip_if(is.na(mem_gb) || mem_gb > 150, "needs a machine with less than 150 GB")
  expect_cpp_error(call_native(pr$Y, x1, nsamps = 2000000000L), "Rcpp::exception",
                   "memory.*nsamps = 2000000000")
  expect_cpp_error(call_native(pr$Y[1:2, , drop = FALSE], matrix(0, 2, 60000), nsamps = 1L),
                   "Rcpp::exception", "memory.*p = 60000")
  # A response of no rows and 2^31 - 1 columns has per-column statistics of 16 GB.
  expect_cpp_error(call_native(matrix(numeric(0), 0, .Machine$integer.max), pr$X, nsamps = 1L),
                   "Rcpp::exception", "memory.*0 x 2147483647 `Y`")
})

test_that("coefficient vectors of the wrong length fail with size or index errors", {
  pr <- small_problem(n = 20, p = 3, seed = 7)
  cases <- list(
    list(penalize = c(1, 1, 1, 1), class = "std::out_of_range", pattern = "out of bounds"),
    list(beta_hat = c(0, 0), class = "std::out_of_range", pattern = "out of bounds"),
    list(beta_hat = rep(0, 5), class = "std::logic_error", pattern = "incompatible"),
    list(beta_dev = c(0, 0, 0, 0), class = "std::logic_error", pattern = "incompatible")
  )
  for (case in cases) {
    args <- c(list(pr$Y, pr$X), case[setdiff(names(case), c("class", "pattern"))],
              list(nsamps = 2L))
    expect_cpp_error(utils::capture.output(do.call(call_native, args)), case$class, case$pattern)
  }
})
