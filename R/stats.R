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
#'     end: DuckDB, SQLite, PostgreSQL, Spark through sparklyr, ...): rows are
#'     fetched in chunks of `chunk_size` (DuckDB's R driver keeps a whole
#'     result in memory, so DuckDB is read in pages of `LIMIT` and `OFFSET`
#'     instead: a query must then return its rows in a fixed order, as a
#'     table or a file scan does; end a query that joins or aggregates with
#'     `ORDER BY`). When the response and the
#'     predictors are plain numeric columns (the weights and offset too, if
#'     given) and `pushdown = TRUE`, the database computes the statistics
#'     itself in aggregate queries (the means, then the centred
#'     cross-products) and no row is fetched. DuckDB reads Parquet and CSV
#'     files in place: `query = "SELECT * FROM 'file.parquet'"`. A sparklyr
#'     connection is a DBI connection too, so on Spark the sums are computed
#'     on the cluster and only the p x p result comes back.
#' }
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
#' `na.omit`).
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
                             table = NULL, query = NULL, chunk_size = 1e5, pushdown = TRUE) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    abort("`formula` must be a formula with a response, such as `y ~ x1 + x2`.")
  }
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
  if (is.character(na.action)) na.action <- get(na.action, mode = "function")
  if (!is.function(na.action)) {
    abort("`na.action` must be a function such as `na.omit` or `na.exclude`.")
  }
  na.action
}

