# The statistics computed by a database itself, in SQL, when the formula
# needs no expansion in R: no row is fetched.

# When the response, the predictors, the weights and the offset are plain
# numeric columns, the database computes the moments: one query for the
# count, sums of weights, means and ranges, then the centred cross-products
# with the means as literals (and the centred sums, which remove what
# rounding of the literals left). NULL when the formula needs R to expand
# it; the rows are then fetched instead.
pushdown_stats <- function(formula, src, extras, env) {
  con <- src$con
  from <- paste0("(", src$sql, ") AS quorvel_q")
  probe <- DBI::dbGetQuery(con, paste("SELECT * FROM", from, "LIMIT 1"))
  tt <- stats::terms(formula, data = probe)
  check_formula_terms(tt)
  plain <- function(e) is.null(e) || (is.name(e) && as.character(e) %in% names(probe) &&
                                        is.numeric(probe[[as.character(e)]]))
  # Every variable a plain column; those the model uses numeric (`y ~ . - g`
  # lists g among the variables, and may leave it text).
  vars <- as.list(attr(tt, "variables"))[-1L]
  response <- vars[[attr(tt, "response")]]
  xnames <- attr(tt, "term.labels")
  is_column <- function(e) is.name(e) && as.character(e) %in% names(probe)
  if (!length(xnames) || !all(vapply(vars, is_column, logical(1))) || !plain(response) ||
      !all(vapply(lapply(xnames, as.name), plain, logical(1))) ||
      !plain(extras$weights) || !plain(extras$offset)) {
    return(NULL)
  }
  yname <- as.character(response)
  q <- function(v) as.character(DBI::dbQuoteIdentifier(con, v))
  num <- function(v) sprintf("%.17e", v)
  # Every column in the engine's double type before any arithmetic: sums of
  # integer columns wrap (ClickHouse) or stop with "integer overflow" (SQLite).
  dbl <- sql_double(con)
  qd <- function(v) paste0("CAST(", q(v), " AS ", dbl, ")")
  cols <- vapply(xnames, qd, character(1))
  yexpr <- qd(yname)
  if (!is.null(extras$offset)) yexpr <- paste0("(", yexpr, " - ", qd(as.character(extras$offset)), ")")
  cols <- c(cols, yexpr)
  # Rows missing any variable of the formula are dropped, as model.frame() does.
  used <- unique(c(vapply(vars, as.character, character(1)),
                   vapply(Filter(Negate(is.null), extras[c("weights", "offset")]), as.character,
                          character(1))))
  where <- paste(vapply(used, q, character(1)), "IS NOT NULL", collapse = " AND ")
  complete <- where
  wq <- if (!is.null(extras$weights)) qd(as.character(extras$weights))
  if (!is.null(wq)) where <- paste0(where, " AND ", wq, " > 0")
  base <- paste(" FROM", from, "WHERE", where)
  k <- length(cols)
  means <- if (is.null(wq)) paste0("AVG(", cols, ")") else paste0("SUM(", wq, " * ", cols, ")")
  fields <- c("COUNT(*)", if (is.null(wq)) "COUNT(*)" else paste0("SUM(", wq, ")"), means,
              paste0("MIN(", cols, ")"), paste0("MAX(", cols, ")"),
              if (!is.null(wq)) paste0(c("MIN(", "MAX("), wq, ")"))
  a <- aggregate_query(con, fields, base)
  n <- a[1L]
  if (!is.finite(n) || n == 0) no_complete_sql(con, from, used, complete)
  sw <- a[2L]
  mu <- a[2L + seq_len(k)]
  if (!is.null(wq)) {
    if (any(!is.finite(a[2L + 3L * k + 1:2]))) abort("`weights` must be finite.")
    mu <- mu / sw
  }
  lo <- a[2L + k + seq_len(k)]
  hi <- a[2L + 2L * k + seq_len(k)]
  if (any(!is.finite(c(mu, lo, hi)))) {
    abort("The data have infinite values; remove them.")
  }
  # The centred columns are formed once per row in a subquery, the products
  # of pairs summed over it.
  cen <- paste0("quorvel_c", seq_len(k))
  centred <- paste0(" FROM (SELECT ", paste0(cols, " - ", num(mu), " AS ", cen, collapse = ", "),
                    if (!is.null(wq)) paste0(", ", wq, " AS quorvel_w"), base, ") AS quorvel_s")
  wmul <- if (is.null(wq)) "" else "quorvel_w * "
  pairs <- which(upper.tri(diag(k), diag = TRUE), arr.ind = TRUE)
  # Each query reads the rows once, as an aggregate whatever their order;
  # the count tells whether the second read the rows the first did.
  exprs <- c("COUNT(*)", paste0("SUM(", wmul, cen, ")"),
             paste0("SUM(", wmul, cen[pairs[, 1L]], " * ", cen[pairs[, 2L]], ")"))
  vals <- aggregate_query(con, exprs, centred)
  if (vals[1L] != n) {
    abort("The query gave ", n, " rows to the means and ", vals[1L], " to the ",
          "cross-products: it must return the same rows each time it runs (no LIMIT ",
          "without ORDER BY, no sampling, no data changing meanwhile).")
  }
  vals <- vals[-1L]
  s <- vals[seq_len(k)]
  M <- matrix(0, k, k)
  M[pairs] <- vals[-seq_len(k)]
  M[lower.tri(M)] <- t(M)[lower.tri(M)]
  # Exact centring: the literals differ from the means by s / sw.
  M <- M - tcrossprod(s) / sw
  mu <- mu + s / sw
  st <- stats_from_moments(list(n = n, sw = sw, mu = mu, M = M, lo = lo, hi = hi), xnames,
                           weighted = !is.null(wq))
  st$terms <- tt
  st$assign <- seq_along(xnames)
  st$term_labels <- xnames
  st$origin <- paste0(src$label, " (sums computed by the database)")
  st$source <- list(src = src, extras = extras, env = env, read = read_record(st))
  st
}

# The engine's name of its double type ("DOUBLE", "DOUBLE PRECISION", "REAL",
# "Float64"): no one spelling is understood by every engine.
sql_double <- function(con) {
  type <- tryCatch(DBI::dbDataType(con, 1.0), error = function(e) "DOUBLE PRECISION")
  as.character(type)
}

# The error when no row has every variable non-NULL and a positive weight:
# it names the columns that are NULL in every row.
no_complete_sql <- function(con, from, used, complete) {
  q <- function(v) as.character(DBI::dbQuoteIdentifier(con, v))
  counts <- aggregate_query(con, c(paste0("COUNT(", vapply(used, q, ""), ")"),
                                   paste0("SUM(CASE WHEN ", complete, " THEN 1 ELSE 0 END)")),
                            paste(" FROM", from))
  nonnull <- counts[seq_along(used)]
  if (any(nonnull == 0) || !isTRUE(counts[length(counts)] > 0)) {
    no_complete_rows(used[nonnull == 0], used)
  }
  abort("No row of positive weight in the data source.")
}

# One row of aggregates as numbers, in several queries when they are many
# (back ends cap the number of result columns).
aggregate_query <- function(con, fields, base, per_query = 1000L) {
  parts <- split(seq_along(fields), ceiling(seq_along(fields) / per_query))
  unlist(lapply(parts, function(i) {
    sql <- paste0("SELECT ", paste0(fields[i], " AS qv", i, collapse = ", "), base)
    res <- DBI::dbGetQuery(con, sql)
    vapply(res, function(v) as.double(v[1L]), numeric(1))
  }), use.names = FALSE)
}

