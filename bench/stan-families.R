# Checks quorvel's logistic and Student-t posteriors against Stan's on the
# same model.
#
#   Rscript bench/stan-families.R [--quick] [--cores=N] [--only="PROBLEM;..."]
#                                 [--stan-only] [LIB]
#
# LIB is a library holding the quorvel build to use; without it this checkout
# is installed into a private library first. Needs rstan (Debian:
# r-cran-rstan) and MASS; compiling the Stan model takes about a minute the
# first time (cached in R's user cache directory). Stan's four chains run on
# N cores (default 1). --stan-only checks the Stan model on its own (the
# normalizers and the prior alone) and runs Stan on every case, without
# quorvel. --quick runs shorter chains.
#
# The model is bench/stan/families.stan, on the standardized scale where
# quorvel samples (predictors centred and scaled to unit sd; for Student-t
# errors the response too): a logistic or Student-t likelihood, a normal
# prior on the intercept, a half-normal on tau, the built-in shrinkage prior
# on every coefficient, with or without the slab
# g(beta/tau)/tau exp(-beta^2/(2 c^2)) / Z(tau/c). Before any fit the
# script checks that model on its own:
#   - each Z against adaptive quadrature of its definition E_g[exp(-(r u)^2/2)];
#   - Stan run on the prior alone (no likelihood): tau must keep its
#     half-normal law (which holds only if -m log Z(tau/c) is right) and
#     beta the law obtained by integrating g(beta/tau)/tau times the slab
#     over tau numerically. z-scores of the probabilities of a few intervals.
#
# Cases: MASS::Pima.tr (type ~ ., n = 200, p = 7) and a simulated sparse
# logistic problem (n, p) = (200, 50), each with the four built-in priors
# without and with the slab (c = 2.5, the binomial default); Student-t
# errors (df 5) on simulated (200, 20) data with outliers, horseshoe-type
# and Laplace priors and the horseshoe-type with a slab; counts of 1 to 8
# trials with an offset (horseshoe-type with the slab, Laplace without);
# Student-t errors with precision weights and an offset; a separable logistic
# problem, (200, 1000), with the default slab (shorter Stan chains: about
# 10 minutes of Stan on 4 cores); MASS::biopsy (integer scores, nearly
# separable) and datasets::esoph (case-control counts, ordered factors). Each quorvel fit is
# compared with Stan's draws carried to the data scale (the exact linear map
# of the standardization): z = difference of posterior means (and sds) over
# the combined Monte Carlo standard error, from rank-normalized bulk ESS
# (rstan::ess_bulk; for an sd the delta method on the second central
# moment), for every coefficient, the intercept, tau and (Student) sigma.
# Writes every z-score to bench/stan/results-families.md.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
source(file.path("bench", "common.R"))
`%||%` <- function(a, b) if (is.null(a)) b else a
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
stan_only <- "--stan-only" %in% args
stan_cores <- as.integer(arg_value("cores", "1"))
lib_arg <- args[!grepl("^--", args)]
if (!stan_only) {
  source(file.path("tools", "deps.R"))
  if (length(lib_arg)) {
    .libPaths(c(lib_arg[1], .libPaths()))
  } else {
    quorvel_deps(extra = "MASS")
    quorvel_install(file.path(tempdir(), "quorvel-stan-lib"))
  }
}
for (pkg in c("rstan", "MASS")) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    stop("This script needs the package ", pkg, " (for rstan on Debian: ",
         "apt-get install r-cran-rstan).", call. = FALSE)
  }
}
if (!stan_only) {
  library(quorvel)
  if (!"family" %in% names(formals(quorvel:::quorvel.default))) {
    stop("The quorvel build in use has no `family` argument; install a build with the ",
         "binomial and Student-t families, or run with --stan-only.", call. = FALSE)
  }
}

use_rstan()

# ---------------------------------------------------------------------------
# The slab's normalizers, Z(r) = E_g[exp(-(r u)^2 / 2)], in closed form (and
# one Gauss-Legendre sum for the horseshoe-type prior), against adaptive
# quadrature of the definition.
erfcx <- function(z) ifelse(z < 20, exp(z^2) * 2 * pnorm(-z * sqrt(2)),
                            (1 - 1 / (2 * z^2) + 3 / (4 * z^4) - 15 / (8 * z^6)) / (z * sqrt(pi)))
