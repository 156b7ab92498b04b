# Checks quorvel's posterior against Stan's on the same model.
#
#   Rscript bench/stan-validation.R [--quick] [--cores=N] [--only="PROBLEM;..."] [LIB]
#
# LIB is a library holding the quorvel build to use; without it this checkout
# is installed into a private library first. Needs rstan (Debian:
# r-cran-rstan) and MASS; compiling the Stan model takes about a minute the
# first time, after which it is cached in R's user cache directory. Stan's
# four chains run on N cores (default 1, one chain after another, so that the
# run stays one heavy process); --quick runs shorter chains.
#
# The model, on the standardized scale where quorvel samples (response and
# every predictor centred and scaled to unit sd): Gaussian likelihood with an
# intercept of flat prior, Gamma(nu0/2, rate s0/2) on the noise precision
# (the fit's defaults s0 = nu0 = 0 make it the improper 1/precision), the
# built-in log prior (or, for the prior function, a Student t with 3 degrees
# of freedom) with global scale tau on the penalized coefficients (all of
# them here), a half-normal on tau. It is written in
# bench/stan/shrinkage.stan. Stan's draws are carried to the data scale by
# the exact linear map of the standardization, intercept included.
#
# Cases: MASS::Boston (medv ~ .) and mtcars (mpg ~ .) with the Laplace and
# horseshoe priors, fitted with the elliptical update (its defaults, a longer
# chain, the independence update of tau) and with the default coordinate
# update and slice update of tau (defaults, 4 chains, and a longer run);
# simulated (n, p) = (100, 10) data with each built-in prior and the t prior
# as a user function (elliptical and coordinate updates); a sparse
# (1000, 100) horseshoe problem, an AR(0.9) design at (200, 20) and at
# (1000, 100) (horseshoe and Laplace, the blocked update) and a fit with
# more predictors than observations, (50, 80) with s0 = nu0 = 1 in both
# quorvel and Stan (default updates). For each it compares posterior means
# and sds of every coefficient (intercept included, on the data scale),
# sigma and tau with Stan's: z = difference / sqrt(MCSE_quorvel^2 +
# MCSE_stan^2), the MCSEs from rank-normalized bulk effective sample sizes
# over the chains (rstan::ess_bulk; for an sd, the delta method on the second
# central moment).
#
# With nothing penalized (penalize = FALSE) the posterior is known exactly:
# the coefficients are multivariate t around least squares with
# df = n - p - 1, scale matrix s^2 (X'X)^-1 (X with its intercept column), so
# sd_j = sqrt(s^2 (X'X)^-1_jj df / (df - 2)), and sigma^2 is inverse gamma
# with shape df/2 and scale rss/2, so E[sigma^2] = rss / (n - p - 3). Those
# quorvel fits are checked against lm() on the same data, z = difference over
# quorvel's MCSE alone. It prints summary tables and writes all z-scores to
# bench/stan/results.md.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
cores_arg <- grep("^--cores=", args, value = TRUE)
stan_cores <- if (length(cores_arg)) as.integer(sub("^--cores=", "", cores_arg[1L])) else 1L
lib_arg <- args[!grepl("^--", args)]
source(file.path("tools", "deps.R"))
if (length(lib_arg)) {
  .libPaths(c(lib_arg[1], .libPaths()))
} else {
  quorvel_deps(extra = "MASS")
  quorvel_install(file.path(tempdir(), "quorvel-stan-lib"))
}
for (pkg in c("rstan", "MASS")) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    stop("This script needs the package ", pkg, " (for rstan on Debian: ",
         "apt-get install r-cran-rstan).", call. = FALSE)
  }
}
library(quorvel)
if (!"progress" %in% names(formals(quorvel:::quorvel.default))) {
  stop("The quorvel build in use predates the sampler this script checks (the one ",
       "with the intercept drawn per draw); install the current checkout.", call. = FALSE)
}

source(file.path("bench", "common.R"))
use_rstan()

