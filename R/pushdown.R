# The statistics computed by a database itself, in SQL, when every column
# of the design is an SQL expression: no row is fetched.

# When the response, the weights, the offsets and each variable of the
# formula are numeric columns, arithmetic of them (`I()` of sums and
# products), or categorical columns (text, logical, or `factor()` of a
# column), each column of the design is a product of SQL expressions:
# a variable's value, or a column of its contrast matrix written as a CASE
# of its values. The database computes the moments of those: one query for
# the count, sums of weights, means and ranges, then the centred
# cross-products with the means as literals (and the centred sums, which
# remove what rounding of the literals left). NULL when some variable needs R
# (splines, other functions); the rows are then fetched instead.
pushdown_stats <- function(formula, src, extras, env) {
  con <- src$con
  from <- src$table %||% paste0("(", src$sql, ") AS quorvel_q")
  probe <- DBI::dbGetQuery(con, paste("SELECT * FROM", from, "LIMIT 1"))
  if (!nrow(probe)) return(NULL)
  tt <- stats::terms(formula, data = probe)
  check_formula_terms(tt)
  xnames <- attr(tt, "term.labels")
  used <- unique(c(all.vars(attr(tt, "variables")), all.vars(extras$weights),
                   all.vars(extras$offset)))
  if (!length(xnames) || !all(used %in% names(probe))) return(NULL)
  # (only the types of the first row matter: the engine casts every value)
  probe <- int64_as_double(probe, used, exact = FALSE)
  q <- function(v) as.character(DBI::dbQuoteIdentifier(con, v))
  num <- function(v) sprintf("%.17e", v)
  # Every column in the engine's double type before any arithmetic: sums of
  # integer columns wrap (ClickHouse) or stop with "integer overflow" (SQLite).
  dbl <- sql_double(con)
  numeric_sql <- function(e) sql_arithmetic(e, probe, q, dbl)
  vars <- as.list(attr(tt, "variables"))[-1L]
  vnames <- rownames(attr(tt, "factors")) %||% vapply(vars, deparse1, "")
  resp <- attr(tt, "response")
  offsets <- attr(tt, "offset")
  cats <- vapply(vars, function(e) !is.null(categorical_column(e, probe)), logical(1))
  if (cats[resp]) return(NULL)
  var_sql <- lapply(seq_along(vars), function(i) {
    if (cats[i]) return("")
    e <- vars[[i]]
    if (i %in% offsets) e <- e[[2L]]
    numeric_sql(e)
  })
  wq <- if (!is.null(extras$weights)) numeric_sql(extras$weights)
  off <- c(var_sql[offsets], if (!is.null(extras$offset)) list(numeric_sql(extras$offset)))
  if (any(vapply(var_sql, is.null, logical(1))) || (!is.null(extras$weights) && is.null(wq)) ||
      any(vapply(off, is.null, logical(1)))) {
    return(NULL)
  }
  yexpr <- var_sql[[resp]]
  if (length(off)) yexpr <- paste0("(", paste(c(yexpr, unlist(off)), collapse = " - "), ")")
  # Rows missing any variable of the formula are dropped, as model.frame() does.
  where <- paste(vapply(used, q, character(1)), "IS NOT NULL", collapse = " AND ")
  complete <- where
  if (!is.null(wq)) where <- paste0(where, " AND ", wq, " > 0")
  base <- paste(" FROM", from, "WHERE", where)
  xlev <- sql_levels(con, from, complete, vars[cats], vnames[cats], probe, env)
  if (is.null(xlev) && any(cats)) no_complete_sql(con, from, used, complete)
  check_levels(xlev)
  design <- sql_design(tt, vnames, var_sql, cats, xlev, dbl)
  if (is.null(design)) return(NULL)
  cols <- c(design$sql, yexpr)
  k <- length(cols)
  means <- if (is.null(wq)) paste0("AVG(", cols, ")") else paste0("SUM(", wq, " * ", cols, ")")
  fields <- c("COUNT(*)", if (is.null(wq)) "COUNT(*)" else paste0("SUM(", wq, ")"), means,
              paste0("MIN(", cols, ")"), paste0("MAX(", cols, ")"),
              if (!is.null(wq)) paste0(c("MIN(", "MAX("), wq, ")"))
  a <- aggregate_query(con, fields, base)
  n <- a[1L]
  if (!is.finite(n) || n == 0) no_complete_sql(con, from, used, complete)
  check_levels(xlev, n)
  warn_numeric_text(xlev, vapply(xlev, function(l) isTRUE(attr(l, "text")), logical(1)))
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
  # The centred columns of a query are formed once per row in a subquery,
  # the products of pairs summed over it; those of a table are summed on
  # the table itself, which a sharded engine spreads over its shards.
  if (is.null(src$table)) {
    cen <- paste0("quorvel_c", seq_len(k))
    centred <- paste0(" FROM (SELECT ", paste0(cols, " - ", num(mu), " AS ", cen, collapse = ", "),
                      if (!is.null(wq)) paste0(", ", wq, " AS quorvel_w"), base, ") AS quorvel_s")
    wmul <- if (is.null(wq)) "" else "quorvel_w * "
  } else {
    cen <- paste0("(", cols, " - ", num(mu), ")")
    centred <- base
    wmul <- if (is.null(wq)) "" else paste0(wq, " * ")
  }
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
  st <- stats_from_moments(list(n = n, sw = sw, mu = mu, M = M, lo = lo, hi = hi),
                           design$columns, weighted = !is.null(wq))
  st$terms <- tt
  st$xlevels <- if (length(xlev)) lapply(xlev, as.vector)
  st$contrasts <- design$contrasts
  st$assign <- design$assign
  st$term_labels <- xnames
  st$origin <- paste0(src$label, " (sums computed by the database)")
  st$source <- list(src = src, extras = extras, env = env, read = read_record(st))
  st
}

