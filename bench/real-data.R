# Real data sets that ship with R and its recommended packages, as the
# benchmarks and checks of real-data behaviour use them. Sourced by the
# scripts in bench/ after they have moved to the checkout's root.

# Badly conditioned gaussian designs: main effects, squares and two-way
# interactions of measured variables, as a user writes them in a formula.
# Each element: name, formula, data, and the design X (no intercept column)
# and response y that quorvel(X, y) would be given.
real_designs <- function() {
  data("Boston", package = "MASS", envir = environment())
  data("crabs", package = "MASS", envir = environment())
  data("fgl", package = "MASS", envir = environment())
  specs <- list(
    boston2 = list(formula = medv ~ .^2, data = Boston),
    crabs2 = list(formula = CW ~ (FL + RW + CL + BD + sex + sp)^2 +
                    I(FL^2) + I(RW^2) + I(CL^2) + I(BD^2), data = crabs),
    fgl2 = list(formula = RI ~ (Na + Mg + Al + Si + K + Ca + Ba + Fe)^2, data = fgl),
    quakes2 = list(formula = mag ~ (lat + long + depth + stations)^2 +
                     I(lat^2) + I(long^2) + I(depth^2) + I(stations^2),
                   data = datasets::quakes)
  )
  lapply(stats::setNames(names(specs), names(specs)), function(nm) {
    s <- specs[[nm]]
    mf <- stats::model.frame(s$formula, s$data)
    X <- stats::model.matrix(s$formula, mf)[, -1L, drop = FALSE]
    list(name = nm, formula = s$formula, data = s$data, X = X,
         y = stats::model.response(mf))
  })
}

# Real binary and aggregated-count data: 0/1 responses with integer-scored
# or factor predictors, and case-control counts with factor predictors.
# Each element: name, formula, data (complete cases).
real_binary <- function() {
  data("biopsy", package = "MASS", envir = environment())
  data("Pima.tr", package = "MASS", envir = environment())
  data("birthwt", package = "MASS", envir = environment())
  bw <- birthwt
  bw$race <- factor(bw$race, labels = c("white", "black", "other"))
  list(
    biopsy = list(name = "biopsy", formula = class ~ V1 + V2 + V3 + V4 + V5 + V6 + V7 + V8 + V9,
                  data = stats::na.omit(biopsy[, -1L])),
    pima = list(name = "pima", formula = type ~ ., data = Pima.tr),
    birthwt = list(name = "birthwt",
                   formula = low ~ age + lwt + race + smoke + ptl + ht + ui + ftv, data = bw),
    infert = list(name = "infert",
                  formula = case ~ age + parity + education + spontaneous + induced,
                  data = datasets::infert),
    esoph = list(name = "esoph", formula = cbind(ncases, ncontrols) ~ agegp + tobgp + alcgp,
                 data = datasets::esoph)
  )
}

# Condition number of the standardized design's cross-product matrix.
design_kappa <- function(X) {
  e <- eigen(crossprod(scale(X)), symmetric = TRUE, only.values = TRUE)$values
  max(e) / max(min(e), .Machine$double.eps * max(e))
}
