# Statistics and fits from data larger than memory: 10^6 and 10^7 rows of
# 50 predictors and a response in a DuckDB file that the script makes.
#
#   Rscript bench/bigdata.R [--sizes 1e6,1e7] [--memory 1e6,1e7] [--threads 2]
#                           [--duckdb_memory 256MB] [--chunk 1e5] [--dir DIR]
#                           [--lib LIB] [--engines duckdb,sqlite,postgres]
#                           [--factor_sizes 1e6]
#
# --engines: duckdb runs the measurements below; sqlite and postgres run the
# factor case at the end (postgres needs RPostgres and Debian's postgresql,
# started by tools/pg-server.sh on the loopback). Without duckdb nothing is
# compiled: `--engines sqlite,postgres --factor_sizes 1e6` takes a few minutes.
#
# The factor case, for each of --engines sqlite and postgres and each
# --factor_sizes: a table of 20 numeric columns, a 5-level text column g and
# a response, and in one process the engine's own COUNT(*) and SUM of the 21
# numeric columns (the floor), regression_stats(y ~ ., con, table = "d")
# (the indicators of g summed by the engine as CASE expressions) and the same
# with pushdown = FALSE (rows fetched in chunks of --chunk), each the median
# of three runs, and their ratios to the floor.
#
# First run: installs DBI and duckdb from CRAN into bench/lib (git-ignored;
# duckdb compiles from source, 15 to 60 minutes), and this checkout into a
# private library unless --lib names one. Then about 10 minutes and 10 GB
# of disk (the database files, removed at the end unless --dir is given);
# the in-memory fit at 10^7 rows needs some 10 GB of memory (--memory 1e6
# skips it).
#
# For each size, each measurement runs in a fresh R process, so that its
# peak resident set (VmHWM, which counts DuckDB's memory as well as R's,
# DuckDB running inside the process) is its own:
#   floor     DuckDB's own scan and aggregate of the same 51 columns
#             (SELECT COUNT(*), SUM(x1), ..., SUM(y)): the least any
#             statistics of these columns cost;
#   pushdown  regression_stats(y ~ ., con, table = "d"): the database
#             computes the means and the centred cross-products;
#   fetched   the same with pushdown = FALSE: rows fetched in chunks of
#             --chunk and expanded by model.matrix() in R;
#   memory    the rows read into an n x 50 matrix and fitted by
#             quorvel(x, y), the path of data that fit in memory.
# DuckDB runs with --threads threads and a memory limit of --duckdb_memory
# (its buffer pool keeps table blocks up to the limit, in this process). The fit
# from the pushed-down statistics and the in-memory fit use the same seed
# and settings (4 chains, 2000 draws after 1000 of burn-in, 2 cores); they
# are compared by z-scores of their posterior means (difference over the
# combined Monte Carlo standard error), and their statistics field by field.

opt <- list(sizes = "1e6,1e7", memory = "1e6,1e7", threads = 2, duckdb_memory = "256MB",
            chunk = 1e5, dir = "", engines = "duckdb,sqlite,postgres", factor_sizes = "1e6",
            lib = "", child = "", db = "", n = 0, out = "")
argv <- commandArgs(trailingOnly = TRUE)
for (k in seq(1L, length(argv), by = 2L)) {
  key <- sub("^--", "", argv[k])
  if (!key %in% names(opt) || k == length(argv)) stop("Unknown or incomplete option: ", argv[k], call. = FALSE)
  opt[[key]] <- if (is.numeric(opt[[key]])) as.numeric(argv[k + 1L]) else argv[k + 1L]
}
root <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(dirname(normalizePath(file))) else getwd()
})
setwd(root)
bench_lib <- file.path(root, "bench", "lib")
p <- 50L
xnames <- paste0("x", seq_len(p))

peak_mb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", s, value = TRUE))) / 1024
}
elapsed <- function() proc.time()[["elapsed"]]

connect <- function(db) {
  DBI::dbConnect(duckdb::duckdb(shared_home = FALSE), dbdir = db, read_only = TRUE,
                 config = list(threads = as.character(opt$threads),
                               memory_limit = opt$duckdb_memory))
}

