# What the benchmark scripts share, sourced after each has moved to the
# checkout's root.

# The value of the option --name=value of the script's command line.
arg_value <- function(name, default = NULL) {
  hit <- grep(paste0("^--", name, "="), commandArgs(trailingOnly = TRUE), value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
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
