# Random calls of the functions users call, with hostile arguments, shared by
# the slice of the test suite (test-rfuzz.R) and the long campaign
# (tools/rfuzz.R). Call i of seed s is the same on every run: rfuzz_case()
# draws it from its own seed. Each call must end in a value (a fit without
# non-finite coefficients) or in an error raised by quorvel itself, never in
# an internal R error of its code.

# Values that no argument should take without a clear refusal.
rfuzz_values <- list(
  `NULL` = NULL, `NA` = NA, `NaN` = NaN, `Inf` = Inf, `-Inf` = -Inf, zero = 0, minus1 = -1,
  half = 0.5, big = 1e308, tiny = 1e-308, int_max = .Machine$integer.max,
  two = c(1, 2), empty_num = numeric(0), empty_chr = character(0), text = "a",
  na_chr = NA_character_, true = TRUE, false = FALSE, lgl2 = c(TRUE, NA),
  list0 = list(), list1 = list(1), fun = function(...) 1, fun_err = function(...) stop("boom"),
  fun_nan = function(...) NaN, env = new.env(), cplx = 1i, raw = as.raw(1),
  factor = factor(c("a", "b")), formula = y ~ x, frame0 = data.frame(),
  frame = data.frame(a = 1:3), mat0 = matrix(0, 0, 0), mat_na = matrix(NA_real_, 3, 2),
  mat_chr = matrix("a", 3, 2), date = as.Date("2020-01-01"), long = rnorm(1e4)
)

rfuzz_data <- function() {
  n <- 24
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), f = factor(rep(c("a", "b", "c"), 8)),
                  w = runif(n, 0.5, 2), o = rnorm(n, sd = 0.1))
  d$y <- 1 + d$x1 - 0.5 * d$x2 + (d$f == "b") + rnorm(n)
  d
}

rfuzz_quorvel_args <- c("prior", "penalize", "n_draws", "burn", "thin", "s0", "nu0", "tau",
                        "tau_scale", "tau_update", "tau_step", "weights", "offset",
                        "beta_update", "chains", "cores", "cluster")

# One call: a target and its arguments, a valid call with none (so that the
# valid paths run too) or one to three of them replaced by hostile values.
rfuzz_case <- function(i, seed) {
  withr::with_seed(seed * 100003 + i, {
    d <- rfuzz_data()
    x <- as.matrix(d[c("x1", "x2")])
    target <- sample(c("matrix", "formula", "regression_stats", "stats_from_summary",
                       "predict", "methods"), 1L, prob = c(3, 3, 1, 1, 2, 2))
    args <- switch(target,
      matrix = list(x = x, y = d$y),
      formula = list(formula = y ~ x1 + x2 + f, data = d),
      regression_stats = list(formula = y ~ x1 + x2 + f, data = d, chunk_size = 7),
      stats_from_summary = list(cor_x = cor(x), cor_xy = cor(x, d$y)[, 1], n = 24,
                                sd_y = sd(d$y), sd_x = apply(x, 2, sd)),
      predict = list(newdata = d[1:3, ], interval = "prediction", level = 0.9,
                     summary = TRUE, offset = NULL, weights = NULL),
      methods = list(method = sample(c("summary", "confint", "residuals", "log_lik",
                                       "posterior_predict", "coef", "as_draws",
                                       "selection"), 1L), arg = 0.9)
    )
    if (target %in% c("matrix", "formula")) {
      args <- c(args, list(n_draws = 30, burn = 20, chains = sample(1:2, 1L),
                           progress = FALSE))
    }
    names_pool <- switch(target,
      matrix = c("x", "y", rfuzz_quorvel_args),
      formula = c("formula", "data", "subset", "na.action", rfuzz_quorvel_args),
      regression_stats = c("formula", "data", "weights", "offset", "na.action", "table",
                           "query", "chunk_size", "pushdown"),
      stats_from_summary = c("cor_x", "cor_xy", "n", "sd_y", "sd_x", "mean_y", "mean_x",
                             "tol"),
      predict = c("newdata", "interval", "level", "summary", "offset", "weights"),
      methods = "arg"
    )
    k <- min(length(names_pool), sample(0:3, 1L, prob = c(2, 5, 3, 1)))
    for (nm in names_pool[sample.int(length(names_pool), k)]) {
      v <- rfuzz_values[sample.int(length(rfuzz_values), 1L)]
      args[nm] <- list(v[[1L]])
      attr(args, "hostile") <- c(attr(args, "hostile"), paste0(nm, "=", names(v)))
    }
    list(i = i, target = target, args = args, hostile = attr(args, "hostile"))
  })
}