gauss_legendre <- function(K, lo, hi) {
  b <- seq_len(K - 1) / sqrt(4 * seq_len(K - 1)^2 - 1)
  J <- matrix(0, K, K)
  J[cbind(1:(K - 1), 2:K)] <- b
  J[cbind(2:K, 1:(K - 1))] <- b
  e <- eigen(J, symmetric = TRUE)
  list(x = lo + (e$values + 1) * (hi - lo) / 2, w = e$vectors[1, ]^2 * (hi - lo))
}
gl <- gauss_legendre(20L, 0, sqrt(2))
prior_codes <- c(horseshoe = 1L, laplace = 2L, normal = 3L, cauchy = 4L)
slab_norm <- function(prior, r) {
  switch(prior,
         horseshoe = vapply(r, function(ri) sum(gl$w * erfcx(gl$x * ri / sqrt(2))) / sqrt(2), 0),
         laplace = sqrt(2 * pi) / (2 * r) * erfcx(1 / (r * sqrt(2))),
         normal = 1 / sqrt(1 + r^2),
         cauchy = erfcx(r / sqrt(2)))
}
# Densities g of u = beta / tau.
prior_density <- list(
  horseshoe = function(u) log1p(2 / u^2) / (2 * sqrt(2) * pi),
  laplace = function(u) exp(-abs(u)) / 2,
  normal = dnorm,
  cauchy = dcauchy)
# Integral of f over (0, b) (f even and integrable, possibly log-singular at 0).
half_integral <- function(f, b) {
  cut <- min(b, 1)
  v <- integrate(f, 0, cut, rel.tol = 1e-10, subdivisions = 1000L)$value
  if (b > cut) v <- v + integrate(f, cut, b, rel.tol = 1e-10, subdivisions = 1000L)$value
  v
}
z_rel <- outer(names(prior_codes), c(0.003, 0.05, 0.4, 1, 4, 30), Vectorize(function(pr, r) {
  g <- prior_density[[pr]]
  2 * half_integral(function(u) g(u) * exp(-(r * u)^2 / 2), Inf) / slab_norm(pr, r) - 1
}))
cat(sprintf("Slab normalizers against adaptive quadrature: largest relative difference %.1e\n",
            max(abs(z_rel))))
if (max(abs(z_rel)) > 1e-6) stop("A slab normalizer does not match its definition.", call. = FALSE)

# ---------------------------------------------------------------------------
stan_file <- file.path("bench", "stan", "families.stan")
cache <- file.path(tools::R_user_dir("quorvel", "cache"),
                   paste0("families-", unname(tools::md5sum(stan_file)), ".rds"))
model <- if (file.exists(cache)) readRDS(cache) else {
  cat("Compiling the Stan model...\n")
  sm <- stan_model(stan_file)
  dir.create(dirname(cache), recursive = TRUE, showWarnings = FALSE)
  saveRDS(sm, cache)
  sm
}

# Stan's data list for a standardized problem. sp: list(family, X, s, trials
# or y), prior name, slab scale (Inf for none), intercept scale (Inf for flat).
stan_data <- function(sp, prior, slab, intercept_scale, tau_scale = 1, likelihood = 1L,
                      df = 5) {
  n <- nrow(sp$X)
  list(n = n, p = ncol(sp$X), X = sp$X, family = if (sp$family == "binomial") 1L else 2L,
       # array(): rstan reads a vector of length 1 as a scalar.
       s = array(if (sp$family == "binomial") as.integer(sp$s) else integer(0)),
       trials = array(if (sp$family == "binomial") as.integer(sp$trials) else integer(0)),
       y = array(if (sp$family == "student") sp$y else numeric(0)),
       w = array(if (sp$family == "student") sp$w else numeric(0)), df = df,
       offset = array(if (is.null(sp$offset)) numeric(n) else sp$offset), m = ncol(sp$X), pen = array(seq_len(ncol(sp$X))),
       prior = prior_codes[[prior]], has_slab = as.integer(is.finite(slab)),
       slab_scale = if (is.finite(slab)) slab else 1,
       flat_intercept = as.integer(!is.finite(intercept_scale)),
       intercept_scale = if (is.finite(intercept_scale)) intercept_scale else 1,
       tau_scale = tau_scale, s0 = 0, nu0 = 0, likelihood = likelihood,
       K = length(gl$x), gx = gl$x, gw = gl$w)
}
run_sampling <- function(data, iter, seed = 20261224, adapt_delta = 0.95) {
  fit <- sampling(model, data = data, chains = 4, cores = stan_cores, iter = iter,
                  seed = seed, refresh = 0,
                  control = list(adapt_delta = adapt_delta, max_treedepth = 12))
  sp <- get_sampler_params(fit, inc_warmup = FALSE)
  list(fit = fit, divergent = sum(vapply(sp, function(s) sum(s[, "divergent__"]), 0)),
       treedepth = sum(vapply(sp, function(s) sum(s[, "treedepth__"] >= 12), 0)))
}