#' Regression statistics from published summary statistics
#'
#' Builds the statistics a fit needs from summaries computed elsewhere: the
#' correlation matrix of the predictors, their correlations (or simple
#' regression z-scores) with the response, the number of observations and
#' optionally the scales and means. [quorvel()] fits from the result as it
#' would from the rows the summaries came from: with `sd_y`, `sd_x`, `mean_y`
#' and `mean_x` left at their defaults, the coefficients are those of the
#' standardized predictors and response.
#'
#' The statistics must describe one data set: the joint correlation matrix
#' of the predictors and the response, `rbind(cbind(cor_x, r), c(r, 1))`, must
#' be symmetric and positive semi-definite. Correlations computed on
#' different samples (for example a reference panel for `cor_x` and a study's
#' z-scores) often violate this; the error says by how much, and shrinking
#' `cor_x` toward the identity (`(1 - a) * cor_x + a * diag(p)`) or a larger
#' sample for it is the usual remedy.
#'
#' @param cor_x Correlation matrix of the predictors (p x p, symmetric,
#'   positive semi-definite, unit diagonal); its column names name the
#'   coefficients (default `x1`, `x2`, ...).
#' @param cor_xy Correlations of the predictors with the response, one per
#'   column of `cor_x` (matched by name when both have names). Give this or
#'   `z`.
#' @param z Marginal z-scores (t statistics) of the predictors, each from the
#'   simple regression of the response on that predictor alone, converted by
#'   \eqn{r = z / \sqrt{n - 2 + z^2}}.
#' @param n Number of observations behind the statistics (at least 3).
#' @param sd_y,sd_x Standard deviations of the response and of the
#'   predictors; the defaults (1) report coefficients on the standardized
#'   scale.
#' @param mean_y,mean_x Means of the response and of the predictors, for the
#'   intercept (default 0).
#' @param tol Tolerance of the checks: of symmetry and of the unit diagonal
#'   (absolute), and of the smallest eigenvalue of the joint correlation
#'   matrix (relative to `p + 1`).
#' @return An object of class `"quorvel_stats"`, as [regression_stats()]
#'   returns, without a source to read fitted values from.
#' @seealso [regression_stats()] to compute the statistics from data.
#' @examples
#' # the summaries of mtcars, as a study might publish them
#' vars <- c("wt", "hp", "qsec")
#' st <- stats_from_summary(cor(mtcars[vars]), cor(mtcars[vars], mtcars$mpg)[, 1],
#'                          n = nrow(mtcars), sd_y = sd(mtcars$mpg),
#'                          sd_x = sapply(mtcars[vars], sd), mean_y = mean(mtcars$mpg),
#'                          mean_x = colMeans(mtcars[vars]))
#' st
#' set.seed(1)
#' coef(quorvel(st, n_draws = 500, burn = 200, chains = 2))
#'
#' # z-scores of the simple regressions give the same correlations
#' z <- sapply(vars, function(v) coef(summary(lm(mtcars$mpg ~ mtcars[[v]])))[2, 3])
#' st_z <- stats_from_summary(cor(mtcars[vars]), z = z, n = nrow(mtcars))
#' all.equal(st_z$Xty, st$Xty)
#' @export
stats_from_summary <- function(cor_x, cor_xy = NULL, z = NULL, n, sd_y = 1, sd_x = NULL,
                               mean_y = 0, mean_x = NULL, tol = 1e-8) {
  tol <- check_positive(tol, "tol")
  if (is.data.frame(cor_x)) cor_x <- as.matrix(cor_x)
  if (is.numeric(cor_x) && is.null(dim(cor_x)) && length(cor_x) == 1L) cor_x <- matrix(cor_x)
  if (!is.matrix(cor_x) || !is.numeric(cor_x) || nrow(cor_x) != ncol(cor_x) ||
      !all(is.finite(cor_x))) {
    abort("`cor_x` must be a square numeric matrix of finite correlations (p x p for p ",
          "predictors)", if (is.matrix(cor_x)) paste0("; it is ", nrow(cor_x), " x ",
                                                     ncol(cor_x)), ".")
  }
  p <- ncol(cor_x)
  columns <- colnames(cor_x) %||% rownames(cor_x) %||% paste0("x", seq_len(p))
  if (anyDuplicated(columns)) abort("`cor_x` has duplicated column names.")
  asym <- max(abs(cor_x - t(cor_x)))
  if (asym > tol) {
    abort("`cor_x` must be symmetric; it differs from its transpose by up to ",
          format(signif(asym, 3)), ".")
  }
  if (any(abs(diag(cor_x) - 1) > tol)) {
    abort("`cor_x` must be a correlation matrix with 1 on the diagonal; entries ",
          paste(utils::head(which(abs(diag(cor_x) - 1) > tol), 5L), collapse = ", "),
          " of its diagonal are not. Convert a covariance matrix with `cov2cor()`.")
  }
  if (any(abs(cor_x) > 1 + tol)) abort("`cor_x` has entries outside [-1, 1].")
  n <- check_number(n, "n", 3, "a number of observations of at least 3")
  if (is.null(cor_xy) == is.null(z)) {
    abort("Give exactly one of `cor_xy` (correlations with the response) and `z` ",
          "(z-scores of simple regressions).")
  }
  arg <- if (is.null(z)) "cor_xy" else "z"
  r <- if (is.null(z)) cor_xy else z
  if (is.matrix(r) && 1L %in% dim(r)) r <- stats::setNames(as.vector(r), rownames(r) %||% colnames(r))
  if (!is.numeric(r) || !is.null(dim(r)) || length(r) != p || !all(is.finite(r))) {
    abort("`", arg, "` must be a numeric vector of ", p, " finite values, one per column of ",
          "`cor_x`", if (is.numeric(r)) paste0("; it has ", length(r)), ".")
  }
  r <- match_names(r, columns, arg)
  if (!is.null(z)) r <- z_to_r(r, n)
  if (any(abs(r) > 1 + tol)) {
    abort("`cor_xy` must hold correlations between -1 and 1; ",
          paste(columns[abs(r) > 1 + tol], collapse = ", "), " are not.")
  }
  full <- rbind(cbind(cor_x, r), c(r, 1))
  ev <- eigen(full, symmetric = TRUE, only.values = TRUE)$values
  if (min(ev) < -tol * (p + 1)) {
    abort("The correlations are not consistent: the joint correlation matrix of the ",
          "predictors and the response is not positive semi-definite (smallest ",
          "eigenvalue ", format(signif(min(ev), 3)), "). Check that `cor_x` and `", arg,
          "` come from the same data; see ?stats_from_summary for remedies.")
  }
  sd_y <- check_positive(sd_y, "sd_y")
  mean_y <- check_number(mean_y, "mean_y")
  sd_x <- scale_vector(sd_x, 1, p, columns, "sd_x", positive = TRUE)
  mean_x <- scale_vector(mean_x, 0, p, columns, "mean_x", positive = FALSE)
  new_stats(list(n = n, sum_w = n, xbar = mean_x, ybar = mean_y, sdx = sd_x, sdy = sd_y,
                 XtX = unname((n - 1) * cor_x), Xty = unname((n - 1) * r), yty = n - 1,
                 columns = columns, origin = "summary statistics"))
}

