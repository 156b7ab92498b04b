# Mixing of binomial fits on real binary data: per-draw ESS and ESS per
# second of the whole literal call quorvel(formula, d, family = binomial()),
# with the moves that mix the intercept and the size of the linear
# predictor (src/family.cpp) and without them ("pg": the Polya-Gamma draws
# as before, options(quorvel.binomial_moves); "js": all but the Newton
# move), interleaved by seed; and
# rstanarm's stan_glm(prior = hs()) and bayesreg (hs, 4 chains of 2000
# after 1000), each timed once.
#
#   Rscript bench/binmix.R [--lib=DIR] [--seeds=3] [--only=biopsy,pima,...]
#                          [--variants=pg,joint,newton,scale,js,all]
#                          [--peers=rstanarm,bayesreg] [--out=bench/results/binmix.md]
#
# Data: bench/real-data.R's real_binary() (biopsy, pima, birthwt, infert,
# esoph) and the imbalanced simulated design of the issue (2,000 rows, 100
# iid columns, ten non-zero coefficients as bench/families.R's, 3 % ones).
# ESS: posterior's rank-normalized bulk and tail ESS; "min" is the minimum
# over the coefficients, the intercept included, of min(bulk, tail); the
# intercept and tau apart. Times: elapsed and CPU seconds of the whole
# call, one core, one fit at a time; ess_s is min ESS per CPU second.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
source(file.path("bench", "common.R"))
source(file.path("bench", "real-data.R"))
lib <- arg_value("lib")
if (!is.null(lib)) .libPaths(c(normalizePath(lib), "/work/peer-lib", .libPaths())) else
  .libPaths(c("/work/peer-lib", .libPaths()))
seeds <- as.integer(arg_value("seeds", "3"))
peers <- strsplit(arg_value("peers", ""), ",")[[1L]]
out <- arg_value("out", file.path("bench", "results", "binmix.md"))
suppressPackageStartupMessages(library(quorvel))

imbalanced_data <- function(seed = 1, n = 2000, p = 100, ones = 0.03) {
  X <- make_problem(n, p, 0, seed)$X
  b <- c(3, -3, 2, -2, 1.5, -1.5, 1, -1, 0.5, -0.5, numeric(p - 10)) / 2
  eta <- drop(X %*% b)
  a <- stats::uniroot(function(a) mean(stats::plogis(a + eta)) - ones, c(-30, 30))$root
  d <- data.frame(y = stats::rbinom(n, 1, stats::plogis(a + eta)), X)
  names(d)[-1L] <- colnames(X)
  list(name = "imbalanced", formula = y ~ ., data = d)
}
sets <- c(real_binary(), list(imbalanced = imbalanced_data()))
only <- arg_value("only")
if (!is.null(only)) sets <- sets[strsplit(only, ",")[[1L]]]

# Min over columns of min(bulk, tail) ESS, and the column that reaches it.
ess_table <- function(arr) {
  b <- apply(arr, 3L, posterior::ess_bulk)
  t <- apply(arr, 3L, posterior::ess_tail)
  r <- apply(arr, 3L, posterior::rhat)
  m <- pmin(b, t)
  list(min = min(m), which = names(m)[which.min(m)], bulk = min(b), tail = min(t),
       rhat = max(r), int = m[[1L]])
}

timed <- function(expr) {
  t0 <- proc.time()
  warned <- character()
  val <- withCallingHandlers(expr, warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  t <- proc.time() - t0
  list(value = val, elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]],
       warned = length(warned) > 0, why = substr(paste(warned, collapse = " / "), 1, 60))
}

off <- list(joint_intercept = FALSE, block_newton = FALSE, eta_scale = FALSE)
variant_moves <- list(pg = off, joint = utils::modifyList(off, list(joint_intercept = TRUE)),
                      newton = utils::modifyList(off, list(block_newton = TRUE)),
                      scale = utils::modifyList(off, list(eta_scale = TRUE)),
                      js = list(block_newton = FALSE), all = list())
