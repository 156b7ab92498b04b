# Statistics and fits from a real PostgreSQL server (setup-postgres.R starts
# it on the loopback).

# stats_data() in the server's types: g and h text, l boolean, k integer,
# and `big` a BIGINT near 2^53 (RPostgres returns it as integer64).
pg_table <- function(con, n = 120) {
  d <- stats_data(n)
  d$g <- as.character(d$g)
  d$id <- seq_len(n)
  d$big <- 9007199254000000 + round(stats::rnorm(n, 0, 1e5))
  DBI::dbWriteTable(con, "raw", transform(d, big = big - 9007199254000000), overwrite = TRUE)
  if (DBI::dbExistsTable(con, "d")) DBI::dbRemoveTable(con, "d")
  DBI::dbExecute(con, paste("CREATE TABLE d AS SELECT x1, x2, CAST(k AS INTEGER) AS k, g, h, l,",
                            "w, o, y, id, CAST(big AS BIGINT) + 9007199254000000 AS big",
                            "FROM raw ORDER BY id"))
  d
}

test_that("PostgreSQL gives the in-memory statistics, pushed down and fetched", {
  con <- pg_connect()
  on.exit(DBI::dbDisconnect(con))
  d <- pg_table(con)
  expect_s3_class(DBI::dbGetQuery(con, "SELECT big FROM d LIMIT 1")$big, "integer64")
  cases <- list(
    list(f = y ~ x1 * g + h + l, weighted = TRUE, offset = TRUE),
    list(f = y ~ factor(k) + I(x1^2) + g:h),
    list(f = y ~ x1 + big + g:big, weighted = TRUE),
    list(f = y ~ .)
  )
  for (case in cases) {
    args <- c(if (isTRUE(case$weighted)) list(weights = quote(w)),
              if (isTRUE(case$offset)) list(offset = quote(o)))
    f <- case$f
    if (identical(f, y ~ .)) f <- y ~ . - id
    label <- deparse(f)
    # (the rows of `big`, far from 0, lose digits in the in-memory Gram
    # matrix: the reference for them is the data frame read in chunks)
    ref <- if ("big" %in% all.vars(f) || identical(case$f, y ~ .)) {
      do.call(regression_stats, c(list(f, d), args))
    } else {
      memory_stats(f, d, isTRUE(case$weighted), isTRUE(case$offset))
    }
    for (push in c(TRUE, FALSE)) {
      st <- do.call(regression_stats, c(list(f, con, table = "d", pushdown = push,
                                             chunk_size = 25), args))
      expect_match(st$origin, if (push) "computed by the database" else "rows read in chunks",
                   label = label)
      expect_same_stats(st, ref, tolerance = 1e-9, label = paste(label, push))
    }
  }
  # NULL in every row of a column, or no complete row, is named
  empty <- "SELECT y, x1, CAST(NULL AS DOUBLE PRECISION) AS e FROM d"
  for (push in c(TRUE, FALSE)) {
    expect_error(regression_stats(y ~ x1 + e, con, query = empty, pushdown = push),
                 "`e` is missing \\(NA or NULL\\) in every row")
  }
})

test_that("a fit from PostgreSQL reads its fitted values from the server, the same each time", {
  con <- pg_connect()
  on.exit(DBI::dbDisconnect(con))
  d <- pg_table(con, n = 80)
  set.seed(1)
  fit <- suppressWarnings(quorvel(y ~ x1 + g + l, data = con, table = "d", n_draws = 60,
                                  burn = 20, chains = 1, chunk_size = 30))
  expect_match(fit$origin, "computed by the database")
  keep <- d[!is.na(d$x1), ]
  expected <- drop(model.matrix(~ x1 + g + l, keep) %*% coef(fit))
  first <- fitted(fit)
  expect_equal(first, expected, ignore_attr = TRUE, tolerance = 1e-10)
  expect_identical(fitted(fit), first)
  expect_equal(residuals(fit), keep$y - first, ignore_attr = TRUE)
  # a changed row is noticed
  DBI::dbExecute(con, "UPDATE d SET y = y + 5 WHERE id = 3")
  expect_error(fitted(fit), "its rows have changed since the fit")
})