# Posterior mean and sd of each column with their Monte Carlo standard
# errors, from rank-normalized bulk ESS. chains: a list of draw matrices with
# the same columns.
moments_mcse <- function(chains) {
  all <- do.call(rbind, chains)
  mu <- colMeans(all)
  ess <- function(f) {
    fc <- lapply(chains, f)
    vapply(seq_len(ncol(all)), function(j) {
      sims <- vapply(fc, function(ch) ch[, j], numeric(nrow(fc[[1]])))
      if (max(sims) == min(sims)) NA_real_ else rstan::ess_bulk(sims)
    }, numeric(1))
  }
  sq <- function(ch) sweep(ch, 2, mu)^2
  s <- sqrt(colMeans(sweep(all, 2, mu)^2))
  ess_mean <- ess(identity)
  ess_sq <- ess(sq)
  sd_sq <- apply(sweep(all, 2, mu)^2, 2, sd)
  data.frame(mean = mu, se_mean = s / sqrt(ess_mean), sd = s,
             se_sd = sd_sq / sqrt(ess_sq) / (2 * s), ess = ess_mean,
             row.names = colnames(all))
}

# ---------------------------------------------------------------------------
# The Stan model on the prior alone: a binomial family with one observation
# whose likelihood is switched off, five coefficients, tau ~ N+(0, 1). The
# probabilities of intervals of tau (half-normal quantiles) and of |beta_1|
# (from the marginal law of beta, tau integrated out numerically) against
# the Stan draws' frequencies, z over the MCSE of the indicator's mean.
beta_interval_prob <- function(prior, slab, b) {
  g <- prior_density[[prior]]
  inner <- function(tau) {
    vapply(tau, function(t) {
      r <- t / slab
      tilt <- if (is.finite(slab)) function(u) g(u) * exp(-(r * u)^2 / 2) else g
      norm <- if (is.finite(slab)) slab_norm(prior, r) else 1
      2 * half_integral(tilt, b / t) / norm
    }, 0)
  }
  integrate(function(t) 2 * dnorm(t) * inner(t), 0, Inf, rel.tol = 1e-8,
            subdivisions = 1000L)$value
}
prior_iter <- if (quick) 4000L else 20000L
prior_rows <- list()
set.seed(1)
dummy <- list(family = "binomial", X = matrix(rnorm(5), 1, 5), s = 0L, trials = 1L)
for (prior in names(prior_codes)) for (slab in c(Inf, 2.5, 0.5)) {
  st <- run_sampling(stan_data(dummy, prior, slab, intercept_scale = 2.5, likelihood = 0L),
                     prior_iter)
  a <- as.array(st$fit)
  tau <- a[, , "tau"]
  b1 <- abs(a[, , "beta[1]"])
  zs <- function(ind, prob) {
    (mean(ind) - prob) / (sd(as.vector(ind)) / sqrt(rstan::ess_bulk(ind)))
  }
  tq <- qnorm(0.5 + c(0.1, 0.5, 0.9) / 2)
  bq <- c(0.05, 0.3, 1.2)
  z_tau <- vapply(seq_along(tq), function(k) zs(tau < tq[k], c(0.1, 0.5, 0.9)[k]), 0)
  pb <- vapply(bq, function(b) beta_interval_prob(prior, slab, b), 0)
  z_beta <- vapply(seq_along(bq), function(k) zs(b1 < bq[k], pb[k]), 0)
  prior_rows[[length(prior_rows) + 1L]] <- data.frame(
    prior = prior, slab = slab, z_tau_10 = z_tau[1], z_tau_50 = z_tau[2],
    z_tau_90 = z_tau[3], p_beta = paste(sprintf("%.3f", pb), collapse = ", "),
    z_beta_1 = z_beta[1], z_beta_2 = z_beta[2], z_beta_3 = z_beta[3],
    divergent = st$divergent)
  cat(sprintf("prior alone, %-9s slab %-4s tau z %5.1f %5.1f %5.1f  |beta| z %5.1f %5.1f %5.1f  (%d divergent)\n",
              prior, format(slab), z_tau[1], z_tau[2], z_tau[3], z_beta[1], z_beta[2],
              z_beta[3], st$divergent))
}
prior_tab <- do.call(rbind, prior_rows)
prior_lines <- c(
  paste("| prior | slab c | z P(tau < q10) | z P(tau < q50) | z P(tau < q90) |",
        "P(\\|beta\\| < 0.05, 0.3, 1.2) | z | z | z | Stan divergent |"),
  "|---|---:|---:|---:|---:|---|---:|---:|---:|---:|",
  sprintf("| %s | %s | %.1f | %.1f | %.1f | %s | %.1f | %.1f | %.1f | %d |", prior_tab$prior,
          format(prior_tab$slab), prior_tab$z_tau_10, prior_tab$z_tau_50, prior_tab$z_tau_90,
          prior_tab$p_beta, prior_tab$z_beta_1, prior_tab$z_beta_2, prior_tab$z_beta_3,
          prior_tab$divergent))
