# Badly conditioned real designs (real_designs() of bench/real-data.R):
# the literal call quorvel(X, y) against bayesreg and horseshoe 0.2.0,
# effective sample size per second of the whole call, whether a chain
# keeps its start, whether the fit warns, and how far the posterior means
# are from a long reference run.
#
#   Rscript bench/real-designs.R [--lib=DIR] [--build=LABEL] [--seeds=20]
#                                [--peer-seeds=3] [--only=boston2,crabs2]
#                                [--jobs=3] [--peer-lib=DIR] [--out=FILE]
#                                [--reference=FILE]
#
# For each design: n, p, the condition number of the standardized X'X, the
# update that "auto" chose (the fit's settings), and for
#   quorvel    quorvel(X, y, progress = FALSE) at `seeds` seeds: its defaults
#              (4 chains of 2000 draws after 1000, run one after another on
#              the default single core, diagnostics included);
#   bayesreg   bayesreg(y ~ ., data.frame(y, X), prior = "horseshoe",
#              n.cores = 1) at `peer-seeds` seeds: its default run (1000
#              draws kept of 5000 after 1000, one chain);
#   horseshoe  horseshoe(y - mean(y), X centred, method.tau = "halfCauchy",
#              method.sigma = "Jeffreys") at `peer-seeds` seeds: its
#              defaults (5000 draws after 1000); it has no intercept, hence
#              the centring, and its prior is on the columns' own scales;
# the wall and CPU seconds of the whole call, and the minimum over the
# coefficients (intercept apart) of min(bulk, tail) ESS (posterior's
# rank-normalized ESS over the chains), per second; tau and sigma apart.
# Ratios are quorvel's median ESS/s over the peer's, in this run. Each fit
# runs in a forked worker (`jobs` at a time, the samplers interleaved), its
# packages loaded before, so it is timed in its own process.
#
# A fit keeps a start when some kept draw of some coefficient lies outside
# [m - 10 R, m + 10 R], m the reference posterior median and R its
# 0.5 %-99.5 % range. max |z| is the largest |mean - reference mean| /
# reference sd over the coefficients: for quorvel it shows a wrong answer
# (the same model); for the peers it also measures how far their priors
# are from quorvel's.
#
# The reference (cached in FILE, default bench/results/real-designs-reference.rds,
# computed once for the designs it lacks): quorvel with beta_update =
# "blocked" and one block of all the columns (options(quorvel.blocks =
# list(block_size = p))), 4 chains of 20000 draws after 10000; accepted when
# R-hat < 1.01 over every coefficient, else run again twice as long, and
# its summaries (not its draws) saved with the build, the time and its own
# largest excursion of a chain.
#
# Writes markdown to FILE (default bench/results/real-designs.md) and the
# per-fit results beside it (.rds).
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
source(file.path("bench", "real-bench.R"))
cfg <- real_setup("real-designs", real_designs(), c("bayesreg", "horseshoe"))
designs <- cfg$sets
ref_file <- arg_value("reference", file.path("bench", "results", "real-designs-reference.rds"))

# ---- the reference ----------------------------------------------------------

ref_draws <- 20000L
ref_burn <- 10000L

