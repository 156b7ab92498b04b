# The one check of the standardized statistics, as every source meets it:
# rows in memory (matrix and formula), chunks, and a database with and
# without the sums computed in SQL.

faulty_data <- function(fault) {
  set.seed(3)
  d <- data.frame(x1 = rnorm(12), x2 = rnorm(12), w = 1)
  d$y <- d$x1 + rnorm(12)
  switch(fault,
    "constant column" = d$x2 <- 5,
    "constant response" = d$y <- 2,
    # x2 varies only in rows that do not enter the fit
    "constant among weighted rows" = {
      d$w <- c(0, 0, rep(1, 10))
      d$x2[3:12] <- 1
    },
    "one row" = d$w <- c(1, rep(0, 11))
  )
  d
}

fault_cases <- list(
  list(fault = "constant column", msg = "Constant column in the design: `x2`"),
  list(fault = "constant response", msg = "is constant.*nothing to regress"),
  list(fault = "constant among weighted rows", msg = "Constant column in the design: `x2`"),
  list(fault = "one row", msg = "Too few observations: 1 rows? of positive weight")
)

db_stats <- function(d, pushdown) {
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "d", d)
  regression_stats(y ~ x1 + x2, con, table = "d", weights = w, pushdown = pushdown)
}

test_that("every source refuses the same faulty statistics with the same message", {
  paths <- list(
    matrix = function(d) quorvel(as.matrix(d[c("x1", "x2")]), d$y, weights = d$w, chains = 1),
    formula = function(d) quorvel(y ~ x1 + x2, data = d, weights = w, chains = 1),
    chunks = function(d) regression_stats(y ~ x1 + x2, chunk_reader(d, 5), weights = w),
    sqlite = function(d) db_stats(d, pushdown = FALSE),
    pushdown = function(d) db_stats(d, pushdown = TRUE)
  )
  if (!requireNamespace("RSQLite", quietly = TRUE)) paths$sqlite <- paths$pushdown <- NULL
  for (case in fault_cases) {
    d <- faulty_data(case$fault)
    for (path in names(paths)) {
      expect_error(suppressWarnings(paths[[path]](d)), case$msg,
                   label = paste(case$fault, "via", path))
    }
  }
})

test_that("the update that needs least squares is refused, and auto avoids it, on every source", {
  set.seed(5)
  x <- matrix(rnorm(4 * 3), 4, 3, dimnames = list(NULL, c("a", "b", "c")))
  y <- rnorm(4)
  sources <- list(
    memory = function(...) quorvel(x, y, chains = 1, n_draws = 50, burn = 20, ...),
    summary = function(...) {
      st <- stats_from_summary(cor(x), cor(x, y)[, 1], n = 4)
      quorvel(st, chains = 1, n_draws = 50, burn = 20, ...)
    }
  )
  for (src in names(sources)) {
    expect_error(sources[[src]](beta_update = "elliptical", s0 = 1, nu0 = 1),
                 "Too few observations: 4 rows for 3 predictors", label = src)
    expect_error(sources[[src]](s0 = 0), "positive `s0`", label = src)
    fit <- suppressWarnings(sources[[src]](s0 = 1, nu0 = 1))
    expect_true(fit$settings$beta_update %in% c("coordinate", "blocked"), label = src)
  }
})