cat("\n", prior_lines, sep = "\n")

# ---------------------------------------------------------------------------
# The problems, as data frames for the formula interface.
logistic_sparse <- function(n, p, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  b <- c(1.5, -1.5, 1, -1, 0.5, numeric(p - 5))
  data.frame(y = rbinom(n, 1, plogis(-0.5 + drop(x %*% b))), x)
}
student_outliers <- function(n, p, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  b <- c(2, -1.5, 1, -1, 0.5, numeric(p - 5))
  y <- 1 + drop(x %*% b) + rt(n, 5)
  out <- sample.int(n, n %/% 20)
  y[out] <- y[out] + sample(c(-1, 1), length(out), TRUE) * runif(length(out), 8, 15)
  data.frame(y = y, x)
}
# p > n: the classes are separable, and only the slab keeps the posterior
# proper along the separating directions.
logistic_separable <- function(n, p, seed) {
  pr <- make_problem(n, p, 0, seed)
  b <- c(3, -3, 2, -2, 1.5, -1.5, 1, -1, 0.5, -0.5, numeric(p - 10)) / 2
  data.frame(y = rbinom(n, 1, plogis(drop(pr$X %*% b))), pr$X)
}
# Counts of 1 to 8 trials and a known offset; Student-t errors with
# precision weights and an offset: the paths of trials, weights and offsets.
binomial_trials <- function(n, p, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  b <- c(1, -0.8, 0.5, numeric(p - 3))
  m <- sample.int(8, n, replace = TRUE)
  off <- runif(n, -0.5, 0.5)
  s <- rbinom(n, m, plogis(-0.3 + drop(x %*% b) + off))
  list(data = data.frame(s = s, f = m - s, x), offset = off)
}
student_weighted <- function(n, p, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  b <- c(1.5, -1, 0.5, numeric(p - 3))
  w <- runif(n, 0.5, 2)
  off <- rnorm(n)
  list(data = data.frame(y = 1 + drop(x %*% b) + off + rt(n, 5) / sqrt(w), x), weights = w,
       offset = off)
}
bt <- binomial_trials(200, 10, 24)
sw <- student_weighted(200, 10, 25)
problems <- list(
  Pima = list(formula = type ~ ., data = MASS::Pima.tr, family = "binomial"),
  "sparse logistic (200, 50)" = list(formula = y ~ ., data = logistic_sparse(200, 50, 21),
                                     family = "binomial"),
  "Student-t, outliers (200, 20)" = list(formula = y ~ ., data = student_outliers(200, 20, 22),
                                         family = "student"),
  "binomial, 1-8 trials, offset (200, 10)" = list(formula = cbind(s, f) ~ ., data = bt$data,
                                                  family = "binomial", offset = bt$offset),
  "Student-t, weights, offset (200, 10)" = list(formula = y ~ ., data = sw$data,
                                                family = "student", weights = sw$weights,
                                                offset = sw$offset),
  "separable logistic (200, 1000)" = list(formula = y ~ ., data = logistic_separable(200, 1000, 23),
                                          family = "binomial"),
  # Real data: integer scores 1-10, nearly separable; case-control counts
  # with ordered factors.
  biopsy = list(formula = class ~ V1 + V2 + V3 + V4 + V5 + V6 + V7 + V8 + V9,
                data = stats::na.omit(MASS::biopsy[, -1L]), family = "binomial"),
  esoph = list(formula = cbind(ncases, ncontrols) ~ agegp + tobgp + alcgp,
               data = datasets::esoph, family = "binomial"))
