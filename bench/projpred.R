# projpred on a quorvel fit against projpred on an rstanarm hs() fit of the
# same data: MASS::Boston (medv ~ .) and a simulated sparse problem (n = 200,
# p = 30, the ten non-zero coefficients of make_problem()). Prints, for each
# data set and each reference model, the first five terms varsel() selects
# and the LOO elpd (with its SE) of the five-term submodel against the
# reference model's.
#
#   Rscript bench/projpred.R [--lib=DIR]
file_arg <- grep("^--file=", commandArgs(), value = TRUE)
if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
source(file.path("bench", "common.R"))
invisible(attach_quorvel())
suppressPackageStartupMessages({library(projpred); library(rstanarm)})
data("Boston", package = "MASS")
sim <- make_problem(200, 30, 0, seed = 30)
sets <- list(Boston = list(formula = medv ~ ., data = Boston),
             sparse = list(formula = y ~ ., data = data.frame(sim$X, y = sim$y)))
for (nm in names(sets)) {
  s <- sets[[nm]]
  set.seed(31)
  q <- suppressWarnings(quorvel(s$formula, data = s$data, chains = 2))
  r <- suppressWarnings(stan_glm(s$formula, data = s$data, prior = hs(), chains = 2,
                                 cores = 2, iter = 2000, refresh = 0, seed = 31))
  for (ref in list(list(name = "quorvel", fit = q), list(name = "rstanarm hs()", fit = r))) {
    cv <- suppressWarnings(cv_varsel(ref$fit, nterms_max = 6, validate_search = FALSE,
                                     verbose = FALSE))
    # the third column is the elpd difference, named after the CV method
    st <- summary(cv, stats = "elpd", deltas = TRUE)$selection
    five <- st[st$size == 5, ]
    cat(sprintf("%-7s %-14s first five: %-40s elpd(5) - elpd(ref): %7.2f (SE %.2f)\n",
                nm, ref$name, paste(head(solution_terms(cv), 5), collapse = ", "),
                five[[3L]], five$se))
  }
}
