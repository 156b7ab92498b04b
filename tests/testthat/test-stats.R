# Sufficient statistics from data read in chunks, from databases and from
# published summaries; fits from them; chains on a user's cluster.

formula_cases <- list(
  list(f = y ~ x1 + x2, weighted = FALSE, offset = FALSE),
  list(f = y ~ x1 * g + factor(k) + I(x1^2) + log(x2), weighted = FALSE, offset = FALSE),
  list(f = y ~ x1 + h + l + g:x2, weighted = TRUE, offset = FALSE),
  list(f = y ~ x1 + x2 + g + offset(o / 2), weighted = TRUE, offset = TRUE)
)

test_that("chunked statistics equal the in-memory ones whatever the chunk sizes and order", {
  d <- stats_data()
  # chunks that declare only the levels they use get them sorted
  sorted <- transform(d, g = factor(as.character(g)))
  for (case in formula_cases) {
    ref <- memory_stats(case$f, d, case$weighted, case$offset)
    ref_sorted <- memory_stats(case$f, sorted, case$weighted, case$offset)
    extra <- c(if (case$weighted) list(weights = quote(w)), if (case$offset) list(offset = quote(o)))
    for (size in c(2, 7, 50, 1000)) {
      for (ord in c("as is", "reverse", "shuffle")) {
        label <- paste(deparse(case$f), "chunks of", size, ord)
        st <- do.call(regression_stats, c(list(case$f, chunk_reader(d, size, ord)), extra))
        expect_s3_class(st, "quorvel_stats")
        expect_same_stats(st, ref, label = label)
        dropped <- chunk_reader(d, size, ord, drop_levels = TRUE)
        st <- do.call(regression_stats, c(list(case$f, dropped), extra))
        # (one chunk declares its levels in their own order)
        expect_same_stats(st, if (size < nrow(d)) ref_sorted else ref,
                          label = paste(label, "levels dropped"))
      }
      frame <- do.call(regression_stats, c(list(case$f, d, chunk_size = size), extra))
      expect_same_stats(frame, ref, label = paste(deparse(case$f), size, "(data frame)"))
    }
  }
  # The levels: unused "z" dropped, "b" (absent from the first chunks) in the
  # factor's order, character and logical columns as model.matrix() names them.
  st <- regression_stats(y ~ g + h + l, chunk_reader(d, 10))
  expect_identical(st$columns, c("ga", "gb", "gd", "hv", "hw", "lTRUE"))
  expect_identical(st$xlevels$g, c("c", "a", "b", "d"))
  dropped <- regression_stats(y ~ g, chunk_reader(d, 10, "reverse", drop_levels = TRUE))
  expect_identical(dropped$xlevels$g, c("a", "b", "c", "d"))
})

test_that("merging chunk moments keeps the digits that raw sums of squares lose", {
  set.seed(8)
  n <- 4000
  d <- data.frame(x = 1e9 + rnorm(n), z = rnorm(n))
  d$y <- 3 * (d$x - 1e9) + d$z + rnorm(n)
  # exact reference: the data shifted by the known centre, where nothing cancels
  xs <- d$x - 1e9
  st <- regression_stats(y ~ x + z, chunk_reader(d, 37))
  expect_equal(st$sdx[1], sd(xs), tolerance = 1e-9)
  expect_equal(st$XtX[1, 2], (n - 1) * cor(xs, d$z), tolerance = 1e-9)
  expect_equal(st$Xty[1], (n - 1) * cor(xs, d$y), tolerance = 1e-9)
  # raw moments, for contrast, have no digit left of the variance of x
  raw <- (sum(d$x^2) - n * mean(d$x)^2) / (n - 1)
  expect_gt(abs(raw - var(xs)) / var(xs), 0.01)
  # many chunks in a scrambled order: the same statistics to rounding
  scrambled <- regression_stats(y ~ x + z, chunk_reader(d, 3, "shuffle"))
  expect_same_stats(scrambled, st, tolerance = 1e-11)
  # chunks whose counts multiply past the largest integer
  set.seed(10)
  big <- data.frame(x = rnorm(1e5), y = rnorm(1e5))
  expect_same_stats(regression_stats(y ~ x, big, chunk_size = 5e4),
                    memory_stats(y ~ x, big))
})

