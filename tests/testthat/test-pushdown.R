# Statistics computed by a database itself.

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
  # a query with a factor: its indicators are summed by the database too
  q <- regression_stats(y ~ x1 + g, con, query = "SELECT * FROM d WHERE k > 1", chunk_size = 9)
  expect_match(q$origin, "computed by the database")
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


test_that("pushed down, no usable row says why: empty columns, no complete row, no weight", {
  skip_if_not_installed("RSQLite")
  d <- data.frame(x = c(1, NA, 3, NA), z = c(NA, 2, NA, 4), y = 1:4 + 0.5, w = 0, e = NA_real_)
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "d", d)
  cases <- list(
    list(f = y ~ x + e, w = NULL, error = "`e` is missing \\(NA or NULL\\) in every row"),
    list(f = y ~ x + z, w = NULL, error = "every row has a missing value .* one of `y`, `x`, `z`"),
    list(f = y ~ x, w = quote(w), error = "^No row of positive weight")
  )
  for (case in cases) {
    expect_error(do.call(regression_stats, list(case$f, con, table = "d", weights = case$w)),
                 case$error, label = deparse(case$f))
  }
})

test_that("integer columns and weights are summed as doubles, not as integers that overflow", {
  skip_if_not_installed("RSQLite")
  set.seed(4)
  n <- 3000
  d <- data.frame(x = 3e15 + round(rnorm(n, 0, 1e3)), z = round(rnorm(n, 0, 50)),
                  w = as.double(sample(1:5, n, replace = TRUE)))
  d$y <- 1e-3 * (d$x - 3e15) + 0.1 * d$z + rnorm(n)
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  # INTEGER columns, whose sums SQLite keeps as 64-bit integers: SUM(w * x)
  # passes 2^63
  sqlite_integer_table(con, d, c("x", "z", "w"))
  expect_identical(DBI::dbGetQuery(con, "SELECT typeof(x) AS t FROM d LIMIT 1")$t, "integer")
  for (weighted in c(FALSE, TRUE)) {
    st <- do.call(regression_stats, c(list(y ~ x + z, con, table = "d"),
                                      if (weighted) list(weights = quote(w))))
    expect_match(st$origin, "computed by the database")
    # (the reference from the rows in R by chunks: the Gram matrix of the
    # in-memory path loses digits of a column this far from 0)
    ref <- do.call(regression_stats, c(list(y ~ x + z, d), if (weighted) list(weights = quote(w))))
    expect_same_stats(st, ref, tolerance = 1e-9, label = if (weighted) "weighted" else "unweighted")
  }
})

test_that("factors, interactions and arithmetic are summed by the database as model.matrix() expands them", {
  skip_if_not_installed("RSQLite")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "d", stats_data())
  # the rows as the database holds them: g and h text, l 0 or 1
  d <- DBI::dbReadTable(con, "d")
  pushed <- list(
    list(f = y ~ x1 + g),
    list(f = y ~ x1 * g + h, weighted = TRUE),
    list(f = y ~ x1 + h + g:x2, weighted = TRUE),
    list(f = y ~ g * h + x1),
    list(f = y ~ x1 + g:h),
    list(f = y ~ x1:x2 + g:x1:h, weighted = TRUE),
    list(f = y ~ factor(k) * x1 + I(x1^2 - 2 * (x2 - 1e9) / 3) + offset(o / 2), offset = TRUE),
    list(f = y ~ I(-x1 * k) + as.factor(l) + g, weighted = TRUE, offset = TRUE),
    list(f = y ~ ., weighted = TRUE),
    list(f = I(2 * y + x1) ~ h + x2)
  )
  # what SQL cannot express: the rows are fetched
  fetched <- list(list(f = y ~ x1 + log(x2)), list(f = y ~ g + I(x1 / x2)),
                  list(f = log(y + 10) ~ x1 + g), list(f = y ~ x1 + I(x1 > 0) + h))
  for (case in c(lapply(pushed, c, push = TRUE), lapply(fetched, c, push = FALSE))) {
    args <- c(if (isTRUE(case$weighted)) list(weights = quote(w)),
              if (isTRUE(case$offset)) list(offset = quote(o)))
    label <- deparse(case$f)
    st <- do.call(regression_stats, c(list(case$f, con, table = "d"), args))
    expect_match(st$origin, if (case$push) "computed by the database" else "rows read in chunks",
                 label = label)
    ref <- memory_stats(case$f, d, isTRUE(case$weighted), isTRUE(case$offset))
    expect_same_stats(st, ref, tolerance = 1e-9, label = label)
  }
  # the contrasts of the session; fitted values from the levels and contrasts kept
  withr::local_options(contrasts = c("contr.sum", "contr.poly"))
  f <- y ~ x1 + g * h
  st <- regression_stats(f, con, table = "d")
  expect_match(st$origin, "computed by the database")
  expect_identical(st$columns[2:4], c("g1", "g2", "g3"))
  expect_same_stats(st, memory_stats(f, d), tolerance = 1e-9, label = "contr.sum")
  expect_identical(st$xlevels, list(g = c("a", "b", "c", "d"), h = c("u", "v", "w")))
  set.seed(1)
  fit <- suppressWarnings(quorvel(st, n_draws = 30, burn = 5, chains = 1))
  keep <- d[!is.na(d$x1) & !is.na(d$h), ]
  expect_equal(fitted(fit), drop(model.matrix(f, keep) %*% coef(fit)), ignore_attr = TRUE)
})

test_that("the aggregates of a table run on the table itself, those of a query on the query", {
  skip_if_not_installed("RSQLite")
  base <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(base))
  d <- stats_data()
  DBI::dbWriteTable(base, "d", d)
  # a connection that records the queries it runs
  env <- new.env(parent = asNamespace("RSQLite"))
  methods::setClass("LoggedSQLite", contains = class(base), where = env)
  sent <- character()
  methods::setMethod("dbGetQuery", c("LoggedSQLite", "character"), function(conn, statement, ...) {
    sent <<- c(sent, statement)
    DBI::dbGetQuery(base, statement, ...)
  }, where = env)
  con <- methods::new("LoggedSQLite", base)
  f <- y ~ x1 + g + x2
  st <- regression_stats(f, con, table = "d", weights = w)
  expect_match(st$origin, "computed by the database")
  expect_same_stats(st, memory_stats(f, transform(d, g = as.character(g)), TRUE), 1e-9)
  expect_gte(length(sent), 4L)
  table <- as.character(DBI::dbQuoteIdentifier(base, "d"))
  expect_true(all(startsWith(sent, "SELECT ")))
  expect_true(all(grepl(paste0("FROM ", table, " (WHERE|LIMIT 1$)"), sent)))
  expect_false(any(grepl("(SELECT", sent, fixed = TRUE)))
  sent <- character()
  regression_stats(f, con, query = "SELECT * FROM d WHERE k > 1")
  expect_true(all(grepl("FROM \\(SELECT \\* FROM d WHERE k > 1\\) AS quorvel_q", sent)))
})