variants <- strsplit(arg_value("variants", "pg,all"), ",")[[1L]]
rows <- list()
for (s in sets) {
  for (seed in seq_len(seeds)) for (v in variants) {
    options(quorvel.binomial_moves = variant_moves[[v]])
    set.seed(seed)
    r <- timed(quorvel(s$formula, s$data, family = binomial()))
    arr <- as.array(r$value)
    pars <- dimnames(arr)[[3L]]
    e <- ess_table(arr[, , setdiff(pars, c("tau", "sigma")), drop = FALSE])
    tau <- if ("tau" %in% pars) min(posterior::ess_bulk(arr[, , "tau"]),
                                    posterior::ess_tail(arr[, , "tau"])) else NA
    rows[[length(rows) + 1L]] <- data.frame(
      data = s$name, sampler = paste("quorvel", v), seed = seed, update = r$value$settings$beta_update,
      min_ess = round(e$min), slowest = e$which, intercept = round(e$int), tau = round(tau),
      rhat = round(e$rhat, 3), warned = r$warned, elapsed = round(r$elapsed, 2),
      cpu = round(r$cpu, 2), ess_s = round(e$min / r$cpu, 1), note = gsub("[|\n]", " ", r$why))
    print(rows[[length(rows)]])
  }
  if ("rstanarm" %in% peers) {
    suppressPackageStartupMessages(library(rstanarm))
    r <- timed(rstanarm::stan_glm(s$formula, data = s$data, family = binomial(),
                                  prior = rstanarm::hs(), refresh = 0, seed = 1))
    arr <- as.array(r$value)
    e <- ess_table(arr)
    rows[[length(rows) + 1L]] <- data.frame(
      data = s$name, sampler = "rstanarm hs()", seed = 1, update = "NUTS",
      min_ess = round(e$min), slowest = e$which, intercept = round(e$int), tau = NA,
      rhat = round(e$rhat, 3), warned = r$warned, elapsed = round(r$elapsed, 2),
      cpu = round(r$cpu, 2), ess_s = round(e$min / r$cpu, 1), note = gsub("[|\n]", " ", r$why))
    print(rows[[length(rows)]])
  }
  if ("bayesreg" %in% peers) {
    suppressPackageStartupMessages(library(bayesreg))
    mf <- stats::model.frame(s$formula, s$data)
    X <- stats::model.matrix(s$formula, mf)[, -1L, drop = FALSE]
    yy <- stats::model.response(mf)
    if (is.matrix(yy)) {
      # bayesreg takes 0/1 rows: the counts expanded.
      idx <- rep(seq_len(nrow(X)), yy[, 1L] + yy[, 2L])
      yb <- unlist(lapply(seq_len(nrow(X)), function(i) rep(c(1, 0), yy[i, ])))
      X <- X[idx, , drop = FALSE]
      yy <- yb
    }
    dd <- data.frame(y = factor(as.integer(if (is.factor(yy)) yy != levels(yy)[1L] else yy)), X)
    set.seed(1)
    r <- timed({
      fits <- lapply(1:4, function(k) bayesreg::bayesreg(y ~ ., dd, model = "logistic",
                                                        prior = "horseshoe", n.samples = 2000,
                                                        burnin = 1000, thin = 1, n.cores = 1))
      fits
    })
    arr <- simplify2array(lapply(r$value, function(f) t(rbind(f$beta0, f$beta))))
    arr <- aperm(arr, c(1L, 3L, 2L))
    e <- ess_table(arr)
    rows[[length(rows) + 1L]] <- data.frame(
      data = s$name, sampler = "bayesreg hs", seed = 1, update = "Gibbs",
      min_ess = round(e$min), slowest = e$which, intercept = round(e$int), tau = NA,
      rhat = round(e$rhat, 3), warned = NA, elapsed = round(r$elapsed, 2),
      cpu = round(r$cpu, 2), ess_s = round(e$min / r$cpu, 1), note = gsub("[|\n]", " ", r$why))
    print(rows[[length(rows)]])
  }
}
tab <- do.call(rbind, rows)
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
md <- c(paste0("# bench/binmix.R, ", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
               ", build ", if (is.null(lib)) "default" else normalizePath(lib)), "",
        paste(c("Rscript bench/binmix.R", commandArgs(trailingOnly = TRUE)), collapse = " "), "",
        paste("ESS: min over the coefficients and the intercept of min(bulk, tail);",
              "pg: the Polya-Gamma draws alone; js: all moves but the Newton move",
              "given the local variances; all: the default."), "",
        paste0("| ", paste(names(tab), collapse = " | "), " |"),
        paste0("|", paste(rep("---", ncol(tab)), collapse = "|"), "|"),
        apply(tab, 1L, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
# Ratios in this run: the medians over seeds of each quorvel variant's min
# ESS per CPU second, to the peers' (one fit each).
ratio_lines <- unlist(lapply(unique(tab$data), function(d) {
  q <- tab[tab$data == d, ]
  med <- function(s) stats::median(q$ess_s[q$sampler == s])
  vapply(paste("quorvel", variants), function(v) {
    paste0("| ", d, " | ", v, " | ", round(med(v)), " | ",
           sum(q$warned[q$sampler == v]), " of ", sum(q$sampler == v), " | ",
           if (any(q$sampler == "rstanarm hs()")) round(med(v) / med("rstanarm hs()"), 1) else "-",
           " | ", if (any(q$sampler == "bayesreg hs")) round(med(v) / med("bayesreg hs"), 1) else "-",
           " |")
  }, character(1))
}))
md <- c(md, "", "Medians over seeds, min ESS per CPU second, and ratios to the peers in this run:", "",
        "| data | variant | min ESS/s | warned | x rstanarm hs() | x bayesreg |",
        "|---|---|---:|---|---:|---:|", ratio_lines)
writeLines(md, out)
saveRDS(tab, sub("\\.md$", ".rds", out))
cat(md, sep = "\n")
