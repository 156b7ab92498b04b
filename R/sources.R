# Data read in chunks: regression_stats() and its sources (a data frame in
# chunks, a chunk function, a DBI connection), the streaming pass that
# merges the moments of the chunks, and reading a source again for the
# fitted values of a fit made from it. The database's own computation of
# the statistics is in pushdown.R.

#' Sufficient statistics of a linear regression, from data of any size
#'
#' An iteration of the sampler never touches the rows of the data: it needs
#' only the number of observations, the (weighted) means and standard
#' deviations of the columns of the design and of the response, and their
#' centred cross-products. `regression_stats()` computes these from a data
#' frame, from a function that returns the data chunk by chunk, or from a
#' database table or query, in memory that does not grow with the number of
#' rows; [quorvel()] fits from the result exactly as it would from the rows.
#'
#' Each chunk's means and centred cross-products are computed in two passes
#' over the chunk, and chunks are combined by the exact pairwise update of
#' means and centred cross-products (Chan, Golub and LeVeque 1983) in a
#' balanced tree, so the order and size of the chunks change nothing beyond
#' rounding, and no raw sum of squares is ever subtracted from another.
#'
#' **Sources.**
#' \itemize{
#'   \item A data frame: processed in chunks of `chunk_size` rows (for data
#'     that fit in memory `quorvel(formula, data)` reads the rows directly
#'     and gives the same statistics).
#'   \item A function `data(reset = FALSE)`: each call returns the next chunk
#'     (a data frame with the same columns every time) or `NULL` when there
#'     are no more; `data(reset = TRUE)` starts again from the first chunk
#'     (the convention of `biglm::bigglm()`). When the formula has factors
#'     (or character or logical variables) the data are read twice: once to
#'     fix their levels, once for the statistics.
#'   \item A DBI connection with a `table` name or a `query` (any DBI back
#'     end: DuckDB, SQLite, PostgreSQL, Spark through sparklyr, ...): the
#'     database computes the sums itself where it can (below), otherwise
#'     rows are fetched in chunks of `chunk_size`, the query's result read once per
#'     pass, so that each row counts once even when the query returns its
#'     rows in no fixed order (a join, an aggregate). DuckDB's R driver keeps
#'     a whole result in memory whatever `dbFetch()` asks for, so on DuckDB
#'     a query (or a view) is run once into a temporary table that numbers
#'     its rows, which is read in pages of those numbers and dropped at the
#'     end; a DuckDB table is read in pages in the order of its rows (and
#'     copied too when `preserve_insertion_order` is off). DuckDB reads
#'     Parquet and CSV files in place: `query = "SELECT * FROM
#'     'file.parquet'"`. A sparklyr connection is a DBI connection too, so on
#'     Spark the sums are computed on the cluster and only the p x p result
#'     comes back.
#' }
#'
#' **What the database computes.** With `pushdown = TRUE` a database
#' computes the statistics itself in aggregate queries (the means, then the
#' centred cross-products) and no row is fetched, whenever every column of
#' the design is an SQL expression:
#' \itemize{
#'   \item numeric columns, and `I()` of sums, differences and products of
#'     them and of numbers (`^` by a whole number up to 8, `/` by a number);
#'   \item categorical columns (text, logical, or `factor(v)` of any column),
#'     coded by the session's contrasts (`options("contrasts")`, treatment
#'     contrasts by default) as `CASE` expressions of their values, their
#'     levels read by `SELECT DISTINCT`;
#'   \item interactions of those (numeric by factor, factor by factor);
#'   \item weights and offsets (`offset()` terms too) of the same kinds.
#' }
#' All the arithmetic is done in the engine's double type
#' (`DBI::dbDataType(con, 1.0)`), so integer columns and weights do not
#' overflow. The aggregates of a `table` run on the table itself, which a
#' sharded engine (a distributed table) spreads over its servers; those of a
#' `query` on it as a subquery. The rows are fetched (in chunks, as above) only for what SQL
#' cannot express: other functions of a column (`log()`, `exp()`, splines,
#' comparisons such as `I(x > 0)`, division by a column), variables of the
#' session rather than columns of the source, and a response that is not a
#' numeric column or such arithmetic. Some drivers hold a whole result in
#' memory before the first fetch, so a formula that fetches rows can need
#' memory in proportion to the rows there. The package's tests run these
#' paths on SQLite (RSQLite), on a PostgreSQL server (RPostgres, whose
#' `BIGINT` columns come back as `integer64`) and on DuckDB (duckdb).
#' Where the work is done matters for speed: a columnar engine (DuckDB,
#' ClickHouse) computes the sums far faster than the rows can be fetched,
#' but an engine that evaluates one row at a time (SQLite, PostgreSQL) pays
#' for each of the p (p + 1) / 2 centred products per row, so with tens of
#' columns fetching the rows (`pushdown = FALSE`) can be 2-4 times faster
#' there (`bench/bigdata.R`); the memory is then that of a chunk.
#'
#' Columns of 64-bit integers (class `integer64` of the bit64 package, as
#' RSQLite and RPostgres return `BIGINT` values) are read as doubles, on
#' every path that reads rows; a column of the model holding a value beyond
#' 2^53 in absolute value, which a double cannot hold exactly, is refused
#' with its name (convert or rescale it in the query). Sums computed by the
#' database are in double precision too, where such a value is rounded to
#' the nearest double, as `as.double()` would.
#'
#' The formula's terms are expanded chunk by chunk by [model.matrix()],
#' against factor levels fixed over all the data: levels that no complete
#' row uses are dropped, as `quorvel(formula, data)` drops them; a factor
#' keeps the order of its levels when every chunk declares the same levels,
#' and when chunks declare different ones (files read one by one) they are
#' sorted, so the first level, the baseline, does not depend on which chunk
#' came first. In a database the levels come from `SELECT DISTINCT` queries,
#' without reading the rows. Terms whose value for a row can depend on other
#' rows, such as `poly()`, `scale()`, splines or `cut()`, cannot be computed
#' chunk by chunk and are refused: compute those columns beforehand (for
#' example in the
#' query). Rows with missing values are handled by `na.action` (default
#' `na.omit`); a variable missing in every row (all `NULL` in a database) is
#' named in the error. A categorical variable must take at least two values,
#' and is refused when it takes more than 1000, or more than half the number
#' of observations: it is then almost surely an identifier or numbers stored
#' as text, whose indicator columns would make the design as wide as the
#' data are long. Convert it to numbers or drop it, or write `factor(v)` in
#' the formula for one indicator per value whatever their number. A text
#' column whose values all parse as numbers (as a database or a CSV reader
#' may give a column of numbers) stays categorical, as R makes text, with a
#' warning that names it and its number of distinct values; convert it
#' (`as.numeric()`, or `CAST` in the query), or write `factor(v)` to say that
#' it holds categories. The same holds for a character column of a data
#' frame fitted by [quorvel()].
#'
#' **Reading the source again.** [fitted()] and [residuals()] of a fit from a
#' chunk function or a database read the source again and check that it
#' still gives the fit's observations: their number, total weight, the mean
#' and standard deviation of the response and of each column of the design
#' and the correlation of each column with the response (as the fit has
#' them: for a fit whose sums the database computed, as it computed them),
#' and their order, from sums of the response and of each column of the
#' design weighted by a function of the row's position (recorded by the fit,
#' or by the first reading of a pushed-down fit), which a changed value in
#' any row moves. When rows were
#' added, deleted or changed (the response or a predictor), or come in
#' another order (a query without `ORDER BY` whose rows come in a new order
#' each time it runs, as a DuckDB aggregate's do), they stop with a message
#' saying what changed: end such a query with `ORDER BY`. The
#' two readings of a fit from the rows (the levels of the factors, then the
#' statistics) must likewise give the same rows.
#'
#' **Memory with DuckDB.** DuckDB runs inside the R process, and its buffer
#' pool keeps the blocks of the tables it reads there, up to its memory
#' limit, by default 80\% of the machine's memory: a fit from a table of 10^7
#' rows and 51 columns peaked near 1.9 GB of the process with the default,
#' and near 600 MB with a limit of 256 MB. Set the limit when
#' connecting, `DBI::dbConnect(duckdb::duckdb(), dbdir = "file.duckdb",
#' config = list(memory_limit = "256MB"))`, or on an open connection,
#' `DBI::dbExecute(con, "SET memory_limit = '256MB'")`. The temporary table of
#' a query counts against the same limit, past which DuckDB writes it to its
#' temporary directory (`temp_directory`).
#'
#' @param formula A model formula with a response, as for [quorvel()];
#'   `y ~ .` stands for all other columns of the source.
#' @param data A data frame, a function returning chunks (see Sources), or a
#'   DBI connection.
#' @param weights,offset Optional precision weights and offset, as in
#'   [lm()]: expressions evaluated in each chunk, typically a column name.
#' @param na.action What to do with incomplete rows: `na.omit` (the default
#'   from `options("na.action")`) drops them; `na.exclude` also drops them
#'   but pads the streamed [fitted()] values and residuals with `NA`.
#' @param table,query For a DBI connection: the name of the table to read, or
#'   an SQL query returning the rows (give one of them).
#' @param chunk_size Rows per chunk (default 100000): memory is about
#'   `chunk_size` times the number of columns times 8 bytes, a few times over.
#' @param pushdown For a DBI connection: let the database compute the
#'   statistics when the formula allows it (default `TRUE`).
#' @param family `gaussian()` (the default), given as in [glm()]. The
#'   binomial and student families have no sufficient statistics (their
#'   sampler reweights every row in every iteration) and are refused: fit
#'   them from a data frame, `quorvel(formula, data, family = )`.
#' @return An object of class `"quorvel_stats"`, a list with `n` (the number
#'   of observations of positive weight), `sum_w` (their total weight),
#'   `xbar` and `ybar` (the weighted means of the design's columns and of the
#'   response minus the offset), `sdx` and `sdy` (their weighted standard
#'   deviations, the weights taken relative to their mean), `XtX`, `Xty` and
#'   `yty` (the centred cross-products of the standardized columns:
#'   \eqn{n - 1} times their correlations; multiply by the standard deviations
#'   to get the centred cross-products on the scale of the data), `columns`,
#'   and what [predict.quorvel()] and [fitted.quorvel()] need to rebuild the
#'   design (`terms`, `xlevels`, `contrasts`) and to read the source again.
#' @seealso [quorvel()], which fits from the result (`quorvel(stats)`) and
#'   accepts a chunk function or a DBI connection as `data` directly;
#'   [stats_from_summary()] for statistics published elsewhere.
#' @references Chan, T. F., Golub, G. H. and LeVeque, R. J. (1983).
#'   Algorithms for computing the sample variance: analysis and
#'   recommendations. *The American Statistician* 37, 242-247.
#' @examples
#' st <- regression_stats(mpg ~ wt + hp + factor(cyl), mtcars, chunk_size = 10)
#' st
#' set.seed(1)
#' fit <- quorvel(st, n_draws = 500, burn = 200, chains = 2)
#' coef(fit)
#'
#' # a source that returns the data in chunks, as a reader of files would
#' chunks <- split(mtcars, rep(1:4, each = 8))
#' k <- 0
#' reader <- function(reset = FALSE) {
#'   if (reset) { k <<- 0; return(invisible(NULL)) }
#'   k <<- k + 1
#'   if (k > length(chunks)) NULL else chunks[[k]]
#' }
#' regression_stats(mpg ~ wt + hp, reader)
#'
#' # a database: the sums are computed by the database itself
#' if (requireNamespace("RSQLite", quietly = TRUE)) {
#'   con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
#'   DBI::dbWriteTable(con, "cars", mtcars)
#'   print(regression_stats(mpg ~ wt + hp, con, table = "cars"))
#'   DBI::dbDisconnect(con)
#' }
#' @export
regression_stats <- function(formula, data, weights = NULL, offset = NULL, na.action,
                             table = NULL, query = NULL, chunk_size = 1e5, pushdown = TRUE,
                             family = gaussian()) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    abort("`formula` must be a formula with a response, such as `y ~ x1 + x2`.")
  }
  family <- resolve_family(family)
  if (family$family != "gaussian") refuse_family_stats(family)
  if (missing(data)) abort("`data` is missing: give a data frame, a chunk function or a DBI connection.")
  chunk_size <- check_count(chunk_size, "chunk_size", 2)
  pushdown <- check_flag(pushdown, "pushdown")
  extras <- list(weights = substitute(weights), offset = substitute(offset),
                 na.action = resolve_na_action(if (missing(na.action)) NULL else na.action))
  src <- make_source(data, table, query, chunk_size)
  env <- environment(formula) %||% parent.frame()
  st <- NULL
  if (src$kind == "dbi" && pushdown) st <- pushdown_stats(formula, src, extras, env)
  if (is.null(st)) st <- stream_stats(formula, src, extras, env)
  st$call <- match.call()
  st
}

