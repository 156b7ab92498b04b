# Installs what is missing, installs the package from this checkout, fits it
# to a built-in data set (MASS::Boston: median house value on 13 predictors),
# prints the summary and writes a plot of the coefficients to a PNG file.
# Usage: Rscript tools/demo.R [output.png]
source(file.path("tools", "deps.R"))
quorvel_deps()
quorvel_install()
library(quorvel)

args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else file.path(dirname(tempdir()), "quorvel-demo.png")

data(Boston, package = "MASS")
set.seed(2026)
fit <- quorvel(medv ~ ., data = Boston, prior = "horseshoe")
print(summary(fit))

png(out, width = 900, height = 450, res = 96)
layout(matrix(1:2, 1), widths = c(3, 2))
plot(fit, standardize = TRUE)
par(mar = c(4, 4, 2, 1))
plot(density(fit$tau), main = "Global scale tau", xlab = "tau (standardized scale)")
invisible(dev.off())
cat("\nPlot written to", normalizePath(out), "\n")
