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
  # min and max rather than sd(): no overflow or underflow at extreme scales.
  if (length(y) > 1L && min(y) == max(y)) {
    abort("`y` is constant (every value is ", format(y[1L]),
          "); there is nothing to regress.")
  }
  if (is.logical(y) || all(y == 0 | y == 1)) {
    warning("`y` takes only the values 0 and 1; quorvel() fits a linear model with ",
            "normal noise to it (a linear probability model), not a logistic one.",
            call. = FALSE)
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
  # Only a copy when the storage is not double already.
  if (!is.double(x)) storage.mode(x) <- "double"
  if (ncol(x) == 0L) {
    abort("`x` has no columns; quorvel() needs at least one predictor besides the ",
          "intercept.")
  }
  if (anyNA(x)) {
    abort("`x` has missing values (rows ", which_rows(rowSums(is.na(x)) > 0), "); ",
          na_hint(from_formula), ".")
  }
  x
}

check_weights <- function(weights, n) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || length(weights) != n) {
    abort("`weights` must be a numeric vector with one entry per observation (", n,
          "), not ", if (is.numeric(weights)) paste("of length", length(weights)) else
            class(weights)[1L], ".")
  }
  bad <- is.na(weights) | !is.finite(weights) | weights < 0
  if (any(bad)) {
    abort("`weights` must be finite and non-negative; rows ", which_rows(bad), " are not.")
  }
  if (all(weights == 0)) abort("`weights` are all zero; no observation enters the fit.")
  as.double(weights)
}

check_offset <- function(offset, n) {
  if (is.null(offset)) return(NULL)
  if (!is.numeric(offset) || NROW(offset) != n || NCOL(offset) != 1L) {
    abort("`offset` must be a numeric vector with one entry per observation (", n, ").")
  }
  offset <- as.double(offset)
  if (any(!is.finite(offset))) {
    abort("`offset` has missing or infinite values (rows ", which_rows(!is.finite(offset)),
          ").")
  }
  offset
}

# Arguments a function does not know end in an error that names them, rather
# than being ignored.
check_no_extra <- function(extra, fun) {
  if (!length(extra)) return(invisible())
  nms <- names(extra)
  if (is.null(nms)) nms <- rep("", length(extra))
  nms[nms == ""] <- "<unnamed>"
  abort("Unknown argument", if (length(nms) > 1L) "s", " to ", fun, ": ",
        paste0("`", nms, "`", collapse = ", "), ". See ?",
        sub("\\(\\)$", "", fun), " for what is supported.")
}

# Turns `penalize` into one logical flag per design column.
#   NULL: every column; TRUE/FALSE: all or none; character: term labels or
#   column names; logical of length p; positive column indices.
resolve_penalize <- function(penalize, columns, assign = NULL, terms = NULL) {
  p <- length(columns)
  if (is.null(penalize)) return(stats::setNames(rep(TRUE, p), columns))
  if (is.logical(penalize)) {
    if (anyNA(penalize)) abort("`penalize` must not contain NA.")
    if (!is.null(names(penalize))) return(named_flags(penalize, columns, assign, terms))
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

# A named logical `penalize`: each name is a column or a term, and every column
# must be covered exactly once, so that no flag is taken by position.
named_flags <- function(penalize, columns, assign, terms) {
  nms <- names(penalize)
  flags <- rep(NA, length(columns))
  for (k in seq_along(penalize)) {
    hit <- columns == nms[k]
    if (!any(hit) && !is.null(terms) && nms[k] %in% terms) hit <- assign == match(nms[k], terms)
    if (!any(hit)) {
      abort("`penalize` names \"", nms[k], "\", which is neither a term nor a column of ",
            "the design. Available: ", paste(unique(c(terms, columns)), collapse = ", "), ".")
    }
    if (any(!is.na(flags[hit]))) abort("`penalize` names \"", nms[k], "\" more than once.")
    flags[hit] <- penalize[[k]]
  }
  if (anyNA(flags)) {
    abort("`penalize` as a named logical vector must give every column a flag; missing: ",
          paste(columns[is.na(flags)], collapse = ", "), ".")
  }
  stats::setNames(flags, columns)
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

# The chain must start where its log target is finite: a user prior must give
# one finite number there, and a built-in prior at an extreme tau (or the
# prior of tau itself) must not be infinite, which would leave the chain stuck.
check_start <- function(prior, beta_pen, tau, tau_scale) {
  where <- paste0("at the start (the least-squares coefficients and tau = ", format(tau), ")")
  if (!is.null(prior$fun)) {
    val <- tryCatch(
      prior$fun(matrix(beta_pen, ncol = 1L), matrix(tau, length(beta_pen), 1L)),
      error = function(e) abort("`prior` failed ", where, ": ", conditionMessage(e))
    )
    if ((!is.numeric(val) && !is.logical(val)) || length(val) != 1L || !is.finite(val)) {
      abort("`prior` must return one finite number (the log prior density); ", where,
            " it returned ",
            if (is.numeric(val) && length(val) == 1L) format(val) else
              paste0("a ", class(val)[1L], " of length ", length(val)), ".")
    }
    lp <- as.double(val)
  } else {
    lp <- log_prior_r(prior$code, beta_pen, rep(tau, length(beta_pen)))
  }
  target <- lp + stats::dnorm(tau, 0, tau_scale, log = TRUE)
  if (!is.finite(target)) {
    abort("The log posterior is not finite ", where, ": the ", prior$name,
          " log prior is ", format(lp), " and the log prior of tau (half-normal, scale ",
          format(tau_scale), ") is ", format(stats::dnorm(tau, 0, tau_scale, log = TRUE)),
          ". Give a `tau` nearer the scale of the standardized coefficients (or leave ",
          "it NULL).")
  }
  invisible(lp)
}