# na.action as a function; NULL means the session's option, as model.frame() does.
resolve_na_action <- function(na.action) {
  if (is.null(na.action)) na.action <- getOption("na.action", "na.omit")
  if (is.character(na.action) && length(na.action) == 1L && !is.na(na.action)) {
    na.action <- get0(na.action, mode = "function")
  }
  if (!is.function(na.action)) {
    abort("`na.action` must be a function such as `na.omit` or `na.exclude`, or its name.")
  }
  na.action
}

# Where chunks come from: reset() starts again at the first chunk,
# next_chunk() returns a data frame or NULL, close() releases a database
# result. `label` says what it is for print().
make_source <- function(data, table, query, chunk_size) {
  if (!inherits(data, "DBIConnection") && (!is.null(table) || !is.null(query))) {
    abort("`table` and `query` apply to a DBI connection as `data`, not to a ",
          class(data)[1L], ".")
  }
  if (is.data.frame(data)) {
    pos <- 0L
    return(list(kind = "frame", label = "a data frame",
                reset = function() pos <<- 0L,
                next_chunk = function() {
                  if (pos >= nrow(data)) return(NULL)
                  rows <- seq.int(pos + 1L, min(nrow(data), pos + chunk_size))
                  pos <<- max(rows)
                  data[rows, , drop = FALSE]
                },
                close_cursor = function() invisible(), close = function() invisible()))
  }
  if (is.function(data)) {
    reader <- data
    if (!"reset" %in% names(formals(reader)) && !"..." %in% names(formals(reader))) {
      abort("A chunk function given as `data` must take an argument `reset`: ",
            "`data(reset = TRUE)` starts again from the first chunk, `data(reset = FALSE)` ",
            "returns the next chunk or NULL at the end.")
    }
    return(list(kind = "function", label = "a chunk function",
                reset = function() invisible(read_chunk(reader, TRUE)),
                next_chunk = function() {
                  ch <- read_chunk(reader, FALSE)
                  if (!is.null(ch) && !is.data.frame(ch)) {
                    abort("The chunk function given as `data` must return a data frame or ",
                          "NULL, not ", class(ch)[1L], ".")
                  }
                  ch
                },
                close_cursor = function() invisible(), close = function() invisible()))
  }
  if (inherits(data, "DBIConnection")) {
    if (!requireNamespace("DBI", quietly = TRUE)) {
      abort("Reading a database connection needs the DBI package: install.packages(\"DBI\").")
    }
    if (is.null(query) == is.null(table)) {
      abort("For a database connection as `data`, give exactly one of `table` (a table ",
            "name) and `query` (an SQL query returning the rows).")
    }
    if (!is.null(query) && !(is.character(query) && length(query) == 1L && !is.na(query))) {
      abort("`query` must be one SQL string.")
    }
    sql <- query %||% paste("SELECT * FROM", DBI::dbQuoteIdentifier(data, table))
    label <- if (is.null(query)) paste0("database table ", table) else "database query"
    # Aggregates run on a table itself, not on a subquery of it, which a
    # sharded engine would send to one server.
    from <- if (is.null(query)) as.character(DBI::dbQuoteIdentifier(data, table))
    if (inherits(data, "duckdb_connection")) {
      src <- paged_source(data, sql, chunk_size, label,
                          snapshot = !is.null(query) || !duckdb_ordered_table(data, table))
      src$table <- from
      return(src)
    }
    # Drivers that stream a result: one query per pass reads each row once.
    res <- NULL
    close <- function() {
      if (!is.null(res)) try(DBI::dbClearResult(res), silent = TRUE)
      res <<- NULL
      invisible()
    }
    return(list(kind = "dbi", con = data, sql = sql, label = label, table = from,
                relation = function() paste0("(", sql, ")"),
                reset = function() {
                  close()
                  check_connection(data)
                  res <<- DBI::dbSendQuery(data, sql)
                },
                next_chunk = function() {
                  if (is.null(res) || DBI::dbHasCompleted(res)) return(NULL)
                  ch <- DBI::dbFetch(res, n = chunk_size)
                  if (!nrow(ch)) NULL else ch
                },
                close_cursor = close, close = close))
  }
  abort("`data` must be a data frame, a function returning chunks, or a DBI connection, ",
        "not ", class(data)[1L], ".")
}