test_that("the native chunk moments refuse what they cannot read, and count positive weights only", {
  x <- cbind(1, c(1, 2, 4, 8))
  bad <- list(
    list(matrix(1:4, 2), 1L, c(1, 2), NULL, c(0, 0)),
    list(x, 2, c(1, 2, 3, 4), NULL, c(0, 0)),
    list(x, 3L, c(1, 2, 3, 4), NULL, c(0, 0)),
    list(x, 2L, c(1, 2, 3), NULL, c(0, 0)),
    list(x, 2L, c(1, 2, 3, 4), c(1, 1), c(0, 0)),
    list(x, 2L, c(1, 2, 3, 4), NULL, 0)
  )
  for (args in bad) {
    expect_error(do.call(.Call, c(list("quorvel_moments"), args, PACKAGE = "quorvel")),
                 label = deparse(args))
  }
  m <- .Call("quorvel_moments", x, 2L, c(1, 2, 3, 10), c(0, 1, 1, 2), c(100, 100),
             PACKAGE = "quorvel")
  w <- c(1, 1, 2)
  expect_equal(c(m$n, m$sw), c(3, 4))
  expect_equal(m$mu, c(weighted.mean(c(2, 4, 8), w), weighted.mean(c(2, 3, 10), w)) - 100)
  expect_equal(m$M, crossprod(sqrt(w) * scale(cbind(c(2, 4, 8), c(2, 3, 10)),
                                              c(m$mu + 100), FALSE)), ignore_attr = TRUE)
  expect_equal(c(m$lo, m$hi), c(2, 2, 8, 10))
  expect_identical(.Call("quorvel_moments", x, 2L, c(1, 2, Inf, 4), NULL, c(0, 0),
                         PACKAGE = "quorvel")$nonfinite, c(FALSE, TRUE))
})

test_that("the native statistics refuse weights they cannot standardize by, and scale subnormal columns", {
  set.seed(3)
  x <- matrix(rnorm(20), 10, 2)
  y <- rnorm(10)
  refused <- list(
    list(w = replace(rep(1, 10), 4, -0.5), msg = "Weight 4 is negative"),
    list(w = replace(rep(0, 10), 2, 1), msg = "two observations of positive weight are needed, not 1"),
    list(w = rep(0, 10), msg = "two observations of positive weight are needed, not 0"))
  for (r in refused) {
    expect_error(.Call("quorvel_stats", x, y, r$w, PACKAGE = "quorvel"), r$msg, fixed = TRUE)
  }
  expect_error(.Call("quorvel_moments", x, 1:2, y, NULL, c(0, NaN, 0), PACKAGE = "quorvel"),
               "The shift must be finite")
  # A column of subnormal numbers has a spread like any other: its standardized
  # cross-products are those of the column brought to a normal scale.
  tiny <- x
  tiny[, 1] <- x[, 1] * 1e-310
  st <- .Call("quorvel_stats", tiny, y, NULL, PACKAGE = "quorvel")
  ref <- .Call("quorvel_stats", x, y, NULL, PACKAGE = "quorvel")
  expect_true(all(is.finite(st$XtX)))
  expect_equal(st$XtX, ref$XtX, tolerance = 1e-8)
  expect_equal(st$Xty, ref$Xty, tolerance = 1e-8)
})