# ---------------------------------------------------------------------------
# The Stan model writes the horseshoe approximation as u = sqrt(2) q cot(phi)
# with q ~ U(0, 1) and phi ~ U(0, pi). Check that form against the closed form
# before trusting it: the density of u given q follows from phi's uniform law
# by the change of variables phi = atan2(sqrt(2) q, u) (its derivative taken
# numerically, so nothing about Cauchy laws is assumed), and its integral
# over q must be log(1 + 2/u^2) / (2 sqrt(2) pi), itself a proper density.
mixture_density <- function(u) {
  given_q <- function(q) {
    h <- 1e-6 * max(abs(u), 1e-3)
    dphi <- (atan2(sqrt(2) * q, u + h) - atan2(sqrt(2) * q, u - h)) / (2 * h)
    abs(dphi) / pi
  }
  integrate(given_q, 0, 1, rel.tol = 1e-9, subdivisions = 1000L)$value
}
closed_form <- function(u) log1p(2 / u^2) / (2 * sqrt(2) * pi)
u_grid <- c(-3, 1e-4, 1e-2, 0.1, 0.5, 1, 2, 5, 20, 100)
rel_err <- vapply(u_grid, function(u) mixture_density(u) / closed_form(u) - 1, numeric(1))
total <- 2 * integrate(closed_form, 0, Inf, rel.tol = 1e-10)$value
cat(sprintf("Horseshoe form of the Stan model vs closed form: max relative difference %.1e over u in %s;",
            max(abs(rel_err)), paste(u_grid, collapse = ", ")),
    sprintf("the closed form integrates to %.8f\n", total))
if (max(abs(rel_err)) > 1e-6 || abs(total - 1) > 1e-6) {
  stop("The Stan form of the horseshoe approximation does not match its closed form.",
       call. = FALSE)
}

# ---------------------------------------------------------------------------
stan_file <- file.path("bench", "stan", "shrinkage.stan")
cache <- file.path(tools::R_user_dir("quorvel", "cache"),
                   paste0("shrinkage-", unname(tools::md5sum(stan_file)), ".rds"))
model <- if (file.exists(cache)) readRDS(cache) else {
  cat("Compiling the Stan model...\n")
  sm <- stan_model(stan_file)
  dir.create(dirname(cache), recursive = TRUE, showWarnings = FALSE)
  saveRDS(sm, cache)
  sm
}

# Simulated problems as data frames for the formula interface: columns x1..xp
# (iid N(0, 1), or AR(1) across columns), the first coefficients `b`, the rest 0.
simulated <- function(n, p, b, rho = 0, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  if (rho > 0) for (j in 2:p) x[, j] <- rho * x[, j - 1L] + sqrt(1 - rho^2) * x[, j]
  colnames(x) <- paste0("x", seq_len(p))
  beta <- numeric(p)
  beta[seq_along(b)] <- b
  data.frame(y = drop(x %*% beta) + rnorm(n), x)
}
ten <- c(3, -3, 2, -2, 1.5, -1.5, 1, -1, 0.5, -0.5)
problems <- list(
  Boston = list(formula = medv ~ ., data = MASS::Boston),
  mtcars = list(formula = mpg ~ ., data = mtcars),
  "sim (100, 10)" = list(formula = y ~ ., data = simulated(100, 10, c(2, -1.5, 1, 0.5, 0, 0, 0.25),
                                                          seed = 11)),
  "sparse (1000, 100)" = list(formula = y ~ ., data = simulated(1000, 100, ten, seed = 12)),
  "AR(0.9) (200, 20)" = list(formula = y ~ ., data = simulated(200, 20, ten[1:6], rho = 0.9,
                                                              seed = 13)),
  "p > n (50, 80)" = list(formula = y ~ ., data = simulated(50, 80, c(3, -2, 2, -1.5, 1),
                                                           seed = 14), s0 = 1, nu0 = 1),
  "AR(0.9) (1000, 100)" = list(formula = y ~ ., data = simulated(1000, 100, ten, rho = 0.9,
                                                                seed = 15))
)
# A prior given as a function: the Student t with 3 degrees of freedom, scale tau.
t3_prior <- function(beta, scale) sum(dt(beta / scale, df = 3, log = TRUE) - log(scale))
priors <- c(horseshoe = 1L, laplace = 2L, normal = 3L, cauchy = 4L, "t3 function" = 5L)
quorvel_prior <- function(prior) if (prior == "t3 function") t3_prior else prior
stan_iter <- if (quick) 2500L else 6000L   # per chain, half of it warm-up
long_draws <- if (quick) 10000L else 40000L

