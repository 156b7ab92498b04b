# Where several chains start, and whether a chain that kept its start is
# warned of, on the badly conditioned designs of bench/real-data.R.
#
#   Rscript bench/starts.R --lib=DIR [--main-lib=DIR] [--seeds=20] [--quick]
#
# DIR is a library holding the build to measure (without --lib this checkout
# is installed into a private library first); --main-lib a library holding
# the build to compare with (the branch it came from), measured the same way
# in its own process. Parts:
#   1. References: one long run per design, 4 chains x 20,000 draws kept
#      (thinned by 20) after a burn-in of 10,000, accepted when its largest
#      rank-normalized R-hat is below 1.01; for each coefficient the median m
#      and the 0.5 %-99.5 % range R of its draws (cached in
#      bench/results/starts-reference.rds: delete the file to rerun them).
#   2. The literal call quorvel(X, y) (progress off, cores 1) after
#      set.seed(s), s = 1..20, on each design, for each build: a fit "keeps a
#      start" when some kept draw of some coefficient lies outside
#      [m - 10 R, m + 10 R]; how many fits keep one, how many warn (any
#      warning, and the far-excursion warning), the largest distance
#      |draw - m| / R and the largest |pooled mean - reference mean| in
#      reference posterior sds.
#   2b. The warning where starts are kept: the branch's build with the
#      least-squares starts of before (least squares plus 1.5 standard
#      errors) put back, and burn-ins of 0, 20 and 100, 10 seeds: how many
#      fits keep a start, how many of those warn, and for the ones that do
#      not, how many kept draws lay beyond 10 R and how far the means moved.
#   3. The far-excursion warning on converged fits: the multi-chain runs of
#      bench/stan-validation.R and bench/stan-families.R (their cases taken
#      from those scripts; quorvel's side only) and ordinary default fits
#      (Boston, Pima, Student-t, p > n, horseshoe fits with heavy-tailed null
#      coefficients), 3 seeds each: how often it fires, and the largest
#      excursion statistic (the warning fires above 5).
#   4. The posterior unchanged where it was right: means of converged fits,
#      MASS::Boston medv ~ . and an AR(0.9) (200, 20) design, 5 seeds of 4 x
#      5000 draws with each build: the difference of the averaged means over
#      their Monte Carlo standard error (needs --main-lib).
# Writes bench/results/starts.md.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
source(file.path("bench", "common.R"))
source(file.path("bench", "real-data.R"))
`%||%` <- function(a, b) if (is.null(a)) b else a
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
seeds <- seq_len(as.integer(arg_value("seeds", if (quick) "4" else "20")))
worker <- arg_value("worker")
lib <- arg_value("lib")
main_lib <- arg_value("main-lib")
dir.create(file.path("bench", "results"), showWarnings = FALSE)

if (is.null(lib) && is.null(worker)) {
  source(file.path("tools", "deps.R"))
  quorvel_deps(extra = "MASS")
  lib <- file.path(tempdir(), "quorvel-starts-lib")
  quorvel_install(lib)
}
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(quorvel))