test_that("sums pushed down into SQLite equal the fetched rows and the in-memory statistics", {
  skip_if_not_installed("RSQLite")
  d <- stats_data()
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "d", d)
  complete <- d[!is.na(d$x1) & !is.na(d$h), ]
  cases <- list(list(f = y ~ x1 + x2, args = list()),
                list(f = y ~ x1 + x2 + k, args = list(weights = quote(w), offset = quote(o))),
                list(f = y ~ . - g - h - l, args = list()))
  for (case in cases) {
    pushed <- do.call(regression_stats, c(list(case$f, con, table = "d"), case$args))
    expect_match(pushed$origin, "computed by the database")
    fetched <- do.call(regression_stats, c(list(case$f, con, table = "d", pushdown = FALSE,
                                                chunk_size = 11), case$args))
    expect_match(fetched$origin, "rows read in chunks")
    expect_same_stats(pushed, fetched, label = deparse(case$f))
    ref <- memory_stats(case$f, d[!is.na(d$x1), ], !is.null(case$args$weights),
                        !is.null(case$args$offset))
    expect_same_stats(pushed, ref, label = paste(deparse(case$f), "in memory"))
  }
  # a query, and a formula that needs R (factors): the rows are fetched
  q <- regression_stats(y ~ x1 + g, con, query = "SELECT * FROM d WHERE k > 1", chunk_size = 9)
  expect_match(q$origin, "rows read in chunks")
  # (the factor came back as text, whose levels are sorted)
  expect_same_stats(q, memory_stats(y ~ x1 + g, transform(d, g = as.character(g))[d$k > 1, ]))
  # a level that only later rows have, of a term that needs a variable of the
  # session: the levels are read from all the rows
  target <- "b"
  later <- regression_stats(y ~ x1 + I(g == target), con, table = "d", chunk_size = 11)
  expect_identical(later$columns, c("x1", "I(g == target)TRUE"))
  expect_same_stats(later, memory_stats(y ~ x1 + I(g == target), d))
})

test_that("sums pushed down into DuckDB, from a table and from a Parquet file", {
  skip_if_not_installed("duckdb")
  d <- stats_data()[c("x1", "x2", "k", "w", "o", "y")]
  con <- DBI::dbConnect(duckdb::duckdb())
  on.exit(DBI::dbDisconnect(con, shutdown = TRUE))
  DBI::dbWriteTable(con, "d", d)
  ref <- memory_stats(y ~ x1 + x2 + k, d[!is.na(d$x1), ], weighted = TRUE)
  pushed <- regression_stats(y ~ x1 + x2 + k, con, table = "d", weights = w)
  expect_match(pushed$origin, "computed by the database")
  expect_same_stats(pushed, ref)
  file <- tempfile(fileext = ".parquet")
  on.exit(unlink(file), add = TRUE)
  DBI::dbExecute(con, paste0("COPY d TO '", file, "' (FORMAT PARQUET)"))
  from_file <- regression_stats(y ~ x1 + x2 + k, con, weights = w,
                                query = paste0("SELECT * FROM '", file, "'"))
  expect_same_stats(from_file, ref)
  # read in pages, rows in their order: the same statistics and fitted values
  paged <- regression_stats(y ~ x1 + x2 + k, con, table = "d", weights = w, pushdown = FALSE,
                            chunk_size = 7)
  expect_match(paged$origin, "rows read in chunks")
  expect_same_stats(paged, ref)
  set.seed(1)
  fit <- suppressWarnings(quorvel(y ~ x1 + factor(k), data = con, table = "d", chunk_size = 9,
                                  n_draws = 50, burn = 10, chains = 1))
  keep <- d[!is.na(d$x1), ]
  expect_equal(fitted(fit), drop(model.matrix(~ x1 + factor(k), keep) %*% coef(fit)),
               ignore_attr = TRUE)
})

