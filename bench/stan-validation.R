# Checks quorvel's posterior against Stan's on the same model.
#
#   Rscript bench/stan-validation.R [--quick] [LIB]
#
# LIB is a library holding the quorvel build to use; without it this checkout
# is installed into a private library first. Needs rstan (Debian:
# r-cran-rstan) and MASS; compiling the Stan model takes about a minute the
# first time, after which it is cached in R's user cache directory. The full
# run takes several minutes, --quick about a third of that with shorter
# chains.
#
# The model, on the standardized scale where quorvel samples (response and
# every predictor centred and scaled to unit sd): Gaussian likelihood with an
# intercept of flat prior, Gamma(nu0/2, rate s0/2) on the noise precision
# (the fit's defaults s0 = nu0 = 0 make it the improper 1/precision), the
# built-in log prior with global scale tau on the penalized coefficients (all
# of them here), a half-normal on tau. It is written in
# bench/stan/shrinkage.stan. Stan's draws are carried to the data scale by
# the exact linear map of the standardization, intercept included.
#
# For each data set (MASS::Boston, medv ~ .; mtcars, mpg ~ .) and prior
# (laplace, horseshoe) it fits quorvel with its default settings, a longer
# chain with the default update, and the default settings with the
# independence update, and compares posterior means and sds of every
# coefficient (intercept included, on the data scale), sigma and tau with
# Stan's: z = difference / sqrt(MCSE_quorvel^2 + MCSE_stan^2), the MCSEs from
# rank-normalized bulk effective sample sizes (rstan::ess_bulk; for an sd,
# the delta method on the second central moment).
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
lib_arg <- setdiff(args, "--quick")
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

# Debian's BH package leaves Boost's headers in /usr/include; rstan looks for
# them inside BH, so give it a BH whose include folder points there.
local({
  if (!nzchar(system.file("include", "boost", "version.hpp", package = "BH")) &&
      file.exists("/usr/include/boost/version.hpp")) {
    shim <- file.path(tempdir(), "bh-shim")
    dir.create(file.path(shim, "BH", "include"), recursive = TRUE, showWarnings = FALSE)
    file.copy(system.file(package = "BH"), shim, recursive = TRUE)
    file.symlink("/usr/include/boost", file.path(shim, "BH", "include", "boost"))
    .libPaths(c(shim, .libPaths()))
  }
})
suppressPackageStartupMessages(library(rstan))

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

problems <- list(
  Boston = list(formula = medv ~ ., data = MASS::Boston),
  mtcars = list(formula = mpg ~ ., data = mtcars)
)
priors <- c(laplace = 2L, horseshoe = 1L)
stan_iter <- if (quick) 2500L else 6000L   # per chain, half of it warm-up
long_draws <- if (quick) 10000L else 40000L

# quorvel's draws on the data scale, through quorvel() (the native routines
# quorvel_quorvel and quorvel_sample keep an older model, with the intercept
# fixed at the centre of the data, and are not what quorvel() runs).
run_quorvel <- function(pb, prior, n_draws = 2000, burn = 1000, update = "random_walk",
                        penalize = NULL) {
  fit <- withCallingHandlers(
    quorvel(pb$formula, data = pb$data, prior = prior, penalize = penalize,
            n_draws = n_draws, burn = burn, tau_update = update, progress = FALSE),
    warning = function(w) {
      cat("   quorvel warned:", conditionMessage(w), "\n")
      invokeRestart("muffleWarning")
    })
  list(draws = as.matrix(fit), accept = fit$tau_info$accept, step = fit$tau_info$step)
}