# A small fit the predict and methods targets work on.
rfuzz_fit <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) {
      fit <<- withr::with_seed(1, suppressWarnings(
        quorvel(y ~ x1 + x2 + f, data = rfuzz_data(), weights = w, n_draws = 50, burn = 20,
                chains = 2, progress = FALSE)))
    }
    fit
  }
})

rfuzz_call <- function(case) {
  a <- case$args
  switch(case$target,
    matrix = do.call(quorvel, a),
    formula = do.call(quorvel, a),
    regression_stats = do.call(regression_stats, a),
    stats_from_summary = {
      st <- do.call(stats_from_summary, a)
      quorvel(st, n_draws = 30, burn = 20, chains = 1, progress = FALSE)
    },
    predict = do.call(predict, c(list(rfuzz_fit()), a)),
    methods = {
      fit <- rfuzz_fit()
      switch(a$method,
        summary = summary(fit, probs = a$arg),
        confint = confint(fit, level = a$arg),
        residuals = residuals(fit, type = a$arg),
        log_lik = rstantools::log_lik(fit, weights = a$arg),
        posterior_predict = rstantools::posterior_predict(fit, draws = a$arg),
        coef = coef(fit, a$arg),
        as_draws = posterior::as_draws(fit, a$arg),
        selection = selection(fit, size = a$arg))
    })
}

# Errors that say an internal assumption of quorvel's R code broke.
rfuzz_internal <- paste(c(
  "missing value where TRUE/FALSE needed", "subscript out of bounds",
  "argument is of length zero", "non-numeric argument", "object '.*' not found",
  "invalid 'type'", "cannot coerce type", "non-conformable", "incorrect number of",
  "replacement has", "arguments imply differing", "is not a function",
  "\\$ operator is invalid", "NAs introduced", "undefined columns"
), collapse = "|")

# Runs one case and classifies it: "ok", "error" (quorvel's own refusal) or
# "problem" with what went wrong. Warnings are allowed.
rfuzz_run <- function(case) {
  out <- tryCatch({
    value <- suppressWarnings(rfuzz_call(case))
    list(status = "ok", value = value)
  }, error = function(e) list(status = "error", condition = e))
  if (out$status == "error") {
    msg <- conditionMessage(out$condition)
    own <- is.null(conditionCall(out$condition)) || inherits(out$condition, "C++Error")
    # (R's reason is quoted after quorvel's own words about the model frame)
    quoted <- grepl(paste0("^(Could not build the model frame|`newdata` does not give|",
                           "The chunk function given as `data` failed)"), msg)
    if (!own || (grepl(rfuzz_internal, msg) && !quoted)) {
      call <- conditionCall(out$condition)
      return(list(status = "problem", problem = paste0(
        "internal error", if (!is.null(call)) paste0(" in ", deparse(call)[1L]), ": ", msg)))
    }
    return(list(status = "error", message = msg))
  }
  v <- out$value
  if (inherits(v, "quorvel") && !all(is.finite(v$coefficients))) {
    return(list(status = "problem", problem = "a fit with non-finite coefficients"))
  }
  list(status = "ok")
}

# Live child processes of this R process (Linux; none elsewhere).
child_processes <- function() {
  if (!dir.exists("/proc/self")) return(integer(0))
  me <- Sys.getpid()
  stats <- list.files("/proc", pattern = "^[0-9]+$")
  ppid <- vapply(stats, function(p) {
    line <- tryCatch(readLines(file.path("/proc", p, "stat"), warn = FALSE), error = function(e) "")
    f <- strsplit(sub(".*\\) ", "", line), " ")[[1L]]
    if (length(f) >= 2L && !f[1L] %in% c("Z", "X")) as.integer(f[2L]) else NA_integer_
  }, integer(1))
  as.integer(stats[!is.na(ppid) & ppid == me])
}