check_connection <- function(con) {
  if (!DBI::dbIsValid(con)) {
    abort("The database connection is no longer valid; reconnect and fit again ",
          "(the fit reads the source again for fitted values).")
  }
}

# Whether DuckDB reads `table` in the same order every time: a base table
# (not a view, which is a query) while DuckDB keeps the insertion order.
duckdb_ordered_table <- function(con, table) {
  if (!is.character(table) || length(table) != 1L) return(FALSE)
  views <- DBI::dbGetQuery(con, "SELECT view_name FROM duckdb_views() WHERE NOT internal")
  keep <- DBI::dbGetQuery(con, "SELECT current_setting('preserve_insertion_order') AS keep")
  !table %in% views$view_name && isTRUE(as.logical(keep$keep))
}

# Names of the temporary tables that hold a query's rows while they are
# read; a counter, not the random generator, whose stream is the user's.
snapshot_name <- local({
  k <- 0
  function() {
    k <<- k + 1
    sprintf("quorvel_rows_%d_%.0f", Sys.getpid(), k)
  }
})

# DuckDB's R driver holds the whole result of a query in memory, whatever
# dbFetch() asks for, so its rows are read in pages. A page of LIMIT and
# OFFSET runs the query again, and a query (a join, an aggregate) need not
# return its rows in the same order twice: the pages would repeat some rows
# and miss others. So a query (`snapshot`) is run once per reading of the
# source, into a temporary table that numbers its rows, and read from it in
# pages of row numbers; close() drops the table. A base table keeps its
# insertion order and is paged as it is.
paged_source <- function(con, sql, chunk_size, label, snapshot = TRUE) {
  from <- NULL
  last <- 0
  done <- FALSE
  drop <- function() {
    if (!is.null(from) && DBI::dbIsValid(con)) {
      try(DBI::dbExecute(con, paste("DROP TABLE IF EXISTS", from)), silent = TRUE)
    }
    from <<- NULL
    invisible()
  }
  list(kind = "dbi", con = con, sql = sql, label = label,
       relation = function() from %||% paste0("(", sql, ")"),
       reset = function() {
         check_connection(con)
         if (snapshot && is.null(from)) {
           name <- as.character(DBI::dbQuoteIdentifier(con, snapshot_name()))
           tryCatch(DBI::dbExecute(con, paste0(
             "CREATE TEMPORARY TABLE ", name, " AS SELECT ROW_NUMBER() OVER () AS ",
             "quorvel_row, * FROM (", sql, ") AS quorvel_q")),
             error = function(e) {
               abort("The query's rows could not be stored in a temporary table, which ",
                     "reading them in a fixed order needs: ", conditionMessage(e))
             })
           from <<- name
         }
         last <<- 0
         done <<- FALSE
       },
       next_chunk = function() {
         if (done) return(NULL)
         if (is.null(from)) {
           ch <- DBI::dbGetQuery(con, sprintf("SELECT * FROM (%s) AS quorvel_q LIMIT %.0f OFFSET %.0f",
                                              sql, chunk_size, last))
         } else {
           ch <- DBI::dbGetQuery(con, sprintf(paste(
             "SELECT * FROM %s WHERE quorvel_row > %.0f AND quorvel_row <= %.0f",
             "ORDER BY quorvel_row"), from, last, last + chunk_size))
           ch$quorvel_row <- NULL
         }
         last <<- last + nrow(ch)
         done <<- nrow(ch) < chunk_size
         if (!nrow(ch)) NULL else ch
       },
       close_cursor = function() invisible(), close = drop)
}

