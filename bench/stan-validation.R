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
# every predictor centred and scaled to unit sd): Gaussian likelihood,
# Gamma(nu0/2, rate s0/2) on the noise precision (the fit's defaults
# s0 = nu0 = 0 make it the improper 1/precision), the built-in log prior with
# global scale tau on the penalized coefficients (all of them here), a
# half-normal on tau. It is written in bench/stan/shrinkage.stan.
#
# For each data set (MASS::Boston, medv ~ .; mtcars, mpg ~ .) and prior
# (laplace, horseshoe) it fits quorvel with its default settings, a longer
# chain with the default update, and the default settings with the
# independence update, and compares posterior means and sds of every
# coefficient (intercept included, on the data scale), sigma and tau with
# Stan's: z = difference / sqrt(MCSE_quorvel^2 + MCSE_stan^2), the MCSEs from
# effective sample sizes (coda::effectiveSize; for an sd, the delta method on
# the second central moment). It prints a summary table and writes all
# z-scores to bench/stan/results.md.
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
  quorvel_deps(extra = c("coda", "MASS"))
  quorvel_install(file.path(tempdir(), "quorvel-stan-lib"))
}
for (pkg in c("rstan", "coda", "MASS")) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    stop("This script needs the package ", pkg, " (for rstan on Debian: ",
         "apt-get install r-cran-rstan).", call. = FALSE)
  }
}
library(quorvel)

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
use_fit <- exists("quorvel", mode = "function")

# One set of draws on the data scale: intercept, coefficients, sigma, tau.
draw_table <- function(beta, sigma, tau, x, y) {
  colnames(beta) <- colnames(x)
  cbind("(Intercept)" = mean(y) - drop(beta %*% colMeans(x)), beta, sigma = sigma, tau = tau)
}

# quorvel's draws. Through quorvel() when the package has it; otherwise the
# native routine with the arguments that function prepares.
run_quorvel <- function(pb, prior, n_draws = 2000, burn = 1000, update = "random_walk") {
  if (use_fit) {
    fit <- withCallingHandlers(
      quorvel(pb$formula, data = pb$data, prior = prior, n_draws = n_draws, burn = burn,
              tau_update = update),
      warning = function(w) {
        cat("   quorvel warned:", conditionMessage(w), "\n")
        invokeRestart("muffleWarning")
      })
    d <- cbind(fit$draws, sigma = fit$sigma, tau = fit$tau)
    return(list(draws = d, accept = fit$tau_info$accept, step = fit$tau_info$step))
  }
  mf <- model.frame(pb$formula, pb$data)
  y <- model.response(mf)
  x <- model.matrix(pb$formula, mf)[, -1, drop = FALSE]
  xs <- scale(x)
  ys <- drop(scale(y))
  beta_hat <- drop(qr.coef(qr(xs), ys))
  sigma_init <- sqrt(sum(qr.resid(qr(xs), ys)^2) / (nrow(x) - ncol(x) - 1)) * sd(y)
  lt <- function(l) {
    t <- exp(l)
    u <- beta_hat / t
    lp <- if (prior == "laplace") -sum(abs(u)) else sum(log(log1p(2 / u^2)))
    lp - length(u) * l + dnorm(t, log = TRUE)
  }
  tau0 <- exp(optimize(lt, c(log(1e-6), log(1e3)), maximum = TRUE)$maximum)
  if (update == "independence") tau0 <- min(max(tau0, 1e-4), 0.1)
  res <- .Call("quorvel_sample", matrix(y), x, beta_hat, rep(0, ncol(x)), rep(1, ncol(x)),
               priors[[prior]], NULL, sigma_init, 0, 0, as.integer(n_draws),
               as.integer(burn), 1L, tau0, FALSE, if (update == "random_walk") 1L else 0L,
               NA_real_, 0.44, PACKAGE = "quorvel")
  list(draws = draw_table(res$beta, drop(res$sigma), drop(res$vglobal), x, y),
       accept = res$tau_accept, step = res$tau_step)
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
  chains <- lapply(seq_len(4), function(k) {
    e <- as.array(fit)[, k, ]
    beta <- sweep(e[, paste0("beta[", seq_len(ncol(x)), "]"), drop = FALSE], 2, sdy / sdx, "*")
    draw_table(beta, e[, "sigma"] * sdy, e[, "tau"], x, y)
  })
  list(chains = chains, divergent = divergent)
}

# Posterior mean and sd of each column with their Monte Carlo standard errors.
# chains: a list of draw matrices with the same columns.
moments_mcse <- function(chains) {
  all <- do.call(rbind, chains)
  mu <- colMeans(all)
  ess <- function(f) {
    coda::effectiveSize(coda::mcmc.list(lapply(chains, function(ch) coda::mcmc(f(ch)))))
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
      rows[[length(rows) + 1L]] <- data.frame(
        data = pname, prior = prior, run = r$label,
        max_z_mean = max(abs(cmp$z_mean)), max_z_sd = max(abs(cmp$z_sd)),
        worst = cmp$parameter[worst],
        tau_stan = sm["tau", "mean"], tau_quorvel = qm["tau", "mean"],
        accept = qr$accept, step = qr$step, ess_tau = qm["tau", "ess"],
        stan_divergent = st$divergent)
      cat(sprintf("   %-48s max|z| mean %5.1f  sd %5.1f  (worst %s)  tau %.4f vs %.4f\n",
                  r$label, max(abs(cmp$z_mean)), max(abs(cmp$z_sd)), cmp$parameter[worst],
                  qm["tau", "mean"], sm["tau", "mean"]))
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
  sprintf("| %s | %s | %s | %.1f | %.1f | %s | %.4f | %.4f | %.2f | %s | %.0f |",
          r$data, r$prior, r$run, r$max_z_mean, r$max_z_sd, r$worst, r$tau_stan,
          r$tau_quorvel, r$accept, if (is.na(r$step)) "-" else sprintf("%.3f", r$step),
          r$ess_tau)
}
summary_lines <- c(
  "| data | prior | quorvel run | max \\|z\\| mean | max \\|z\\| sd | worst | tau Stan | tau quorvel | accept | step | ESS tau |",
  "|---|---|---|---:|---:|---|---:|---:|---:|---:|---:|",
  vapply(split(tab, seq_len(nrow(tab))), fmt_row, ""))
cat("\n", summary_lines, sep = "\n")
cat(sprintf("\nquorvel driven through %s; Stan: 4 chains of %d iterations (half warm-up).\n",
            if (use_fit) "quorvel()" else "the native routine quorvel_sample", stan_iter))

out <- file.path("bench", "stan", "results.md")
writeLines(c("# quorvel against Stan: every z-score",
             "",
             sprintf("Written by bench/stan-validation.R%s on %s; quorvel through %s;",
                     if (quick) " --quick" else "", format(Sys.Date()),
                     if (use_fit) "quorvel()" else "the native routine"),
             sprintf("Stan 4 chains of %d iterations (half warm-up). z = difference over", stan_iter),
             "the combined Monte Carlo standard error.",
             "", "## Summary", "", summary_lines, "", "## Per parameter", details), out)
cat("All z-scores written to", out, "\n")