test_that("what cannot be computed chunk by chunk, or is inconsistent, is refused clearly", {
  d <- stats_data()
  reader <- chunk_reader(d, 20)
  cases <- list(
    list(quote(regression_stats(y ~ poly(x1, 2), reader)), "`poly\\(\\)`.*chunk by chunk"),
    list(quote(regression_stats(y ~ scale(x1) + cut(x2, 3), reader)),
         "`scale\\(\\)`, `cut\\(\\)`.*compute those columns"),
    list(quote(regression_stats(y ~ x1 - 1, reader)), "no intercept"),
    list(quote(regression_stats(y ~ x1, function() NULL)), "must take an argument `reset`"),
    list(quote(regression_stats(y ~ x1, function(reset = FALSE) if (!reset) list(1))),
         "must return a data frame or NULL, not list"),
    list(quote(regression_stats(y ~ x1, function(reset = FALSE) NULL)), "returned no rows"),
    list(quote(regression_stats(y ~ x1, d, table = "d")), "apply to a DBI connection"),
    list(quote(regression_stats(y ~ x1, d, weights = rep(1, 3))), "`weights` must give one number per row"),
    list(quote(regression_stats(y ~ x1 + I(0 * x2), d)), "Constant column.*`I\\(0 \\* x2\\)`"),
    list(quote(regression_stats(y ~ x1, as.list(d))), "must be a data frame, a function"),
    list(quote(quorvel(y ~ x1, data = reader, subset = x1 > 0)), "`subset` is not supported"),
    list(quote(quorvel(y ~ x1, data = reader, draws = 10)), "Unknown argument.*`draws`")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  if (requireNamespace("RSQLite", quietly = TRUE)) {
    con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
    on.exit(DBI::dbDisconnect(con))
    expect_error(regression_stats(y ~ x1, con), "exactly one of `table`")
    expect_error(regression_stats(y ~ x1, con, table = "t", query = "SELECT 1"),
                 "exactly one of `table`")
  }
})

test_that("summary statistics give the statistics of the rows they summarise", {
  vars <- c("wt", "hp", "qsec")
  x <- as.matrix(mtcars[vars])
  r <- cor(x, mtcars$mpg)[, 1]
  st <- stats_from_summary(cor(x), r, n = 32, sd_y = sd(mtcars$mpg), sd_x = apply(x, 2, sd),
                           mean_y = mean(mtcars$mpg), mean_x = colMeans(x))
  expect_same_stats(st, quorvel:::design_stats(x, mtcars$mpg, NULL, vars))
  # z-scores of simple regressions, and named vectors in another order
  z <- sapply(vars, function(v) coef(summary(lm(mtcars$mpg ~ x[, v])))[2, 3])
  st_z <- stats_from_summary(cor(x), z = rev(z), n = 32, sd_y = sd(mtcars$mpg),
                             sd_x = rev(apply(x, 2, sd)), mean_y = mean(mtcars$mpg),
                             mean_x = rev(colMeans(x)))
  expect_same_stats(st_z, st)
  expect_error(fitted(suppressWarnings(quorvel(st, n_draws = 20, burn = 5, chains = 1))),
               "summary statistics and stores no observations: it has no fitted values")
})

test_that("inconsistent summary statistics are refused with the reason", {
  R <- matrix(c(1, 0.5, 0.5, 1), 2, dimnames = list(NULL, c("a", "b")))
  cases <- list(
    list(list(R + c(0, 0.1, 0, 0), c(0.1, 0.2), n = 50), "symmetric"),
    list(list(2 * R, c(0.1, 0.2), n = 50), "1 on the diagonal.*cov2cor"),
    list(list(R, c(0.9, -0.9), n = 50), "not positive semi-definite \\(smallest eigenvalue"),
    list(list(matrix(c(1, 1.2, 1.2, 1), 2), c(0.1, 0.2), n = 50), "outside \\[-1, 1\\]"),
    list(list(R, c(0.1, 0.2, 0.3), n = 50), "2 finite values.*it has 3"),
    list(list(R, c(0.1, NA), n = 50), "2 finite values"),
    list(list(R, c(1.5, 0.2), n = 50), "between -1 and 1"),
    list(list(R, c(a = 0.1, c = 0.2), n = 50), "names of `cor_xy` must be those"),
    list(list(R, c(0.1, 0.2), z = c(1, 2), n = 50), "exactly one of `cor_xy`"),
    list(list(R, c(0.1, 0.2), n = 2), "`n` must be a number of observations of at least 3"),
    list(list(R, c(0.1, 0.2), n = 50, sd_x = c(1, -1)), "`sd_x` must hold 2 finite positive"),
    list(list(R[, 1, drop = FALSE], 0.1, n = 50), "square numeric matrix")
  )
  for (case in cases) {
    expect_error(do.call(stats_from_summary, case[[1]]), case[[2]], label = case[[2]])
  }
  # the elliptical update needs n > p + 1
  st <- stats_from_summary(diag(3), c(0.3, 0.2, 0.1), n = 4)
  expect_error(quorvel(st, beta_update = "elliptical", chains = 1), "Too few observations")
})

test_that("fits from statistics in memory, in chunks and from summaries have the same posterior", {
  skip_on_cran()
  d <- stats_data(n = 300, seed = 4)
  d <- d[!is.na(d$x1) & !is.na(d$h), ]
  f <- y ~ x1 + g + l
  run <- function(data, seed, ...) {
    set.seed(seed)
    suppressWarnings(quorvel(f, data = data, weights = w, n_draws = 2500, burn = 500, ...))
  }
  mem <- run(d, 1)
  chunked <- run(chunk_reader(d, 17, "reverse"), 2)
  expect_null(chunked[["x"]])
  z <- mean_z(mem, chunked)
  expect_true(all(abs(z) < 4.5), label = paste(names(z), round(z, 2), collapse = " "))
  # same statistics, same seed: the same chains as from the rows
  again <- run(chunk_reader(d, 17, "reverse"), 1)
  expect_equal(again$draws, mem$draws, tolerance = 1e-6)
  # and the streamed fitted values and residuals, in the order the rows came
  rows <- unlist(rev(split(seq_len(nrow(d)), ceiling(seq_len(nrow(d)) / 17))))
  expect_equal(unname(fitted(again)), unname(fitted(mem))[rows], tolerance = 1e-6)
  expect_equal(unname(residuals(again)), unname(residuals(mem))[rows], tolerance = 1e-6)
  # and from the weighted correlations alone, on the standardized scale
  dm <- droplevels(d[d$w > 0, ])
  xs <- model.matrix(f, dm)[, -1]
  p <- ncol(xs)
  cors <- cov.wt(cbind(xs, dm$y), dm$w, cor = TRUE)$cor
  summ <- stats_from_summary(cors[1:p, 1:p], cors[1:p, p + 1], n = nrow(dm))
  set.seed(3)
  st_fit <- suppressWarnings(quorvel(summ, n_draws = 2500, burn = 500))
  std <- mem$draws[, -1] * rep(mem$scales$x / mem$scales$y, each = nrow(mem$draws))
  zs <- (colMeans(st_fit$draws[, -1]) - colMeans(std)) /
    sqrt(st_fit$diagnostics[colnames(xs), "mcse"]^2 +
           (mem$diagnostics[colnames(xs), "mcse"] * mem$scales$x / mem$scales$y)^2)
  expect_true(all(abs(zs) < 4.5), label = paste(round(zs, 2), collapse = " "))
})

test_that("fitted values and residuals of a fit from a source are read from it again", {
  d <- stats_data(n = 80, seed = 6)
  reader <- chunk_reader(d, 13)
  set.seed(1)
  fit <- suppressWarnings(quorvel(y ~ x1 + g + offset(o), data = reader, n_draws = 100,
                                  burn = 20, chains = 1, na.action = na.exclude))
  expect_null(fit$fitted.values)
  complete <- !is.na(d$x1)
  mm <- model.matrix(y ~ x1 + g, droplevels(d[complete, ]))
  expected <- rep(NA_real_, nrow(d))
  expected[complete] <- drop(mm %*% coef(fit)) + d$o[complete]
  expect_equal(unname(fitted(fit)), expected)
  expect_equal(unname(residuals(fit)), d$y - expected)
  expect_equal(unname(predict(fit, d[complete, ])), expected[complete])
  expect_error(predict(fit), "data read in chunks.*give `newdata` to predict\\(\\)")
  expect_error(model.matrix(fit), "it has no model matrix")
  # from a database, in chunks of another size
  skip_if_not_installed("RSQLite")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "d", d)
  set.seed(1)
  db <- suppressWarnings(quorvel(y ~ x1 + x2, data = con, table = "d", chunk_size = 7,
                                 n_draws = 100, burn = 20, chains = 1))
  keep <- d[complete, ]
  expect_equal(fitted(db), coef(db)[1] + coef(db)[2] * keep$x1 + coef(db)[3] * keep$x2)
  expect_equal(residuals(db), keep$y - fitted(db))
})

