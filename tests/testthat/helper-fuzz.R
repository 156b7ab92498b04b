# Random calls of the native routines with hostile arguments, shared by the
# fuzz slice of the test suite (test-fuzz.R) and the long campaign
# (tools/fuzz.R). Call i of a campaign with seed s is the same on every run:
# fuzz_case(i, s) draws it from its own seed.

fuzz_names <- c("Y", "X", "beta_hat", "beta_dev", "penalize", "prior_type",
                "user_prior_function", "sigma_init", "s0", "nu0", "nsamps", "burn",
                "thin", "tau", "verbose")
fuzz_result_names <- c("loops", "sigma", "vglobal", "beta")
# The R function's run, and the statistics it is fed with.
fuzz_run_names <- c("beta", "sigma", "tau", "shrinks", "tau_accept", "tau_step", "prior_nan",
                    "shrink_capped", "slice_caps", "scale_set", "tau_width")
fuzz_stats_names <- c("finite", "n", "sum_w", "xbar", "ybar", "sdx", "sdy", "constant", "XtX",
                      "Xty", "yty")
fuzz_moments_names <- c("n", "sw", "mu", "M", "lo", "hi")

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
    verbose = , progress = fuzz_pick(list(TRUE, FALSE, NA, 0L, 2L, NaN, as.raw(0L), 0i,
                                          "TRUE", logical(0), c(TRUE, FALSE))),
    tau_step = fuzz_pick(c(dbl_edge, list(NA_real_, 0.1))),
    tau_target = fuzz_pick(list(0.44, 0, 1, NaN, -1, 0.5, 1e-300, 1 - 1e-16, Inf, NA)),
    fuzz_generic_value(n, p)
  )
}

# Awkward values for the elements of the run's data and control lists and
# for the arguments of the statistics routines, by name; `base` holds the
# valid values. Counts, flags and steps take the native routine's values.
fuzz_list_value <- function(name, base) {
  p <- length(base$beta_hat)
  native <- c(n_draws = "nsamps", burn = "burn", thin = "thin", penalize = "penalize",
              progress = "verbose", tau_step = "tau_step", tau_target = "tau_target")
  if (name %in% names(native)) {
    return(fuzz_specific_value(native[[name]], list(X = matrix(0, 5L, p))))
  }
  names_like <- function(valid) fuzz_pick(c(as.list(valid), list(
    "", NA_character_, toupper(valid[1L]), paste0(valid[1L], " "), valid[1:2], character(0),
    factor(valid[1L]), 1L, 0, TRUE, NULL, list(valid[1L]), substr(valid[1L], 1L, 3L))))
  vec <- function(v) fuzz_pick(list(
    function() c(v, 1), function() v[-1L], function() numeric(0), function() v * NA,
    function() v * Inf, function() v * 1e300, function() v * 1e-320, function() v + 0i,
    function() as.integer(round(v)), function() as.list(v), function() as.character(v),
    function() matrix(v, 1L), function() rep(v, 1000L), function() { v[1L] <- NaN; v },
    function() -v))()
  square <- function(M) fuzz_pick(list(
    function() -M, function() M[, -1L, drop = FALSE], function() M[-1L, , drop = FALSE],
    function() M + upper.tri(M) * 5, function() M * 0, function() {
      M[1L, ] <- NaN
      M[, 1L] <- NaN
      M
    }, function() diag(p + 1L), function() diag(60L),
    function() crossprod(matrix(stats::rnorm(3L * p), 3L, p)),  # rank 3 at most
    function() { M[1L, 1L] <- -1; M }))()
  scalar <- function() fuzz_pick(list(0, -1, 1, 1.5, NaN, NA_real_, Inf, -Inf, 1e-300, 1e300,
                                      5e-324, 2^31, 1e10, 0L, 2L, TRUE, "2", 1 + 0i, c(2, 3),
                                      numeric(0), NULL))
  switch(name,
    XtX = if (is.matrix(base$XtX) && stats::runif(1) < 0.5) square(base$XtX) else
      fuzz_specific_value("X", list(X = if (is.matrix(base$XtX)) base$XtX else diag(p))),
    X = fuzz_specific_value("X", list(X = if (is.matrix(base$X)) base$X else matrix(0, 5L, p))),
    Xty = , beta_hat = , beta = , y = vec(if (is.null(base[[name]])) numeric(p) else base[[name]]),
    shift = if (stats::runif(1) < 0.5) vec(base$shift) else scalar(),
    yty = , n = , sigma = , tau = , s0 = , nu0 = , tau_scale = scalar(),
    prior_fun = fuzz_pick(c(list(NULL), fuzz_prior_functions())),
    prior = names_like(c("horseshoe", "laplace", "normal", "cauchy")),
    beta_update = names_like(c("elliptical", "coordinate", "mixed")),
    tau_update = names_like(c("independence", "random_walk", "slice")),
    w = {
      w <- if (is.null(base$w)) rep(1, length(base$y)) else base$w
      fuzz_pick(list(NULL, -w, w * 0, replace(w, 1L, 0), replace(w * 0, 1L, 1), w * NA,
                     w * Inf, w[-1L], as.integer(w), w * 1e300, w * 1e-320, c(w, 1)))
    },
    cols = fuzz_pick(list(0L, -1L, NA_integer_, 1000L, integer(0), c(1L, 1L),
                          .Machine$integer.max, -.Machine$integer.max, 1, 1.5, "1", TRUE,
                          rep(1L, 100L))),
    fuzz_generic_value(5L, p))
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
       tau = fuzz_pick(list(0.05, 0.01, 0.5)), verbose = FALSE)
}

