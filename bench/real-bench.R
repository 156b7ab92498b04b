# What bench/real-designs.R and bench/real-binary.R share: the build and
# the peers, fits timed in forked workers, ESS of draws, the markdown
# table. Sourced by them after they have moved to the checkout's root.
source(file.path("bench", "common.R"))
source(file.path("bench", "real-data.R"))

# The options both scripts share, the sets named by --only, the build and
# the peers loaded (before any fit is timed): list(seeds, peer_seeds, jobs,
# out_file, sets, build, started).
real_setup <- function(tag, sets, peers) {
  started <- Sys.time()
  all <- names(sets)
  sets <- sets[intersect(strsplit(arg_value("only", paste(all, collapse = ",")), ",")[[1]], all)]
  if (!length(sets)) stop("--only names none of ", paste(all, collapse = ", "), call. = FALSE)
  out_file <- arg_value("out", file.path("bench", "results", paste0(tag, ".md")))
  dir.create(dirname(out_file), showWarnings = FALSE, recursive = TRUE)
  build <- real_build(tag)
  real_peers(peers)
  .libPaths(c(build$lib, .libPaths()))
  suppressPackageStartupMessages({
    library(quorvel, lib.loc = build$lib)
    library(posterior)
    for (pkg in peers) loadNamespace(pkg)
  })
  list(seeds = as.integer(arg_value("seeds", "20")),
       peer_seeds = as.integer(arg_value("peer-seeds", "3")),
       jobs = as.integer(arg_value("jobs", "3")), out_file = out_file, sets = sets,
       build = build, started = started)
}

# The quorvel build to time (--lib, else this checkout installed into a
# private library) and a label for it: the checkout's commit, or the
# library's path with --build naming it.
real_build <- function(tag) {
  lib <- arg_value("lib", "")
  commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE,
                             stderr = FALSE), warning = function(w) "unknown")
  dirty <- length(suppressWarnings(system2("git", c("status", "--porcelain", "--", "R", "src"),
                                           stdout = TRUE, stderr = FALSE))) > 0L
  if (!nzchar(lib)) {
    source(file.path("tools", "deps.R"))
    lib <- quorvel_install(file.path(tempdir(), paste0("quorvel-", tag, "-lib")))
    label <- paste0("this checkout at ", commit, if (dirty) " (R/ or src/ modified)")
  } else {
    label <- arg_value("build", paste("the build in", lib))
  }
  list(lib = normalizePath(lib), label = label)
}

# The peers, into `peer_lib` (bench/lib unless --peer-lib), never as
# dependencies of the package: bayesreg from CRAN, horseshoe 0.2.0 from
# CRAN's archive; rstanarm must be installed already (Debian:
# r-cran-rstanarm).
real_peers <- function(pkgs) {
  peer_lib <- normalizePath(arg_value("peer-lib", file.path("bench", "lib")), mustWork = FALSE)
  dir.create(peer_lib, showWarnings = FALSE, recursive = TRUE)
  .libPaths(c(peer_lib, .libPaths()))
  have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
  if (!have("posterior")) utils::install.packages("posterior", lib = peer_lib, quiet = TRUE)
  if ("bayesreg" %in% pkgs && !have("bayesreg")) {
    utils::install.packages("bayesreg", lib = peer_lib, quiet = TRUE)
  }
  if ("horseshoe" %in% pkgs && !have("horseshoe")) {
    url <- paste0(sub("/$", "", getOption("repos")[["CRAN"]]),
                  "/src/contrib/Archive/horseshoe/horseshoe_0.2.0.tar.gz")
    tgz <- file.path(tempdir(), "horseshoe_0.2.0.tar.gz")
    utils::download.file(url, tgz, quiet = TRUE)
    utils::install.packages(tgz, repos = NULL, type = "source", lib = peer_lib, quiet = TRUE)
  }
  if ("rstanarm" %in% pkgs && !have("rstanarm")) {
    stop("rstanarm is needed (Debian: apt-get install r-cran-rstanarm).", call. = FALSE)
  }
  peer_lib
}

