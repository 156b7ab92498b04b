# Fixtures of the statistics tests: a data set with every kind of variable
# a formula expands, chunk readers over it, and the in-memory reference.

# n rows: numeric x1, x2 (x2 far from 0, where raw sums of squares lose
# every digit), an integer k (for factor(k)), a factor g whose level "b"
# occurs only in the last rows and whose level "z" never occurs, a character
# h, a logical l, weights w (some 0), an offset o, and a few missing values.
stats_data <- function(n = 120, seed = 1) {
  set.seed(seed)
  g <- sample(c("c", "a", "d"), n, replace = TRUE)
  g[seq.int(n - 9, n)] <- "b"
  d <- data.frame(x1 = rnorm(n), x2 = 1e9 + rnorm(n), k = sample(1:3, n, replace = TRUE),
                  g = factor(g, levels = c("c", "a", "b", "d", "z")),
                  h = sample(c("u", "v", "w"), n, replace = TRUE),
                  l = rnorm(n) > 0, w = sample(c(0, 0.5, 1, 2), n, replace = TRUE,
                                               prob = c(1, 3, 3, 3)),
                  o = runif(n), stringsAsFactors = FALSE)
  d$y <- 1 + 2 * d$x1 - (d$x2 - 1e9) + 0.5 * (d$g == "b") + d$l + d$o + rnorm(n)
  d$x1[5] <- NA
  d$h[9] <- NA
  d
}

# A chunk function over `d` in blocks of `size` rows, taken as they come,
# last first, or shuffled; with `drop_levels` each chunk drops the factor
# levels it does not use, as a reader of separate files would return them.
chunk_reader <- function(d, size, order = c("as is", "reverse", "shuffle"),
                         drop_levels = FALSE) {
  order <- match.arg(order)
  blocks <- split(seq_len(nrow(d)), ceiling(seq_len(nrow(d)) / size))
  if (order == "reverse") blocks <- rev(blocks)
  if (order == "shuffle") blocks <- blocks[withr::with_seed(99, sample(length(blocks)))]
  k <- 0
  function(reset = FALSE) {
    if (reset) {
      k <<- 0
      return(invisible(NULL))
    }
    k <<- k + 1
    if (k > length(blocks)) return(NULL)
    chunk <- d[blocks[[k]], , drop = FALSE]
    if (drop_levels) droplevels(chunk) else chunk
  }
}

# The statistics of the in-memory path, from the design lm() builds.
memory_stats <- function(formula, d, weighted = FALSE, offset = FALSE) {
  fit <- eval(bquote(lm(.(formula), data = d, x = TRUE, y = TRUE,
                        weights = .(if (weighted) quote(w)), offset = .(if (offset) quote(o)))))
  x <- fit$x[, colnames(fit$x) != "(Intercept)", drop = FALSE]
  y <- fit$y - (if (offset) fit$offset else 0)
  quorvel:::stats_from_rows(x, y, if (weighted) fit$weights, colnames(x), "gram")
}

stats_fields <- c("n", "sum_w", "xbar", "ybar", "sdx", "sdy", "XtX", "Xty", "yty")

# Two sets of statistics agree field by field, relative to each field's scale.
expect_same_stats <- function(a, b, tolerance = 1e-10, label = "") {
  expect_identical(a$columns, b$columns, label = paste(label, "columns"))
  for (f in stats_fields) {
    expect_equal(unname(a[[f]]), unname(b[[f]]), tolerance = tolerance,
                 label = paste(label, f))
  }
}

# z-scores of the posterior means of two independent fits of the same
# posterior: the difference over the combined Monte Carlo standard error.
mean_z <- function(a, b) {
  pars <- rownames(a$diagnostics)
  ma <- colMeans(as.matrix(a))[pars]
  mb <- colMeans(as.matrix(b))[pars]
  (ma - mb) / sqrt(a$diagnostics[pars, "mcse"]^2 + b$diagnostics[pars, "mcse"]^2)
}

# Writes `d` to the SQLite connection `con` as the table "d", its columns
# `int` as INTEGER (dbWriteTable() writes doubles as REAL).
sqlite_integer_table <- function(con, d, int) {
  DBI::dbWriteTable(con, "raw", d)
  cols <- ifelse(names(d) %in% int, sprintf("CAST(%s AS INTEGER) AS %s", names(d), names(d)),
                 names(d))
  DBI::dbExecute(con, paste("CREATE TABLE d AS SELECT", paste(cols, collapse = ", "), "FROM raw"))
}