# Functions whose value for a row depends on other rows: they cannot be
# evaluated chunk by chunk.
whole_data_functions <- c("poly", "scale", "ns", "bs", "cut", "rank", "quantile", "mean",
                          "median", "sd", "var", "cumsum", "cumprod", "cummax", "cummin",
                          "diff", "lag", "rev", "sort", "order", "ecdf", "range", "max",
                          "min", "sum", "prod", "seq_along", "ave", "rowsum", "table",
                          "tabulate", "standardize", "splineDesign", "pspline", "lm",
                          "predict", "fitted", "residuals", "ppoints", "qqnorm")

check_chunkable <- function(tt, extras) {
  calls <- c(all.names(attr(tt, "variables")), all.names(extras$weights),
             all.names(extras$offset))
  bad <- intersect(calls, whole_data_functions)
  if (length(bad)) {
    abort("The formula uses ", paste0("`", bad, "()`", collapse = ", "),
          ", whose value for a row depends on the other rows, so it cannot be computed ",
          "chunk by chunk; compute ", if (length(bad) > 1L) "those columns" else "that column",
          " over the whole data beforehand (for example in the query) and use the result.")
  }
}

# Evaluates `weights` or `offset` in a chunk: one value per row.
chunk_extra <- function(expr, chunk, env, what) {
  if (is.null(expr)) return(NULL)
  v <- eval(expr, chunk, env)
  if (is.null(v)) return(NULL)
  if (!is.numeric(v) || NROW(v) != nrow(chunk)) {
    abort("`", what, "` must give one number per row of each chunk (a column of the data, ",
          "or an expression in them); it gave ",
          if (is.numeric(v)) paste(NROW(v), "values for", nrow(chunk), "rows") else
            class(v)[1L], ".")
  }
  v
}

# The model frame of one chunk; with `xlev`, the categorical variables get
# the levels fixed over the whole data; `na_pass` keeps incomplete rows.
chunk_frame <- function(tt, chunk, extras, env, xlev = NULL, na_pass = FALSE) {
  chunk <- int64_as_double(chunk, c(all.vars(attr(tt, "variables")), all.vars(extras$weights),
                                    all.vars(extras$offset)))
  args <- list(formula = tt, data = chunk,
               na.action = if (na_pass) stats::na.pass else extras$na.action,
               drop.unused.levels = FALSE)
  args$weights <- chunk_extra(extras$weights, chunk, env, "weights")
  args$offset <- chunk_extra(extras$offset, chunk, env, "offset")
  mf <- tryCatch(do.call(stats::model.frame, args), error = function(e) {
    abort("Could not build the model frame of `formula` from a chunk of `data` (with ",
          "`weights`, `offset` and `na.action` if given): ", conditionMessage(e))
  })
  for (v in names(xlev)) mf[[v]] <- factor(as.character(mf[[v]]), levels = xlev[[v]])
  mf
}

# Drivers return 64-bit integer columns as bit64's integer64, whose raw bits
# model.matrix() reads as doubles (200 becomes 9.88e-322): the columns `vars`
# of `d` become doubles, and are refused beyond 2^53 in absolute value, past
# which a double does not hold every integer (unless not `exact`).
int64_as_double <- function(d, vars, exact = TRUE) {
  if (!is.list(d)) return(d)
  for (v in intersect(vars, names(d))) {
    x <- d[[v]]
    if (!inherits(x, "integer64")) next
    if (!requireNamespace("bit64", quietly = TRUE)) {
      abort("The column `", v, "` holds 64-bit integers (class integer64), which need the ",
            "bit64 package to be read: install.packages(\"bit64\").")
    }
    lim <- bit64::as.integer64("9007199254740992")
    if (exact && any(x > lim | x < -lim, na.rm = TRUE)) {
      abort("The column `", v, "` holds integers beyond 2^53 in absolute value, which a ",
            "double cannot hold exactly; convert it beforehand (CAST it to a double or ",
            "rescale it in the query) or drop it from the formula.")
    }
    # (bit64 warns of the digits lost beyond 2^53)
    d[[v]] <- suppressWarnings(as.double(x))
  }
  d
}

