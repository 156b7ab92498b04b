# Installs what is missing, installs the package from this checkout and fits
# it to a built-in data set.
source(file.path("tools", "deps.R"))
quorvel_deps()
quorvel_install()
library(quorvel)
X <- as.matrix(mtcars[, -1])
Y <- matrix(mtcars$mpg)
Xs <- scale(X)
beta_hat <- drop(solve(crossprod(Xs), crossprod(Xs, scale(Y))))
set.seed(2026)
fit <- .Call("quorvel_quorvel", Y, X, beta_hat, rep(0, ncol(X)), rep(1, ncol(X)), 1L, NULL,
             sd(Y), 0, 0, 2000L, 500L, 1L, 0.05, FALSE, PACKAGE = "quorvel")
print(round(colMeans(fit$beta), 4))
