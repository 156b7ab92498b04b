# Random calls of the native routines with hostile arguments, shared by the
# fuzz slice of the test suite (test-fuzz.R) and the long campaign
# (tools/fuzz.R). Call i of a campaign with seed s is the same on every run:
# fuzz_case(i, s) draws it from its own seed.

fuzz_names <- c("Y", "X", "beta_hat", "beta_dev", "penalize", "prior_type",
                "user_prior_function", "sigma_init", "s0", "nu0", "nsamps", "burn",
                "thin", "tau", "verbose", "tau_method", "tau_step", "tau_target")
fuzz_result_names <- c("loops", "sigma", "vglobal", "beta")

fuzz_pick <- function(x) x[[sample.int(length(x), 1L)]]

# Objects of every R type and awkward shape, for any argument position.
fuzz_generic_value <- function(n = 5L, p = 2L) {
  makers <- list(
    function() NULL,
    function() logical(0), function() NA, function() TRUE, function() c(TRUE, FALSE),
    function() integer(0), function() 0L, function() 1L, function() -1L,
    function() NA_integer_, function() .Machine$integer.max,
    function() -.Machine$integer.max, function() sample(-3:3, 2L, TRUE),
    function() numeric(0), function() 0, function() -0, function() 0.5, function() 2.9,
    function() -1, function() NaN, function() NA_real_, function() Inf, function() -Inf,
    function() 1e308, function() -1e308, function() 5e-324, function() 1e-300,
    function() 4294967296, function() 1e10, function() rnorm(2L),
    function() complex(0), function() 1 + 0i, function() 1i, function() NA_complex_,
    function() raw(0), function() as.raw(1L), function() as.raw(0:3),
    function() "1", function() "a", function() NA_character_, function() character(0),
    function() list(), function() list(1), function() list(1, "a"),
    function() function(...) 0, function() sum, function() `if`, function() quote,
    function() new.env(), function() globalenv(), function() emptyenv(),
    function() methods::getClass("numeric"), function() asS4(matrix(1, n, 1L)),
    function() new("externalptr"), function() quote(x), function() quote(f(x)),
    function() expression(1), function() formals(function(a = 1) NULL),
    function() factor(c("a", "b")), function() as.Date("2020-01-01"),
    function() structure(1:3, class = "fuzzclass"),
    function() rnorm(1e5), function() rep(1L, 1e4), function() rep(c(TRUE, NA), 500),
    # ALTREP objects: a compact sequence, a deferred string, a wrapper.
    function() seq_len(1e5), function() as.character(seq_len(3)),
    function() structure(seq_len(n), dim = c(n, 1L)),
    function() matrix(numeric(0), 0L, 0L), function() matrix(0, 0L, 1L),
    function() matrix(0, n, 0L), function() matrix(rnorm(n * p), n, p),
    function() matrix(NA_real_, n, p), function() matrix(NaN, n, 1L),
    function() matrix(Inf, n, p), function() matrix("a", n, 1L),
    function() matrix(list(1), 1L, 1L), function() matrix(1i, n, p),
    function() matrix(as.raw(1L), n, 1L), function() matrix(TRUE, n, p),
    function() matrix(1L, n, p), function() data.frame(a = seq_len(n)),
    function() array(1, c(n, 1L, 1L)), function() array(1, n),
    function() matrix(rnorm(2 * n), 2L * n, 1L), function() t(matrix(rnorm(n), n, 1L))
  )
  fuzz_pick(makers)()
}

