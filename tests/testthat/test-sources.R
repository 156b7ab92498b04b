# Statistics from data read in chunks: data frames in chunks, chunk
# functions, database rows fetched in chunks; fitted values read again.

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
    # (a reader that ignores `reset = TRUE` gives nothing to the second pass)
    list(quote(regression_stats(y ~ x1 + g, local({
      r <- chunk_reader(d, 20)
      function(reset = FALSE) if (!reset) r()
    }))), "gave 119 complete rows when its factor levels were read and 0 when"),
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
  # Each number to its own significant digits, not padded to the table's most decimals.
  out <- capture.output(print(regression_stats(mpg ~ disp + wt, mtcars)))
  expect_true(any(grepl("^disp +231 +124 +-0.848$", out)))
  expect_true(any(grepl("^wt +3.22 +0.978 +-0.868$", out)))
})


test_that("a query is read once per pass and in one order, whatever order it gives its rows in", {
  skip_if_not_installed("RSQLite")
  d <- stats_data(n = 60, seed = 3)
  d$id <- seq_len(nrow(d))
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "d", d)
  # a query whose rows come in a new order every time it runs, as a hash
  # aggregate's do: pages of it each hold every row once
  shuffled <- "SELECT * FROM d ORDER BY random()"
  src <- quorvel:::paged_source(con, shuffled, 7, "database query")
  read_all <- function() {
    src$reset()
    ids <- integer()
    while (!is.null(ch <- src$next_chunk())) ids <- c(ids, ch$id)
    ids
  }
  once <- read_all()
  expect_identical(sort(once), d$id)
  expect_identical(read_all(), once)
  src$close()
  expect_false(any(grepl("^quorvel_rows", DBI::dbListTables(con))))
  # fitted values of such a query would not line up with its rows
  set.seed(1)
  fit <- suppressWarnings(quorvel(y ~ x1 + x2, data = con, query = shuffled, pushdown = FALSE,
                                  chunk_size = 9, n_draws = 50, burn = 10, chains = 1))
  expect_equal(nobs(fit), sum(!is.na(d$x1)))
  expect_error(fitted(fit), "in another order.*ORDER BY")
  set.seed(1)
  ordered <- suppressWarnings(quorvel(y ~ x1 + x2, data = con, query = "SELECT * FROM d ORDER BY id",
                                      chunk_size = 9, n_draws = 50, burn = 10, chains = 1))
  keep <- d[!is.na(d$x1), ]
  expect_equal(fitted(ordered), drop(cbind(1, keep$x1, keep$x2) %*% coef(ordered)))
})