# One call of a user's chunk function, its failure named as such.
read_chunk <- function(reader, reset) {
  tryCatch(reader(reset = reset), error = function(e) {
    abort("The chunk function given as `data` failed when called with `reset = ", reset,
          "`: ", conditionMessage(e))
  })
}

# The model-frame variables that model.matrix() expands into indicator columns.
categorical_vars <- function(mf, tt) {
  vars <- names(mf)[-c(attr(tt, "response"), grep("^\\(.*\\)$", names(mf)))]
  vars[vapply(mf[vars], function(v) is.factor(v) || is.character(v) || is.logical(v),
              logical(1))]
}

# What a chunk's frame says about a categorical variable: a factor's declared
# levels, and the values its complete rows take.
level_info <- function(v) {
  seen <- unique(as.character(v))
  list(all = if (is.factor(v)) levels(v), seen = seen[!is.na(seen)], same = TRUE)
}

merge_levels <- function(a, b) {
  for (v in names(b)) {
    a[[v]] <- list(all = a[[v]]$all, seen = union(a[[v]]$seen, b[[v]]$seen),
                   same = a[[v]]$same && identical(a[[v]]$all, b[[v]]$all))
  }
  a
}

# The levels model.matrix() is to see, unused ones dropped: a factor's in
# the order of its levels when every chunk declares the same levels (the
# chunks of a data frame, a database's enumeration), a logical's FALSE then
# TRUE, and otherwise sorted as factor() sorts them, so that the order of
# the chunks does not matter.
final_levels <- function(info, v) {
  if (is.factor(v) && info$same) return(info$all[info$all %in% info$seen])
  if (is.logical(v)) return(intersect(c("FALSE", "TRUE"), info$seen))
  levels(factor(info$seen))
}

# --- the streaming pass ----------------------------------------------------

# Two passes over a source: the terms and the factor levels, then the
# moments, chunk by chunk.
stream_stats <- function(formula, src, extras, env) {
  on.exit(src$close())
  src$reset()
  # The first chunk with a complete row fixes the terms and which variables
  # are categorical.
  tt <- NULL
  first <- NULL
  # which variables have a value in some row, while no row is complete
  present <- NULL
  while (!is.null(ch <- src$next_chunk())) {
    if (is.null(tt)) {
      tt <- stats::terms(formula, data = ch)
      check_formula_terms(tt)
      check_chunkable(tt, extras)
    }
    mf <- chunk_frame(tt, ch, extras, env)
    if (nrow(mf)) {
      first <- ch
      break
    }
    has <- vapply(chunk_frame(tt, ch, extras, env, na_pass = TRUE), function(v) any(!is.na(v)),
                  logical(1))
    present <- if (is.null(present)) has else present | has
  }
  if (is.null(tt)) abort("The data source returned no rows.")
  if (is.null(first)) no_complete_rows(names(present)[!present], names(present))
  cats <- categorical_vars(mf, tt)
  text <- vapply(mf[cats], is.character, logical(1))
  xlev <- NULL
  read <- NA
  if (length(cats)) {
    info <- if (src$kind == "dbi") distinct_levels(src, tt, cats, names(first), extras, env)
    if (is.null(info)) {
      info <- lapply(mf[cats], level_info)
      read <- nrow(mf)
      while (!is.null(ch <- src$next_chunk())) {
        cm <- chunk_frame(tt, ch, extras, env)
        read <- read + nrow(cm)
        if (nrow(cm)) info <- merge_levels(info, lapply(cm[cats], level_info))
        # an identifier is refused before all its values are held
        check_levels(lapply(info, `[[`, "seen"), partial = TRUE)
      }
    }
    xlev <- stats::setNames(lapply(cats, function(v) final_levels(info[[v]], mf[[v]])), cats)
    check_levels(xlev)
    src$reset()
    first <- src$next_chunk()
  }

  stack <- list()
  columns <- NULL
  contrasts <- NULL
  shift <- NULL
  binary <- TRUE
  complete <- 0
  order <- NULL
  ch <- first
  while (!is.null(ch)) {
    mf <- chunk_frame(tt, ch, extras, env, xlev)
    complete <- complete + nrow(mf)
    if (nrow(mf)) {
      xm <- stats::model.matrix(tt, mf, contrasts.arg = contrasts)
      keep <- which(colnames(xm) != "(Intercept)")
      if (is.null(columns)) {
        columns <- colnames(xm)[keep]
        contrasts <- attr(xm, "contrasts")
        assign <- attr(xm, "assign")[keep]
        if (!length(columns)) {
          abort("`formula` has no predictors; quorvel() needs at least one besides the ",
                "intercept.")
        }
      } else if (!identical(colnames(xm)[keep], columns)) {
        abort("A chunk of the source gave the design columns ",
              paste(utils::head(colnames(xm)[keep], 6L), collapse = ", "), " instead of ",
              paste(utils::head(columns, 6L), collapse = ", "), "; every chunk must have ",
              "the same columns with the same types.")
      }
      y <- stats::model.response(mf)
      check_response_type(y)
      y <- as.double(y)
      binary <- binary && all(y == 0 | y == 1)
      off <- stats::model.offset(mf)
      if (!is.null(off)) y <- y - off
      # Moments of the data shifted by the first chunk's means: all means stay
      # near 0, so their differences in the merges lose no digits.
      if (is.null(shift)) shift <- c(colMeans(xm)[keep], mean(y))
      w <- stats::model.weights(mf)
      stack <- push_moments(stack, chunk_moments(xm, keep, y, w, columns, shift))
      if (is.null(order)) centre <- shift[length(shift)]
      order <- order_sums(order, y, w, centre, xm[, keep, drop = FALSE],
                          shift[-length(shift)])
      rm(xm, mf)
    }
    ch <- src$next_chunk()
  }
  if (!is.na(read) && read != complete) {
    abort("The data source gave ", read, " complete rows when its factor levels were read ",
          "and ", complete, " when its statistics were: it must give the same rows each ",
          "time it is read from the start (a chunk function after `reset = TRUE`, a query ",
          "whose result does not change).")
  }
  acc <- Reduce(merge_moments, stack, NULL)
  if (is.null(acc)) abort("No row of positive weight in the data source.")
  acc$mu <- acc$mu + shift
  # (a constant response is refused with the statistics)
  if (binary && acc$lo[length(acc$lo)] != acc$hi[length(acc$hi)]) warn_binary("The response")
  st <- stats_from_moments(acc, columns, weighted = !is.null(extras$weights))
  check_levels(xlev, st$n)
  warn_numeric_text(xlev, text)
  st$terms <- tt
  st$xlevels <- if (length(xlev)) xlev
  st$contrasts <- contrasts
  st$assign <- assign
  st$term_labels <- attr(tt, "term.labels")
  st$origin <- paste0(src$label, " (rows read in chunks)")
  st$source <- list(src = src, extras = extras, env = env,
                    read = read_record(st, order, centre, shift[-length(shift)]))
  st
}