# The standardized problem and the map of its draws back to the data scale.
standardized <- function(pb) {
  mf <- model.frame(pb$formula, pb$data)
  yr <- model.response(mf)
  # The model frame's terms: with cbind(s, f) ~ . the formula's dot would
  # take the response's matrix column for a predictor.
  x <- model.matrix(attr(mf, "terms"), mf)[, -1, drop = FALSE]
  off <- pb$offset %||% numeric(nrow(x))
  if (pb$family == "binomial") {
    # Counts: the trials are frequency weights of the centring and scaling,
    # as for the expanded 0/1 rows.
    if (is.matrix(yr)) {
      s <- yr[, 1L]
      m <- yr[, 1L] + yr[, 2L]
    } else {
      s <- if (is.factor(yr)) as.integer(yr == levels(yr)[2L]) else as.integer(yr)
      m <- rep(1L, length(s))
    }
    xbar <- drop(crossprod(m, x)) / sum(m)
    sdx <- sqrt(drop(crossprod(m, sweep(x, 2L, xbar)^2)) / (sum(m) - 1))
    sp <- list(s = s, trials = m, ybar = 0, sdy = 1, offset = off)
  } else {
    # Precision weights, as in the Gaussian fit; the offset leaves the
    # response before it is standardized.
    w <- pb$weights %||% rep(1, nrow(x))
    n <- nrow(x)
    denom <- sum(w) * (n - 1) / n
    xbar <- drop(crossprod(w, x)) / sum(w)
    sdx <- sqrt(drop(crossprod(w, sweep(x, 2L, xbar)^2)) / denom)
    yc <- yr - off
    ybar <- sum(w * yc) / sum(w)
    sdy <- sqrt(sum(w * (yc - ybar)^2) / denom)
    sp <- list(y = (yc - ybar) / sdy, w = w, ybar = ybar, sdy = sdy)
  }
  c(sp, list(family = pb$family, X = sweep(sweep(x, 2L, xbar), 2L, sdx, "/"), xbar = xbar,
             sdx = sdx, names = colnames(x)))
}
# alpha_std + x_std' beta_std = alpha + x' beta on the data scale (times sdy,
# plus ybar, for Student-t): beta_j = sdy beta_std_j / sdx_j,
# alpha = ybar + sdy alpha_std - xbar' beta.
stan_chains <- function(st, sp) {
  a <- as.array(st$fit)
  lapply(seq_len(dim(a)[2L]), function(k) {
    e <- a[, k, ]
    beta <- sweep(e[, paste0("beta[", seq_along(sp$names), "]"), drop = FALSE], 2,
                  sp$sdy / sp$sdx, "*")
    colnames(beta) <- sp$names
    alpha <- sp$ybar + sp$sdy * e[, "alpha"] - drop(beta %*% sp$xbar)
    out <- cbind("(Intercept)" = alpha, beta, tau = e[, "tau"])
    if (sp$family == "student") out <- cbind(out, sigma = e[, "sigma"] * sp$sdy)
    out
  })
}