# The column a categorical variable of the formula is made of: a text,
# factor or logical column, or `factor()` of any column. NULL otherwise.
categorical_column <- function(e, probe) {
  if (is.call(e) && length(e) == 2L && is.name(e[[2L]]) &&
      (identical(e[[1L]], quote(factor)) || identical(e[[1L]], quote(as.factor)))) {
    e <- e[[2L]]
    any_type <- TRUE
  } else {
    any_type <- FALSE
  }
  if (!is.name(e) || !as.character(e) %in% names(probe)) return(NULL)
  v <- probe[[as.character(e)]]
  if (any_type || is.character(v) || is.factor(v) || is.logical(v)) as.character(e)
}

# An R expression of numeric columns, numbers and + - * ( ) (and / and ^ by a
# number) as SQL in the engine's double type `dbl`; NULL when it is anything
# else.
sql_arithmetic <- function(e, probe, q, dbl) {
  lit <- function(x) sql_number(x, dbl)
  number <- function(x) is.numeric(x) && length(x) == 1L && is.finite(x)
  if (number(e)) return(lit(e))
  if (is.name(e)) {
    v <- as.character(e)
    x <- probe[[v]]
    if (!v %in% names(probe) || !is.numeric(x)) return(NULL)
    return(paste0("CAST(", q(v), " AS ", dbl, ")"))
  }
  if (!is.call(e) || !is.name(e[[1L]])) return(NULL)
  f <- as.character(e[[1L]])
  args <- as.list(e)[-1L]
  if (f == "^" && number(args[[2L]]) && args[[2L]] %in% 1:8) {
    base <- sql_arithmetic(args[[1L]], probe, q, dbl)
    return(if (!is.null(base)) paste0("(", paste(rep(base, args[[2L]]), collapse = " * "), ")"))
  }
  # (division by a column could divide by zero, which engines treat each their own way)
  if (f == "/" && !(number(args[[2L]]) && args[[2L]] != 0)) return(NULL)
  if (!f %in% c("(", "I", "+", "-", "*", "/") || length(args) > 2L ||
      (length(args) == 1L && f %in% c("*", "/"))) {
    return(NULL)
  }
  parts <- lapply(args, sql_arithmetic, probe = probe, q = q, dbl = dbl)
  if (any(vapply(parts, is.null, logical(1)))) return(NULL)
  if (f %in% c("(", "I")) return(parts[[1L]])
  if (length(parts) == 1L) return(paste0("(", f, parts[[1L]], ")"))
  paste0("(", parts[[1L]], " ", f, " ", parts[[2L]], ")")
}

# The levels of the categorical variables `vars` (named `vnames`) from
# SELECT DISTINCT of their columns over the complete rows, in the order the
# rows read in chunks would give them. Each level keeps the column's values
# it stands for, as SQL literals (attribute "sql"). NULL when a variable has
# no complete row.
sql_levels <- function(con, from, complete, vars, vnames, probe, env) {
  xlev <- list()
  for (i in seq_along(vars)) {
    col <- categorical_column(vars[[i]], probe)
    # A bare column's distinct values are its levels: no more than the limit
    # and one are fetched.
    limit <- if (is.name(vars[[i]])) sprintf(" LIMIT %d", max_levels + 1L) else ""
    rows <- DBI::dbGetQuery(con, paste0("SELECT DISTINCT ", DBI::dbQuoteIdentifier(con, col),
                                        " FROM ", from, " WHERE ", complete, limit))
    if (!nrow(rows)) return(NULL)
    rows <- int64_as_double(rows, col)
    value <- eval(vars[[i]], rows, env)
    lev <- final_levels(level_info(value), eval(vars[[i]], probe, env))
    check_levels(stats::setNames(list(lev), vnames[i]), partial = TRUE)
    u <- rows[[col]]
    literal <- if (is.numeric(u)) sprintf("%.17g", u) else if (is.logical(u))
      vapply(u, function(x) as.character(DBI::dbQuoteLiteral(con, x)), "") else
        as.character(DBI::dbQuoteString(con, as.character(u)))
    attr(lev, "sql") <- split(literal, factor(as.character(value), levels = lev))
    attr(lev, "column") <- as.character(DBI::dbQuoteIdentifier(con, col))
    # Text, for the warning of columns of numbers held as text.
    attr(lev, "text") <- is.character(value)
    xlev[[vnames[i]]] <- lev
  }
  if (length(xlev)) xlev
}