# Awkward values of the right kind for one position.
fuzz_specific_value <- function(name, base) {
  n <- nrow(base$X)
  p <- ncol(base$X)
  dbl_edge <- list(0, -1, -0, NaN, NA_real_, Inf, -Inf, 1e-300, 1e300, 5e-324,
                   .Machine$double.xmax, -1e-10, 1e10, 0.5)
  matrix_mutants <- list(
    function(M) M * 1e300, function(M) M * 1e-300, function(M) M * 1e-320,
    function(M) { M[1L] <- NA; M }, function(M) { M[1L] <- NaN; M },
    function(M) { M[1L] <- Inf; M }, function(M) M * Inf, function(M) M * 0,
    function(M) M * 0 + 7, function(M) M[0L, , drop = FALSE],
    function(M) M[, 0L, drop = FALSE], function(M) M[1L, , drop = FALSE],
    function(M) M[-1L, , drop = FALSE], function(M) rbind(M, M),
    function(M) cbind(M, M), function(M) { storage.mode(M) <- "integer"; M },
    function(M) M > 0, function(M) M + 0i, function(M) M + 1i, function(M) {
      R <- matrix(as.raw(abs(round(M)) %% 256), nrow(M)); R },
    function(M) as.vector(M), function(M) as.data.frame(M),
    function(M) array(M, c(dim(M), 1L)), function(M) t(M),
    function(M) { dimnames(M) <- list(NULL, paste0("c", seq_len(ncol(M)))); M },
    function(M) structure(M, class = "fuzzclass"),
    function(M) { storage.mode(M) <- "character"; M }
  )
  switch(name,
    Y = fuzz_pick(matrix_mutants)(base$Y),
    X = fuzz_pick(c(matrix_mutants, list(
      function(M) cbind(M, M[, 1L]),                  # singular cross-product
      function(M) cbind(M, 1),                        # constant column
      function(M) matrix(rnorm(nrow(M) * 60L), nrow(M), 60L),
      function(M) matrix(rnorm(nrow(M) * 300L), nrow(M), 300L)
    )))(base$X),
    beta_hat = , beta_dev = fuzz_pick(list(
      rnorm(p + 1L), rnorm(max(p - 1L, 0L)), numeric(0), rep(NA_real_, p), rep(Inf, p),
      rep(1e300, p), rep(NaN, p), matrix(0, p, 1L), matrix(0, 1L, p), rep(0L, p),
      rep(TRUE, p), rep(1i, p), as.raw(seq_len(p)), rnorm(1e5), rep("0", p),
      as.list(rep(0, p)), rep(0, p), rep(1e-300, p)
    )),
    penalize = fuzz_pick(list(
      rep(1, p + 1L), c(rep(0, p), 1), rep(1, max(p - 1L, 0L)), rep(0, p), rep(NA, p),
      rep(-1, p), rep(0.5, p), rep(4294967296, p), rep(1e10, p), rep(NaN, p),
      rep(c(TRUE, FALSE), length.out = p), as.raw(rep(1L, p)), rep("1", p),
      rep(1, 1e5), c(rep(1, p), rep(0, 1e4)), integer(0), rep(1i, p), rep(-0.5, p),
      rep(.Machine$integer.max, p)
    )),
    prior_type = fuzz_pick(list(0L, 5L, -1L, NA_integer_, 2.9, 1e10, "1", 1:2, 4L, 3,
                                TRUE, as.raw(2L), 2 + 1i, NA, -2147483647L)),
    user_prior_function = fuzz_pick(c(list(NULL, NULL), fuzz_prior_functions())),
    sigma_init = , s0 = , nu0 = , tau = fuzz_pick(c(dbl_edge, list(1L, TRUE, 1 + 0i,
                                                     as.raw(1L)))),
    nsamps = , burn = , thin = fuzz_pick(list(
      0L, 1L, 2L, 3L, -1L, -5L, NA_integer_, 2.9, -0.5, NA, TRUE, as.raw(2L), 1 + 0i,
      .Machine$integer.max, .Machine$integer.max - 1L, 2000000000L, -.Machine$integer.max,
      1e10, integer(0), c(1L, 2L), NaN, Inf)),
    verbose = fuzz_pick(list(TRUE, FALSE, NA, 0L, 2L, NaN, as.raw(0L), 0i, "TRUE",
                             logical(0), c(TRUE, FALSE))),
    tau_method = fuzz_pick(list(0L, 1L, 2L, -1L, NA_integer_, 1.5, TRUE)),
    tau_step = fuzz_pick(c(dbl_edge, list(NA_real_, 0.1))),
    tau_target = fuzz_pick(list(0.44, 0, 1, NaN, -1, 0.5, 1e-300, 1 - 1e-16, Inf, NA)),
    fuzz_generic_value(n, p)
  )
}

# User prior functions that misbehave in the ways a user's code can.
fuzz_prior_functions <- function() {
  calls <- 0L
  list(
    function(b, s) sum(stats::dnorm(b, 0, s, log = TRUE)),
    function(b, s) stop("prior failed on purpose"),
    function(b, s) { calls <<- calls + 1L; if (calls > 7L) stop("failed at call 8"); 0 },
    function(b, s) c(0, 0), function(b, s) numeric(0), function(b, s) NULL,
    function(b, s) "0", function(b, s) list(0), function(b, s) NA, function(b, s) NaN,
    function(b, s) Inf, function(b, s) -Inf, function(b, s) TRUE, function(b, s) 3L,
    function(b, s) 1 + 0i, function(b, s) as.raw(1L), function(b, s) new.env(),
    function(b, s) matrix(0, 1L, 1L), function(b, s) 1e308 * sign(stats::runif(1) - 0.5),
    function(b, s) stats::rnorm(1),
    function(b, s) { junk <- lapply(1:20, function(i) numeric(1000)); sum(junk[[1]]) },
    function(b, s) { if (stats::runif(1) < 0.002) gc(); -sum(b^2 / s^2) },
    function(b, s) { warning("prior warns"); 0 },
    function(b, s) simpleError("a returned condition"),
    function() 0, function(b) 0, function(b, s, extra) extra,
    function(b, s) {
      if (stats::runif(1) < 0.003) {
        .Call("quorvel_quorvel", matrix(stats::rnorm(6)), matrix(stats::rnorm(6)), 0, 0,
              1, 1L, NULL, 1, 0, 0, 1L, 0L, 1L, 0.05, FALSE, PACKAGE = "quorvel")
      }
      0
    },
    sum, max, `if`, 0, "dnorm", list(function(b, s) 0)
  )
}