# --- child: one measurement in a fresh process ------------------------------
if (nzchar(opt$child)) {
  .libPaths(c(opt$lib, bench_lib, .libPaths()))
  suppressPackageStartupMessages({
    library(DBI)
    library(quorvel)
  })
  con <- connect(opt$db)
  base_mb <- peak_mb()
  out <- list(mode = opt$child, n = opt$n)
  t0 <- elapsed()
  if (opt$child == "floor") {
    sql <- paste0("SELECT COUNT(*), ", paste0("SUM(", c(xnames, "y"), ")", collapse = ", "),
                  " FROM d")
    invisible(dbGetQuery(con, sql))
    out$seconds <- elapsed() - t0
  } else if (opt$child %in% c("pushdown", "fetched")) {
    st <- regression_stats(y ~ ., con, table = "d", pushdown = opt$child == "pushdown",
                           chunk_size = opt$chunk)
    out$seconds <- elapsed() - t0
    st$source <- NULL
    out$stats <- st
  } else if (opt$child == "memory") {
    df <- dbGetQuery(con, "SELECT * FROM d")
    x <- as.matrix(df[xnames])
    y <- df$y
    rm(df)
    invisible(gc())
    out$read_seconds <- elapsed() - t0
    t1 <- elapsed()
    out$stats <- quorvel:::stats_from_rows(x, y, NULL, xnames, "gram")
    out$stats_seconds <- elapsed() - t1
    t2 <- elapsed()
    set.seed(2026)
    fit <- suppressWarnings(quorvel(x, y, cores = 2))
    out$fit_seconds <- elapsed() - t2
    out$fit <- fit[c("coefficients", "diagnostics", "draws", "sigma", "tau")]
    out$seconds <- elapsed() - t0
  }
  out$peak_mb <- peak_mb()
  out$base_mb <- base_mb
  DBI::dbDisconnect(con, shutdown = TRUE)
  saveRDS(out, opt$out)
  quit(status = 0L)
}

# --- parent ------------------------------------------------------------------
source(file.path("tools", "deps.R"))
dir.create(bench_lib, showWarnings = FALSE, recursive = TRUE)
.libPaths(c(bench_lib, .libPaths()))
engines <- strsplit(opt$engines, ",")[[1]]
has_duckdb <- !"duckdb" %in% engines || requireNamespace("duckdb", quietly = TRUE)
if (!has_duckdb) {
  message("Installing DBI and duckdb into bench/lib (duckdb compiles from source: ",
          "15 to 60 minutes)")
  # duckdb needs a DBI newer than some systems ship.
  Sys.setenv(R_LIBS = bench_lib,
             MAKEFLAGS = paste0("-j", max(1L, parallel::detectCores() %/% 2L)))
  install.packages(c("DBI", "duckdb"), lib = bench_lib)
  if (!requireNamespace("duckdb", quietly = TRUE)) stop("Could not install duckdb.", call. = FALSE)
}
lib <- opt$lib
if (!nzchar(lib)) {
  quorvel_deps()
  lib <- quorvel_install(file.path(tempdir(), "quorvel-bigdata-lib"))
}
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(quorvel))

sizes <- if ("duckdb" %in% engines) as.numeric(strsplit(opt$sizes, ",")[[1]]) else numeric()
in_memory <- as.numeric(strsplit(opt$memory, ",")[[1]])
dir <- if (nzchar(opt$dir)) opt$dir else file.path(tempdir(), "bigdata")
dir.create(dir, showWarnings = FALSE, recursive = TRUE)