# Wall and CPU seconds of expr (this process and its children), and the
# warnings it gave (muffled, kept).
timed <- function(expr) {
  warned <- character()
  t0 <- proc.time()
  value <- withCallingHandlers(force(expr), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  el <- proc.time() - t0
  list(value = value, wall = el[["elapsed"]], warnings = unique(warned),
       cpu = el[["user.self"]] + el[["sys.self"]] + el[["user.child"]] + el[["sys.child"]])
}

# Bulk and tail ESS of one parameter's iterations x chains matrix, and of
# each parameter of an iterations x chains x parameters array: the minimum of
# min(bulk, tail) over them and the parameter where it is.
ess2 <- function(m) {
  m <- as.matrix(m)
  c(bulk = posterior::ess_bulk(m), tail = posterior::ess_tail(m))
}
ess_min <- function(a) {
  e <- apply(a, 3L, function(m) ess2(matrix(m, nrow = dim(a)[1L])))
  worst <- which.min(pmin(e["bulk", ], e["tail", ]))
  list(bulk = min(e["bulk", ]), tail = min(e["tail", ]), min = min(e),
       worst = dimnames(a)[[3L]][worst])
}

# Max R-hat over the parameters of an iterations x chains x parameters array.
rhat_max <- function(a) {
  if (dim(a)[2L] < 2L) return(NA_real_)
  max(apply(a, 3L, function(m) posterior::rhat(matrix(m, nrow = dim(a)[1L]))))
}

# Draws of one chain as an iterations x 1 x parameters array.
one_chain <- function(draws, names) {
  array(draws, c(nrow(draws), 1L, ncol(draws)), dimnames = list(NULL, NULL, names))
}

# Runs fun(task) for every task in forked workers, `jobs` at a time (one fit
# per worker, so each call is timed in its own process); a failed task
# becomes list(error =). BLAS is R's reference one here (one thread); the
# variables keep an optimized one to one thread as well.
run_tasks <- function(tasks, fun, jobs) {
  Sys.setenv(OPENBLAS_NUM_THREADS = "1", OMP_NUM_THREADS = "1", MKL_NUM_THREADS = "1")
  parallel::mclapply(tasks, function(tk) {
    tryCatch(fun(tk), error = function(e) c(tk, list(error = conditionMessage(e))))
  }, mc.cores = jobs, mc.preschedule = FALSE)
}

# The fits to run: each sampler on each set at its seeds (quorvel at
# `seeds`, the peers at `peer_seeds`), seed by seed so that the samplers
# interleave in time.
seed_tasks <- function(sets, samplers, seeds, peer_seeds) {
  tasks <- list()
  for (k in seq_len(max(seeds, peer_seeds))) for (nm in sets) for (s in samplers) {
    if (k > if (s == "quorvel") seeds else peer_seeds) next
    tasks[[length(tasks) + 1L]] <- list(set = nm, sampler = s, seed = k)
  }
  tasks
}

# What a fit's draws say: min ESS over the coefficients `beta` (iterations x
# chains x coefficients), tau and sigma (iterations x chains or a vector of
# one chain; NULL where there is none), the largest R-hat and the largest
# |mean - ref_mean| / ref_sd over the coefficients (NA without ref_mean).
draw_summary <- function(beta, tau, sigma, ref_mean, ref_sd) {
  k <- dim(beta)[2L]
  e <- ess_min(beta)
  one <- function(v) if (is.null(v)) NA_real_ else min(ess2(matrix(v, ncol = k)))
  z <- if (is.null(ref_mean)) NA_real_ else abs(apply(beta, 3L, mean) - ref_mean) / ref_sd
  list(bulk = e$bulk, tail = e$tail, min_ess = e$min, worst = e$worst, tau = one(tau),
       sigma = one(sigma), rhat = rhat_max(beta), zmax = max(z),
       zworst = if (is.null(ref_mean)) "-" else dimnames(beta)[[3L]][which.max(z)])
}

# One line per fit on the log, `extra` appended.
fit_line <- function(r, extra = "") {
  if (!is.null(r$error)) {
    return(sprintf("%-8s %-9s seed %2d FAILED: %s", r$set, r$sampler, r$seed, r$error))
  }
  sprintf("%-8s %-9s seed %2d: %6.1f s wall %6.1f CPU, min ESS %6.0f (%s), tau %5.0f, sigma %5.0f, R-hat %.3f, max |z| %5.1f (%s)%s%s",
          r$set, r$sampler, r$seed, r$wall, r$cpu, r$min_ess, r$worst, r$tau, r$sigma, r$rhat,
          r$zmax, r$zworst, extra,
          if (length(r$warnings)) paste0(" WARNED: ", substr(r$warnings[1L], 1L, 90L)) else "")
}

# The fits of one set and sampler; a statistic of each; quorvel's median
# min ESS per `clock` second over a peer's, wall (CPU), in bold.
pick <- function(ok, nm, s) Filter(function(r) r$set == nm && r$sampler == s, ok)
col <- function(rs, f) vapply(rs, f, numeric(1))
rate <- function(rs, clock, ess = "min_ess") col(rs, function(r) r[[ess]] / r[[clock]])
ratio_value <- function(ok, nm, peer, ess = "min_ess", clock = "wall") {
  q <- pick(ok, nm, "quorvel")
  b <- pick(ok, nm, peer)
  if (!length(q) || !length(b)) return(NA_real_)
  stats::median(rate(q, clock, ess)) / stats::median(rate(b, clock, ess))
}
ratio <- function(ok, nm, peer, ess = "min_ess") {
  w <- ratio_value(ok, nm, peer, ess)
  if (is.na(w)) "-" else sprintf("**%.2f** (%.2f)", w, ratio_value(ok, nm, peer, ess, "cpu"))
}
warned <- function(rs) sum(vapply(rs, function(r) length(r$warnings) > 0, NA))

# The issue's targets as "yes"/"no" in the order of their names.
targets <- function(...) {
  met <- c(...)
  paste(ifelse(is.na(met), "-", ifelse(met, "yes", "**no**")), collapse = ", ")
}

# The kinds of warning a sampler's fits gave (their first words), per set.
warning_lines <- function(ok, sets, sampler = "quorvel") {
  out <- unlist(lapply(sets, function(nm) {
    w <- unlist(lapply(pick(ok, nm, sampler),
                       function(r) trimws(sub("( for |\\(|: |\\. See).*", "",
                                              vapply(strsplit(r$warnings, "\n"), `[`, "", 1L)))))
    if (!length(w)) return(NULL)
    tb <- sort(table(w), decreasing = TRUE)
    sprintf("- %s: %s", nm, paste(sprintf("%s (%d fits)", names(tb), tb), collapse = "; "))
  }))
  if (length(out)) out else "- none"
}

# One row per set and sampler: the fits, their time and min ESS, min ESS/s
# per wall and CPU second, then the columns `extra(rs)` gives (a named list
# of strings), then the warned fits.
speed_table <- function(ok, sets, samplers, set_label, extra) {
  rows <- list()
  for (nm in sets) for (s in samplers) {
    rs <- pick(ok, nm, s)
    if (!length(rs)) next
    rows[[length(rows) + 1L]] <- data.frame(
      stats::setNames(list(nm), set_label), sampler = s, fits = length(rs),
      `wall s` = med_range(col(rs, function(r) r$wall)),
      `min ESS bulk / tail` = sprintf("%s / %s", med_range(col(rs, function(r) r$bulk), 0),
                                      med_range(col(rs, function(r) r$tail), 0)),
      `min ESS/s wall` = med_range(rate(rs, "wall")),
      `min ESS/s CPU` = med_range(rate(rs, "cpu")),
      extra(rs), warned = warned(rs), check.names = FALSE)
  }
  df <- do.call(rbind, rows)
  md_table(df, c("---", "---", rep("---:", ncol(df) - 2L)))
}

# Median of x, and its range over the seeds when there are several.
med_range <- function(x, digits = 1) {
  x <- x[is.finite(x)]
  if (!length(x)) return("-")
  f <- function(v) formatC(v, format = "f", digits = if (abs(v) >= 100) 0 else digits)
  if (length(x) == 1L) return(f(x))
  sprintf("%s [%s-%s]", f(stats::median(x)), f(min(x)), f(max(x)))
}

# A markdown table from a data frame of strings.
md_table <- function(df, align = NULL) {
  align <- align %||% rep("---", ncol(df))
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(align, collapse = "|"), "|"),
    apply(df, 1L, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Writes the report to cfg$out_file (and the log): title, the command, the
# notes, the summary and speed tables, quorvel's warnings, `more` lines, the
# run's circumstances.
write_report <- function(cfg, title, script, notes, summary, speed, ok, more = NULL) {
  lines <- c(
    paste("#", title), "",
    sprintf("Written by `Rscript bench/%s --seeds=%d --peer-seeds=%d` on %s.", script,
            cfg$seeds, cfg$peer_seeds, format(Sys.time(), "%Y-%m-%d %H:%M %Z")),
    notes, "", summary, "", speed, "",
    "Warnings of quorvel's literal call (their first words):",
    warning_lines(ok, names(cfg$sets)), "",
    if (length(more)) c(more, ""),
    real_footer(cfg$build, cfg$started))
  writeLines(lines, cfg$out_file)
  cat("\n", lines, sep = "\n")
}

# The run's circumstances for the file's foot: build, date, load, R.
real_footer <- function(build, started) {
  load <- paste(strsplit(readLines("/proc/loadavg", warn = FALSE), " ")[[1]][1:3], collapse = " ")
  c(sprintf("Build: %s (quorvel %s). Run %s to %s; %d cores on the machine, shared with other developers' jobs: load average at the end %s, so times are noisy and only the ratios within this run compare.",
            build$label, utils::packageVersion("quorvel", lib.loc = build$lib),
            format(started, "%Y-%m-%d %H:%M"), format(Sys.time(), "%H:%M %Z"),
            parallel::detectCores(), load),
    sprintf("R %s, %s; BLAS %s, one thread per fit.", getRversion(), R.version$platform,
            basename(sessionInfo()$BLAS)))
}