reference_of <- function(d) {
  p <- ncol(d$X)
  options(quorvel.blocks = list(block_size = p))
  for (k in 1:2) {
    set.seed(20270103L)
    t <- timed(quorvel(d$X, d$y, beta_update = "blocked", n_draws = k * ref_draws,
                       burn = k * ref_burn, chains = 4L, cores = 1L, progress = FALSE))
    a <- as.array(t$value)[, , colnames(d$X), drop = FALSE]
    rh <- rhat_max(a)
    if (rh < 1.01) break
  }
  pooled <- matrix(a, ncol = p)
  q <- apply(pooled, 2L, stats::quantile, c(0.005, 0.5, 0.995))
  # The reference's own chains against its pooled range: a far excursion
  # would show here even where R-hat misses it.
  chain_med <- apply(a, c(2L, 3L), stats::median)
  rng <- q[3L, ] - q[1L, ]
  spread <- max(abs(sweep(chain_med, 2L, q[2L, ])) / rep(rng, each = dim(a)[2L]))
  dev <- max(abs(sweep(pooled, 2L, q[2L, ])) / rep(rng, each = nrow(pooled)))
  list(name = d$name, columns = colnames(d$X), mean = colMeans(pooled),
       sd = apply(pooled, 2L, stats::sd), median = q[2L, ], range = rng,
       rhat = rh, ess = ess_min(a), chain_median_spread = spread, max_dev = dev,
       how = sprintf("beta_update = \"blocked\", one block of %d columns, 4 chains of %d draws after %d, set.seed(20270103)",
                     p, k * ref_draws, k * ref_burn),
       update = t$value$settings$beta_update, wall = t$wall, build = cfg$build$label,
       date = format(Sys.time(), "%Y-%m-%d %H:%M %Z"))
}

refs <- if (file.exists(ref_file)) readRDS(ref_file) else list()
need <- setdiff(names(designs), names(refs))
if (length(need)) {
  cat("Reference runs for", paste(need, collapse = ", "), "\n")
  made <- run_tasks(designs[need], reference_of, cfg$jobs)
  bad <- vapply(made, function(r) !is.null(r$error), logical(1))
  if (any(bad)) stop("reference failed: ", made[[which(bad)[1L]]]$error, call. = FALSE)
  refs[need] <- made
  saveRDS(refs, ref_file)
}
for (r in refs[names(designs)]) {
  cat(sprintf("reference %-8s R-hat %.4f, min ESS %.0f, chain medians within %.3f R, max excursion %.2f R (%s; %.0f s)\n",
              r$name, r$rhat, r$ess$min, r$chain_median_spread, r$max_dev, r$how, r$wall))
}

# ---- the fits ---------------------------------------------------------------

fit_task <- function(tk) {
  d <- designs[[tk$set]]
  ref <- refs[[tk$set]]
  cols <- colnames(d$X)
  set.seed(tk$seed)
  out <- switch(tk$sampler,
    quorvel = {
      t <- timed(quorvel(d$X, d$y, progress = FALSE))
      a <- as.array(t$value)
      list(t = t, beta = a[, , cols, drop = FALSE], tau = a[, , "tau"], sigma = a[, , "sigma"],
           update = t$value$settings$beta_update, cores = t$value$settings$cores)
    },
    bayesreg = {
      df <- data.frame(y = d$y, d$X)
      t <- timed(bayesreg::bayesreg(y ~ ., data = df, prior = "horseshoe", n.cores = 1))
      f <- t$value
      list(t = t, beta = one_chain(t(f$beta), cols), tau = sqrt(drop(f$tau2)),
           sigma = sqrt(drop(f$sigma2)))
    },
    horseshoe = {
      # It prints its progress; kept off the log.
      t <- timed(utils::capture.output(f <- horseshoe::horseshoe(
        d$y - mean(d$y), scale(d$X, scale = FALSE), method.tau = "halfCauchy",
        method.sigma = "Jeffreys")))
      list(t = t, beta = one_chain(t(f$BetaSamples), cols), tau = drop(f$TauSamples),
           sigma = sqrt(drop(f$Sigma2Samples)))
    })
  b <- out$beta
  dev <- abs(sweep(b, 3L, ref$median)) / rep(ref$range, each = prod(dim(b)[1:2]))
  far <- apply(dev > 10, 2L, any)
  c(tk, draw_summary(b, out$tau, out$sigma, ref$mean, ref$sd),
    list(wall = out$t$wall, cpu = out$t$cpu, warnings = out$t$warnings,
         update = out$update %||% NA_character_, cores = out$cores %||% 1L,
         max_dev = max(dev), kept = any(far), kept_chains = sum(far),
         kept_draws = sum(apply(dev > 10, c(1L, 2L), any))))
}