# Deterministic data whatever the threads: uniforms from DuckDB's hash of
# (row, column), normals by Box-Muller; each predictor shares a common
# factor (pairwise correlation 0.2), five have effects.
make_db <- function(n, file) {
  if (file.exists(file)) return(invisible(file))
  con <- DBI::dbConnect(duckdb::duckdb(shared_home = FALSE), dbdir = file,
                        config = list(threads = as.character(opt$threads), memory_limit = "4GB"))
  on.exit(DBI::dbDisconnect(con, shutdown = TRUE))
  u <- function(j) sprintf("((CAST(hash(i * 128 + %d) AS DOUBLE) + 0.5) / 18446744073709551616.0)", j)
  normal <- function(j) sprintf("sqrt(-2 * ln(%s)) * cos(2 * pi() * %s)", u(2 * j), u(2 * j + 1))
  xs <- sprintf("0.5 * f + %s AS x%d", vapply(seq_len(p), normal, ""), seq_len(p))
  beta <- c(1.5, -1, 0.8, -0.6, 0.4)
  lin <- paste(sprintf("%+.1f * x%d", beta, seq_along(beta)), collapse = " ")
  sql <- sprintf(paste("CREATE TABLE d AS SELECT %s, %s + 2 * e AS y FROM (SELECT %s, e FROM",
                       "(SELECT i, %s AS f, %s AS e FROM range(%.0f) t(i)))"),
                 paste(xnames, collapse = ", "), lin, paste(xs, collapse = ", "),
                 normal(p + 1L), normal(p + 2L), n)
  DBI::dbExecute(con, sql)
  invisible(file)
}

run_child <- function(mode, db, n) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(file.path(root, "bench", "bigdata.R")), "--child", mode,
                      "--db", shQuote(db), "--n", format(n, scientific = FALSE),
                      "--out", shQuote(out), "--lib", shQuote(lib),
                      "--threads", opt$threads, "--duckdb_memory", opt$duckdb_memory,
                      "--chunk", format(opt$chunk, scientific = FALSE)))
  if (status != 0L || !file.exists(out)) stop("The ", mode, " run failed at n = ", n, call. = FALSE)
  readRDS(out)
}

max_rel <- function(a, b) {
  fields <- c("xbar", "ybar", "sdx", "sdy", "XtX", "Xty", "yty")
  max(vapply(fields, function(f) max(abs(unlist(a[[f]]) - unlist(b[[f]])) /
                                      max(abs(unlist(b[[f]])))), numeric(1)))
}
mean_z <- function(a, b) {
  pars <- intersect(rownames(a$diagnostics), rownames(b$diagnostics))
  ma <- colMeans(cbind(a$draws, sigma = a$sigma, tau = a$tau))[pars]
  mb <- colMeans(cbind(b$draws, sigma = b$sigma, tau = b$tau))[pars]
  (ma - mb) / sqrt(a$diagnostics[pars, "mcse"]^2 + b$diagnostics[pars, "mcse"]^2)
}
# Largest difference of posterior means in posterior sds.
mean_diff_sd <- function(a, b) {
  da <- cbind(a$draws, sigma = a$sigma)
  db <- cbind(b$draws, sigma = b$sigma)
  max(abs(colMeans(da) - colMeans(db)) / apply(db, 2L, stats::sd))
}

if (length(sizes)) cat(sprintf("quorvel big-data benchmark: %s rows x %d columns, DuckDB %s with %d threads and a memory limit of %s, R %s\n",
            paste(trimws(format(sizes, big.mark = ",", scientific = FALSE)), collapse = " and "), p,
            as.character(utils::packageVersion("duckdb")), as.integer(opt$threads),
            opt$duckdb_memory, getRversion()))
