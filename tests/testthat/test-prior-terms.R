# A user prior given term by term, prior_terms(fun): the posterior it
# samples, how it mixes where the joint form does not, and its checks.

# AR(0.9) columns, three effects among 20: the design on which the elliptical
# update of a joint prior function is stuck.
ar_design <- function(n = 200, p = 20, rho = 0.9, seed = 11) {
  set.seed(seed)
  z <- matrix(rnorm(n * p), n, p)
  x <- z
  for (j in 2:p) x[, j] <- rho * x[, j - 1] + sqrt(1 - rho^2) * z[, j]
  colnames(x) <- paste0("x", seq_len(p))
  b <- numeric(p)
  b[c(2, 9, 15)] <- c(1.5, -1, 0.7)
  list(x = x, y = drop(x %*% b) + rnorm(n))
}

normal_terms <- function(u, tau) dnorm(u, log = TRUE) - log(tau)

test_that("a fixed normal prior given term by term gives the exact posterior, by every update", {
  skip_on_cran()
  skip_if_not_installed("posterior")
  v <- 0.3^2
  # Each term depends on tau beyond its scale (beta_j ~ N(0, v) whatever tau):
  # a scale move that assumed the terms of the scaled set cancel would bias
  # the coefficients.
  fixed <- prior_terms(function(u, tau) dnorm(u * tau, 0, sqrt(v), log = TRUE))
  x <- as.matrix(swiss[, -1])
  y <- swiss$Fertility
  ex <- exact_fixed_normal(x, y, v)
  for (upd in c("coordinate", "mixed", "elliptical")) {
    set.seed(5)
    fit <- suppressWarnings(quorvel(x, y, prior = fixed, n_draws = 5000, burn = 500,
                                    beta_update = upd, progress = FALSE))
    expect_equal(fit$settings$beta_update, upd)
    std <- fit$draws[, -1] * rep(apply(x, 2, sd) / sd(y), each = nrow(fit$draws))
    mcse <- apply(std, 2, sd) / sqrt(fit$diagnostics[colnames(x), "ess_bulk"])
    z <- (colMeans(std) - ex$beta) / mcse
    sig <- fit$sigma / sd(y)
    z <- c(z, sigma = (mean(sig) - ex$sigma) /
             (sd(sig) / sqrt(fit$diagnostics["sigma", "ess_bulk"])))
    expect_true(all(abs(z) < 4), label = paste(upd, names(z)[which.max(abs(z))],
                                               round(max(abs(z)), 2)))
  }
})

test_that("the normal prior term by term samples the posterior of the built-in normal prior", {
  skip_if_not_installed("posterior")
  d <- sparse_data(100, 10, seed = 43)
  fits <- lapply(list("normal", prior_terms(normal_terms)), function(prior) {
    set.seed(9)
    suppressWarnings(quorvel(d$x, d$y, prior = prior, n_draws = 4000, burn = 500,
                             progress = FALSE))
  })
  expect_identical(fits[[2]]$prior$name, "terms")
  expect_equal(fits[[2]]$settings$beta_update, fits[[1]]$settings$beta_update)
  expect_equal(fits[[2]]$tau_info$update, "slice")
  a <- cbind(as.matrix(fits[[1]]), tau = fits[[1]]$tau)
  b <- cbind(as.matrix(fits[[2]]), tau = fits[[2]]$tau)
  z <- vapply(colnames(a), function(j) ess_z2(a[, j], b[, j]), numeric(1))
  expect_true(all(abs(z) < 4), label = paste(names(z)[which.max(abs(z))], round(max(abs(z)), 2)))
})