test_that("fitted values stop when the source no longer gives the rows of the fit", {
  d <- stats_data(n = 40, seed = 4)
  live <- new.env()
  # a chunk function over live$d, in blocks of 6 rows, in the order of live$order
  reader <- function(reset = FALSE) {
    if (reset) {
      live$k <- 0
      return(invisible(NULL))
    }
    blocks <- split(seq_len(nrow(live$d)), ceiling(seq_len(nrow(live$d)) / 6))[live$order]
    live$k <- live$k + 1
    if (live$k > length(blocks)) NULL else live$d[blocks[[live$k]], ]
  }
  fit_now <- function(...) {
    live$d <- d
    live$order <- seq_len(7)
    set.seed(1)
    suppressWarnings(quorvel(y ~ x1 + g, data = reader, weights = w, n_draws = 30, burn = 5,
                             chains = 1, ...))
  }
  used <- which(d$w > 0 & !is.na(d$x1))
  j <- used[2]
  cases <- list(
    list(change = function() live$d <- d[-(1:12), ],
         error = paste0("gives [0-9]+ observations of positive weight where the fit has ",
                        length(used))),
    list(change = function() live$d$w[j] <- live$d$w[j] + 1, error = "a total weight of"),
    list(change = function() live$d$y[j] <- live$d$y[j] + 5, error = "a mean response"),
    list(change = function() live$order <- rev(live$order), error = "in another order"),
    # A changed predictor, its values swapped between two rows, a changed level.
    list(change = function() live$d$x1[j] <- live$d$x1[j] + 10,
         error = "a mean of the predictor `x1` of"),
    list(change = function() live$d$x1[used[2:3]] <- live$d$x1[used[3:2]],
         error = "a correlation with the response of the predictor `x1`"),
    list(change = function() live$d$g[j] <- if (live$d$g[j] == "d") "a" else "d",
         error = "a mean of the predictor `g[ad]`")
  )
  for (case in cases) {
    fit <- fit_now()
    expect_length(fitted(fit), nrow(d) - 1L)
    case$change()
    expect_error(fitted(fit), case$error, label = case$error)
    expect_error(residuals(fit), case$error, label = case$error)
  }
  # a database: fetched and pushed-down fits alike
  skip_if_not_installed("RSQLite")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  d$g <- as.character(d$g)
  rows <- which(!is.na(d$x1))
  d$y[rows[5]] <- d$y[rows[4]]
  set_x1 <- function(id, v) DBI::dbExecute(con, "UPDATE d SET x1 = ? WHERE rowid = ?",
                                            params = list(v, id))
  changes <- list(
    list(sql = function() DBI::dbExecute(con, "DELETE FROM d WHERE x2 > 1e9"),
         error = "its rows have changed since the fit"),
    list(sql = function() DBI::dbExecute(con, paste("UPDATE d SET x1 = x1 + 10 WHERE rowid =",
                                                    rows[4])),
         error = "a mean of the predictor `x1`"),
    # Before the first reading too, the fit's own sums (the database's when
    # pushed down) tell values swapped between rows of different responses ...
    list(sql = function() {
      set_x1(rows[4], d$x1[rows[6]])
      set_x1(rows[6], d$x1[rows[4]])
    }, error = "a correlation with the response of the predictor `x1` of", first = TRUE),
    # ... and the sums by position, recorded by a reading, those of equal responses.
    list(sql = function() {
      set_x1(rows[4], d$x1[rows[5]])
      set_x1(rows[5], d$x1[rows[4]])
    }, error = "changed values of its predictors in some rows"),
    list(sql = function() DBI::dbExecute(con, paste("UPDATE d SET x1 = 3 * x1 - 2 * ",
                                                    mean(d$x1[rows]))),
         error = "a standard deviation of the predictor `x1` of", first = TRUE)
  )
  # Fetched (a text column) and pushed down (numeric columns only).
  for (f in list(y ~ x1 + g, y ~ x1 + x2)) {
    for (change in changes) {
      DBI::dbWriteTable(con, "d", d, overwrite = TRUE)
      set.seed(1)
      fit <- suppressWarnings(quorvel(f, data = con, table = "d", chunk_size = 7, n_draws = 30,
                                      burn = 5, chains = 1))
      if (is.null(change$first)) expect_length(fitted(fit), length(rows))
      change$sql()
      expect_error(fitted(fit), change$error, label = paste(deparse(f), change$error))
    }
  }
})