results <- list()
for (n in sizes) {
  db <- file.path(dir, sprintf("bench-%.0f.duckdb", n))
  t0 <- elapsed()
  make_db(n, db)
  cat(sprintf("\nn = %s: database of %.1f GB made in %.0f s\n",
              format(n, big.mark = ",", scientific = FALSE),
              file.size(db) / 1e9, elapsed() - t0))
  modes <- c("floor", "pushdown", "fetched", if (n %in% in_memory) "memory")
  res <- lapply(stats::setNames(modes, modes), function(m) {
    r <- run_child(m, db, n)
    cat(sprintf("  %-9s %7.1f s, peak resident %6.0f MB\n", m, r$seconds, r$peak_mb))
    r
  })
  # The fit from the pushed-down statistics, as the in-memory fit was run.
  set.seed(2026)
  t1 <- elapsed()
  fit <- suppressWarnings(quorvel(res$pushdown$stats, cores = 2))
  fit_seconds <- elapsed() - t1
  cmp <- list(n = n, res = res, fit_seconds = fit_seconds,
              rel_fetched = max_rel(res$fetched$stats, res$pushdown$stats))
  if (!is.null(res$memory)) {
    cmp$rel_memory <- max_rel(res$pushdown$stats, res$memory$stats)
    cmp$z <- mean_z(fit, res$memory$fit)
    cmp$dsd <- mean_diff_sd(fit, res$memory$fit)
  }
  cat(sprintf("  fit from the statistics: %.1f s; largest relative difference of the statistics, fetched vs pushed down: %.1e%s\n",
              fit_seconds, cmp$rel_fetched,
              if (!is.null(cmp$rel_memory)) sprintf(", pushed down vs in memory: %.1e; max |z| of posterior means vs the in-memory fit: %.2f",
                                                    cmp$rel_memory, max(abs(cmp$z))) else ""))
  results[[length(results) + 1L]] <- cmp
  if (!nzchar(opt$dir)) unlink(db)
}

