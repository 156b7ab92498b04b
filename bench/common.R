# What the benchmark scripts share, sourced after each has moved to the
# checkout's root.

# The value of the option --name=value of the script's command line.
arg_value <- function(name, default = NULL) {
  hit <- grep(paste0("^--", name, "="), commandArgs(trailingOnly = TRUE), value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}

# Attaches quorvel from the library of --lib=DIR, or else from a fresh
# install of the checkout; returns the library.
attach_quorvel <- function() {
  lib <- arg_value("lib")
  if (is.null(lib)) {
    source(file.path("tools", "deps.R"), local = TRUE)
    quorvel_deps()
    lib <- quorvel_install()
  } else {
    .libPaths(c(lib, .libPaths()))
  }
  suppressPackageStartupMessages(library(quorvel))
  lib
}

# The simulated designs, the same in every script: X with iid N(0, 1)
# columns, or AR(1) columns with correlation rho between neighbours; ten
# non-zero coefficients 3, -3, 2, -2, 1.5, -1.5, 1, -1, 0.5, -0.5; noise sd 1.
make_problem <- function(n, p, rho, seed) {
  set.seed(seed)
  X <- matrix(stats::rnorm(n * p), n, p)
  if (rho > 0) for (j in 2:p) X[, j] <- rho * X[, j - 1L] + sqrt(1 - rho^2) * X[, j]
  b <- numeric(p)
  nz <- c(3, -3, 2, -2, 1.5, -1.5, 1, -1, 0.5, -0.5)
  b[seq_along(nz)] <- nz
  colnames(X) <- paste0("x", seq_len(p))
  list(X = X, y = drop(X %*% b) + stats::rnorm(n))
}

# Attaches rstan. Debian's BH package leaves Boost's headers in
# /usr/include; rstan looks for them inside BH, so give it a BH whose include
# folder points there.
use_rstan <- function() {
  if (!nzchar(system.file("include", "boost", "version.hpp", package = "BH")) &&
      file.exists("/usr/include/boost/version.hpp")) {
    shim <- file.path(tempdir(), "bh-shim")
    dir.create(file.path(shim, "BH", "include"), recursive = TRUE, showWarnings = FALSE)
    file.copy(system.file(package = "BH"), shim, recursive = TRUE)
    file.symlink("/usr/include/boost", file.path(shim, "BH", "include", "boost"))
    .libPaths(c(shim, .libPaths()))
  }
  suppressPackageStartupMessages(library(rstan))
}

# Rank-normalized ESS of draws stacked chain after chain: the minimum over
# coefficients of min(bulk, tail) and the coefficient that has it, and tau's
# and sigma's (NA where sigma is NULL, as for a logistic model).
ess_summary <- function(beta, tau, sigma, chains) {
  as_chains <- function(v) matrix(v, ncol = chains)
  e <- apply(beta, 2L, function(v) {
    m <- as_chains(v)
    c(posterior::ess_bulk(m), posterior::ess_tail(m))
  })
  both <- function(v) {
    if (is.null(v)) return(NA_real_)
    min(posterior::ess_bulk(as_chains(v)), posterior::ess_tail(as_chains(v)))
  }
  list(min = min(e), worst = colnames(beta)[which.min(apply(e, 2L, min))],
       tau = both(tau), sigma = both(sigma))
}