# A valid call on a small problem; run lengths small so that calls are fast.
fuzz_base <- function() {
  n <- fuzz_pick(list(2L, 3L, 5L, 10L, 30L))
  p <- fuzz_pick(list(1L, 2L, 3L, 5L))
  X <- matrix(stats::rnorm(n * p), n, p)
  Y <- matrix(X %*% stats::rnorm(p) + stats::rnorm(n))
  list(Y = Y, X = X, beta_hat = stats::rnorm(p, sd = 0.3), beta_dev = rep(0, p),
       penalize = as.numeric(stats::runif(p) < 0.7), prior_type = fuzz_pick(list(1L, 2L, 3L, 4L)),
       user_prior_function = if (stats::runif(1) < 0.1) function(b, s) {
         sum(stats::dnorm(b, 0, s, log = TRUE))
       },
       sigma_init = 1, s0 = 0, nu0 = 0, nsamps = fuzz_pick(list(1L, 2L, 3L, 5L)),
       burn = fuzz_pick(list(0L, 1L, 3L)), thin = fuzz_pick(list(1L, 2L)),
       tau = fuzz_pick(list(0.05, 0.01, 0.5)), verbose = FALSE,
       tau_method = fuzz_pick(list(0L, 1L)), tau_step = NA_real_, tau_target = 0.44)
}

# What Rcpp's conversion of an int argument gives, or NULL when it fails.
fuzz_as_int <- function(x) {
  if (length(x) != 1L || !typeof(x) %in% c("logical", "integer", "double", "complex", "raw")) {
    return(NULL)
  }
  suppressWarnings(as.integer(as.vector(x)))
}

# TRUE when the run would be refused before it starts or is short: calls that
# would run legitimately for long are not what the fuzz is after.
fuzz_is_short <- function(args, user_limit = 12) {
  nsamps <- fuzz_as_int(args$nsamps)
  burn <- fuzz_as_int(args$burn)
  thin <- fuzz_as_int(args$thin)
  if (is.null(nsamps) || is.null(burn) || is.null(thin)) return(TRUE)
  if (is.na(thin) || thin == 0L || is.na(nsamps) || nsamps <= 0L) return(TRUE)
  if (identical(burn, .Machine$integer.max)) return(TRUE)
  t <- abs(as.numeric(thin))
  b1 <- if (is.na(burn)) -2147483647 else as.numeric(burn) + 1  # NA is the most negative int
  total <- if (b1 >= 0) t * (floor(b1 / t) + nsamps) else t * nsamps
  if (total > .Machine$integer.max) return(TRUE)
  p <- if (length(dim(args$X)) == 2L) dim(args$X)[2L] else 1
  if (8 * 3 * (p + 3) * nsamps > 2^34) return(TRUE)  # refused for memory on most machines
  # A user function is called about 1000 times in each of the first 50 iterations.
  limit <- if (is.null(args$user_prior_function)) 300 else user_limit
  total <= limit
}

# Call i of the campaign with the given seed: a valid call with one or two
# positions mutated, sometimes more, sometimes every position random. A user
# prior function costs about 1000 R calls per iteration early in a run, so
# those runs are kept to user_limit iterations.
fuzz_case <- function(i, seed = 1L, user_limit = 12) {
  set.seed((seed * 100003 + i) %% 2147483647)
  base <- fuzz_base()
  routine <- if (stats::runif(1) < 0.75) "quorvel_quorvel" else "quorvel_sample"
  names_used <- if (routine == "quorvel_quorvel") fuzz_names[1:15] else fuzz_names
  args <- base[names_used]
  u <- stats::runif(1)
  k <- if (u < 0.05) 0L else if (u < 0.1) length(names_used) else if (u < 0.6) 1L
       else if (u < 0.9) 2L else 3L
  # The prior function's paths are deep and rare otherwise: one call in ten
  # gets a misbehaving one on top of its other mutations.
  if (stats::runif(1) < 0.1) args["user_prior_function"] <- list(fuzz_pick(fuzz_prior_functions()))
  for (pos in sample(names_used, k)) {
    value <- if (stats::runif(1) < 0.6) fuzz_specific_value(pos, base)
             else fuzz_generic_value(nrow(base$X), ncol(base$X))
    args[pos] <- list(value)
  }
  tries <- 0L
  while (!fuzz_is_short(args, user_limit) && tries < 20L) {
    tries <- tries + 1L
    pos <- sample(c("nsamps", "burn", "thin"), 1L)
    args[pos] <- list(base[[pos]])
  }
  if (!fuzz_is_short(args, user_limit)) args[c("nsamps", "burn", "thin")] <- list(1L, -1L, 1L)
  list(i = i, seed = seed, routine = routine, args = unname(args), names = names_used,
       run_seed = (seed * 7919 + i) %% 2147483647)
}