z_to_r <- function(z, n) z / sqrt(n - 2 + z^2)

# Orders a per-predictor vector by the predictors' names when it has names.
match_names <- function(v, columns, arg) {
  if (is.null(names(v))) return(unname(as.double(v)))
  if (!setequal(names(v), columns) || anyDuplicated(names(v))) {
    abort("The names of `", arg, "` must be those of the columns of `cor_x` (",
          paste(utils::head(columns, 6L), collapse = ", "), if (length(columns) > 6L) ", ...",
          "); drop the names to match by position.")
  }
  unname(as.double(v[columns]))
}

scale_vector <- function(v, default, p, columns, arg, positive) {
  if (is.null(v)) return(rep(default, p))
  ok <- is.numeric(v) && length(v) == p && all(is.finite(v)) && (!positive || all(v > 0))
  if (!ok) {
    abort("`", arg, "` must hold ", p, " finite", if (positive) " positive", " numbers, one ",
          "per predictor.")
  }
  match_names(v, columns, arg)
}

new_stats <- function(st) structure(st, class = "quorvel_stats")

#' @export
print.quorvel_stats <- function(x, digits = 3, ...) {
  p <- length(x$columns)
  cat("Regression statistics (quorvel): ", format(x$n, big.mark = ",", scientific = FALSE),
      " observations, ", p, " predictor", if (p != 1L) "s", "\n", sep = "")
  if (!is.null(x$origin)) cat("From:", x$origin, "\n")
  if (!isTRUE(all.equal(x$sum_w, x$n))) {
    cat("Total weight:", format(signif(x$sum_w, digits + 3L), big.mark = ","), "\n")
  }
  if (!is.null(x$terms)) {
    cat("Formula:", paste(deparse(stats::formula(x$terms), width.cutoff = 500L),
                          collapse = " "), "\n")
  }
  resp <- if (!is.null(x$terms)) deparse(attr(x$terms, "variables")[[2L]]) else "response"
  tab <- rbind(c(mean = x$ybar, sd = x$sdy, cor = NA), cbind(mean = x$xbar, sd = x$sdx,
               cor = x$Xty / sqrt(diag(x$XtX) * x$yty)))
  rownames(tab) <- c(resp, x$columns)
  shown <- min(nrow(tab), 11L)
  cat("\n")
  out <- format(signif(tab[seq_len(shown), , drop = FALSE], digits))
  out[1L, "cor"] <- ""
  colnames(out)[3L] <- "cor with response"
  print(noquote(out), right = TRUE)
  if (shown < nrow(tab)) cat("... and", nrow(tab) - shown, "more predictors\n")
  invisible(x)
}