# The design's columns as SQL: for each term, the products of its
# variables' values and of the columns of its factors' codings (contrasts,
# or indicators of every level where the term has no lower-order margin),
# the first variable varying fastest, as model.matrix() builds them. The
# names, the order and the values are checked against model.matrix() on a
# small frame of every level; NULL (the rows are then fetched) if they
# differ. Returns the SQL, the column names, `assign` and the contrasts.
sql_design <- function(tt, vnames, var_sql, cats, xlev, dbl) {
  fac <- attr(tt, "factors")
  lit <- function(x) sql_number(x, dbl)
  # A frame of every level, each categorical variable cycling at its own pace.
  nr <- 3L * max(c(1L, lengths(xlev))) + 7L
  i <- seq_len(nr)
  frame <- lapply(seq_along(vnames), function(j) {
    if (!cats[j]) return(sin(i * (j + 0.37)) + j)
    lev <- xlev[[vnames[j]]]
    factor(lev[(i + j * (i %/% length(lev))) %% length(lev) + 1L], levels = lev)
  })
  frame <- structure(stats::setNames(frame, vnames), class = "data.frame",
                     row.names = i, terms = tt)
  xm <- tryCatch(stats::model.matrix(tt, frame), error = function(e) NULL)
  if (is.null(xm)) return(NULL)
  contrasts <- attr(xm, "contrasts")
  sql <- character()
  value <- list()
  columns <- character()
  assign <- integer()
  for (t in seq_len(ncol(fac))) {
    pieces <- lapply(which(fac[, t] > 0), function(j) {
      if (!cats[j]) return(list(name = vnames[j], sql = var_sql[[j]], value = list(frame[[j]])))
      lev <- xlev[[vnames[j]]]
      f <- frame[[j]]
      cm <- if (fac[j, t] == 1L) {
        stats::contrasts(factor(lev, levels = lev), contrasts = TRUE)
      } else {
        matrix(diag(length(lev)), length(lev), dimnames = list(lev, lev))
      }
      cn <- colnames(cm) %||% as.character(seq_len(ncol(cm)))
      when <- attr(lev, "sql")
      list(name = paste0(vnames[j], cn),
           sql = vapply(seq_len(ncol(cm)), function(c) {
             nz <- which(cm[, c] != 0)
             cases <- vapply(nz, function(l) paste0("WHEN ", attr(lev, "column"), " IN (",
                                                    paste(when[[l]], collapse = ", "), ") THEN ",
                                                    lit(cm[l, c])), "")
             paste0("(CASE ", paste(cases, collapse = " "), " ELSE ", lit(0), " END)")
           }, ""),
           value = lapply(seq_len(ncol(cm)), function(c) unname(cm[as.integer(f), c])))
    })
    grid <- as.matrix(expand.grid(lapply(pieces, function(p) seq_along(p$name))))
    for (r in seq_len(nrow(grid))) {
      pick <- function(what) lapply(seq_along(pieces), function(m) pieces[[m]][[what]][[grid[r, m]]])
      columns <- c(columns, paste(unlist(pick("name")), collapse = ":"))
      sql <- c(sql, paste(unlist(pick("sql")), collapse = " * "))
      value[[length(value) + 1L]] <- Reduce(`*`, pick("value"))
      assign <- c(assign, t)
    }
  }
  keep <- colnames(xm) != "(Intercept)"
  if (!identical(unname(colnames(xm)[keep]), columns) ||
      !isTRUE(all.equal(unname(xm[, keep, drop = FALSE]), do.call(cbind, value),
                        tolerance = 1e-12, check.attributes = FALSE))) {
    return(NULL)
  }
  list(sql = sql, columns = columns, assign = attr(xm, "assign")[keep], contrasts = contrasts)
}

# A number as an SQL literal of the engine's double type `dbl`, to the last
# digit.
sql_number <- function(x, dbl) paste0("CAST(", sprintf("%.17g", x), " AS ", dbl, ")")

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