# A fit with its warnings caught: list(fit, warnings).
caught <- function(expr) {
  msgs <- character()
  fit <- withCallingHandlers(expr, warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(fit = fit, warnings = msgs)
}
is_excursion <- function(msgs) any(grepl("far outside the range of the other chains", msgs, fixed = TRUE))
designs <- real_designs()

# --- worker processes: the seeds of part 2, or the means of part 4 ---------
# The chains' starts of the literal call under seed s, recomputed as the fit
# computes them (the same draws of the generator): the largest distance of a
# start from the reference median, in reference ranges, on the standardized
# scale. The build's own functions, with or without the statistics argument.
start_distance <- function(d, r, s) {
  ns <- asNamespace("quorvel")
  st <- ns$stats_from_rows(d$X, d$y, NULL, colnames(d$X), "gram")
  settings <- ns$check_settings(family = stats::gaussian())
  pen <- rep(TRUE, ncol(d$X))
  set.seed(s)
  start <- ns$single_start(st, pen, settings, FALSE)
  inits <- if ("st" %in% names(formals(ns$chain_starts))) {
    ns$chain_starts(start, 4L, settings, pen, st)
  } else ns$chain_starts(start, 4L, settings, pen)
  to_std <- st$sdx / st$sdy
  m <- r$median[colnames(d$X)] * to_std
  R <- r$range[colnames(d$X)] * to_std
  list(dist = max(vapply(inits, function(i) max(abs(i$beta - m) / R), numeric(1))),
       tau = vapply(inits, `[[`, numeric(1), "tau"))
}

if (identical(worker, "seeds")) {
  ref <- readRDS(arg_value("ref"))
  rows <- list()
  for (d in designs) {
    r <- ref[[d$name]]
    for (s in seeds) {
      sd_ <- start_distance(d, r, s)
      set.seed(s)
      t0 <- proc.time()[["elapsed"]]
      res <- caught(quorvel(d$X, d$y, progress = FALSE, cores = 1))
      secs <- proc.time()[["elapsed"]] - t0
      # the recomputed starts are the fit's own
      stopifnot(isTRUE(all.equal(sd_$tau, res$fit$tau_info$starts)))
      dr <- res$fit$draws[, names(r$median), drop = FALSE]
      dist <- abs(sweep(dr, 2L, r$median)) / rep(r$range, each = nrow(dr))
      off <- abs(colMeans(dr) - r$mean) / r$sd
      rows[[length(rows) + 1L]] <- data.frame(
        design = d$name, seed = s, start_dist = sd_$dist, kept_start = any(dist > 10),
        max_dist = max(dist),
        max_mean_off = max(off), warned = length(res$warnings) > 0L,
        excursion = is_excursion(res$warnings), secs = secs,
        first = if (length(res$warnings)) substr(res$warnings[1L], 1L, 60L) else "")
    }
  }
  saveRDS(do.call(rbind, rows), arg_value("out"))
  quit(save = "no")
}
if (identical(worker, "means")) {
  ar <- make_problem(200, 20, 0.9, 13)
  probs <- list(Boston = list(x = MASS::Boston[, -14], y = MASS::Boston$medv),
                "AR(0.9) (200, 20)" = list(x = ar$X, y = ar$y))
  out <- lapply(probs, function(pb) {
    fits <- lapply(1:5, function(s) {
      set.seed(1000 + s)
      f <- suppressWarnings(quorvel(as.matrix(pb$x), pb$y, progress = FALSE, cores = 1,
                                    n_draws = 5000))
      list(mean = colMeans(f$draws), mcse = f$diagnostics[colnames(f$draws), "mcse"],
           rhat = max(f$diagnostics[, "rhat"], na.rm = TRUE))
    })
    list(mean = rowMeans(sapply(fits, `[[`, "mean")),
         mcse = sqrt(rowSums(sapply(fits, `[[`, "mcse")^2)) / length(fits),
         rhat = max(sapply(fits, `[[`, "rhat")))
  })
  saveRDS(out, arg_value("out"))
  quit(save = "no")
}

# --- 1. references -----------------------------------------------------------
ref_file <- file.path("bench", "results", "starts-reference.rds")
ref <- if (file.exists(ref_file)) readRDS(ref_file) else {
  out <- list()
  for (d in designs) {
    cat("reference", d$name, "\n")
    set.seed(20270103)
    t0 <- proc.time()[["elapsed"]]
    f <- suppressWarnings(quorvel(d$X, d$y, progress = FALSE, cores = 2, n_draws = 20000,
                                  burn = 10000, thin = 20))
    dr <- f$draws[, -1L, drop = FALSE]
    q <- apply(dr, 2L, stats::quantile, c(0.005, 0.5, 0.995))
    out[[d$name]] <- list(median = q[2L, ], range = q[3L, ] - q[1L, ], mean = colMeans(dr),
                          sd = apply(dr, 2L, stats::sd),
                          rhat = max(f$diagnostics[, "rhat"], na.rm = TRUE),
                          ess = min(f$diagnostics[-1L, c("ess_bulk", "ess_tail")], na.rm = TRUE),
                          kappa = design_kappa(d$X), update = f$settings$beta_update,
                          secs = proc.time()[["elapsed"]] - t0)
  }
  saveRDS(out, ref_file)
  out
}
bad_ref <- names(ref)[vapply(ref, function(r) r$rhat >= 1.01, logical(1))]
if (length(bad_ref)) stop("References not converged: ", paste(bad_ref, collapse = ", "))

# --- 2. the literal call over the seeds, each build in its own process -------
rscript <- file.path(R.home("bin"), "Rscript")
spawn <- function(which, build, out) {
  system2(rscript, c(file.path("bench", "starts.R"), paste0("--worker=", which),
                     paste0("--lib=", build), paste0("--ref=", ref_file),
                     paste0("--seeds=", length(seeds)), paste0("--out=", out)), wait = FALSE)
}
builds <- c(branch = lib, main = main_lib)
outs <- stats::setNames(file.path(tempdir(), paste0("starts-", names(builds), ".rds")),
                        names(builds))
means_outs <- stats::setNames(file.path(tempdir(), paste0("means-", names(builds), ".rds")),
                              names(builds))
for (b in names(builds)) spawn("seeds", builds[[b]], outs[[b]])

# --- 3. the far-excursion warning on converged fits (this session) ----------
# The definitions of a benchmark script's problems and cases, without
# running it (no Stan): its top-level assignments of those names.
definitions <- function(file, names) {
  env <- new.env()
  env$quick <- FALSE
  env$args <- character()
  env$arg_value <- arg_value
  env$`%||%` <- `%||%`
  for (e in parse(file)) {
    if (is.call(e) && identical(e[[1L]], as.name("<-")) &&
        as.character(e[[2L]]) %in% names) eval(e, env)
  }
  env
}
sv <- definitions(file.path("bench", "stan-validation.R"),
                  c("simulated", "ten", "problems", "t3_prior", "priors", "quorvel_prior",
                    "stan_iter", "long_draws", "old_runs", "new_default", "new_long",
                    "user_runs", "cases"))
sf <- definitions(file.path("bench", "stan-families.R"),
                  c("logistic_sparse", "student_outliers", "logistic_separable",
                    "binomial_trials", "student_weighted", "bt", "sw", "problems",
                    "prior_codes", "stan_iter", "intercept_prior", "cases", "long_draws",
                    "runs"))
checks <- list()
for (cs in sv$cases) for (r in cs$runs) {
  if (identical(r$args$chains, 1)) next
  pb <- sv$problems[[cs$data]]
  checks[[length(checks) + 1L]] <- list(
    source = "stan-validation", case = paste0(cs$data, ", ", cs$prior, "; ", r$label),
    call = c(list(pb$formula, data = pb$data, prior = sv$quorvel_prior(cs$prior),
                  s0 = pb$s0 %||% 0, nu0 = pb$nu0 %||% 0), r$args))
}
for (cs in sf$cases) for (r in sf$runs) {
  pb <- sf$problems[[cs$data]]
  fam <- if (pb$family == "binomial") stats::binomial() else quorvel::student(5)
  checks[[length(checks) + 1L]] <- list(
    source = "stan-families",
    case = paste0(cs$data, ", ", cs$prior, ", slab ", format(cs$slab), "; ", r$label),
    call = c(list(pb$formula, data = pb$data, family = fam, prior = cs$prior,
                  slab_scale = cs$slab, intercept_scale = sf$intercept_prior(pb$family),
                  weights = pb$weights, offset = pb$offset), r$args))
}
wide <- function(n, p, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  data.frame(y = drop(x[, 1:5] %*% c(3, -2, 2, -1.5, 1)) + rnorm(n), x)
}
t_data <- sv$simulated(200, 20, c(2, -1, 1), seed = 31)
t_data$y <- t_data$y + 3 * rt(200, 2)
ordinary <- list(
  list(case = "Boston medv ~ ., defaults", call = list(medv ~ ., data = MASS::Boston)),
  list(case = "Pima type ~ ., binomial", call = list(type ~ ., data = MASS::Pima.tr,
                                                     family = stats::binomial())),
  list(case = "Student-t(3) (200, 20)", call = list(y ~ ., data = t_data,
                                                    family = quorvel::student(3))),
  list(case = "p > n (100, 500), horseshoe, s0 = nu0 = 1",
       call = list(y ~ ., data = wide(100, 500, 32), s0 = 1, nu0 = 1)),
  list(case = "p > n (50, 200), horseshoe, s0 = nu0 = 1",
       call = list(y ~ ., data = wide(50, 200, 33), s0 = 1, nu0 = 1)),
  list(case = "p > n (100, 2000), horseshoe, s0 = nu0 = 1, residual form",
       call = list(y ~ ., data = wide(100, 2000, 35), s0 = 1, nu0 = 1)),
  list(case = "p > n (50, 200), cauchy, s0 = nu0 = 1",
       call = list(y ~ ., data = wide(50, 200, 34), prior = "cauchy", s0 = 1, nu0 = 1)))
checks <- c(checks, lapply(ordinary, function(o) c(list(source = "ordinary"), o)))
check_rows <- list()
for (ck in checks) {
  cat("check:", ck$case, "\n")
  for (s in seq_len(if (quick) 1L else 3L)) {
    set.seed(s)
    res <- caught(do.call(quorvel, c(ck$call, list(progress = FALSE, cores = 1))))
    sh <- quorvel:::fit_chains(res$fit)
    e <- quorvel:::chain_excursions(res$fit$draws, sh$chains)
    check_rows[[length(check_rows) + 1L]] <- data.frame(
      source = ck$source, case = ck$case, seed = s, max_stat = max(e, na.rm = TRUE),
      excursion = is_excursion(res$warnings),
      rhat = max(res$fit$diagnostics[, "rhat"], na.rm = TRUE))
  }
}
check_tab <- do.call(rbind, check_rows)

# --- 2b. kept starts made on purpose: the former starts, short burn-ins ------
ns <- asNamespace("quorvel")
branch_starts <- ns$chain_starts
least_squares_starts <- function(start, chains, settings, pen, st = NULL) {
  branch_starts(start, chains, settings, pen)
}
utils::assignInNamespace("chain_starts", least_squares_starts, "quorvel")
kept_rows <- list()
for (d in designs) for (burn in c(0L, 20L, 100L)) {
  r <- ref[[d$name]]
  for (s in seq_len(if (quick) 3L else 10L)) {
    set.seed(s)
    res <- caught(quorvel(d$X, d$y, progress = FALSE, cores = 1, burn = burn))
    dr <- res$fit$draws[, names(r$median), drop = FALSE]
    beyond <- abs(sweep(dr, 2L, r$median)) > 10 * rep(r$range, each = nrow(dr))
    per_chain <- tapply(rowSums(beyond) > 0, rep(seq_len(4L), each = nrow(dr) / 4L), sum)
    kept_rows[[length(kept_rows) + 1L]] <- data.frame(
      design = d$name, burn = burn, seed = s, kept = any(beyond),
      excursion = is_excursion(res$warnings), far_draws = max(per_chain),
      mean_off = max(abs(colMeans(dr) - r$mean) / r$sd))
  }
}
utils::assignInNamespace("chain_starts", branch_starts, "quorvel")
kept_tab <- do.call(rbind, kept_rows)

# --- 4. means where the posterior was right ---------------------------------
if (!is.null(main_lib)) for (b in names(builds)) {
  system2(rscript, c(file.path("bench", "starts.R"), "--worker=means",
                     paste0("--lib=", builds[[b]]), paste0("--out=", means_outs[[b]])))
}
while (!all(file.exists(outs))) Sys.sleep(2)
Sys.sleep(1)
seed_tabs <- lapply(outs, readRDS)

# --- results -------------------------------------------------------------------
fmt <- function(x, d = 2) formatC(x, format = "fg", digits = d)
lines <- c("# Starts of several chains on badly conditioned designs", "",
           sprintf("Written by `Rscript bench/starts.R` on %s (%s seeds).", format(Sys.Date()),
                   length(seeds)), "",
           "## References", "",
           paste("4 chains x 20,000 draws kept (thin 20) after a burn-in of 10,000, the",
                 "build measured, cores 2; accepted at R-hat < 1.01."), "",
           "| design | p | kappa | update | max R-hat | min ESS | s |", "|---|---|---|---|---|---|---|")
for (d in designs) {
  r <- ref[[d$name]]
  lines <- c(lines, sprintf("| %s | %d | %.1e | %s | %.4f | %.0f | %.0f |", d$name, ncol(d$X),
                            r$kappa, r$update, r$rhat, r$ess, r$secs))
}
lines <- c(lines, "", "## The literal call `quorvel(X, y)`, set.seed(s) before each", "",
           paste("start dist: the largest distance of a chain's start from m in units of R,",
                 "over the chains (recomputed as the fit draws them); kept start: some kept",
                 "draw beyond m +- 10 R (m the reference median, R its",
                 "0.5-99.5 % range); max dist: the largest |draw - m| / R; mean off: the",
                 "largest |mean - reference mean| in reference sds; warned: any warning;",
                 "excursion: the far-excursion warning."), "",
           "| build | design | start dist (median, max) | kept start | warned | excursion | max dist | mean off (max) | s per fit |",
           "|---|---|---|---|---|---|---|---|---|")
for (b in names(seed_tabs)) {
  tb <- seed_tabs[[b]]
  for (nm in unique(tb$design)) {
    x <- tb[tb$design == nm, ]
    lines <- c(lines, sprintf("| %s | %s | %s, %s | %d / %d | %d | %d | %s | %s | %.2f |", b, nm,
                              fmt(stats::median(x$start_dist), 3), fmt(max(x$start_dist), 3),
                              sum(x$kept_start), nrow(x), sum(x$warned), sum(x$excursion),
                              fmt(max(x$max_dist), 3), fmt(max(x$max_mean_off), 3),
                              mean(x$secs)))
  }
}
lines <- c(lines, "", "Per seed (kept start, excursion warning, first warning):", "", "```")
for (b in names(seed_tabs)) {
  tb <- seed_tabs[[b]]
  for (i in seq_len(nrow(tb))) {
    lines <- c(lines, sprintf("%-6s %-8s seed %2d  start %6s  dist %8s  mean off %6s  %s %s  %s",
                              b, tb$design[i], tb$seed[i], fmt(tb$start_dist[i], 3),
                              fmt(tb$max_dist[i], 3),
                              fmt(tb$max_mean_off[i], 3),
                              if (tb$kept_start[i]) "KEPT" else "    ",
                              if (tb$excursion[i]) "EXC" else "   ", tb$first[i]))
  }
}
lines <- c(lines, "```", "", "## The far-excursion warning on converged fits", "",
           paste("The branch's build; each case with seeds 1-3 (cores 1). stat: the largest",
                 "excursion statistic (how far a chain's 0.5 % or 99.5 % quantile passes the",
                 "other chains', in their 0.5-99.5 % ranges; the warning fires above 5)."), "",
           "| source | case | fired | max stat | max R-hat |", "|---|---|---|---|---|")
for (cs in unique(check_tab$case)) {
  x <- check_tab[check_tab$case == cs, ]
  lines <- c(lines, sprintf("| %s | %s | %d / %d | %s | %.3f |", x$source[1L], cs,
                            sum(x$excursion), nrow(x), fmt(max(x$max_stat), 2), max(x$rhat)))
}
lines <- c(lines, "", sprintf("Fired in %d of %d fits; largest statistic %s.",
                              sum(check_tab$excursion), nrow(check_tab),
                              fmt(max(check_tab$max_stat), 3)))
lines <- c(lines, "", "## The warning where starts are kept", "",
           paste("The branch's build with the former starts (least squares plus 1.5 standard",
                 "errors) put back, the literal call with `burn` shortened, seeds 1-10. far draws:",
                 "the most draws of one chain beyond m +- 10 R; mean off: the largest |mean -",
                 "reference mean| in reference sds; both over the fits that kept a start",
                 "without the warning."), "",
           "| design | burn | kept start | of those warned | not warned: far draws (max) | not warned: mean off (max) |",
           "|---|---|---|---|---|---|")
for (nm in unique(kept_tab$design)) for (b in unique(kept_tab$burn)) {
  x <- kept_tab[kept_tab$design == nm & kept_tab$burn == b, ]
  miss <- x[x$kept & !x$excursion, ]
  lines <- c(lines, sprintf("| %s | %d | %d / %d | %d | %s | %s |", nm, b, sum(x$kept), nrow(x),
                            sum(x$kept & x$excursion),
                            if (nrow(miss)) format(max(miss$far_draws)) else "-",
                            if (nrow(miss)) fmt(max(miss$mean_off), 2) else "-"))
}
if (!is.null(main_lib)) {
  mb <- lapply(means_outs, readRDS)
  lines <- c(lines, "", "## Means where the posterior was right", "",
             paste("5 seeds of 4 x 5000 draws (defaults otherwise) with each build; z: the",
                   "difference of the averaged means over their combined MCSE."), "",
             "| problem | max R-hat (branch, main) | max abs z | coefficients |",
             "|---|---|---|---|")
  for (nm in names(mb$branch)) {
    a <- mb$branch[[nm]]
    m <- mb$main[[nm]]
    z <- (a$mean - m$mean) / sqrt(a$mcse^2 + m$mcse^2)
    lines <- c(lines, sprintf("| %s | %.4f, %.4f | %.2f | %d |", nm, a$rhat, m$rhat,
                              max(abs(z)), length(z)))
  }
}
writeLines(lines, file.path("bench", "results", "starts.md"))
cat(lines, sep = "\n")