test_that("a categorical or missing column that cannot be fitted is named, on every path", {
  skip_if_not_installed("RSQLite")
  set.seed(2)
  n <- 40
  d <- data.frame(x = rnorm(n), y = rnorm(n), empty = NA_real_, same = "a",
                  id = sprintf("%04d", seq_len(n)), k = rep(1:25, length.out = n),
                  stringsAsFactors = FALSE)
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "d", d)
  paths <- list(
    memory = function(f) quorvel(f, d, n_draws = 20, burn = 5, chains = 1),
    frame = function(f) regression_stats(f, d, chunk_size = 15),
    chunks = function(f) regression_stats(f, chunk_reader(d, 15)),
    database = function(f) regression_stats(f, con, table = "d", chunk_size = 15)
  )
  cases <- list(
    list(f = y ~ x + empty, error = "No complete row.*`empty` is missing \\(NA or NULL\\) in every row"),
    list(f = y ~ x + same, error = "`same` takes only the value \"a\".*drop it"),
    list(f = y ~ x + id, error = "`id` takes 40 distinct values in 40 rows.*identifier.*factor\\(id\\)")
  )
  for (case in cases) {
    for (path in names(paths)) {
      expect_error(paths[[path]](case$f), case$error, label = paste(deparse(case$f), path))
    }
  }
  # asked for by factor(): one indicator per value, however many
  expect_length(regression_stats(y ~ x + factor(k), chunk_reader(d, 15))$columns, 25L)
  # past the limit an identifier is refused before its values are all read
  big <- data.frame(x = rnorm(3000), y = rnorm(3000), id = as.character(1:3000))
  DBI::dbWriteTable(con, "big", big)
  expect_error(regression_stats(y ~ x + id, chunk_reader(big, 500)),
               "`id` takes more than 1,000 distinct values")
  expect_error(regression_stats(y ~ x + id, con, table = "big"),
               "`id` takes more than 1,000 distinct values")
})

test_that("a text column of numbers, made categorical, is warned of on every path", {
  skip_if_not_installed("RSQLite")
  set.seed(3)
  n <- 60
  d <- data.frame(x = rnorm(n), y = rnorm(n), num = rep(c("1.5", "2", "10", "7.25", "-3"), 12),
                  grp = rep(c("a", "b", "c"), 20), stringsAsFactors = FALSE)
  d$coded <- factor(d$num)
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "d", d[c("x", "y", "num", "grp")])
  paths <- list(
    memory = function(f) quorvel(f, d, n_draws = 20, burn = 5, chains = 1),
    frame = function(f) regression_stats(f, d, chunk_size = 15),
    chunks = function(f) regression_stats(f, chunk_reader(d, 15)),
    database = function(f) regression_stats(f, con, table = "d", chunk_size = 15),
    query = function(f) regression_stats(f, con, query = "SELECT * FROM d ORDER BY rowid")
  )
  text <- "The text column `num` holds numbers only, yet as text it is categorical: 5 distinct"
  cases <- list(
    list(f = y ~ x + num, warns = TRUE),
    list(f = y ~ x + grp + num, warns = TRUE),
    # Categories asked for, or not numbers: no warning.
    list(f = y ~ x + factor(num), warns = FALSE),
    list(f = y ~ x + grp, warns = FALSE)
  )
  for (case in cases) {
    for (path in names(paths)) {
      label <- paste(deparse(case$f), path)
      r <- with_warnings(paths[[path]](case$f))
      hit <- grep("text column", r$warnings, value = TRUE)
      expect_length(hit, as.integer(case$warns))
      if (case$warns) {
        expect_match(hit, paste0(text, " values, 4 indicator columns.*as.numeric\\(\\), or CAST",
                                 ".*write `factor\\(num\\)` in the formula"),
                     fixed = FALSE, label = label)
      }
      # The column is still categorical, as R makes text.
      cols <- if (inherits(r$value, "quorvel")) names(coef(r$value))[-1] else r$value$columns
      expect_identical(sum(grepl("num", cols)), if (grepl("num", deparse(case$f))) 4L else 0L,
                       label = label)
    }
  }
  # A factor whose levels are numbers was declared so.
  r <- with_warnings(regression_stats(y ~ x + coded, d))
  expect_false(any(grepl("text column", r$warnings)))
})