# Runs of quorvel: the elliptical update as the earlier default (one chain),
# and the coordinate update with the slice update of tau, the default now.
old_runs <- list(
  list(label = "elliptical + random walk, 2000 draws, burn 1000",
       args = list(beta_update = "elliptical", tau_update = "random_walk", chains = 1)),
  list(label = sprintf("elliptical + random walk, %d draws, burn 2000", long_draws),
       args = list(beta_update = "elliptical", tau_update = "random_walk", chains = 1,
                   n_draws = long_draws, burn = 2000)),
  list(label = "elliptical + independence, 2000 draws, burn 1000",
       args = list(beta_update = "elliptical", tau_update = "independence", chains = 1)))
new_default <- list(label = "coordinate + slice, defaults (4 x 2000, burn 1000)", args = list())
new_long <- list(label = sprintf("coordinate + slice, 4 x %d, burn 2000", long_draws / 4),
                 args = list(n_draws = long_draws / 4, burn = 2000))
user_runs <- list(
  list(label = "elliptical + random walk, 4 x 2000 (default for a function)", args = list()),
  list(label = "coordinate + slice, 4 x 2000", args = list(beta_update = "coordinate")))
cases <- c(
  unlist(lapply(c("Boston", "mtcars"), function(d) lapply(c("laplace", "horseshoe"), function(pr)
    list(data = d, prior = pr, iter = stan_iter, runs = c(old_runs, list(new_default, new_long)))
  )), recursive = FALSE),
  lapply(names(priors), function(pr)
    list(data = "sim (100, 10)", prior = pr, iter = stan_iter,
         runs = if (pr == "t3 function") user_runs else
           list(old_runs[[1L]], new_default))),
  list(list(data = "sparse (1000, 100)", prior = "horseshoe", iter = if (quick) 1000L else 2000L,
            runs = list(new_default)),
       list(data = "AR(0.9) (200, 20)", prior = "horseshoe", iter = stan_iter,
            runs = list(new_default, new_long)),
       list(data = "p > n (50, 80)", prior = "horseshoe", iter = stan_iter,
            runs = list(new_default, new_long))),
  # The default there is the blocked update (correlated columns).
  lapply(c("horseshoe", "laplace"), function(pr)
    list(data = "AR(0.9) (1000, 100)", prior = pr, iter = if (quick) 1000L else 2000L,
         runs = list(list(label = "auto (blocked) + slice, defaults (4 x 2000, burn 1000)",
                          args = list()),
                     list(label = "blocked + slice, 4 x 5000, burn 1000",
                          args = list(beta_update = "blocked", n_draws = 5000))))))
# --only="NAME;NAME": the cases of those problems only (results to results-subset.md).
only_arg <- grep("^--only=", args, value = TRUE)
if (length(only_arg)) {
  keep <- strsplit(sub("^--only=", "", only_arg[1L]), ";", fixed = TRUE)[[1]]
  cases <- Filter(function(cs) cs$data %in% keep, cases)
}

# quorvel's draws on the data scale, through quorvel(), as a list of one
# draws matrix per chain.
run_quorvel <- function(pb, prior, args, penalize = NULL) {
  fit <- withCallingHandlers(
    do.call(quorvel, c(list(pb$formula, data = pb$data, prior = quorvel_prior(prior),
                            penalize = penalize, progress = FALSE,
                            s0 = pb$s0 %||% 0, nu0 = pb$nu0 %||% 0), args)),
    warning = function(w) {
      cat("   quorvel warned:", conditionMessage(w), "\n")
      invokeRestart("muffleWarning")
    })
  a <- as.array(fit)
  list(chains = lapply(seq_len(dim(a)[2L]), function(k) a[, k, ]),
       accept = fit$tau_info$accept, step = fit$tau_info$step,
       update = paste(fit$settings$beta_update, fit$tau_info$update))
}
`%||%` <- function(a, b) if (is.null(a)) b else a

