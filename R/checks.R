# Input checks run before the native call. Each stops with a message that
# names the argument, says what is wrong and what to do.

abort <- function(...) stop(paste0(...), call. = FALSE)

# Shows a value briefly inside a message.
show_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (length(x) != 1L) return(paste0("of length ", length(x)))
  if (is.character(x)) return(paste0("\"", x, "\""))
  format(x)
}

check_count <- function(x, arg, min) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    x == round(x) && x >= min && x <= .Machine$integer.max
  if (!ok) {
    abort("`", arg, "` must be a whole number of at least ", min, ", not ",
          show_value(x), ".")
  }
  as.integer(x)
}

check_number <- function(x, arg, min = -Inf, what = "a finite number") {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) && x >= min
  if (!ok) abort("`", arg, "` must be ", what, ", not ", show_value(x), ".")
  as.double(x)
}

check_positive <- function(x, arg) {
  x <- check_number(x, arg, 0, "a positive finite number")
  if (x == 0) abort("`", arg, "` must be a positive finite number, not 0.")
  x
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort("`", arg, "` must be TRUE or FALSE, not ", show_value(x), ".")
  }
  x
}

# Picks one of `choices`, accepting unambiguous abbreviations.
check_choice <- function(x, choices, arg) {
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    abort("`", arg, "` must be one of ", paste0("\"", choices, "\"", collapse = ", "),
          ", not ", show_value(x), ".")
  }
  hit <- pmatch(x, choices)
  if (is.na(hit)) {
    abort("`", arg, "` must be one of ", paste0("\"", choices, "\"", collapse = ", "),
          ", not \"", x, "\".")
  }
  choices[hit]
}

# Which rows hold missing values, as a short list for a message.
which_rows <- function(bad) {
  idx <- which(bad)
  txt <- paste(utils::head(idx, 5L), collapse = ", ")
  if (length(idx) > 5L) txt <- paste0(txt, ", ... (", length(idx), " in all)")
  txt
}

# What to do about missing values: the formula interface drops them unless
# its `na.action` keeps them.
na_hint <- function(from_formula) {
  if (from_formula) "use `na.action = na.omit` (the default) to drop those rows" else
    "remove them, or use the formula interface, which drops them through `na.action`"
}

check_response <- function(y, n = NULL, from_formula = FALSE) {
  if (is.data.frame(y) || is.list(y)) {
    abort("`y` must be a numeric vector, not a ", class(y)[1L], ".")
  }
  if (is.matrix(y)) {
    if (ncol(y) != 1L) {
      abort("`y` must be a single response; it has ", ncol(y), " columns.")
    }
    y <- drop(y)
  }
  if (!is.numeric(y) && !is.logical(y)) {
    abort("`y` must be numeric, not ", class(y)[1L], ".")
  }
  if (anyNA(y)) {
    abort("`y` has missing values (rows ", which_rows(is.na(y)), "); ",
          na_hint(from_formula), ".")
  }
  if (any(!is.finite(y))) {
    abort("`y` has infinite values (rows ", which_rows(!is.finite(y)), "); remove them.")
  }
  if (!is.null(n) && length(y) != n) {
    abort("`y` has length ", length(y), " but `x` has ", n,
          " rows; they must describe the same observations.")
  }
  if (length(y) > 1L && stats::sd(y) == 0) {
    abort("`y` is constant (every value is ", format(y[1L]),
          "); there is nothing to regress.")
  }
  as.double(y)
}

check_design <- function(x, from_formula = FALSE) {
  if (is.data.frame(x)) {
    abort("`x` must be a numeric matrix, not a data frame; use the formula interface ",
          "`quorvel(y ~ ., data)` or convert with `as.matrix()`.")
  }
  if (is.numeric(x) && is.null(dim(x))) x <- matrix(x, ncol = 1L)
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    abort("`x` must be a numeric matrix, not ",
          if (is.matrix(x)) paste("a", typeof(x), "matrix") else class(x)[1L], ".")
  }
  storage.mode(x) <- "double"
  if (is.null(colnames(x))) colnames(x) <- paste0("x", seq_len(ncol(x)))
  bad <- colnames(x) == "" | is.na(colnames(x))
  colnames(x)[bad] <- paste0("x", which(bad))
  if (ncol(x) == 0L) {
    abort("`x` has no columns; quorvel() needs at least one predictor besides the ",
          "intercept.")
  }
  if (anyNA(x)) {
    abort("`x` has missing values (rows ", which_rows(rowSums(is.na(x)) > 0), "); ",
          na_hint(from_formula), ".")
  }
  if (any(!is.finite(x))) {
    abort("`x` has infinite values (rows ", which_rows(rowSums(!is.finite(x)) > 0),
          "); remove them.")
  }
  x
}