samplers <- c("quorvel", "bayesreg", "horseshoe")
tasks <- seed_tasks(names(designs), samplers, cfg$seeds, cfg$peer_seeds)
cat(length(tasks), "fits,", cfg$jobs, "at a time\n")
res <- run_tasks(tasks, fit_task, cfg$jobs)
for (r in res) {
  cat(fit_line(r, if (is.null(r$error)) sprintf(", max dev %.1f R%s", r$max_dev,
    if (r$kept) sprintf(" KEPT START (%d chains, %d draws)", r$kept_chains, r$kept_draws) else "")),
    "\n")
}
ok <- Filter(function(r) is.null(r$error), res)
saveRDS(list(results = res, references = refs[names(designs)], build = cfg$build$label),
        sub("\\.md$", ".rds", cfg$out_file))

# ---- the tables -------------------------------------------------------------

summary_rows <- lapply(names(designs), function(nm) {
  d <- designs[[nm]]
  q <- pick(ok, nm, "quorvel")
  data.frame(design = nm, n = nrow(d$X), p = ncol(d$X),
             kappa = formatC(design_kappa(d$X), format = "e", digits = 1),
             auto = paste(unique(vapply(q, `[[`, "", "update")), collapse = "/"),
             cores = paste(unique(vapply(q, function(r) as.character(r$cores), "")), collapse = "/"),
             `vs bayesreg, wall (CPU)` = ratio(ok, nm, "bayesreg"),
             `vs horseshoe, wall (CPU)` = ratio(ok, nm, "horseshoe"),
             `kept a start` = sprintf("%d of %d", sum(vapply(q, `[[`, NA, "kept")), length(q)),
             warned = sprintf("%d of %d", warned(q), length(q)),
             `max |z| quorvel` = med_range(col(q, function(r) r$zmax)),
             `targets: no kept start, >= 10x bayesreg, no warning` = targets(
               !any(vapply(q, `[[`, NA, "kept")), ratio_value(ok, nm, "bayesreg") >= 10,
               warned(q) == 0L),
             check.names = FALSE)
})
speed <- speed_table(ok, names(designs), samplers, "design", function(rs) list(
  `tau ESS/s` = med_range(rate(rs, "wall", "tau")),
  `sigma ESS/s` = med_range(rate(rs, "wall", "sigma")),
  `max R-hat` = med_range(col(rs, function(r) r$rhat), 3),
  `max |z|` = med_range(col(rs, function(r) r$zmax)),
  `max excursion (R)` = med_range(col(rs, function(r) r$max_dev)),
  `kept a start` = sum(vapply(rs, `[[`, NA, "kept"))))
ref_lines <- vapply(refs[names(designs)], function(r) {
  sprintf("- %s: %s; max R-hat %.4f, min ESS %.0f (bulk or tail), chain medians within %.3f R of the pooled one, largest draw %.1f R from the median; %.0f s, %s, %s.",
          r$name, r$how, r$rhat, r$ess$min, r$chain_median_spread, r$max_dev, r$wall, r$build,
          r$date)
}, "")
write_report(cfg, "Real designs: the literal call against bayesreg and horseshoe",
  "real-designs.R", c(
  "min ESS = min over the coefficients (intercept apart) of bulk and tail ESS; per wall and CPU second of the whole call; median [range] over the fits. Ratios: quorvel's median min ESS/s over the peer's, wall (CPU).",
  "Kept a start: some kept draw of some coefficient beyond 10 R of the reference median (R its 0.5 %-99.5 % range). max |z|: over the coefficients, |mean - reference mean| / reference sd (for the peers also the difference of their priors). Targets: those of the issue, the ratio per wall second."),
  md_table(do.call(rbind, summary_rows),
           c("---", "---:", "---:", "---:", "---", "---:", "---:", "---:", "---:", "---:", "---:",
             "---")),
  speed, ok, c(sprintf("Reference posteriors (%s):", ref_file), ref_lines))