run_stan <- function(pb, prior, iter) {
  mf <- model.frame(pb$formula, pb$data)
  y <- model.response(mf)
  x <- model.matrix(pb$formula, mf)[, -1, drop = FALSE]
  sdy <- sd(y)
  sdx <- apply(x, 2, sd)
  data <- list(n = nrow(x), p = ncol(x), X = scale(x), y = drop(scale(y)), m = ncol(x),
               pen = seq_len(ncol(x)), prior = priors[[prior]], s0 = pb$s0 %||% 0,
               nu0 = pb$nu0 %||% 0)
  fit <- sampling(model, data = data, chains = 4, cores = stan_cores,
                  iter = iter, seed = 20261222, refresh = 0,
                  control = list(adapt_delta = 0.95))
  sp <- get_sampler_params(fit, inc_warmup = FALSE)
  divergent <- sum(vapply(sp, function(s) sum(s[, "divergent__"]), numeric(1)))
  # Back to the data scale: y = mean(y) + sdy * y_std and
  # x_j = mean(x_j) + sdx_j * x_std_j turn alpha_std + x_std' beta_std into
  # alpha + x' beta with beta_j = sdy beta_std_j / sdx_j and
  # alpha = mean(y) + sdy alpha_std - mean(x)' beta.
  chains <- lapply(seq_len(4), function(k) {
    e <- as.array(fit)[, k, ]
    beta <- sweep(e[, paste0("beta[", seq_len(ncol(x)), "]"), drop = FALSE], 2, sdy / sdx, "*")
    colnames(beta) <- colnames(x)
    alpha <- mean(y) + sdy * e[, "alpha"] - drop(beta %*% colMeans(x))
    cbind("(Intercept)" = alpha, beta, sigma = e[, "sigma"] * sdy, tau = e[, "tau"])
  })
  list(chains = chains, divergent = divergent)
}

# Posterior mean and sd of each column with their Monte Carlo standard errors,
# from rank-normalized bulk ESS. chains: a list of draw matrices with the same
# columns.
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
  const <- s == 0  # a frozen tau: no Monte Carlo error of its own
  data.frame(mean = mu, se_mean = ifelse(const, 0, s / sqrt(ess_mean)), sd = s,
             se_sd = ifelse(const, 0, sd_sq / sqrt(ess_sq) / (2 * s)),
             ess = ifelse(const, 0, ess_mean))
}

compare <- function(q, s) {
  data.frame(parameter = rownames(q),
             z_mean = (q$mean - s$mean) / sqrt(q$se_mean^2 + s$se_mean^2),
             z_sd = (q$sd - s$sd) / sqrt(q$se_sd^2 + s$se_sd^2),
             ess = q$ess, row.names = NULL)
}