test_that("the built-in priors written as terms follow the built-in chains, in both state forms", {
  # The same density gives the same slice decisions and Metropolis steps, so
  # the chains agree up to rounding (the built-in sweep leaves out the
  # constant -log(tau), the built-in scale move cancels the scaled terms).
  terms <- list(
    horseshoe = function(u, tau) log(log1p(2 / u^2)) - log(tau),
    laplace = function(u, tau) -abs(u) - log(tau),
    normal = function(u, tau) -u^2 / 2 - log(tau),
    cauchy = function(u, tau) -log1p(u^2) - log(tau)
  )
  designs <- list(gram = sparse_data(80, 8, seed = 52),
                  residual = sparse_data(25, 60, seed = 53))
  for (form in names(designs)) {
    d <- designs[[form]]
    for (name in names(terms)) {
      # (the same update for both: auto may give the built-in prior the
      # blocked one, which terms have no local variances for)
      update <- if (form == "gram") "mixed" else "coordinate"
      fits <- lapply(list(name, prior_terms(terms[[name]])), function(prior) {
        set.seed(8)
        suppressWarnings(quorvel(d$x, d$y, prior = prior, s0 = 1, nu0 = 1, n_draws = 150,
                                 burn = 100, chains = 2, progress = FALSE,
                                 beta_update = update))
      })
      label <- paste(name, form, fits[[2]]$settings$beta_update)
      expect_identical(fits[[2]]$settings$state_form, form)
      expect_equal(fits[[2]]$draws, fits[[1]]$draws, tolerance = 1e-8, label = label)
      expect_equal(fits[[2]]$tau, fits[[1]]$tau, tolerance = 1e-8, label = label)
      expect_equal(fits[[2]]$sigma, fits[[1]]$sigma, tolerance = 1e-8, label = label)
    }
  }
})

test_that("on an AR(0.9) design the terms mix where the joint function's elliptical update is stuck", {
  skip_on_cran()
  d <- ar_design()
  hs_terms <- prior_terms(function(u, tau) log(log1p(2 / u^2)) - log(tau))
  hs_joint <- function(beta, scale) sum(log(log1p(2 / (beta / scale)^2)) - log(scale))
  fit <- function(prior) {
    set.seed(3)
    suppressWarnings(quorvel(d$x, d$y, prior = prior, n_draws = 1000, burn = 500,
                             progress = FALSE))
  }
  terms <- fit(hs_terms)
  joint <- fit(hs_joint)
  expect_equal(joint$settings$beta_update, "elliptical")
  expect_true(terms$settings$beta_update %in% c("coordinate", "mixed"))
  coef_rows <- colnames(d$x)
  ess_terms <- min(terms$diagnostics[coef_rows, "ess_bulk"])
  ess_joint <- min(joint$diagnostics[coef_rows, "ess_bulk"])
  # the joint form's chains have not mixed ...
  expect_lt(ess_joint, 100)
  # ... the terms' have, with many times its effective sample size
  expect_lte(max(terms$diagnostics[, "rhat"]), 1.05)
  expect_gt(ess_terms, 200)
  expect_gt(ess_terms, 5 * ess_joint)
})

test_that("a fit is reproducible under set.seed, for any cores, with a prior that draws", {
  d <- sparse_data(60, 6, seed = 44)
  # The value ignores the draw, but the draw comes from the session's
  # generator: the sampler hands the state over around each call.
  drawing <- prior_terms(function(u, tau) normal_terms(u, tau) + 0 * runif(1))
  run <- function(prior, seed = 1, cores = 1) {
    set.seed(seed)
    suppressWarnings(quorvel(d$x, d$y, prior = prior, n_draws = 100, burn = 50, chains = 2,
                             cores = cores, progress = FALSE))
  }
  a <- run(drawing)
  for (other in list(run(drawing), run(drawing, cores = 2))) {
    expect_identical(other$draws, a$draws)
    expect_identical(other$tau, a$tau)
    expect_identical(other$sigma, a$sigma)
  }
  expect_false(identical(run(drawing, seed = 2)$draws, a$draws))
  # the function's draws advance the sampler's stream
  expect_false(identical(run(prior_terms(normal_terms))$draws, a$draws))
})

