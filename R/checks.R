# Checks of the arguments users give, made once at the top of each
# interface; the helpers below them trust what they are passed. Each stops
# with a message that names the argument, says what is wrong and what to do.
# The checks of the standardized statistics are in standardize.R.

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
  # A constant y is refused with the statistics (standardize.R).
  if (length(y) > 1L && min(y) != max(y) && all(y == 0 | y == 1)) warn_binary("`y`")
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
  if (nrow(x) == 0L) abort("`x` has no rows; there is nothing to fit.")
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
    if (anyNA(penalize)) abort("`penalize` must not contain NA.")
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

# Validates the number of chains and of cores; `cores = NULL` follows
# getOption("mc.cores", 1) as rstanarm does. Returns both as integers.
check_chains_cores <- function(chains, cores = NULL) {
  chains <- check_count(chains, "chains", 1)
  if (is.null(cores)) {
    cores <- getOption("mc.cores", 1L)
    ok <- is.numeric(cores) && length(cores) == 1L && !is.na(cores) &&
      cores == round(cores) && cores >= 1
    if (!ok) {
      abort("`cores` defaults to getOption(\"mc.cores\"), which is ", show_value(cores),
            "; set `options(mc.cores = )` to a whole number of at least 1 or give ",
            "`cores`.")
    }
    cores <- as.integer(cores)
  } else {
    cores <- check_count(cores, "cores", 1)
  }
  list(chains = chains, cores = cores)
}

# `cluster`: NULL, a cluster of the parallel package, or "future" (the plan
# set by future::plan()).
check_cluster <- function(cluster) {
  if (is.null(cluster) || inherits(cluster, "cluster")) return(cluster)
  if (identical(cluster, "future")) {
    if (!requireNamespace("future", quietly = TRUE)) {
      abort("`cluster = \"future\"` needs the future package: install.packages(\"future\").")
    }
    return(cluster)
  }
  abort("`cluster` must be NULL, a cluster from parallel::makePSOCKcluster() or ",
        "parallel::makeCluster(), or \"future\" for the plan set by future::plan(); not ",
        show_value(cluster), ".")
}

# The column names of the design as the fit reports them, without touching
# the (possibly large) matrix itself.
design_names <- function(x) {
  nm <- colnames(x)
  if (is.null(nm)) nm <- rep("", ncol(x))
  bad <- nm == "" | is.na(nm)
  nm[bad] <- paste0("x", which(bad))
  dup <- unique(nm[duplicated(nm)])
  if (length(dup)) {
    abort("`x` has duplicated column names: ", paste0("`", dup, "`", collapse = ", "),
          ". Give every column its own name, so that coefficients and predictions ",
          "can be matched to columns.")
  }
  clash <- intersect(nm, c("(Intercept)", "sigma", "tau"))
  if (length(clash)) {
    abort("`x` has a column named ", paste0("`", clash, "`", collapse = " and "),
          ", which the fit uses for its own parameters; rename ",
          if (length(clash) > 1L) "them" else "it", ".")
  }
  nm
}

check_probs <- function(probs) {
  if (!is.numeric(probs) || !length(probs) || anyNA(probs) || any(probs <= 0 | probs >= 1)) {
    abort("`probs` must be probabilities strictly between 0 and 1, such as ",
          "c(0.025, 0.5, 0.975).")
  }
  probs
}

check_level <- function(level) {
  ok <- is.numeric(level) && length(level) == 1L && !is.na(level) && level > 0 && level < 1
  if (!ok) abort("`level` must be a probability strictly between 0 and 1, not ",
                 show_value(level), ".")
  level
}

# A run whose kept draws (`doubles` of them, all chains) would not fit in
# the memory this machine has free: refused before the system kills R while
# the stores fill up (memory is promised lazily). Unknown memory: no check.
check_memory <- function(doubles) {
  need <- 8 * doubles
  avail <- available_memory()
  if (is.finite(avail) && need > avail) {
    abort("The draws would take about ", format(signif(need / 2^30, 2)), " GB (chains x ",
          "n_draws x (p + 4) numbers), more than the ", format(signif(avail / 2^30, 2)),
          " GB of memory available; lower `n_draws` or `chains`.")
  }
  invisible()
}

# Bytes of memory available, from /proc/meminfo (Linux); Inf elsewhere.
available_memory <- function() {
  info <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) character())
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (!length(line)) return(Inf)
  kb <- suppressWarnings(as.numeric(gsub("[^0-9]", "", line[1L])))
  if (is.na(kb)) Inf else 1024 * kb
}

# What quorvel.formula() and the chunked sources refuse alike: no intercept,
# no response.
check_formula_terms <- function(tt) {
  if (attr(tt, "intercept") == 0L) {
    abort("`formula` has no intercept; quorvel() always fits one because it works on ",
          "centred data. Remove `- 1` or `+ 0` from the formula.")
  }
  if (attr(tt, "response") == 0L) {
    abort("`formula` has no response; write it as `response ~ predictors`.")
  }
}

check_response_type <- function(y) {
  if (!is.numeric(y) && !is.logical(y)) {
    abort("The response of `formula` must be numeric, not ", class(y)[1L], ".",
          if (is.factor(y)) " For a binary response use `family = binomial()`.")
  }
}