stan_iter <- if (quick) 2000L else 6000L
# The defaults of quorvel: normal(0, 2.5) on a logistic intercept, flat for
# Student-t errors (given explicitly to both sides all the same).
intercept_prior <- function(family) if (family == "binomial") 2.5 else Inf
cases <- c(
  unlist(lapply(c("Pima", "sparse logistic (200, 50)"), function(d)
    unlist(lapply(names(prior_codes), function(pr) lapply(c(Inf, 2.5), function(slab)
      list(data = d, prior = pr, slab = slab))), recursive = FALSE)), recursive = FALSE),
  lapply(list(c("horseshoe", Inf), c("laplace", Inf), c("horseshoe", 2.5)), function(v)
    list(data = "Student-t, outliers (200, 20)", prior = v[1], slab = as.numeric(v[2]))),
  list(list(data = "binomial, 1-8 trials, offset (200, 10)", prior = "horseshoe", slab = 2.5),
       list(data = "binomial, 1-8 trials, offset (200, 10)", prior = "laplace", slab = Inf),
       list(data = "Student-t, weights, offset (200, 10)", prior = "horseshoe", slab = Inf)),
  list(list(data = "biopsy", prior = "horseshoe", slab = 2.5),
       list(data = "biopsy", prior = "laplace", slab = Inf),
       list(data = "esoph", prior = "horseshoe", slab = 2.5)),
  # Slow for Stan (a 200 x 1000 design, tau poorly identified): shorter chains.
  list(list(data = "separable logistic (200, 1000)", prior = "horseshoe", slab = 2.5,
            iter = if (quick) 1000L else 2000L)))
only_arg <- arg_value("only")
if (!is.null(only_arg)) {
  keep <- strsplit(only_arg, ";", fixed = TRUE)[[1]]
  cases <- Filter(function(cs) cs$data %in% keep, cases)
}
long_draws <- if (quick) 4000L else 10000L
runs <- list(
  list(label = "defaults (4 x 2000, burn 1000)", args = list()),
  list(label = sprintf("4 x %d, burn 2000", long_draws), args = list(n_draws = long_draws,
                                                                     burn = 2000)))

# quorvel's draws on the data scale as one matrix per chain.
run_quorvel <- function(pb, cs, args) {
  fam <- if (pb$family == "binomial") stats::binomial() else quorvel::student(5)
  fit <- withCallingHandlers(
    do.call(quorvel, c(list(pb$formula, data = pb$data, family = fam, prior = cs$prior,
                            slab_scale = cs$slab, intercept_scale = intercept_prior(pb$family),
                            weights = pb$weights, offset = pb$offset, progress = FALSE), args)),
    warning = function(w) {
      cat("   quorvel warned:", conditionMessage(w), "\n")
      invokeRestart("muffleWarning")
    })
  a <- as.array(fit)
  list(chains = lapply(seq_len(dim(a)[2L]), function(k) a[, k, ]))
}

compare <- function(q, s) {
  data.frame(parameter = rownames(s),
             z_mean = (q$mean - s$mean) / sqrt(q$se_mean^2 + s$se_mean^2),
             z_sd = (q$sd - s$sd) / sqrt(q$se_sd^2 + s$se_sd^2),
             ess = q$ess, row.names = NULL)
}