# --- sources ---------------------------------------------------------------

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
                close = function() invisible()))
  }
  if (is.function(data)) {
    reader <- data
    if (!"reset" %in% names(formals(reader)) && !"..." %in% names(formals(reader))) {
      abort("A chunk function given as `data` must take an argument `reset`: ",
            "`data(reset = TRUE)` starts again from the first chunk, `data(reset = FALSE)` ",
            "returns the next chunk or NULL at the end.")
    }
    return(list(kind = "function", label = "a chunk function",
                reset = function() invisible(reader(reset = TRUE)),
                next_chunk = function() {
                  ch <- reader(reset = FALSE)
                  if (!is.null(ch) && !is.data.frame(ch)) {
                    abort("The chunk function given as `data` must return a data frame or ",
                          "NULL, not ", class(ch)[1L], ".")
                  }
                  ch
                },
                close = function() invisible()))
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
    if (inherits(data, "duckdb_connection")) return(paged_source(data, sql, chunk_size, label))
    res <- NULL
    close <- function() {
      if (!is.null(res)) try(DBI::dbClearResult(res), silent = TRUE)
      res <<- NULL
      invisible()
    }
    return(list(kind = "dbi", con = data, sql = sql, label = label,
                reset = function() {
                  close()
                  if (!DBI::dbIsValid(data)) {
                    abort("The database connection is no longer valid; reconnect and fit ",
                          "again (the fit reads the source again for fitted values).")
                  }
                  res <<- DBI::dbSendQuery(data, sql)
                },
                next_chunk = function() {
                  if (is.null(res) || DBI::dbHasCompleted(res)) return(NULL)
                  ch <- DBI::dbFetch(res, n = chunk_size)
                  if (!nrow(ch)) NULL else ch
                },
                close = close))
  }
  abort("`data` must be a data frame, a function returning chunks, or a DBI connection, ",
        "not ", class(data)[1L], ".")
}

# DuckDB's R driver holds the whole result of a query in memory, whatever
# dbFetch() asks for, so its rows are read in pages of LIMIT and OFFSET,
# which follow the order DuckDB keeps (insertion order for tables and file
# scans).
paged_source <- function(con, sql, chunk_size, label) {
  offset <- 0
  done <- FALSE
  list(kind = "dbi", con = con, sql = sql, label = label,
       reset = function() {
         if (!DBI::dbIsValid(con)) {
           abort("The database connection is no longer valid; reconnect and fit again ",
                 "(the fit reads the source again for fitted values).")
         }
         offset <<- 0
         done <<- FALSE
       },
       next_chunk = function() {
         if (done) return(NULL)
         ch <- DBI::dbGetQuery(con, sprintf("SELECT * FROM (%s) AS quorvel_q LIMIT %.0f OFFSET %.0f",
                                            sql, chunk_size, offset))
         offset <<- offset + nrow(ch)
         done <<- nrow(ch) < chunk_size
         if (!nrow(ch)) NULL else ch
       },
       close = function() invisible())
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
# the levels fixed over the whole data.
chunk_frame <- function(tt, chunk, extras, env, xlev = NULL) {
  args <- list(formula = tt, data = chunk, na.action = extras$na.action,
               drop.unused.levels = FALSE)
  args$weights <- chunk_extra(extras$weights, chunk, env, "weights")
  args$offset <- chunk_extra(extras$offset, chunk, env, "offset")
  mf <- do.call(stats::model.frame, args)
  for (v in names(xlev)) mf[[v]] <- factor(as.character(mf[[v]]), levels = xlev[[v]])
  mf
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
  }
  if (is.null(tt)) abort("The data source returned no rows.")
  if (is.null(first)) abort("The data source has no complete rows (every row has a missing value).")
  cats <- categorical_vars(mf, tt)
  xlev <- NULL
  if (length(cats)) {
    info <- if (src$kind == "dbi") distinct_levels(src, tt, cats, names(first), extras, env)
    if (is.null(info)) {
      info <- lapply(mf[cats], level_info)
      while (!is.null(ch <- src$next_chunk())) {
        cm <- chunk_frame(tt, ch, extras, env)
        if (nrow(cm)) info <- merge_levels(info, lapply(cm[cats], level_info))
      }
    }
    xlev <- stats::setNames(lapply(cats, function(v) final_levels(info[[v]], mf[[v]])), cats)
    src$reset()
    first <- src$next_chunk()
  }

  stack <- list()
  columns <- NULL
  contrasts <- NULL
  shift <- NULL
  binary <- TRUE
  ch <- first
  while (!is.null(ch)) {
    mf <- chunk_frame(tt, ch, extras, env, xlev)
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
      if (!is.numeric(y) && !is.logical(y)) {
        abort("The response of `formula` must be numeric, not ", class(y)[1L], ".")
      }
      y <- as.double(y)
      binary <- binary && all(y == 0 | y == 1)
      off <- stats::model.offset(mf)
      if (!is.null(off)) y <- y - off
      # Moments of the data shifted by the first chunk's means: all means stay
      # near 0, so their differences in the merges lose no digits.
      if (is.null(shift)) shift <- c(colMeans(xm)[keep], mean(y))
      stack <- push_moments(stack, chunk_moments(xm, keep, y, stats::model.weights(mf),
                                                 columns, shift))
      rm(xm, mf)
    }
    ch <- src$next_chunk()
  }
  acc <- Reduce(merge_moments, stack, NULL)
  if (is.null(acc)) abort("No row of positive weight in the data source.")
  acc$mu <- acc$mu + shift
  if (binary) {
    warning("The response takes only the values 0 and 1; quorvel() fits a linear model ",
            "with normal noise to it (a linear probability model), not a logistic one.",
            call. = FALSE)
  }
  st <- finish_moments(acc, columns)
  st$terms <- tt
  st$xlevels <- if (length(xlev)) xlev
  st$contrasts <- contrasts
  st$assign <- assign
  st$term_labels <- attr(tt, "term.labels")
  st$origin <- paste0(src$label, " (rows read in chunks)")
  st$source <- list(src = src, extras = extras, env = env)
  st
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
  src$close()
  q <- function(v) vapply(v, function(x) as.character(DBI::dbQuoteIdentifier(src$con, x)), "")
  where <- paste(q(used), "IS NOT NULL", collapse = " AND ")
  info <- list()
  for (k in seq_along(cats)) {
    v <- cats[k]
    e <- exprs[[k]]
    rows <- DBI::dbGetQuery(src$con, paste0("SELECT DISTINCT ", paste(q(inner[[k]]), collapse = ", "),
                                            " FROM (", src$sql, ") AS quorvel_q WHERE ", where))
    info[[v]] <- level_info(eval(e, rows, env))
  }
  info
}

