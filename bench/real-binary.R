# Real binary and aggregated-count data (real_binary() of bench/real-data.R):
# the literal call quorvel(formula, data, family = binomial()) against
# rstanarm's stan_glm(prior = hs()) and bayesreg's logistic horseshoe,
# effective sample size per second of the whole call, whether the fit
# warns, and how far the posterior means are from Stan's.
#
#   Rscript bench/real-binary.R [--lib=DIR] [--build=LABEL] [--seeds=20]
#                               [--peer-seeds=3] [--only=biopsy,esoph]
#                               [--jobs=3] [--peer-lib=DIR] [--out=FILE]
#
# For each data set: n (rows; for esoph the cells and the trials), p, the
# update that "auto" chose (the fit's settings), and for
#   quorvel   quorvel(formula, data, family = binomial(), progress = FALSE)
#             at `seeds` seeds: its defaults (4 chains of 2000 draws after
#             1000, one after another on the default single core,
#             diagnostics included);
#   rstanarm  stan_glm(formula, data, family = binomial(), prior = hs(),
#             chains = 4, cores = 1, seed =, refresh = 0) at `peer-seeds`
#             seeds: its defaults otherwise (2000 iterations, 1000 of them
#             warm-up); its R-hat and divergent transitions say whether
#             Stan converged;
#   bayesreg  bayesreg(formula, data, model = "logistic", prior = "horseshoe",
#             n.cores = 1), the response as a factor, at `peer-seeds` seeds:
#             its default run (1000 draws kept of 5000 after 1000). It
#             takes one 0/1 response per row, so esoph's cbind(ncases,
#             ncontrols) cells are expanded into one row per case and per
#             control, the same likelihood;
# the wall and CPU seconds of the whole call, and the minimum over the
# coefficients of min(bulk, tail) ESS (posterior's rank-normalized ESS over
# the chains) per second, the intercept apart; tau for quorvel. Ratios are
# quorvel's median ESS/s over the peer's, in this run. max |z|: over the
# coefficients and the intercept, |mean - Stan's mean| / Stan's sd, Stan's
# figures pooled over its fits; its prior (hs(): regularized horseshoe of
# global scale 0.01 on the data's scale) is not quorvel's, so a |z| of a
# few measures the priors, a large one a wrong answer. Each fit runs in a
# forked worker (`jobs` at a time, the samplers interleaved), its packages
# loaded before, so it is timed in its own process.
#
# Writes markdown to FILE (default bench/results/real-binary.md) and the
# per-fit results beside it (.rds).
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
source(file.path("bench", "real-bench.R"))
cfg <- real_setup("real-binary", real_binary(), c("bayesreg", "rstanarm"))
sets <- cfg$sets

# The columns of each model (the intercept apart), as model.matrix names
# them for every sampler here, and bayesreg's data: the response a factor,
# counts expanded into one row per trial.
for (nm in names(sets)) {
  s <- sets[[nm]]
  mf <- stats::model.frame(s$formula, s$data)
  s$columns <- colnames(stats::model.matrix(s$formula, mf))[-1L]
  y <- stats::model.response(mf)
  if (is.matrix(y)) {
    rows <- c(rep(seq_len(nrow(y)), y[, 1L]), rep(seq_len(nrow(y)), y[, 2L]))
    s$br_data <- s$data[rows, , drop = FALSE]
    s$br_data$y01 <- factor(rep(1:0, c(sum(y[, 1L]), sum(y[, 2L]))), levels = 0:1)
    s$br_formula <- stats::update(s$formula, y01 ~ .)
    s$trials <- sum(y)
  } else {
    s$br_data <- s$data
    resp <- all.vars(s$formula)[1L]
    s$br_data[[resp]] <- factor(s$br_data[[resp]])
    s$br_formula <- s$formula
  }
  sets[[nm]] <- s
}

# Coefficients (iterations x chains x columns), the intercept and tau of a fit.
fit_task <- function(tk) {
  s <- sets[[tk$set]]
  set.seed(tk$seed)
  out <- switch(tk$sampler,
    quorvel = {
      t <- timed(quorvel(s$formula, s$data, family = stats::binomial(), progress = FALSE))
      a <- as.array(t$value)
      list(t = t, a = a, tau = a[, , "tau"], update = t$value$settings$beta_update)
    },
    rstanarm = {
      t <- timed(rstanarm::stan_glm(s$formula, data = s$data, family = stats::binomial(),
                                    prior = rstanarm::hs(), chains = 4, cores = 1,
                                    seed = tk$seed, refresh = 0))
      list(t = t, a = as.array(t$value),
           divergent = sum(rstan::get_divergent_iterations(t$value$stanfit)))
    },
    bayesreg = {
      t <- timed(bayesreg::bayesreg(s$br_formula, data = s$br_data, model = "logistic",
                                    prior = "horseshoe", n.cores = 1))
      f <- t$value
      stopifnot(identical(rownames(f$beta), s$columns))
      list(t = t, a = one_chain(cbind(drop(f$beta0), t(f$beta)), c("(Intercept)", s$columns)),
           tau = sqrt(drop(f$tau2)))
    })
  a <- out$a
  all <- c("(Intercept)", s$columns)
  draws <- a[, , all, drop = FALSE]
  c(tk, draw_summary(a[, , s$columns, drop = FALSE], out$tau, NULL, NULL, NULL),
    list(wall = out$t$wall, cpu = out$t$cpu, warnings = out$t$warnings,
         update = out$update %||% NA_character_, divergent = out$divergent %||% NA_integer_,
         intercept = min(ess2(a[, , "(Intercept)"])), rhat_all = rhat_max(draws),
         mean = apply(draws, 3L, mean), sd = apply(draws, 3L, stats::sd)))
}

