# Cost and mixing of a user prior given as an R function: term by term
# (prior_terms(), the coordinate update calls it on one coefficient at a
# time) against the joint form function(beta, scale) with the elliptical and
# the coordinate update, and against the built-in prior it equals.
#
#   Rscript bench/prior-terms.R [--quick] [LIB]
#
# LIB is a library holding the quorvel build to time; without it this
# checkout is installed into a private library first. About 4 minutes
# (--quick: 1).
#
# Problems: (1000, 100) with iid N(0, 1) columns and with AR(1) columns,
# rho 0.9; ten non-zero coefficients 3, -3, 2, -2, 1.5, -1.5, 1, -1, 0.5,
# -0.5, sigma 1. The prior is the package's horseshoe-type density in all
# four forms: built in, log(log1p(2 / u^2)) - log(tau) term by term, and the
# same summed as a joint function. Each fit is a whole quorvel() call in this
# process, 4 chains one after another, diagnostics included; time per
# iteration is the call's wall (and CPU) time over chains x (burn + draws).
# ESS: rank-normalized bulk and tail ESS over the chains (the fit's own
# diagnostics), the minimum over the coefficients of min(bulk, tail), and
# tau's and sigma's bulk ESS apart; ESS/s uses the wall time of the call.
# Then a counting run says how many R calls each form makes per iteration.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
source(file.path("bench", "common.R"))
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
lib_arg <- setdiff(args, "--quick")
source(file.path("tools", "deps.R"))
if (length(lib_arg)) {
  .libPaths(c(lib_arg[1], .libPaths()))
} else {
  quorvel_deps()
  quorvel_install(file.path(tempdir(), "quorvel-prior-terms-lib"))
}
library(quorvel)

n_draws <- if (quick) 500L else 2000L
burn <- if (quick) 250L else 1000L
chains <- 4L


hs_term <- function(u, tau) log(log1p(2 / u^2)) - log(tau)
hs_joint <- function(beta, scale) sum(log(log1p(2 / (beta / scale)^2)) - log(scale))

forms <- list(
  list(label = "built-in horseshoe", prior = "horseshoe", update = "auto"),
  list(label = "prior_terms()", prior = prior_terms(hs_term), update = "auto"),
  list(label = "joint function", prior = hs_joint, update = "elliptical"),
  list(label = "joint function", prior = hs_joint, update = "coordinate")
)

cpu_time <- function(pt) sum(pt[c("user.self", "sys.self")], na.rm = TRUE)

run_form <- function(form, pr) {
  set.seed(1)
  t0 <- proc.time()
  fit <- suppressWarnings(quorvel(pr$X, pr$y, prior = form$prior, n_draws = n_draws,
                                  burn = burn, chains = chains, cores = 1,
                                  beta_update = form$update, progress = FALSE))
  t1 <- proc.time()
  wall <- (t1 - t0)[["elapsed"]]
  cpu <- cpu_time(t1 - t0)
  iters <- chains * (burn + n_draws)
  dg <- fit$diagnostics
  coefs <- colnames(pr$X)
  ess <- min(pmin(dg[coefs, "ess_bulk"], dg[coefs, "ess_tail"]))
  data.frame(prior = form$label, update = fit$settings$beta_update,
             us_wall = 1e6 * wall / iters, us_cpu = 1e6 * cpu / iters,
             max_rhat = max(dg[, "rhat"]), min_ess = ess, ess_s = ess / wall,
             tau_ess = dg["tau", "ess_bulk"], sigma_ess = dg["sigma", "ess_bulk"])
}

problems <- list(`iid (1000, 100)` = c(n = 1000, p = 100, rho = 0),
                 `AR(0.9) (1000, 100)` = c(n = 1000, p = 100, rho = 0.9))
cat(sprintf("quorvel %s, %d chains x (%d burn-in + %d draws), one after another\n\n",
            utils::packageVersion("quorvel"), chains, burn, n_draws))
for (nm in names(problems)) {
  sz <- problems[[nm]]
  pr <- make_problem(sz[["n"]], sz[["p"]], sz[["rho"]], seed = 2)
  res <- do.call(rbind, lapply(forms, run_form, pr = pr))
  ref <- res[1L, ]
  res$time_ratio <- res$us_wall / ref$us_wall
  res$ess_s_ratio <- res$ess_s / ref$ess_s
  cat("##", nm, "\n\n")
  cat("| prior | update | us/iter wall | us/iter CPU | x built-in (wall) | max R-hat |",
      "min ESS coef | ESS/s | x built-in ESS/s | ESS tau | ESS sigma |\n")
  cat("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
  for (i in seq_len(nrow(res))) {
    r <- res[i, ]
    cat(sprintf("| %s | %s | %.0f | %.0f | %.1f | %.3f | %.0f | %.1f | %.3f | %.0f | %.0f |\n",
                r$prior, r$update, r$us_wall, r$us_cpu, r$time_ratio, r$max_rhat, r$min_ess,
                r$ess_s, r$ess_s_ratio, r$tau_ess, r$sigma_ess))
  }
  cat("\n")
}

# R calls per iteration: a counting run of each user form on the iid problem.
pr <- make_problem(1000, 100, 0, seed = 2)
counted <- function(form_update, joint) {
  calls <- new.env()
  calls$scalar <- 0
  calls$vector <- 0
  count <- function(k) {
    if (k == 1L) calls$scalar <- calls$scalar + 1 else calls$vector <- calls$vector + 1
  }
  prior <- if (joint) function(beta, scale) {
    count(2L)
    hs_joint(beta, scale)
  } else prior_terms(function(u, tau) {
    count(length(u))
    hs_term(u, tau)
  })
  iters <- 300L
  set.seed(1)
  suppressWarnings(quorvel(pr$X, pr$y, prior = prior, n_draws = iters - 100L, burn = 99L,
                           chains = 1, beta_update = form_update, progress = FALSE))
  c(scalar = calls$scalar / iters, vector = calls$vector / iters)
}
cat("## R calls per iteration (iid (1000, 100), 100 penalized coefficients)\n\n")
cat("| form | update | calls on one coefficient | calls on all 100 |\n|---|---|---:|---:|\n")
for (cs in list(list("prior_terms()", "coordinate", FALSE),
                list("joint function", "elliptical", TRUE),
                list("joint function", "coordinate", TRUE))) {
  k <- counted(cs[[2]], cs[[3]])
  one <- if (k[["scalar"]] > 0) {
    sprintf("%.0f (%.1f per coefficient)", k[["scalar"]], k[["scalar"]] / 100)
  } else "none"
  cat(sprintf("| %s | %s | %s | %.1f |\n", cs[[1]], cs[[2]], one, k[["vector"]]))
}