# The error when no row has a value in every variable of the model, naming
# the variables missing in every row (all NULL in a database).
no_complete_rows <- function(empty, vars) {
  name <- function(v) {
    v <- sub("^\\((weights|offset)\\)$", "the \\1", v)
    ifelse(grepl("^the ", v), v, paste0("`", v, "`"))
  }
  if (length(empty)) {
    abort("No complete row in the data: ", paste(name(empty), collapse = ", "),
          if (length(empty) > 1L) " are" else " is", " missing (NA or NULL) in every row; ",
          "drop ", if (length(empty) > 1L) "them" else "it", " from the formula or fill ",
          if (length(empty) > 1L) "them" else "it", " in.")
  }
  abort("No complete row in the data: every row has a missing value (NA or NULL) in at ",
        "least one of ", paste(name(vars), collapse = ", "), ".")
}

# Most distinct values a categorical variable may take: past that it is
# almost surely an identifier or numbers stored as text, whose indicator
# columns would make the design about as wide as the data are long.
max_levels <- 1000L

# Refuses a categorical variable with fewer than two values (nothing to
# contrast) and one with more than `max_levels` values or, once the count
# `n` of observations is known, more than n / 2 (and two). A variable written
# factor(v) in the formula was asked for as one indicator per value and may
# have any number.
check_levels <- function(xlev, n = NULL, partial = FALSE) {
  for (v in names(xlev)) {
    k <- length(xlev[[v]])
    if (k < 2L && !partial) {
      abort("The categorical variable `", v, "` takes ",
            if (k) paste0("only the value \"", xlev[[v]], "\"") else "no value",
            " in the complete rows, so it has no contrast to estimate; drop it from ",
            "the formula.")
    }
    if (grepl("^(as\\.)?factor\\(", v)) next
    if (k > max_levels || (!is.null(n) && k > max(2, n / 2))) {
      abort("The categorical variable `", v, "` takes ", if (k > max_levels) "more than ",
            format(min(k, max_levels), big.mark = ","), " distinct values",
            if (!is.null(n)) paste0(" in ", format(n, big.mark = ","), " rows"),
            ", which would become one indicator column per value: it looks like an identifier ",
            "or numbers stored as text. Convert it to numbers (as.numeric(), or CAST in a ",
            "query) or drop it from the formula; write `factor(", v, ")` in the formula ",
            "if you do mean one indicator per value.")
    }
  }
}

# The levels each categorical variable of an in-memory model frame takes.
frame_levels <- function(mf, tt) {
  cats <- categorical_vars(mf, tt)
  lapply(stats::setNames(mf[cats], cats), function(v) {
    if (is.factor(v)) levels(droplevels(v)) else unique(as.character(v[!is.na(v)]))
  })
}

# The same checks of an in-memory model frame: a frame without rows because
# a column of `data` is missing in every row names that column, and the
# categorical variables are checked as in a source.
check_frame_levels <- function(mf, tt, data = NULL) {
  if (!nrow(mf) && (is.list(data) || is.environment(data))) {
    vars <- intersect(all.vars(attr(tt, "variables")), names(data))
    empty <- vars[vapply(vars, function(v) all(is.na(data[[v]])), logical(1))]
    if (length(empty)) no_complete_rows(empty, vars)
  }
  w <- stats::model.weights(mf)
  if (!nrow(mf)) return(invisible())
  xlev <- frame_levels(mf, tt)
  check_levels(xlev, if (is.null(w)) nrow(mf) else sum(w > 0))
  warn_numeric_text(xlev, vapply(mf[names(xlev)], is.character, logical(1)))
}

# The levels of the categorical variables of a database source from SELECT
# DISTINCT of the columns each is made of, over the rows where no variable
# of the model is NULL, instead of reading every row. NULL when a variable
# is not made of the source's columns alone; the rows are then read.
distinct_levels <- function(src, tt, cats, columns, extras, env) {
  used <- unique(c(all.vars(attr(tt, "variables")), all.vars(extras$weights),
                   all.vars(extras$offset)))
  exprs <- lapply(cats, str2lang)
  inner <- lapply(exprs, all.vars)
  if (!all(used %in% columns) || !all(lengths(inner) > 0L)) return(NULL)
  # The result being read is closed before other queries run on the connection.
  src$close_cursor()
  q <- function(v) vapply(v, function(x) as.character(DBI::dbQuoteIdentifier(src$con, x)), "")
  where <- paste(q(used), "IS NOT NULL", collapse = " AND ")
  info <- list()
  for (k in seq_along(cats)) {
    v <- cats[k]
    e <- exprs[[k]]
    # A bare column's distinct values are its levels: no more than the limit
    # and one are fetched.
    limit <- if (is.name(e)) sprintf(" LIMIT %d", max_levels + 1L) else ""
    rows <- DBI::dbGetQuery(src$con, paste0("SELECT DISTINCT ", paste(q(inner[[k]]), collapse = ", "),
                                            " FROM ", src$relation(), " AS quorvel_q WHERE ",
                                            where, limit))
    info[[v]] <- level_info(eval(e, int64_as_double(rows, inner[[k]]), env))
    check_levels(stats::setNames(list(info[[v]]$seen), v), partial = TRUE)
  }
  info
}

# The design of one chunk's model frame, without the intercept.
chunk_design <- function(tt, mf, contrasts = NULL) {
  xm <- stats::model.matrix(tt, mf, contrasts.arg = contrasts)
  keep <- colnames(xm) != "(Intercept)"
  out <- xm[, keep, drop = FALSE]
  attr(out, "assign") <- attr(xm, "assign")[keep]
  attr(out, "contrasts") <- attr(xm, "contrasts")
  out
}