# Runs one case and checks its outcome. Returns a list: status "ok" or
# "error", the condition class, its message and the problems found (empty
# when the outcome is one the routine documents).
fuzz_run <- function(case) {
  set.seed(case$run_seed)
  started <- proc.time()[["elapsed"]]
  warnings <- 0L
  out <- NULL
  status <- "ok"
  cond <- NULL
  # Console output (progress, the prior-type message, Armadillo's lines) is
  # thrown away; a file connection is much faster than capture.output().
  sink_to <- file(nullfile(), open = "wt")
  sink(sink_to)
  on.exit({
    sink()
    close(sink_to)
  }, add = TRUE)
  out <- withCallingHandlers(
      tryCatch(do.call(.Call, c(list(case$routine), case$args, list(PACKAGE = "quorvel")),
                       quote = TRUE),
               error = function(e) { status <<- "error"; cond <<- e; NULL },
               interrupt = function(e) { status <<- "interrupt"; cond <<- e; NULL }),
      warning = function(w) {
        warnings <<- warnings + 1L
        invokeRestart("muffleWarning")
      })
  problems <- character()
  if (status == "error") {
    cl <- class(cond)
    if (length(cl) != 4L || !identical(cl[2:4], c("C++Error", "error", "condition")) ||
        !nzchar(cl[1L])) {
      problems <- c(problems, paste("error of class", paste(cl, collapse = "/")))
    }
    msg <- conditionMessage(cond)
    if (!is.character(msg) || length(msg) != 1L || !nzchar(msg)) {
      problems <- c(problems, "error without a message")
    }
  } else if (status == "interrupt") {
    problems <- c(problems, "interrupt")
  } else {
    problems <- c(problems, fuzz_shape_problems(case, out))
  }
  list(status = status, class = if (!is.null(cond)) class(cond)[1L] else NA_character_,
       message = if (!is.null(cond)) conditionMessage(cond)[1L] else NA_character_,
       warnings = warnings, problems = problems,
       seconds = proc.time()[["elapsed"]] - started)
}

# Shapes of a successful run: loops, sigma, vglobal as nsamps x 1 double
# matrices, beta nsamps x p; the second routine adds two numbers.
fuzz_shape_problems <- function(case, out) {
  a <- stats::setNames(case$args, case$names)
  nsamps <- fuzz_as_int(a$nsamps)
  p <- dim(a$X)[2L]
  expected <- c(fuzz_result_names, if (case$routine == "quorvel_sample") c("tau_accept", "tau_step"))
  if (!is.list(out) || !identical(names(out), expected)) return("result names")
  problems <- character()
  for (nm in c("loops", "sigma", "vglobal")) {
    if (!is.double(out[[nm]]) || !identical(dim(out[[nm]]), c(nsamps, 1L))) {
      problems <- c(problems, paste("shape of", nm))
    }
  }
  if (!is.double(out$beta) || !identical(dim(out$beta), c(nsamps, as.integer(p)))) {
    problems <- c(problems, "shape of beta")
  }
  loops <- out$loops
  if (is.double(loops) && any(is.na(loops) | loops < 0 | loops != round(loops))) {
    problems <- c(problems, "loops not whole counts")
  }
  if (case$routine == "quorvel_sample" &&
      !(is.double(out$tau_accept) && length(out$tau_accept) == 1L &&
        is.double(out$tau_step) && length(out$tau_step) == 1L)) {
    problems <- c(problems, "tau_accept/tau_step")
  }
  problems
}

# One line of a campaign's record.
fuzz_record <- function(case, res) {
  data.frame(i = case$i, routine = case$routine, status = res$status,
             class = res$class, warnings = res$warnings, seconds = res$seconds,
             problems = paste(res$problems, collapse = "; "),
             message = substr(gsub("[\t\n]", " ", res$message), 1L, 200L),
             stringsAsFactors = FALSE)
}
