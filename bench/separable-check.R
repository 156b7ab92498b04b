# The separable logistic case of bench/stan-families.R, (200, 1000) with the
# horseshoe-type prior and the default slab (c = 2.5), with longer chains on
# both sides, and two independent quorvel runs compared with each other as a
# yardstick for what the Monte Carlo error of these slowly mixing chains
# really is.
#
#   Rscript bench/separable-check.R [--stan-iter=6000] [--draws=20000] [--cores=4] [LIB]
#
# LIB: a library with the quorvel build; without it this checkout is
# installed into a private library first. Needs rstan; the Stan model is
# bench/stan/families.stan (compiled once, cached as in stan-families.R).
# Prints, for the posterior means of the 1000 coefficients, the intercept
# and tau, how many z-scores exceed 3 and 4 (of N(0, 1) about 2.7 and 0.06
# of 1000 would) for quorvel against Stan and quorvel against quorvel.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
source(file.path("bench", "common.R"))
stan_iter <- as.integer(arg_value("stan-iter", "6000"))
draws <- as.integer(arg_value("draws", "20000"))
cores <- as.integer(arg_value("cores", "4"))
lib_arg <- commandArgs(trailingOnly = TRUE)
lib_arg <- lib_arg[!grepl("^--", lib_arg)]
source(file.path("tools", "deps.R"))
if (length(lib_arg)) .libPaths(c(lib_arg[1], .libPaths())) else
  quorvel_install(file.path(tempdir(), "quorvel-separable-lib"))
library(quorvel)
use_rstan()
stan_file <- file.path("bench", "stan", "families.stan")
cache <- file.path(tools::R_user_dir("quorvel", "cache"),
                   paste0("families-", unname(tools::md5sum(stan_file)), ".rds"))
model <- if (file.exists(cache)) readRDS(cache) else {
  sm <- stan_model(stan_file)
  dir.create(dirname(cache), recursive = TRUE, showWarnings = FALSE)
  saveRDS(sm, cache)
  sm
}

# The same data as the separable case of bench/stan-families.R.
pr <- make_problem(200, 1000, 0, 23)
b <- c(3, -3, 2, -2, 1.5, -1.5, 1, -1, 0.5, -0.5, numeric(990)) / 2
y <- rbinom(200, 1, plogis(drop(pr$X %*% b)))
X <- scale(pr$X)
K <- 20L
gl <- local({
  bb <- seq_len(K - 1) / sqrt(4 * seq_len(K - 1)^2 - 1)
  J <- matrix(0, K, K)
  J[cbind(1:(K - 1), 2:K)] <- bb
  J[cbind(2:K, 1:(K - 1))] <- bb
  e <- eigen(J, symmetric = TRUE)
  list(x = (e$values + 1) * sqrt(2) / 2, w = e$vectors[1, ]^2 * sqrt(2))
})
data <- list(n = 200L, p = 1000L, X = X, family = 1L, s = as.integer(y), trials = rep(1L, 200),
             y = numeric(0), df = 5, offset = numeric(200), m = 1000L, pen = 1:1000, prior = 1L,
             has_slab = 1L, slab_scale = 2.5, flat_intercept = 0L, intercept_scale = 2.5,
             tau_scale = 1, s0 = 0, nu0 = 0, likelihood = 1L, K = K, gx = gl$x, gw = gl$w)
t0 <- proc.time()[["elapsed"]]
sf <- sampling(model, data = data, chains = 4, cores = cores, iter = stan_iter, seed = 7,
               refresh = 0, pars = c("alpha", "beta", "tau"),
               control = list(adapt_delta = 0.95, max_treedepth = 12))
cat(sprintf("Stan: 4 x %d iterations, %.0f s\n", stan_iter, proc.time()[["elapsed"]] - t0))
sa <- as.array(sf)
sdx <- attr(X, "scaled:scale")
xbar <- attr(X, "scaled:center")
stan_chains <- lapply(1:4, function(k) {
  beta <- sweep(sa[, k, paste0("beta[", 1:1000, "]")], 2, sdx, "/")
  cbind("(Intercept)" = sa[, k, "alpha"] - drop(beta %*% xbar), beta, tau = sa[, k, "tau"])
})

run_q <- function(seed) {
  set.seed(seed)
  t0 <- proc.time()[["elapsed"]]
  f <- suppressWarnings(quorvel(pr$X, y, family = binomial(), n_draws = draws, burn = 2000,
                                cores = cores, progress = FALSE))
  cat(sprintf("quorvel: 4 x %d draws, %.0f s\n", draws, proc.time()[["elapsed"]] - t0))
  a <- as.array(f)
  lapply(1:4, function(k) a[, k, c("(Intercept)", colnames(pr$X), "tau")])
}
q1 <- run_q(1)
q2 <- run_q(2)

mean_se <- function(chains) {
  all <- do.call(rbind, chains)
  ess <- vapply(seq_len(ncol(all)), function(j)
    rstan::ess_bulk(vapply(chains, function(ch) ch[, j], numeric(nrow(chains[[1]])))), 0)
  data.frame(mean = colMeans(all), se = apply(all, 2, sd) / sqrt(ess), ess = ess)
}
ms <- mean_se(stan_chains)
m1 <- mean_se(q1)
m2 <- mean_se(q2)
z <- function(a, b) (a$mean - b$mean) / sqrt(a$se^2 + b$se^2)
report <- function(label, zz) {
  cat(sprintf("%-28s max |z| %.1f, |z| > 3: %d, |z| > 4: %d of %d; mean z %.2f; sd of z %.2f\n",
              label, max(abs(zz)), sum(abs(zz) > 3), sum(abs(zz) > 4), length(zz), mean(zz), sd(zz)))
}
report("quorvel run 1 vs Stan", z(m1, ms))
report("quorvel run 2 vs Stan", z(m2, ms))
report("quorvel run 1 vs run 2", z(m1, m2))
cat(sprintf("tau: Stan %.4f (ESS %.0f), quorvel %.4f (ESS %.0f), %.4f (ESS %.0f)\n",
            ms["tau", "mean"], ms["tau", "ess"], m1["tau", "mean"], m1["tau", "ess"],
            m2["tau", "mean"], m2["tau", "ess"]))
worst <- order(-abs(z(m1, ms)))[1:8]
print(data.frame(parameter = rownames(m1)[worst], stan = ms$mean[worst], q1 = m1$mean[worst],
                 q2 = m2$mean[worst], z1 = z(m1, ms)[worst], z2 = z(m2, ms)[worst],
                 z12 = z(m1, m2)[worst], ess_stan = ms$ess[worst], ess_q1 = m1$ess[worst]),
      digits = 3)