# Weighted count, means and centred cross-products of the columns `cols` of
# the chunk's design x and of its response y, each minus its `shift`, over
# the rows of positive weight, and the columns' ranges (to tell constant
# columns); two passes over the chunk in compiled code, without a copy.
chunk_moments <- function(x, cols, y, w, columns, shift) {
  if (!is.null(w) && any(!is.finite(w) | w < 0)) {
    abort("`weights` must be finite and non-negative; some are not.")
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  m <- native_moments(x, cols, y, w, shift)
  if (!m$n) return(NULL)
  if (!is.null(m$nonfinite)) {
    what <- c(columns, "the response (minus the offset)")[m$nonfinite]
    abort("The data have infinite values in ", paste(what, collapse = ", "), "; remove them.")
  }
  m
}

# Pairwise merging in a balanced tree: a stack of partial results where two
# of the same size (in chunks) are merged as soon as both exist, as in
# pairwise summation, so the rounding error grows with the log of the number
# of chunks.
push_moments <- function(stack, m) {
  if (is.null(m)) return(stack)
  m$size <- 1
  k <- length(stack)
  while (k > 0L && stack[[k]]$size == m$size) {
    size <- 2 * m$size
    m <- merge_moments(stack[[k]], m)
    m$size <- size
    stack[[k]] <- NULL
    k <- k - 1L
  }
  stack[[k + 1L]] <- m
  stack
}

# The exact update of two groups' moments (Chan, Golub and LeVeque).
merge_moments <- function(a, b) {
  if (is.null(a)) return(b)
  if (is.null(b)) return(a)
  sw <- a$sw + b$sw
  d <- b$mu - a$mu
  list(n = a$n + b$n, sw = sw, mu = a$mu + d * (b$sw / sw),
       M = a$M + b$M + (a$sw * b$sw / sw) * tcrossprod(d),
       lo = pmin(a$lo, b$lo), hi = pmax(a$hi, b$hi), size = (a$size %||% 1) + (b$size %||% 1))
}

# --- reading a source again --------------------------------------------------

# What a reading of a source saw of its observations of positive weight:
# their count, total weight and weighted sum of the response (minus the
# offset), and, to tell their order, the sum of the response minus `centre`
# times a value that depends on the row's position alone (the fractional
# part of the position times the golden ratio, less 1/2) and the sum of its
# absolute terms, which sets the scale of the rounding. With the design `x`
# the same for each of its columns, minus `xcentre`, and the weighted sums,
# sums of squares and products with the response of the columns and the
# response about their centres (so that no digit is lost to large values),
# so that a changed predictor is told as a changed response is. `acc` is the
# sum so far, NULL at the start.
order_sums <- function(acc, y, w, centre, x = NULL, xcentre = NULL) {
  p <- if (is.null(x)) 0L else ncol(x)
  if (is.null(acc)) {
    design <- c("sx", "xorder", "xscale", "sxx", "sxy")
    acc <- c(n = 0, sw = 0, swy = 0, order = 0, scale = 0,
             stats::setNames(numeric(5L * p), paste0(rep(design, each = p), seq_len(p))),
             if (p) c(sy = 0, syy = 0))
  }
  if (!is.null(w)) {
    y <- y[w > 0]
    if (p) x <- x[w > 0, , drop = FALSE]
    w <- w[w > 0]
  }
  pos <- acc[["n"]] + seq_along(y)
  u <- (pos * 0.6180339887498949) %% 1 - 0.5
  t <- u * (y - centre)
  design <- if (p) {
    xc <- sweep(x, 2L, xcentre)
    tx <- xc * u
    wt <- w %||% rep(1, length(y))
    yc <- wt * (y - centre)
    c(drop(crossprod(wt, xc)), colSums(tx), colSums(abs(tx)), drop(crossprod(wt, xc^2)),
      drop(crossprod(yc, xc)), sum(yc), sum(yc * (y - centre)))
  }
  acc + c(length(y), if (is.null(w)) length(y) else sum(w),
          if (is.null(w)) sum(y) else sum(w * y), sum(t), sum(abs(t)), design)
}

# What the fit saw of its source, for readings of it later. `order` (from
# order_sums(), NULL when the database computed the sums and no row was
# read) is kept in an environment, so that the first reading of a pushed-down
# fit records its order for the next ones. The design's means are the fit's
# (the database's own for a pushed-down fit), checked from the first reading.
read_record <- function(st, order = NULL, centre = st$ybar, xcentre = st$xbar) {
  rec <- new.env(parent = emptyenv())
  rec$n <- st$n
  rec$sum_w <- st$sum_w
  rec$ybar <- st$ybar
  rec$sdy <- st$sdy
  rec$centre <- centre
  rec$xbar <- st$xbar
  rec$sdx <- st$sdx
  rec$Xty <- st$Xty
  rec$columns <- st$columns
  rec$xcentre <- xcentre
  rec$order <- order
  rec
}

# Stops when a source read again does not give the observations the fit
# was made from: fitted values would belong to other rows, or to the same
# rows in another order.
check_reread <- function(rec, got) {
  if (is.null(rec)) return(invisible())
  changed <- function(what) {
    abort("The data source read again for fitted values gives ", what, ": its rows have ",
          "changed since the fit. Fit again to the data as they are now, or restore them.")
  }
  n <- got[["n"]]
  if (n != rec$n) {
    changed(paste0(format(n, big.mark = ","), " observations of positive weight where the ",
                   "fit has ", format(rec$n, big.mark = ",")))
  }
  if (!isTRUE(all.equal(got[["sw"]], rec$sum_w, tolerance = 1e-8))) {
    changed(paste0("a total weight of ", format(got[["sw"]], digits = 10), " where the fit has ",
                   format(rec$sum_w, digits = 10)))
  }
  ybar <- got[["swy"]] / got[["sw"]]
  if (abs(ybar - rec$ybar) > 1e-8 * (abs(rec$ybar) + rec$sdy)) {
    changed(paste0("a mean response (minus the offset) of ", format(ybar, digits = 10),
                   " where the fit has ", format(rec$ybar, digits = 10)))
  }
  # Fits recorded before the design was read again have no design sums.
  design <- !is.null(rec$xcentre) && "sx1" %in% names(got)
  if (design) {
    # The means, the spreads and the correlations with the response, which
    # the fit has from the first reading on (a pushed-down fit from the
    # database's own sums): values swapped between rows move the last two.
    col <- function(what) unname(got[grep(paste0("^", what, "[0-9]"), names(got))])
    sw <- got[["sw"]]
    denom <- sw * (n - 1) / n
    dx <- col("sx") / sw
    xbar <- rec$xcentre + dx
    dy <- got[["sy"]] / sw
    sdx <- sqrt(pmax(col("sxx") - sw * dx^2, 0) / denom)
    sdy <- sqrt(max(got[["syy"]] - sw * dy^2, 0) / denom)
    r <- (col("sxy") - sw * dx * dy) / (sdx * sdy * denom)
    stat <- function(what, now, fit, bad, names = NULL) {
      j <- which(bad)[1L]
      if (is.na(j)) return(invisible())
      changed(paste0(what, if (!is.null(names)) paste0(" `", names[j], "`"), " of ",
                     format(now[j], digits = 10), " where the fit has ",
                     format(fit[j], digits = 10)))
    }
    stat("a mean of the predictor", xbar, rec$xbar,
         abs(xbar - rec$xbar) > 1e-8 * (abs(rec$xbar) + rec$sdx), rec$columns)
    stat("a standard deviation of the response (minus the offset)", sdy, rec$sdy,
         abs(sdy - rec$sdy) > 1e-8 * rec$sdy)
    stat("a standard deviation of the predictor", sdx, rec$sdx,
         abs(sdx - rec$sdx) > 1e-8 * rec$sdx, rec$columns)
    stat("a correlation with the response of the predictor", r, rec$Xty / denom,
         abs(r - rec$Xty / denom) > 1e-8, rec$columns)
  }
  if (is.null(rec$order)) {
    rec$order <- got
    return(invisible())
  }
  moved <- abs(got[["order"]] - rec$order[["order"]]) > 1e-9 * rec$order[["scale"]]
  if (design && "xorder1" %in% names(rec$order)) {
    k <- grep("^xorder", names(got))
    moved <- moved || any(abs(got[k] - rec$order[k]) >
                            1e-9 * rec$order[grep("^xscale", names(got))])
  }
  if (moved) {
    abort("The data source read again for fitted values gives the fit's rows in another ",
          "order, or changed values of its predictors in some rows, so the fitted values ",
          "would not line up with the rows: end the query with an ORDER BY that fixes the ",
          "order of the rows (or make the chunk function return the same chunks in the same ",
          "order after `reset = TRUE`), or fit again to the data as they are now.")
  }
  invisible()
}

# Fitted values or residuals of a fit from a source, computed by reading it
# again chunk by chunk (they are never stored with the fit), after checking
# that the source still gives the rows the fit was made from.
stream_fitted <- function(object, what = c("fitted", "residuals")) {
  what <- match.arg(what)
  s <- object$source
  if (is.null(s)) no_rows(object, paste0("it has no ", what, " values; use `predict(fit, newdata)`"))
  src <- s$src
  on.exit(src$close())
  src$reset()
  b <- object$coefficients
  out <- list()
  seen <- NULL
  while (!is.null(ch <- src$next_chunk())) {
    mf <- chunk_frame(object$terms, ch, s$extras, s$env, object$xlevels)
    if (!nrow(mf)) next
    x <- chunk_design(object$terms, mf, object$contrasts)
    mu <- drop(x %*% b[-1L]) + b[1L]
    off <- stats::model.offset(mf)
    y <- as.double(stats::model.response(mf))
    if (!is.null(off)) mu <- mu + off
    seen <- order_sums(seen, if (is.null(off)) y else y - off, stats::model.weights(mf),
                       s$read$centre %||% 0, x, s$read$xcentre)
    v <- if (what == "fitted") mu else y - mu
    # Row names of database chunks restart at 1 in every chunk.
    if (src$kind != "frame") names(v) <- NULL
    na <- attr(mf, "na.action")
    out[[length(out) + 1L]] <- if (what == "fitted") stats::napredict(na, v) else
      stats::naresid(na, v)
  }
  check_reread(s$read, seen %||% c(n = 0, sw = 0, swy = 0, order = 0, scale = 0))
  unlist(out)
}

# Whether `data` of quorvel(formula, data) is read in chunks.
is_chunk_source <- function(data) is.function(data) || inherits(data, "DBIConnection")

# quorvel(formula, data = <source>, ...): the statistics by
# regression_stats(), then the fit; `cl` is the call as matched by
# quorvel.formula(), evaluated in `env`.
fit_from_source <- function(cl, env) {
  args <- as.list(cl)[-1L]
  # Refused before any chunk is read.
  if (!is.null(args$family)) {
    family <- resolve_family(eval(args$family, env))
    if (family$family != "gaussian") refuse_family_stats(family)
  }
  if (!is.null(args$subset)) {
    abort("`subset` is not supported when `data` is read in chunks; select the rows in ",
          "the query or in the chunk function.")
  }
  stat_args <- c("formula", "data", "weights", "offset", "na.action", "table", "query",
                 "chunk_size", "pushdown")
  st_call <- as.call(c(list(quote(regression_stats)), args[intersect(names(args), stat_args)]))
  st <- eval(st_call, env)
  rest <- lapply(args[setdiff(names(args), c(stat_args, "subset"))], eval, env)
  fit <- do.call(quorvel.quorvel_stats, c(list(st), rest))
  cl[[1L]] <- as.name("quorvel")
  fit$call <- cl
  fit
}

# The families beyond the gaussian have no sufficient statistics: their
# sampler reweights every row in every iteration.
refuse_family_stats <- function(family) {
  abort("The ", family$family, " family cannot be fitted from statistics or from data ",
        "read in chunks: its sampler needs every row in every iteration. Read the rows ",
        "into a data frame and fit `quorvel(formula, data = <data frame>, family = ...)`.")
}

# The error of methods that need the rows of a fit made from statistics.
no_rows <- function(object, what) {
  abort("This fit came from ", if (is.null(object$source)) "summary statistics" else
    "data read in chunks", " and stores no observations: ", what, ".",
    if (!is.null(object$source)) " fitted() and residuals() read the source again.")
}