# Rank and shape of the design, after centring (the intercept is implicit).
check_design_rank <- function(x) {
  n <- nrow(x)
  p <- ncol(x)
  if (n < p + 2L) {
    abort("Too few observations: ", n, " rows for ", p, " predictors and the intercept. ",
          "quorvel() needs at least ", p + 2L, " (n > p + 1) so that X'X has full rank ",
          "and the noise has a residual; drop predictors or add data.")
  }
  sds <- apply(x, 2L, stats::sd)
  const <- !is.finite(sds) | sds == 0
  if (any(const)) {
    abort("Constant column", if (sum(const) > 1L) "s", " in the design: ",
          paste0("`", colnames(x)[const], "`", collapse = ", "),
          ". A column with zero standard deviation cannot be standardized; remove it ",
          "(the intercept is always fitted).")
  }
  xs <- scale(x)
  qx <- qr(xs, tol = 1e-7)
  if (qx$rank < p) {
    aliased <- colnames(x)[qx$pivot[seq.int(qx$rank + 1L, p)]]
    abort("The design is rank deficient: ", paste0("`", aliased, "`", collapse = ", "),
          if (length(aliased) > 1L) " are" else " is",
          " a linear combination of other columns (or of the intercept). ",
          "quorvel() needs X'X of full rank; remove the aliased column",
          if (length(aliased) > 1L) "s", ".")
  }
  invisible(qx)
}

# Turns `penalize` into one logical flag per design column.
#   NULL: every column; TRUE/FALSE: all or none; character: term labels or
#   column names; logical of length p; positive column indices.
resolve_penalize <- function(penalize, columns, assign = NULL, terms = NULL) {
  p <- length(columns)
  if (is.null(penalize)) return(stats::setNames(rep(TRUE, p), columns))
  if (is.logical(penalize)) {
    if (anyNA(penalize)) abort("`penalize` must not contain NA.")
    if (length(penalize) == 1L) return(stats::setNames(rep(penalize, p), columns))
    if (length(penalize) != p) {
      abort("`penalize` as a logical vector must have one entry per design column (",
            p, ": ", paste(columns, collapse = ", "), "), not ", length(penalize), ".")
    }
    return(stats::setNames(penalize, columns))
  }
  if (is.character(penalize)) {
    flags <- rep(FALSE, p)
    for (nm in penalize) {
      hit <- columns == nm
      if (!any(hit) && !is.null(terms)) {
        k <- match(nm, terms)
        if (!is.na(k)) hit <- assign == k
      }
      if (!any(hit)) {
        abort("`penalize` names \"", nm, "\", which is neither a term nor a column of ",
              "the design. Available: ",
              paste(unique(c(terms, columns)), collapse = ", "), ".")
      }
      flags <- flags | hit
    }
    return(stats::setNames(flags, columns))
  }
  if (is.numeric(penalize)) {
    ok <- !is.na(penalize) & penalize == round(penalize) & penalize >= 1 & penalize <= p
    if (!all(ok)) {
      abort("`penalize` indices must be whole numbers between 1 and ", p,
            " (the design columns); ", show_value(penalize[!ok][1L]), " is not.")
    }
    flags <- seq_len(p) %in% penalize
    return(stats::setNames(flags, columns))
  }
  abort("`penalize` must be NULL (all columns), a logical vector, column indices or ",
        "term names, not ", class(penalize)[1L], ".")
}

# The prior as the native routine takes it: a code and an optional function.
resolve_prior <- function(prior) {
  if (is.function(prior)) {
    return(list(name = "user", code = 1L, fun = prior))
  }
  name <- check_choice(prior, names(prior_codes), "prior")
  list(name = name, code = prior_codes[[name]], fun = NULL)
}

prior_codes <- c(horseshoe = 1L, laplace = 2L, normal = 3L, cauchy = 4L)

# A user prior must give one finite number where the chain starts.
check_prior_value <- function(prior, beta_pen, tau) {
  val <- tryCatch(
    prior$fun(matrix(beta_pen, ncol = 1L), matrix(tau, length(beta_pen), 1L)),
    error = function(e) {
      abort("`prior` failed at the starting point (tau = ", format(tau), "): ",
            conditionMessage(e))
    }
  )
  if ((!is.numeric(val) && !is.logical(val)) || length(val) != 1L || !is.finite(val)) {
    abort("`prior` must return one finite number (the log prior density); at the ",
          "starting point (tau = ", format(tau), ") it returned ",
          if (is.numeric(val) && length(val) == 1L) format(val) else
            paste0("a ", class(val)[1L], " of length ", length(val)), ".")
  }
  invisible(val)
}