# --- the tables ----------------------------------------------------------------
if (length(results)) cat("\n| n | DuckDB scan + SUM (floor) | statistics, pushed down | ratio | statistics, fetched in chunks | ratio | peak RSS pushed down | peak RSS fetched | fit from statistics |\n")
if (length(results)) cat("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
for (r in results) {
  f <- r$res$floor$seconds
  cat(sprintf("| %s | %.2f s | %.1f s | %.1f | %.1f s | %.1f | %.0f MB | %.0f MB | %.1f s |\n",
              format(r$n, big.mark = ",", scientific = FALSE), f, r$res$pushdown$seconds,
              r$res$pushdown$seconds / f, r$res$fetched$seconds, r$res$fetched$seconds / f,
              r$res$pushdown$peak_mb, r$res$fetched$peak_mb, r$fit_seconds))
}
mem <- Filter(function(r) !is.null(r$res$memory), results)
if (length(mem)) {
  cat("\n| n | in memory: read into R | statistics from the matrix | fit (with fitted values) | peak RSS | max rel. diff. of statistics vs pushed down | max \\|z\\| of posterior means | max \\|difference of means\\| / sd |\n")
  cat("|---:|---:|---:|---:|---:|---:|---:|---:|\n")
  for (r in mem) {
    m <- r$res$memory
    cat(sprintf("| %s | %.1f s | %.2f s | %.1f s | %.0f MB | %.1e | %.2f | %.1e |\n",
                format(r$n, big.mark = ",", scientific = FALSE), m$read_seconds,
                m$stats_seconds, m$fit_seconds, m$peak_mb, r$rel_memory, max(abs(r$z)),
                r$dsd))
  }
}
if (length(results)) {
  cat(sprintf("\nBaseline resident set of a child (R, DBI, duckdb and quorvel loaded, connected): %.0f MB\n",
              results[[1]]$res$floor$base_mb))
}

# --- the factor case on SQLite and PostgreSQL ----------------------------------
factor_engines <- intersect(engines, c("sqlite", "postgres"))
factor_sizes <- as.numeric(strsplit(opt$factor_sizes, ",")[[1]])
pq <- 20L
median_time <- function(f) {
  t <- vapply(1:3, function(i) {
    t0 <- elapsed()
    f()
    elapsed() - t0
  }, numeric(1))
  stats::median(t)
}
pg_dir <- file.path(dir, "pg")
connect_engine <- function(engine) {
  if (engine == "sqlite") {
    if (!requireNamespace("RSQLite", quietly = TRUE)) return("RSQLite is not installed")
    return(DBI::dbConnect(RSQLite::SQLite(), file.path(dir, "factor.sqlite")))
  }
  if (!requireNamespace("RPostgres", quietly = TRUE)) return("RPostgres is not installed")
  if (!file.exists(file.path(pg_dir, "port"))) {
    out <- suppressWarnings(system2("bash", c(file.path("tools", "pg-server.sh"), "start",
                                              shQuote(pg_dir)), stdout = TRUE, stderr = TRUE,
                                    timeout = 120))
    if (!file.exists(file.path(pg_dir, "port"))) {
      return(paste("no PostgreSQL server:", paste(out, collapse = " ")))
    }
  }
  port <- as.integer(readLines(file.path(pg_dir, "port")))
  if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")
  DBI::dbConnect(RPostgres::Postgres(), host = "127.0.0.1", port = port, user = "postgres",
                 dbname = "quorvel", connect_timeout = 10)
}
factor_rows <- list()
for (n in factor_sizes) {
  if (!length(factor_engines)) break
  set.seed(2027)
  fd <- as.data.frame(matrix(stats::rnorm(n * pq), n, pq, dimnames = list(NULL, paste0("x", seq_len(pq)))))
  fd$g <- c("a", "b", "c", "d", "e")[sample.int(5L, n, replace = TRUE)]
  fd$y <- 1.5 * fd$x1 - fd$x2 + 0.5 * (fd$g == "b") - 0.3 * (fd$g == "e") + stats::rnorm(n)
  ref <- regression_stats(y ~ ., fd, chunk_size = opt$chunk)
  for (engine in factor_engines) {
    con <- connect_engine(engine)
    if (is.character(con)) {
      cat(sprintf("\nfactor case on %s skipped: %s\n", engine, con))
      next
    }
    DBI::dbWriteTable(con, "d", fd, overwrite = TRUE)
    floor_sql <- paste0("SELECT COUNT(*), ", paste0("SUM(", c(paste0("x", seq_len(pq)), "y"), ")",
                                                    collapse = ", "), " FROM d")
    tf <- median_time(function() DBI::dbGetQuery(con, floor_sql))
    st <- NULL
    tp <- median_time(function() st <<- regression_stats(y ~ ., con, table = "d"))
    sf <- NULL
    tr <- median_time(function() sf <<- regression_stats(y ~ ., con, table = "d", pushdown = FALSE,
                                                         chunk_size = opt$chunk))
    version <- if (engine == "sqlite") paste("SQLite", RSQLite::rsqliteVersion()[[2]]) else
      sub("^(PostgreSQL [0-9.]+).*", "\\1", DBI::dbGetQuery(con, "SELECT version() AS v")$v)
    factor_rows[[length(factor_rows) + 1L]] <- list(
      engine = version, n = n, floor = tf, pushed = tp, fetched = tr,
      origin = st$origin, rel = max_rel(st, ref), rel_fetched = max_rel(sf, ref))
    DBI::dbRemoveTable(con, "d")
    DBI::dbDisconnect(con)
  }
}
if (file.exists(file.path(pg_dir, "cluster"))) {
  system2("bash", c(file.path("tools", "pg-server.sh"), "stop", shQuote(pg_dir)), timeout = 60)
}
if (length(factor_rows)) {
  cat(sprintf("\nThe factor case: %d numeric columns, a 5-level text column g and y; y ~ . (%d design columns); medians of 3 runs, R %s\n",
              pq, pq + 4L, getRversion()))
  cat("\n| engine | n | engine's own COUNT + SUM of the 21 numeric columns (floor) | statistics, pushed down | ratio | statistics, fetched in chunks | ratio | max rel. diff. vs in memory, pushed / fetched |\n")
  cat("|---|---:|---:|---:|---:|---:|---:|---:|\n")
  for (r in factor_rows) {
    cat(sprintf("| %s | %s | %.3f s | %.2f s | %.1f | %.2f s | %.1f | %.1e / %.1e |\n", r$engine,
                format(r$n, big.mark = ",", scientific = FALSE), r$floor, r$pushed,
                r$pushed / r$floor, r$fetched, r$fetched / r$floor, r$rel, r$rel_fetched))
  }
}
if (!nzchar(opt$dir)) unlink(dir, recursive = TRUE)