rows <- list()
details <- character()
stan_secs <- 0
set.seed(20261222)
for (cs in cases) {
  pname <- cs$data
  prior <- cs$prior
  pb <- problems[[pname]]
  cat(sprintf("\n%s, %s prior\n", pname, prior))
  t0 <- proc.time()[["elapsed"]]
  st <- run_stan(pb, prior, cs$iter)
  sm <- moments_mcse(st$chains)
  took <- proc.time()[["elapsed"]] - t0
  stan_secs <- stan_secs + took
  cat(sprintf("   Stan: %d draws, %d divergent, min ESS %.0f, %.0f s\n",
              sum(vapply(st$chains, nrow, 1L)), st$divergent, min(sm$ess), took))
  for (r in cs$runs) {
    qr <- run_quorvel(pb, prior, r$args)
    qm <- moments_mcse(lapply(qr$chains, function(ch) ch[, rownames(sm), drop = FALSE]))
    cmp <- compare(qm, sm)
    worst <- which.max(pmax(abs(cmp$z_mean), abs(cmp$z_sd)))
    icpt <- cmp$parameter == "(Intercept)"
    rows[[length(rows) + 1L]] <- data.frame(
      data = pname, prior = prior, run = r$label,
      max_z_mean = max(abs(cmp$z_mean)), max_z_sd = max(abs(cmp$z_sd)),
      worst = cmp$parameter[worst],
      z_icpt_mean = cmp$z_mean[icpt], z_icpt_sd = cmp$z_sd[icpt],
      tau_stan = sm["tau", "mean"], tau_quorvel = qm["tau", "mean"],
      accept = qr$accept, step = qr$step, ess_tau = qm["tau", "ess"],
      min_ess = min(qm$ess, na.rm = TRUE), stan_divergent = st$divergent,
      stan_iter = cs$iter)
    cat(sprintf(paste("   %-56s max|z| mean %5.1f  sd %5.1f  (worst %s)  intercept z %.1f, %.1f",
                      " tau %.4f vs %.4f\n"),
                r$label, max(abs(cmp$z_mean)), max(abs(cmp$z_sd)), cmp$parameter[worst],
                cmp$z_mean[icpt], cmp$z_sd[icpt], qm["tau", "mean"], sm["tau", "mean"]))
    details <- c(details, sprintf("\n### %s, %s prior: %s\n", pname, prior, r$label),
                 sprintf("Stan: 4 chains of %d iterations, %d divergent transitions. quorvel (%s): tau acceptance %.2f.\n",
                         cs$iter, st$divergent, qr$update, qr$accept),
                 "| parameter | Stan mean | Stan sd | z mean | z sd | ESS |",
                 "|---|---:|---:|---:|---:|---:|",
                 sprintf("| %s | %.4g | %.4g | %.2f | %.2f | %.0f |", cmp$parameter,
                         sm$mean, sm$sd, cmp$z_mean, cmp$z_sd, cmp$ess))
  }
}
tab <- do.call(rbind, rows)