# A valid call of the run on a small problem: the data list built by hand
# as quorvel() would (standardized cross-products, sometimes the residual
# form), a control list with every setting, run lengths short.
fuzz_base_run <- function() {
  n <- fuzz_pick(list(3L, 5L, 10L, 30L))
  p <- fuzz_pick(list(1L, 2L, 3L, 5L))
  X <- scale(matrix(stats::rnorm(n * p), n, p))
  y <- drop(scale(X %*% stats::rnorm(p) + stats::rnorm(n)))
  XtX <- crossprod(X)
  beta_hat <- drop(solve(XtX + diag(0.1, p), crossprod(X, y)))
  resid <- stats::runif(1) < 0.2
  data <- list(XtX = if (!resid) XtX, Xty = drop(crossprod(X, y)), yty = n - 1, n = n,
               beta_hat = beta_hat)
  if (resid) data <- c(data, list(X = X, y = y))
  beta_update <- if (resid) "coordinate" else fuzz_pick(list("elliptical", "coordinate", "mixed"))
  tau_updates <- c("independence", "random_walk", if (beta_update != "elliptical") "slice")
  control <- list(beta = beta_hat + stats::rnorm(p, sd = 0.1), sigma = 0.8,
                  tau = fuzz_pick(list(0.05, 0.3)), penalize = as.double(stats::runif(p) < 0.7),
                  prior = fuzz_pick(list("horseshoe", "laplace", "normal", "cauchy")),
                  prior_fun = if (stats::runif(1) < 0.1) function(b, s) {
                    sum(stats::dnorm(b, 0, s, log = TRUE))
                  },
                  s0 = 0, nu0 = 0, tau_scale = 1, n_draws = fuzz_pick(list(1L, 2L, 3L, 5L)),
                  burn = fuzz_pick(list(0L, 1L, 3L)), thin = fuzz_pick(list(1L, 2L)),
                  beta_update = beta_update, tau_update = fuzz_pick(as.list(tau_updates)),
                  tau_step = NA_real_, progress = FALSE)
  if (stats::runif(1) < 0.2) control$tau_target <- 0.3
  list(data = data, control = control)
}

# Valid calls of the statistics routines: a double design, response and
# weights; for the chunk moments also the columns and the shift.
fuzz_base_stats <- function(moments) {
  n <- fuzz_pick(list(2L, 3L, 10L, 50L))
  q <- fuzz_pick(list(1L, 2L, 4L))
  x <- matrix(stats::rnorm(n * q), n, q)
  y <- stats::rnorm(n)
  w <- if (stats::runif(1) < 0.5) stats::runif(n, 0.5, 2)
  if (!moments) return(list(x = x, y = y, w = w))
  cols <- sort(sample.int(q, sample.int(q, 1L)))
  list(x = x, cols = cols, y = y, w = w, shift = c(colMeans(x)[cols], mean(y)))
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
  if (8 * 3 * (p + 3) * nsamps > 2^37) return(TRUE)  # refused for memory on any machine here
  # A user function is called about 1000 times in each of the first 50 iterations.
  limit <- if (is.null(args$user_prior_function)) 300 else user_limit
  total <= limit
}