test_that("an aggregate query in DuckDB, whose groups come in a new order each time, is read once", {
  skip_if_not_installed("duckdb")
  con <- DBI::dbConnect(duckdb::duckdb(), config = list(threads = "4"))
  on.exit(DBI::dbDisconnect(con, shutdown = TRUE))
  # several row groups, so that the aggregate runs in parallel
  DBI::dbExecute(con, paste(
    "CREATE TABLE base AS SELECT i % 20000 AS k, random() AS x1, random() AS x2,",
    "CAST(i % 5 AS VARCHAR) AS g, random() AS y FROM range(600000) t(i)"))
  grouped <- paste("SELECT k, AVG(x1) AS x1, AVG(x2) AS x2, MIN(g) AS g, AVG(y) + k / 1e4 AS y",
                   "FROM base GROUP BY k")
  for (f in list(y ~ x1 + x2 + g, y ~ x1 + x2)) {
    ref <- regression_stats(f, con, query = paste(grouped, "ORDER BY k"), pushdown = FALSE,
                            chunk_size = 500)
    st <- regression_stats(f, con, query = grouped, pushdown = FALSE, chunk_size = 500)
    expect_same_stats(st, ref, tolerance = 1e-9, label = deparse(f))
  }
  temporary <- DBI::dbGetQuery(con, "SELECT COUNT(*) AS n FROM duckdb_tables() WHERE temporary")
  expect_equal(temporary$n, 0)
})

test_that("64-bit integer columns are read as doubles on every path that reads rows", {
  skip_if_not_installed("bit64")
  set.seed(6)
  n <- 200
  d <- data.frame(x = 3e9 + round(rnorm(n, 0, 1e3)), z = rnorm(n),
                  w = as.double(sample(1:4, n, replace = TRUE)))
  d$y <- 1e-3 * (d$x - 3e9) + d$z + rnorm(n)
  d64 <- transform(d, x = bit64::as.integer64(x), w = bit64::as.integer64(w))
  f <- y ~ x + I(x^2) + z
  ref <- regression_stats(f, d, weights = w)
  # (the data frame's rows are doubles to 2^53, so the statistics are the same)
  expect_same_stats(regression_stats(f, d64, weights = w, chunk_size = 30), ref, 1e-12,
                    label = "data frame")
  expect_same_stats(regression_stats(f, chunk_reader(d64, 45), weights = w), ref, 1e-12,
                    label = "chunk function")
  fit_args <- list(n_draws = 30, burn = 5, chains = 1)
  set.seed(1)
  a <- suppressWarnings(do.call(quorvel, c(list(y ~ x + z, d64, weights = quote(w)), fit_args)))
  set.seed(1)
  b <- suppressWarnings(do.call(quorvel, c(list(y ~ x + z, d, weights = quote(w)), fit_args)))
  expect_identical(a$draws, b$draws)
  # beyond 2^53 a double does not hold every integer: refused, the column named;
  # a column the formula does not use is not read
  big <- transform(d64, x = x + bit64::as.integer64("9007199254740000"))
  expect_error(regression_stats(y ~ x + z, big), "`x` holds integers beyond 2\\^53")
  expect_same_stats(regression_stats(y ~ z, transform(d, id = big$x)), regression_stats(y ~ z, d))
  # SQLite returns INTEGER values past 2^31 as integer64
  skip_if_not_installed("RSQLite")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  sqlite_integer_table(con, d, c("x", "w"))
  expect_s3_class(DBI::dbGetQuery(con, "SELECT x FROM d LIMIT 1")$x, "integer64")
  fetched <- regression_stats(f, con, table = "d", weights = w, pushdown = FALSE, chunk_size = 70)
  expect_match(fetched$origin, "rows read in chunks")
  expect_same_stats(fetched, ref, 1e-12, label = "SQLite")
  # beyond 2^53 the database's sums round each value as as.double() does;
  # the rows read are refused
  DBI::dbExecute(con, "CREATE TABLE huge AS SELECT x + 9007199254000000 AS x, z, w, y FROM d")
  huge <- transform(d, x = x + 9007199254000000)
  expect_same_stats(regression_stats(y ~ x + z, con, table = "huge"),
                    regression_stats(y ~ x + z, huge), 1e-9, label = "beyond 2^53")
  expect_error(regression_stats(y ~ x + z, con, table = "huge", pushdown = FALSE),
               "`x` holds integers beyond 2\\^53")
})