test_that("quorvel(formula, <source>) is the fit of regression_stats() and reads as one", {
  d <- stats_data(n = 60, seed = 7)
  set.seed(5)
  a <- suppressWarnings(quorvel(y ~ x1 + g, data = chunk_reader(d, 9), weights = w,
                                penalize = "g", n_draws = 50, burn = 10))
  set.seed(5)
  b <- suppressWarnings(quorvel(regression_stats(y ~ x1 + g, chunk_reader(d, 9), weights = w),
                                penalize = "g", n_draws = 50, burn = 10))
  expect_identical(a$draws, b$draws)
  expect_identical(unname(a$penalize), c(FALSE, TRUE, TRUE, TRUE))
  expect_identical(deparse(a$call$weights), "w")
  expect_equal(nobs(a), sum(d$w > 0 & !is.na(d$x1)))
  out <- capture.output(print(regression_stats(y ~ x1 + g, chunk_reader(d, 9))))
  expect_match(out[1], "^Regression statistics \\(quorvel\\): 59 observations, 4 predictors$")
  expect_match(out[2], "a chunk function \\(rows read in chunks\\)")
  expect_true(any(grepl("^x1 +-?[0-9.]+ +[0-9.]+ +-?[0-9.]+$", out)))
  expect_warning(regression_stats(l ~ x1, chunk_reader(d, 9)), "only the values 0 and 1")
})