# Call i of the campaign with the given seed. Most calls go to the native
# routine (fifteen positions) and to the run (two lists), the rest to the
# statistics routines. A valid call has one to three positions or list
# elements mutated (replaced, removed or joined by an extra one), sometimes
# none, sometimes every position random. A user prior function costs about
# 1000 R calls per iteration early in a run, so those runs are kept to
# user_limit iterations.
fuzz_case <- function(i, seed = 1L, user_limit = 12) {
  set.seed((seed * 100003 + i) %% 2147483647)
  u <- stats::runif(1)
  routine <- if (u < 0.4) "quorvel_quorvel" else if (u < 0.75) "quorvel_run" else
    if (u < 0.875) "quorvel_stats" else "quorvel_moments"
  case <- switch(routine,
    quorvel_quorvel = fuzz_case_native(user_limit),
    quorvel_run = fuzz_case_run(user_limit),
    fuzz_case_stats(routine == "quorvel_moments"))
  c(list(i = i, seed = seed, routine = routine), case,
    list(run_seed = (seed * 7919 + i) %% 2147483647))
}

fuzz_mutations <- function() {
  u <- stats::runif(1)
  if (u < 0.05) 0L else if (u < 0.6) 1L else if (u < 0.9) 2L else 3L
}

fuzz_case_stats <- function(moments) {
  args <- fuzz_base_stats(moments)
  names_used <- if (moments) c("x", "cols", "y", "w", "shift") else c("x", "y", "w")
  for (pos in sample(names_used, fuzz_mutations())) {
    value <- if (stats::runif(1) < 0.7) {
      if (pos == "x") fuzz_specific_value("X", list(X = args$x)) else
        fuzz_list_value(pos, c(args, list(beta_hat = args$y)))
    } else fuzz_generic_value(length(args$y), 2L)
    args[pos] <- list(value)
  }
  list(args = unname(args[names_used]), names = names_used)
}

fuzz_case_run <- function(user_limit) {
  base <- fuzz_base_run()
  lists <- base
  u <- stats::runif(1)
  if (u < 0.04) {
    # one of the two lists is no list, or not the list it should be
    which <- sample(c("data", "control"), 1L)
    lists[which] <- list(fuzz_pick(list(fuzz_generic_value(), unname(lists[[which]]),
                                        lists[[if (which == "data") "control" else "data"]])))
  } else {
    if (stats::runif(1) < 0.1) lists$control$prior_fun <- fuzz_pick(fuzz_prior_functions())
    fields <- c(paste0("data$", names(base$data)), paste0("control$", names(base$control)))
    for (f in sample(fields, fuzz_mutations())) {
      parts <- strsplit(f, "$", fixed = TRUE)[[1L]]
      l <- lists[[parts[1L]]]
      v <- stats::runif(1)
      if (v < 0.1) {
        l[[parts[2L]]] <- NULL                               # missing
      } else if (v < 0.15) {
        l[[paste0(parts[2L], "_extra")]] <- 1                # unknown
      } else {
        value <- if (v < 0.8) fuzz_list_value(parts[2L], c(base$data, base$control))
                 else fuzz_generic_value(5L, length(base$data$beta_hat))
        l[parts[2L]] <- list(value)
      }
      lists[[parts[1L]]] <- l
    }
  }
  # Keep the run short: the lengths back to the base's when they would not be.
  ctl <- lists$control
  if (is.list(ctl) && !fuzz_is_short(list(nsamps = ctl$n_draws, burn = ctl$burn,
                                          thin = ctl$thin, user_prior_function = ctl$prior_fun,
                                          X = matrix(0, 1, 1)), user_limit)) {
    ctl[c("n_draws", "burn", "thin")] <- base$control[c("n_draws", "burn", "thin")]
    if (!is.null(ctl$prior_fun) && !identical(ctl$prior_fun, base$control$prior_fun)) {
      ctl[c("n_draws", "burn", "thin")] <- list(1L, -1L, 1L)
    }
    lists$control <- ctl
  }
  list(args = unname(lists), names = c("data", "control"))
}

fuzz_case_native <- function(user_limit) {
  base <- fuzz_base()
  names_used <- fuzz_names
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
  list(args = unname(args), names = names_used)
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
       nonfinite = status == "ok" && fuzz_nonfinite(out),
       message = if (!is.null(cond)) conditionMessage(cond)[1L] else NA_character_,
       warnings = warnings, problems = problems,
       seconds = proc.time()[["elapsed"]] - started)
}