# What quorvel.formula() refuses too: no intercept, no response.
check_formula_terms <- function(tt) {
  if (attr(tt, "intercept") == 0L) {
    abort("`formula` has no intercept; quorvel() always fits one because it works on ",
          "centred data. Remove `- 1` or `+ 0` from the formula.")
  }
  if (attr(tt, "response") == 0L) {
    abort("`formula` has no response; write it as `response ~ predictors`.")
  }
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
  m <- .Call("quorvel_moments", x, as.integer(cols), as.double(y),
             if (!is.null(w)) as.double(w), as.double(shift), PACKAGE = "quorvel")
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

# Standardized statistics from merged moments, as design_stats() computes
# them from rows in memory.
finish_moments <- function(acc, columns) {
  p <- length(columns)
  n <- acc$n
  if (n < 2) {
    abort("Too few observations: ", n, " row", if (n != 1) "s", " of positive weight; ",
          "quorvel() needs at least 2 to centre and scale the data.")
  }
  if (any(!is.finite(acc$M))) {
    abort("The centred cross-products overflow: the data's values are too large to square ",
          "in double precision; rescale the columns.")
  }
  denom <- acc$sw * (n - 1) / n
  sd <- sqrt(diag(acc$M) / denom)
  jx <- seq_len(p)
  const <- acc$lo[jx] == acc$hi[jx] | !(sd[jx] > 0)
  if (any(const)) {
    abort("Constant column", if (sum(const) > 1L) "s", " in the design: ",
          paste0("`", columns[const], "`", collapse = ", "),
          ". A column with zero standard deviation cannot be standardized; remove ",
          if (sum(const) > 1L) "them" else "it", " (the intercept is always fitted).")
  }
  if (acc$lo[p + 1L] == acc$hi[p + 1L] || !(sd[p + 1L] > 0)) {
    abort("The response is constant; there is nothing to regress.")
  }
  std <- acc$M / tcrossprod(sd)
  new_stats(list(n = n, sum_w = acc$sw, xbar = unname(acc$mu[jx]),
                 ybar = unname(acc$mu[p + 1L]), sdx = unname(sd[jx]), sdy = unname(sd[p + 1L]),
                 XtX = unname(std[jx, jx, drop = FALSE]), Xty = unname(std[jx, p + 1L]),
                 yty = std[p + 1L, p + 1L], columns = columns))
}

# --- statistics computed by the database -----------------------------------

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
  cols <- vapply(xnames, q, character(1))
  yexpr <- q(yname)
  if (!is.null(extras$offset)) yexpr <- paste0("(", yexpr, " - ", q(as.character(extras$offset)), ")")
  cols <- c(cols, yexpr)
  # Rows missing any variable of the formula are dropped, as model.frame() does.
  used <- unique(c(vapply(vars, as.character, character(1)),
                   vapply(Filter(Negate(is.null), extras[c("weights", "offset")]), as.character,
                          character(1))))
  where <- paste(vapply(used, q, character(1)), "IS NOT NULL", collapse = " AND ")
  wq <- if (!is.null(extras$weights)) q(as.character(extras$weights))
  if (!is.null(wq)) where <- paste0(where, " AND ", wq, " > 0")
  base <- paste(" FROM", from, "WHERE", where)
  k <- length(cols)
  means <- if (is.null(wq)) paste0("AVG(", cols, ")") else paste0("SUM(", wq, " * ", cols, ")")
  fields <- c("COUNT(*)", if (is.null(wq)) "COUNT(*)" else paste0("SUM(", wq, ")"), means,
              paste0("MIN(", cols, ")"), paste0("MAX(", cols, ")"),
              if (!is.null(wq)) paste0(c("MIN(", "MAX("), wq, ")"))
  a <- aggregate_query(con, fields, base)
  n <- a[1L]
  if (!is.finite(n) || n == 0) abort("No complete row of positive weight in the data source.")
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
  exprs <- c(paste0("SUM(", wmul, cen, ")"),
             paste0("SUM(", wmul, cen[pairs[, 1L]], " * ", cen[pairs[, 2L]], ")"))
  vals <- aggregate_query(con, exprs, centred)
  s <- vals[seq_len(k)]
  M <- matrix(0, k, k)
  M[pairs] <- vals[-seq_len(k)]
  M[lower.tri(M)] <- t(M)[lower.tri(M)]
  # Exact centring: the literals differ from the means by s / sw.
  M <- M - tcrossprod(s) / sw
  mu <- mu + s / sw
  st <- finish_moments(list(n = n, sw = sw, mu = mu, M = M, lo = lo, hi = hi), xnames)
  st$terms <- tt
  st$assign <- seq_along(xnames)
  st$term_labels <- xnames
  st$origin <- paste0(src$label, " (sums computed by the database)")
  st$source <- list(src = src, extras = extras, env = env)
  st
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

# --- fitted values of a fit from a source ----------------------------------

# Fitted values or residuals of a fit from a source, computed by reading it
# again chunk by chunk (they are never stored with the fit).
stream_fitted <- function(object, what = c("fitted", "residuals")) {
  what <- match.arg(what)
  s <- object$source
  if (is.null(s)) no_rows(object, paste0("it has no ", what, " values; use `predict(fit, newdata)`"))
  src <- s$src
  on.exit(src$close())
  src$reset()
  b <- object$coefficients
  out <- list()
  while (!is.null(ch <- src$next_chunk())) {
    mf <- chunk_frame(object$terms, ch, s$extras, s$env, object$xlevels)
    if (!nrow(mf)) next
    x <- chunk_design(object$terms, mf, object$contrasts)
    mu <- drop(x %*% b[-1L]) + b[1L]
    off <- stats::model.offset(mf)
    if (!is.null(off)) mu <- mu + off
    v <- if (what == "fitted") mu else as.double(stats::model.response(mf)) - mu
    # Row names of database chunks restart at 1 in every chunk.
    if (src$kind != "frame") names(v) <- NULL
    na <- attr(mf, "na.action")
    out[[length(out) + 1L]] <- if (what == "fitted") stats::napredict(na, v) else
      stats::naresid(na, v)
  }
  unlist(out)
}

# --- fits from statistics and from sources ---------------------------------

#' @rdname quorvel
#' @section Data larger than memory and summary statistics:
#' `quorvel()` also fits from the sufficient statistics alone, with the same
#' posterior as from the rows:
#' \itemize{
#'   \item `quorvel(formula, data = <chunk function or DBI connection>,
#'     table = , query = , chunk_size = , pushdown = )` computes them by
#'     [regression_stats()], reading the data in chunks (or letting the
#'     database compute them), and fits; `weights`, `offset` and `na.action`
#'     are read in each chunk; `subset` is refused (filter in the query or
#'     the function).
#'   \item `quorvel(stats)` fits from an object made by [regression_stats()] or
#'     [stats_from_summary()].
#' }
#' Such a fit stores no data: [fitted()] and [residuals()] read the source
#' again to compute them, [predict()] needs `newdata`, and a fit from summary
#' statistics has no observations at all.
#' @param cluster Where the chains run: `NULL` (default) as `cores` says; a
#'   cluster of the parallel package (`parallel::makePSOCKcluster()` or
#'   `parallel::makeCluster()`, on this machine or others; quorvel must be
#'   installed on its nodes); or `"future"` for the plan set by
#'   `future::plan()`. Each chain runs on its own stream as always, so the
#'   draws are those of the same seed on any backend; `cores` is then not
#'   used. `chains = 1` runs in the session.
#' @export
quorvel.quorvel_stats <- function(x, prior = "horseshoe", ..., cluster = NULL) {
  settings <- check_settings(prior = prior, ..., cluster = cluster)
  p <- length(x$columns)
  if (x$n < p + 2 && !settings$beta_update %in% c("coordinate", "blocked")) {
    too_few(x$n, p, !isTRUE(all.equal(x$n, x$sum_w)))
  }
  pen <- resolve_penalize(settings$penalize, x$columns, x$assign, x$term_labels)
  # The chains (maybe on other machines) get the numbers only: the source and
  # the terms' environment would travel with them.
  fit <- sample_stats(unclass(x)[c("n", "sum_w", "xbar", "ybar", "sdx", "sdy", "XtX", "Xty",
                                   "yty", "columns")], pen, settings)
  fit$terms <- x$terms
  fit$xlevels <- x$xlevels
  fit$contrasts <- x$contrasts
  fit$source <- x$source
  fit$origin <- x$origin %||% "statistics"
  cl <- match.call()
  cl[[1L]] <- as.name("quorvel")
  fit$call <- cl
  warn_fit(fit)
  fit
}

# Whether `data` of quorvel(formula, data) is read in chunks.
is_chunk_source <- function(data) is.function(data) || inherits(data, "DBIConnection")

# quorvel(formula, data = <source>, ...): the statistics by
# regression_stats(), then the fit; `cl` is the call as matched by
# quorvel.formula(), evaluated in `env`.
fit_from_source <- function(cl, env) {
  args <- as.list(cl)[-1L]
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

# The error of methods that need the rows of a fit made from statistics.
no_rows <- function(object, what) {
  abort("This fit came from ", if (is.null(object$source)) "summary statistics" else
    "data read in chunks", " and stores no observations: ", what, ".",
    if (!is.null(object$source)) " fitted() and residuals() read the source again.")
}