test_that("the function's draws come from the run's stream, after the sampler's", {
  d <- sparse_data(40, 4, seed = 51)
  drawn <- new.env()
  drawn$u <- numeric()
  recording <- prior_terms(function(u, tau) {
    drawn$u <- c(drawn$u, runif(1))
    normal_terms(u, tau)
  })
  # one chain runs on the session's generator: every number the start, the
  # sampler and the function use is a position in this stream
  set.seed(12)
  stream <- runif(2e5)
  set.seed(12)
  suppressWarnings(quorvel(d$x, d$y, prior = recording, n_draws = 20, burn = 10, chains = 1,
                           beta_update = "coordinate", progress = FALSE))
  pos <- match(drawn$u, stream)
  expect_false(anyNA(pos))
  expect_false(anyDuplicated(pos) > 0)
  # Each slice draw of the 30 sweeps of 4 coefficients draws its level and
  # bracket between calls, so the function's numbers skip the sampler's; a
  # function that read a stale generator state would take the numbers right
  # after its own previous ones (and the sampler would replay them).
  gaps <- diff(pos)
  expect_true(all(gaps > 0))
  expect_gte(sum(gaps > 1), 30 * 4)
})

test_that("the function gets a double scalar in the sweep and all m terms in the tau update", {
  d <- sparse_data(60, 6, seed = 45)
  pen <- c(TRUE, TRUE, FALSE, TRUE, TRUE, FALSE)
  seen <- new.env()
  seen$len <- integer()
  seen$ok <- TRUE
  spy <- prior_terms(function(u, tau) {
    seen$len <- c(seen$len, length(u))
    seen$ok <- seen$ok && is.double(u) && is.null(dim(u)) && is.double(tau) &&
      length(tau) == 1L && tau > 0
    normal_terms(u, tau)
  })
  set.seed(2)
  fit <- suppressWarnings(quorvel(d$x, d$y, prior = spy, penalize = pen, n_draws = 20,
                                  burn = 10, chains = 1, beta_update = "coordinate",
                                  progress = FALSE))
  expect_true(seen$ok)
  expect_setequal(unique(seen$len), c(1L, sum(pen)))
  # about 6 scalar calls per penalized coefficient and sweep
  per_sweep <- sum(seen$len == 1L) / (30 * sum(pen))
  expect_gt(per_sweep, 3)
  expect_lt(per_sweep, 12)
  expect_output(print(fit), "user-supplied log prior given term by term on 4 of 6")
})

test_that("prior_terms() refuses what is no function of u and tau", {
  cases <- list(
    list(3, "`fun` must be a function `function\\(u, tau\\)`.*not 3"),
    list("dnorm", "`fun` must be a function"),
    list(function(u) 0, "`fun` must take two arguments, `u`.*and `tau`; it takes 1")
  )
  for (cs in cases) expect_error(prior_terms(cs[[1]]), cs[[2]])
  # two arguments, or dots, are enough; a builtin too
  expect_s3_class(prior_terms(function(...) 0), "quorvel_prior_terms")
  expect_s3_class(prior_terms(`+`), "quorvel_prior_terms")
  expect_output(print(prior_terms(normal_terms)), "term by term.*\\n.*dnorm")
  expect_error(quorvel(mpg ~ wt, data = mtcars, prior = list(normal_terms)),
               "`prior` must be one of .*prior_terms\\(fun\\)")
})

test_that("a function that is wrong at the start is refused before the run, naming `prior`", {
  d <- sparse_data(60, 4, seed = 46)
  cases <- list(
    list(function(u, tau) 0, "one log density term per coefficient.*given 4 values of `u`, it returned 1"),
    list(function(u, tau) as.character(u), "numeric vector of log density terms.*returned a character"),
    list(function(u, tau) NULL, "returned NULL"),
    list(function(u, tau) replace(normal_terms(u, tau), 3, -Inf),
         "finite terms at the start.*-Inf for penalized coefficient 3"),
    list(function(u, tau) rep(NaN, length(u)), "finite terms.*NaN for penalized coefficient 1"),
    list(function(u, tau) stop("no such density"), "failed at the start.*no such density")
  )
  for (cs in cases) {
    expect_error(quorvel(d$x, d$y, prior = prior_terms(cs[[1]]), chains = 1, progress = FALSE),
                 paste0("`prior` \\(made by prior_terms\\(\\)\\).*", cs[[2]]))
  }
  # with a given tau the same checks run there
  expect_error(quorvel(d$x, d$y, prior = prior_terms(function(u, tau) 0), tau = 0.3, chains = 1),
               "tau = 0.3.*given 4 values")
})