# What each routine documents for a call that returns: the native routine
# loops, sigma, vglobal as nsamps x 1 double matrices and beta nsamps x p;
# the run beta n_draws x p, sigma, tau, shrinks n_draws x 1, and single
# numbers; the statistics either finite = FALSE alone or every element with
# p x p cross-products; the moments n = 0 alone, n and the non-finite flags,
# or every element with k x k cross-products (k = columns + 1).
fuzz_shape_problems <- function(case, out) {
  a <- stats::setNames(case$args, case$names)
  shape <- function(nm, x, dims) {
    if (!is.double(x) || !identical(dim(x), as.integer(dims))) paste("shape of", nm)
  }
  whole <- function(nm, x) {
    if (is.double(x) && any(is.na(x) | x < 0 | x != round(x))) paste(nm, "not whole counts")
  }
  single <- function(nms) {
    bad <- nms[!vapply(out[nms], function(x) is.double(x) && length(x) == 1L, logical(1))]
    if (length(bad)) paste("not one number:", paste(bad, collapse = ", "))
  }
  switch(case$routine,
    quorvel_quorvel = {
      nsamps <- fuzz_as_int(a$nsamps)
      if (!is.list(out) || !identical(names(out), fuzz_result_names)) return("result names")
      c(unlist(lapply(c("loops", "sigma", "vglobal"), function(nm) shape(nm, out[[nm]], c(nsamps, 1L)))),
        shape("beta", out$beta, c(nsamps, dim(a$X)[2L])), whole("loops", out$loops))
    },
    quorvel_run = {
      if (!is.list(out) || !identical(names(out), fuzz_run_names)) return("result names")
      nsamps <- fuzz_as_int(a$control$n_draws)
      p <- length(a$data$beta_hat)
      c(shape("beta", out$beta, c(nsamps, p)),
        unlist(lapply(c("sigma", "tau", "shrinks"), function(nm) shape(nm, out[[nm]], c(nsamps, 1L)))),
        whole("shrinks", out$shrinks),
        single(c("tau_accept", "tau_step", "prior_nan", "shrink_capped", "slice_caps",
                 "scale_set", "tau_width")),
        whole("counts", unlist(out[c("prior_nan", "shrink_capped", "slice_caps", "scale_set")])))
    },
    quorvel_stats = {
      if (identical(out, list(finite = FALSE))) return(character())
      if (!is.list(out) || !identical(names(out), fuzz_stats_names)) return("result names")
      p <- ncol(a$x)
      c(shape("XtX", out$XtX, c(p, p)),
        if (!is.double(out$Xty) || length(out$Xty) != p) "length of Xty",
        if (!is.logical(out$constant) || length(out$constant) != p) "length of constant",
        single(c("n", "sum_w", "ybar", "sdy", "yty")))
    },
    quorvel_moments = {
      if (identical(out, list(n = 0))) return(character())
      k <- length(a$cols) + 1L
      if (is.list(out) && identical(names(out), c("n", "nonfinite"))) {
        return(if (!is.logical(out$nonfinite) || length(out$nonfinite) != k) "nonfinite flags")
      }
      if (!is.list(out) || !identical(names(out), fuzz_moments_names)) return("result names")
      c(shape("M", out$M, c(k, k)), single(c("n", "sw")),
        if (!all(vapply(out[c("mu", "lo", "hi")], length, 1L) == k)) "lengths of mu, lo, hi")
    })
}

# Whether a returned result holds NaN or infinite numbers (recorded, not a
# fault by itself: hostile finite inputs can overflow).
fuzz_nonfinite <- function(out) {
  if (!is.list(out)) return(FALSE)
  nums <- unlist(lapply(out, function(x) if (is.double(x)) x))
  any(is.nan(nums)) || any(is.infinite(nums))
}

# One line of a campaign's record.
fuzz_record <- function(case, res) {
  data.frame(i = case$i, routine = case$routine, status = res$status,
             class = res$class, nonfinite = res$nonfinite, warnings = res$warnings,
             seconds = res$seconds,
             problems = paste(res$problems, collapse = "; "),
             message = substr(gsub("[\t\n]", " ", res$message), 1L, 200L),
             stringsAsFactors = FALSE)
}