rows <- list()
details <- character()
stan_rows <- list()
stan_secs <- 0
for (cs in cases) {
  pb <- problems[[cs$data]]
  sp <- standardized(pb)
  cat(sprintf("\n%s, %s prior, slab %s\n", cs$data, cs$prior, format(cs$slab)))
  t0 <- proc.time()[["elapsed"]]
  iter <- cs$iter %||% stan_iter
  st <- run_sampling(stan_data(sp, cs$prior, cs$slab, intercept_prior(pb$family)), iter)
  took <- proc.time()[["elapsed"]] - t0
  stan_secs <- stan_secs + took
  sm <- moments_mcse(stan_chains(st, sp))
  rh <- max(summary(st$fit)$summary[, "Rhat"], na.rm = TRUE)
  cat(sprintf("   Stan: %d divergent, %d at max tree depth, min ESS %.0f, max Rhat %.3f, %.0f s\n",
              st$divergent, st$treedepth, min(sm$ess), rh, took))
  stan_rows[[length(stan_rows) + 1L]] <- data.frame(
    data = cs$data, prior = cs$prior, slab = cs$slab, iter = iter, divergent = st$divergent,
    treedepth = st$treedepth, min_ess = min(sm$ess), rhat = rh, secs = took,
    tau = sm["tau", "mean"])
  if (stan_only) next
  for (r in runs) {
    qr <- run_quorvel(pb, cs, r$args)
    qm <- moments_mcse(lapply(qr$chains, function(ch) ch[, rownames(sm), drop = FALSE]))
    cmp <- compare(qm, sm)
    worst <- which.max(pmax(abs(cmp$z_mean), abs(cmp$z_sd)))
    icpt <- cmp$parameter == "(Intercept)"
    rows[[length(rows) + 1L]] <- data.frame(
      data = cs$data, prior = cs$prior, slab = cs$slab, run = r$label,
      max_z_mean = max(abs(cmp$z_mean)), max_z_sd = max(abs(cmp$z_sd)),
      worst = cmp$parameter[worst], z_icpt_mean = cmp$z_mean[icpt],
      z_icpt_sd = cmp$z_sd[icpt], z_tau_mean = cmp$z_mean[cmp$parameter == "tau"],
      tau_stan = sm["tau", "mean"], tau_quorvel = qm["tau", "mean"],
      ess_tau = qm["tau", "ess"], min_ess = min(qm$ess, na.rm = TRUE),
      stan_divergent = st$divergent)
    cat(sprintf("   %-34s max|z| mean %4.1f sd %4.1f (worst %s), intercept z %.1f, %.1f, tau %.4f vs %.4f\n",
                r$label, max(abs(cmp$z_mean)), max(abs(cmp$z_sd)), cmp$parameter[worst],
                cmp$z_mean[icpt], cmp$z_sd[icpt], qm["tau", "mean"], sm["tau", "mean"]))
    details <- c(details,
                 sprintf("\n### %s, %s prior, slab %s: %s\n", cs$data, cs$prior,
                         format(cs$slab), r$label),
                 sprintf("Stan: 4 chains of %d iterations, %d divergent transitions.\n",
                         iter, st$divergent),
                 "| parameter | Stan mean | Stan sd | z mean | z sd | ESS quorvel |",
                 "|---|---:|---:|---:|---:|---:|",
                 sprintf("| %s | %.4g | %.4g | %.2f | %.2f | %.0f |", cmp$parameter,
                         sm$mean, sm$sd, cmp$z_mean, cmp$z_sd, cmp$ess))
  }
}
stan_tab <- do.call(rbind, stan_rows)
stan_lines <- c(
  "| data | prior | slab c | iterations per chain | Stan divergent | at max tree depth | min ESS | max R-hat | seconds | tau |",
  "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | %s | %d | %d | %d | %.0f | %.3f | %.0f | %.4f |", stan_tab$data,
          stan_tab$prior, format(stan_tab$slab), stan_tab$iter, stan_tab$divergent, stan_tab$treedepth,
          stan_tab$min_ess, stan_tab$rhat, stan_tab$secs, stan_tab$tau))
cat("\nStan runs:\n", stan_lines, sep = "\n")
summary_lines <- character()
if (length(rows)) {
  tab <- do.call(rbind, rows)
  summary_lines <- c(
    paste("| data | prior | slab c | quorvel run | max \\|z\\| | max \\|z\\| mean | max \\|z\\| sd |",
          "worst | z intercept mean | z intercept sd | z tau mean | tau Stan | tau quorvel |",
          "ESS tau | min ESS |"),
    "|---|---|---:|---|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|",
    sprintf("| %s | %s | %s | %s | **%.1f** | %.1f | %.1f | %s | %.1f | %.1f | %.1f | %.4f | %.4f | %.0f | %.0f |",
            tab$data, tab$prior, format(tab$slab), tab$run, pmax(tab$max_z_mean, tab$max_z_sd),
            tab$max_z_mean, tab$max_z_sd, tab$worst, tab$z_icpt_mean, tab$z_icpt_sd,
            tab$z_tau_mean, tab$tau_stan, tab$tau_quorvel, tab$ess_tau, tab$min_ess))
  cat("\n", summary_lines, sep = "\n")
}
cat(sprintf("\nStan: 4 chains (half of each warm-up), %.0f s in all.\n",
            stan_secs))

out <- file.path("bench", "stan", if (stan_only) "results-families-stan.md" else
  if (!is.null(only_arg)) "results-families-subset.md" else "results-families.md")
writeLines(c("# quorvel's binomial and Student-t families against Stan: every z-score", "",
             sprintf("Written by bench/stan-families.R%s%s on %s. z = difference over the",
                     if (quick) " --quick" else "", if (stan_only) " --stan-only" else "",
                     format(Sys.Date())),
             "combined Monte Carlo standard error (rank-normalized bulk ESS).", "",
             "## The Stan model on the prior alone", "", prior_lines, "",
             "## Stan runs", "", stan_lines,
             if (length(summary_lines)) c("", "## Summary", "", summary_lines),
             if (length(details)) c("", "## Per parameter", details)), out)
cat("Written to", out, "\n")