run_stan <- function(pb, prior) {
  mf <- model.frame(pb$formula, pb$data)
  y <- model.response(mf)
  x <- model.matrix(pb$formula, mf)[, -1, drop = FALSE]
  sdy <- sd(y)
  sdx <- apply(x, 2, sd)
  data <- list(n = nrow(x), p = ncol(x), X = scale(x), y = drop(scale(y)), m = ncol(x),
               pen = seq_len(ncol(x)), prior = priors[[prior]], s0 = 0, nu0 = 0)
  fit <- sampling(model, data = data, chains = 4, cores = min(4L, parallel::detectCores()),
                  iter = stan_iter, seed = 20261222, refresh = 0,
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
set.seed(20261222)
for (pname in names(problems)) {
  for (prior in names(priors)) {
    pb <- problems[[pname]]
    cat(sprintf("\n%s, %s prior\n", pname, prior))
    t0 <- proc.time()[["elapsed"]]
    st <- run_stan(pb, prior)
    sm <- moments_mcse(st$chains)
    cat(sprintf("   Stan: %d draws, %d divergent, min ESS %.0f, %.0f s\n",
                sum(vapply(st$chains, nrow, 1L)), st$divergent, min(sm$ess),
                proc.time()[["elapsed"]] - t0))
    runs <- list(
      list(label = "random walk, defaults (2000 draws, burn 1000)",
           n_draws = 2000, burn = 1000, update = "random_walk"),
      list(label = sprintf("random walk, %d draws, burn 2000", long_draws),
           n_draws = long_draws, burn = 2000, update = "random_walk"),
      list(label = "independence, defaults (2000 draws, burn 1000)",
           n_draws = 2000, burn = 1000, update = "independence"))
    for (r in runs) {
      qr <- run_quorvel(pb, prior, r$n_draws, r$burn, r$update)
      qm <- moments_mcse(list(qr$draws[, rownames(sm), drop = FALSE]))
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
        stan_divergent = st$divergent)
      cat(sprintf(paste("   %-48s max|z| mean %5.1f  sd %5.1f  (worst %s)  intercept z %.1f, %.1f",
                        " tau %.4f vs %.4f\n"),
                  r$label, max(abs(cmp$z_mean)), max(abs(cmp$z_sd)), cmp$parameter[worst],
                  cmp$z_mean[icpt], cmp$z_sd[icpt], qm["tau", "mean"], sm["tau", "mean"]))
      details <- c(details, sprintf("\n### %s, %s prior: %s\n", pname, prior, r$label),
                   sprintf("Stan: %d divergent transitions. quorvel: tau acceptance %.2f.\n",
                           st$divergent, qr$accept),
                   "| parameter | Stan mean | Stan sd | z mean | z sd | ESS |",
                   "|---|---:|---:|---:|---:|---:|",
                   sprintf("| %s | %.4g | %.4g | %.2f | %.2f | %.0f |", cmp$parameter,
                           sm$mean, sm$sd, cmp$z_mean, cmp$z_sd, cmp$ess))
    }
  }
}
tab <- do.call(rbind, rows)

fmt_row <- function(r) {
  sprintf("| %s | %s | %s | %.1f | %.1f | %s | %.1f | %.1f | %.4f | %.4f | %.2f | %s | %.0f |",
          r$data, r$prior, r$run, r$max_z_mean, r$max_z_sd, r$worst, r$z_icpt_mean,
          r$z_icpt_sd, r$tau_stan, r$tau_quorvel, r$accept,
          if (is.na(r$step)) "-" else sprintf("%.3f", r$step), r$ess_tau)
}
summary_lines <- c(
  paste("| data | prior | quorvel run | max \\|z\\| mean | max \\|z\\| sd | worst |",
        "z intercept mean | z intercept sd | tau Stan | tau quorvel | accept | step | ESS tau |"),
  "|---|---|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|",
  vapply(split(tab, seq_len(nrow(tab))), fmt_row, ""))
cat("\n", summary_lines, sep = "\n")
cat(sprintf("\nquorvel driven through quorvel(); Stan: 4 chains of %d iterations (half warm-up).\n",
            stan_iter))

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
  list(label = "defaults (2000 draws, burn 1000)", n_draws = 2000, burn = 1000),
  list(label = sprintf("%d draws, burn 2000", long_draws), n_draws = long_draws, burn = 2000))
for (pname in names(problems)) {
  pb <- problems[[pname]]
  ex <- exact_flat(pb)
  for (r in flat_runs) {
    qr <- run_quorvel(pb, "horseshoe", r$n_draws, r$burn, penalize = FALSE)
    d <- cbind(qr$draws[, setdiff(rownames(ex), "sigma^2"), drop = FALSE],
               "sigma^2" = qr$draws[, "sigma"]^2)
    qm <- moments_mcse(list(d))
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

out <- file.path("bench", "stan", "results.md")
writeLines(c("# quorvel against Stan: every z-score",
             "",
             sprintf("Written by bench/stan-validation.R%s on %s; quorvel through quorvel();",
                     if (quick) " --quick" else "", format(Sys.Date())),
             sprintf("Stan 4 chains of %d iterations (half warm-up). z = difference over", stan_iter),
             "the combined Monte Carlo standard error (rank-normalized bulk ESS); in the",
             "flat-prior part, over quorvel's alone, against the exact posterior from lm().",
             "", "## Summary", "", summary_lines,
             "", "## Nothing penalized, against the exact posterior", "", flat_lines,
             "", "## Per parameter", details, flat_details), out)
cat("All z-scores written to", out, "\n")