samplers <- c("quorvel", "rstanarm", "bayesreg")
tasks <- seed_tasks(names(sets), samplers, cfg$seeds, cfg$peer_seeds)
cat(length(tasks), "fits,", cfg$jobs, "at a time\n")
res <- run_tasks(tasks, fit_task, cfg$jobs)
ok <- Filter(function(r) is.null(r$error), res)

# Stan's posterior, pooled over its fits, and each fit's distance from it
# (coefficients and intercept); without a Stan fit, none.
stan_ref <- lapply(stats::setNames(names(sets), names(sets)), function(nm) {
  rs <- pick(ok, nm, "rstanarm")
  if (!length(rs)) return(NULL)
  list(mean = rowMeans(sapply(rs, `[[`, "mean")), sd = rowMeans(sapply(rs, `[[`, "sd")))
})
ok <- lapply(ok, function(r) {
  ref <- stan_ref[[r$set]]
  z <- if (is.null(ref)) NA_real_ else abs(r$mean - ref$mean[names(r$mean)]) / ref$sd[names(r$mean)]
  r$zmax <- max(z)
  r$zworst <- if (is.null(ref)) "-" else names(r$mean)[which.max(z)]
  r
})
for (r in c(ok, Filter(function(r) !is.null(r$error), res))) {
  cat(fit_line(r, if (is.null(r$error)) sprintf(", intercept ESS %.0f, R-hat with it %.3f%s",
                                                 r$intercept, r$rhat_all,
                                                 if (!is.na(r$divergent)) sprintf(", %d divergent", r$divergent) else "")), "\n")
}
saveRDS(list(results = res, stan = stan_ref, build = cfg$build$label),
        sub("\\.md$", ".rds", cfg$out_file))

# ---- the tables -------------------------------------------------------------

summary_rows <- lapply(names(sets), function(nm) {
  s <- sets[[nm]]
  q <- pick(ok, nm, "quorvel")
  st <- pick(ok, nm, "rstanarm")
  data.frame(`data set` = nm,
             n = if (is.null(s$trials)) nrow(s$data) else
               sprintf("%d cells, %d trials", nrow(s$data), s$trials),
             p = length(s$columns),
             auto = paste(unique(vapply(q, `[[`, "", "update")), collapse = "/"),
             `Stan converged` = if (!length(st)) "-" else
               sprintf("R-hat %s, %d divergent, %d of %d fits warned",
                       med_range(col(st, function(r) r$rhat_all), 3),
                       sum(col(st, function(r) r$divergent)), warned(st), length(st)),
             `vs rstanarm: coefficients` = ratio(ok, nm, "rstanarm"),
             `vs rstanarm: intercept` = ratio(ok, nm, "rstanarm", "intercept"),
             `vs bayesreg: coefficients` = ratio(ok, nm, "bayesreg"),
             `vs bayesreg: intercept` = ratio(ok, nm, "bayesreg", "intercept"),
             warned = sprintf("%d of %d", warned(q), length(q)),
             `max |z| vs Stan` = med_range(col(q, function(r) r$zmax)),
             `targets: no warning, >= 10x rstanarm, >= 20x bayesreg` = targets(
               warned(q) == 0L,
               min(ratio_value(ok, nm, "rstanarm"), ratio_value(ok, nm, "rstanarm", "intercept")) >= 10,
               min(ratio_value(ok, nm, "bayesreg"), ratio_value(ok, nm, "bayesreg", "intercept")) >= 20),
             check.names = FALSE)
})
speed <- speed_table(ok, names(sets), samplers, "data set", function(rs) list(
  `intercept ESS/s wall` = med_range(rate(rs, "wall", "intercept")),
  `tau ESS/s` = med_range(rate(rs, "wall", "tau")),
  `max R-hat` = med_range(col(rs, function(r) r$rhat_all), 3),
  `max |z| vs Stan` = med_range(col(rs, function(r) r$zmax))))
write_report(cfg, "Real binary data: the literal call against rstanarm and bayesreg",
  "real-binary.R", c(
  "min ESS = min over the coefficients (intercept apart) of bulk and tail ESS; per wall and CPU second of the whole call; median [range] over the fits. Ratios: quorvel's median ESS/s over the peer's, wall (CPU), for the coefficients' minimum and for the intercept.",
  "max |z|: over the coefficients and the intercept, |mean - Stan's mean| / Stan's sd (Stan pooled over its fits; its hs() prior is not quorvel's). R-hat: over the coefficients and the intercept. bayesreg on esoph: one 0/1 row per case and per control. Targets: those of the issue, the ratios per wall second, of the coefficients' minimum and of the intercept both (the no-warning target applies where Stan converged)."),
  md_table(do.call(rbind, summary_rows),
           c("---", "---:", "---:", "---", "---", "---:", "---:", "---:", "---:", "---:", "---:",
             "---")),
  speed, ok, c("Warnings of rstanarm:", warning_lines(ok, names(sets), "rstanarm")))