fmt_row <- function(r) {
  sprintf("| %s | %s | %s | **%.1f** | %.1f | %.1f | %s | %.1f | %.1f | %.4f | %.4f | %.2f | %s | %.0f | %.0f | %d |",
          r$data, r$prior, r$run, max(r$max_z_mean, r$max_z_sd), r$max_z_mean, r$max_z_sd,
          r$worst, r$z_icpt_mean, r$z_icpt_sd, r$tau_stan, r$tau_quorvel, r$accept,
          if (is.na(r$step)) "-" else sprintf("%.3f", r$step), r$ess_tau, r$min_ess,
          r$stan_divergent)
}
summary_lines <- c(
  paste("| data | prior | quorvel run | max \\|z\\| | max \\|z\\| mean | max \\|z\\| sd | worst |",
        "z intercept mean | z intercept sd | tau Stan | tau quorvel | accept | step | ESS tau |",
        "min ESS | Stan divergent |"),
  "|---|---|---|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  vapply(split(tab, seq_len(nrow(tab))), fmt_row, ""))
cat("\n", summary_lines, sep = "\n")
cat(sprintf("\nquorvel driven through quorvel(); Stan: 4 chains (half of each warm-up), %.0f s in all.\n",
            stan_secs))

# ---------------------------------------------------------------------------
# Nothing penalized: quorvel against the exact flat-prior posterior from lm().
exact_flat <- function(pb) {
  fit <- lm(pb$formula, data = pb$data)
  X <- model.matrix(fit)
  n <- nrow(X)
  p <- ncol(X) - 1L
  df <- n - p - 1
  rss <- sum(residuals(fit)^2)
  s2 <- rss / df
  a <- df / 2
  b <- rss / 2
  sd_beta <- sqrt(s2 * diag(chol2inv(qr.R(qr(X)))) * df / (df - 2))
  data.frame(mean = c(coef(fit), "sigma^2" = b / (a - 1)),
             sd = c(sd_beta, "sigma^2" = sqrt(b^2 / ((a - 1)^2 * (a - 2)))))
}
flat_rows <- list()
flat_details <- character()
flat_runs <- list(
  list(label = "defaults (4 x 2000, burn 1000)", args = list()),
  list(label = sprintf("4 x %d, burn 2000", long_draws / 4),
       args = list(n_draws = long_draws / 4, burn = 2000)))
for (pname in c("Boston", "mtcars")) {
  pb <- problems[[pname]]
  ex <- exact_flat(pb)
  for (r in flat_runs) {
    qr <- run_quorvel(pb, "horseshoe", r$args, penalize = FALSE)
    qm <- moments_mcse(lapply(qr$chains, function(ch) {
      cbind(ch[, setdiff(rownames(ex), "sigma^2"), drop = FALSE], "sigma^2" = ch[, "sigma"]^2)
    }))
    z_mean <- (qm$mean - ex$mean) / qm$se_mean
    z_sd <- (qm$sd - ex$sd) / qm$se_sd
    worst <- which.max(pmax(abs(z_mean), abs(z_sd)))
    flat_rows[[length(flat_rows) + 1L]] <- data.frame(
      data = pname, run = r$label, max_z_mean = max(abs(z_mean)),
      max_z_sd = max(abs(z_sd)), worst = rownames(ex)[worst],
      z_icpt_mean = z_mean[1], z_icpt_sd = z_sd[1],
      z_s2 = z_mean[nrow(ex)], rel_sd = max(abs(qm$sd / ex$sd - 1)), min_ess = min(qm$ess))
    cat(sprintf("   flat prior, %s, %-36s max|z| mean %4.1f  sd %4.1f  (worst %s)\n",
                pname, r$label, max(abs(z_mean)), max(abs(z_sd)), rownames(ex)[worst]))
    flat_details <- c(flat_details, sprintf("\n### %s, nothing penalized: %s\n", pname, r$label),
                      "| parameter | exact mean | exact sd | z mean | z sd | ESS |",
                      "|---|---:|---:|---:|---:|---:|",
                      sprintf("| %s | %.4g | %.4g | %.2f | %.2f | %.0f |", rownames(ex),
                              ex$mean, ex$sd, z_mean, z_sd, qm$ess))
  }
}
flat_tab <- do.call(rbind, flat_rows)
flat_lines <- c(
  paste("| data | quorvel run | max \\|z\\| mean | max \\|z\\| sd | worst |",
        "z intercept mean | z intercept sd | z E[sigma^2] | max rel. error sd | min ESS |"),
  "|---|---|---:|---:|---|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | %.1f | %.1f | %s | %.1f | %.1f | %.1f | %.4f | %.0f |",
          flat_tab$data, flat_tab$run, flat_tab$max_z_mean, flat_tab$max_z_sd, flat_tab$worst,
          flat_tab$z_icpt_mean, flat_tab$z_icpt_sd, flat_tab$z_s2, flat_tab$rel_sd,
          flat_tab$min_ess))
cat("\nNothing penalized, against the exact posterior (z over quorvel's MCSE):\n",
    flat_lines, sep = "\n")

out <- file.path("bench", "stan", if (length(only_arg)) "results-subset.md" else "results.md")
writeLines(c("# quorvel against Stan: every z-score",
             "",
             sprintf("Written by bench/stan-validation.R%s on %s; quorvel through quorvel();",
                     if (quick) " --quick" else "", format(Sys.Date())),
             "Stan 4 chains (half of each warm-up; the length per case in the details). z = difference over",
             "the combined Monte Carlo standard error (rank-normalized bulk ESS); in the",
             "flat-prior part, over quorvel's alone, against the exact posterior from lm().",
             "", "## Summary", "", summary_lines,
             "", "## Nothing penalized, against the exact posterior", "", flat_lines,
             "", "## Per parameter", details, flat_details), out)
cat("All z-scores written to", out, "\n")