test_that("a function that goes wrong during the run stops it cleanly with its reason", {
  d <- sparse_data(60, 4, seed = 47)
  cases <- list(
    # right on all m coefficients (the start), wrong on one
    list(function(u, tau) if (length(u) == 1L) c(0, 0) else normal_terms(u, tau),
         "one log density term per coefficient: given 1 value of `u` it returned 2"),
    list(function(u, tau) if (length(u) == 1L) "0" else normal_terms(u, tau),
         "must return a numeric vector.*it returned a character"),
    list(function(u, tau) if (length(u) == 1L) stop("scalar refused") else normal_terms(u, tau),
         "scalar refused")
  )
  for (cs in cases) {
    set.seed(1)
    expect_error(quorvel(d$x, d$y, prior = prior_terms(cs[[1]]), chains = 1, n_draws = 10,
                         burn = 5, beta_update = "coordinate", progress = FALSE), cs[[2]])
    # the session goes on: its generator works and the next fit runs
    set.seed(1)
    fine <- suppressWarnings(quorvel(d$x, d$y, prior = prior_terms(normal_terms), chains = 1,
                                     n_draws = 10, burn = 5, progress = FALSE))
    expect_true(all(is.finite(fine$draws)))
  }
})

test_that("NaN and NA terms count as minus infinity and are counted and warned about", {
  d <- sparse_data(80, 5, seed = 48)
  bound <- 2.5
  for (missing_value in list(NaN, NA_real_)) {
    # a normal truncated to |u| < bound, NaN (or NA) outside
    truncated <- prior_terms(function(u, tau) {
      ifelse(abs(u) < bound, normal_terms(u, tau), missing_value)
    })
    set.seed(4)
    res <- with_warnings(quorvel(d$x, d$y, prior = truncated, n_draws = 500, burn = 200,
                                 chains = 2, progress = FALSE))
    fit <- res$value
    expect_gt(fit$prior_nan, 0)
    expect_true(any(grepl("`prior` returned NaN or NA in [0-9,]+ evaluations", res$warnings)),
                label = paste(format(missing_value), "warned"))
    # no draw left the support
    std <- fit$draws[, -1] * rep(fit$scales$x / fit$scales$y, each = nrow(fit$draws))
    expect_lt(max(abs(std / fit$tau)), bound)
  }
})

test_that("auto gives the terms the coordinate update where p is large, and tau its slice update", {
  d <- sparse_data(100, 40, seed = 49)
  set.seed(1)
  fit <- suppressWarnings(quorvel(d$x, d$y, prior = prior_terms(normal_terms), n_draws = 50,
                                  burn = 20, chains = 1, progress = FALSE))
  expect_equal(fit$settings$beta_update, "coordinate")
  expect_equal(fit$tau_info$update, "slice")
  # the joint form keeps the elliptical update
  set.seed(1)
  joint <- suppressWarnings(quorvel(d$x, d$y, prior = function(beta, scale) 0, n_draws = 50,
                                    burn = 20, chains = 1, progress = FALSE))
  expect_equal(joint$settings$beta_update, "elliptical")
})

test_that("with nothing penalized the function is not called and the fit is the flat one", {
  d <- sparse_data(50, 4, seed = 50)
  never <- prior_terms(function(u, tau) stop("called with ", length(u), " terms"))
  fits <- lapply(list("horseshoe", never), function(prior) {
    set.seed(6)
    suppressWarnings(quorvel(d$x, d$y, prior = prior, penalize = FALSE, n_draws = 200,
                             burn = 50, chains = 2, progress = FALSE))
  })
  expect_identical(fits[[2]]$draws, fits[[1]]$draws)
  expect_identical(fits[[2]]$sigma, fits[[1]]$sigma)
})