test_that("chains on a user's cluster or a future plan equal the forked chains", {
  skip_on_cran()
  pr <- small_problem(n = 40, p = 3, seed = 12)
  fit_on <- function(...) {
    set.seed(9)
    suppressWarnings(quorvel(pr$X, drop(pr$Y), n_draws = 100, burn = 30, chains = 3, ...))
  }
  local_fit <- fit_on(cores = 2)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  has <- function() requireNamespace("quorvel", quietly = TRUE)
  environment(has) <- globalenv()
  if (!all(unlist(parallel::clusterCall(cl, has)))) {
    expect_error(fit_on(cluster = cl), "quorvel is not installed on nodes 1, 2 of `cluster`")
    parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  }
  on_cluster <- fit_on(cluster = cl)
  expect_identical(on_cluster$draws, local_fit$draws)
  expect_identical(on_cluster$tau, local_fit$tau)

  # a failing chain is reported, and the cluster is left clean for the next run
  run_one <- function(init) {
    if (init == 2) stop("bad start")
    Sys.sleep(0.2 * init)
    runif(1)
  }
  expect_error(sample_chains(run_one, list(1, 2, 3, 4), 4, cluster = cl), "Chain 2 failed: bad start")
  set.seed(3)
  good <- sample_chains(function(init) c(init, runif(1)), list(1, 2, 3), 3, cluster = cl)
  set.seed(3)
  same <- sample_chains(function(init) c(init, runif(1)), list(1, 2, 3), 3, cores = 1)
  expect_identical(good, same)

  expect_error(fit_on(cluster = "somewhere"), "`cluster` must be NULL, a cluster")
  skip_if_not_installed("future")
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  expect_identical(fit_on(cluster = "future")$draws, local_fit$draws)
  future::plan("multisession", workers = 2)
  expect_identical(fit_on(cluster = "future")$draws, local_fit$draws)
})
