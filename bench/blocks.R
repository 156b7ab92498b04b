# The coefficient updates side by side on correlated designs: the
# coordinate sweep, the blocked update and "auto" (the literal call
# quorvel(X, y), whatever it chooses) against bayesreg in the same process,
# effective sample size per second of the whole call.
#
#   Rscript bench/blocks.R --set=ar     [--seeds=1,2,3] [--jobs=3] [--lib=DIR]
#   Rscript bench/blocks.R --set=real   [--seeds=1,2,3] [--jobs=3] [--lib=DIR]
#   Rscript bench/blocks.R --set=family [--seeds=1,2,3] [--jobs=3] [--lib=DIR]
#   Rscript bench/blocks.R --set=cost   [--lib=DIR]
#
# --lib names an installed build (else this checkout is installed into a
# private library), --peers the library holding bayesreg (default bench/lib;
# never a dependency of the package).
# Sets: "ar", AR(1) designs make_problem(1000, 100, rho, seed) for rho 0.35
# to 0.99; "real", the badly conditioned designs of bench/real-data.R
# (real_designs()); "family", binomial responses on AR(1) designs (1000, 100)
# with the same coefficients (bayesreg's logistic horseshoe as the peer).
# One child R process per problem and seed, BLAS on one thread, at most
# --jobs at once; within a child the four calls run one after the other, so
# their ratios come from one process. quorvel: 4 chains of 2000 draws after
# 1000 (its defaults), one core; bayesreg: the horseshoe, one chain of 5000
# after 1000. ESS: posterior::ess_bulk and ess_tail, the minimum over
# coefficients of min(bulk, tail), and tau and sigma apart. Also reported
# per call: whether it warned, and for the literal call whether a chain
# kept a draw beyond 10 times the pooled range of its last half (a far
# start it had not left). Writes bench/results/blocks-SET.md (medians over
# seeds, range in brackets) and bench/results/blocks-SET.rds. "cost" times,
# in this process, a blocked pass with blocks of k columns (block_size = k,
# one pass, short single-chain runs on AR(0.99) designs (3p, p), where
# blocks reach the cap) against a coordinate sweep, per iteration.
Sys.setenv(OPENBLAS_NUM_THREADS = "1", OMP_NUM_THREADS = "1", MKL_NUM_THREADS = "1")
args <- commandArgs(trailingOnly = TRUE)
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
source(file.path("bench", "common.R"))
source(file.path("bench", "real-data.R"))
`%||%` <- function(a, b) if (is.null(a)) b else a

ar_rhos <- c(0.35, 0.5, 0.6, 0.65, 0.7, 0.8, 0.9, 0.95, 0.99)
problems <- list(
  ar = stats::setNames(lapply(ar_rhos, function(r) list(label = sprintf("AR(%g) (1000, 100)", r),
                                                          rho = r)),
                       paste0("ar", ar_rhos)),
  real = stats::setNames(lapply(c("boston2", "crabs2", "fgl2", "quakes2"),
                                function(nm) list(label = nm, design = nm)),
                         c("boston2", "crabs2", "fgl2", "quakes2")),
  family = list(bin05 = list(label = "binomial, AR(0.5) (1000, 100)", rho = 0.5),
                bin09 = list(label = "binomial, AR(0.9) (1000, 100)", rho = 0.9))
)

timed <- function(expr) {
  t0 <- proc.time()
  warned <- character()
  value <- withCallingHandlers(force(expr), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  el <- proc.time() - t0
  list(value = value, wall = el[["elapsed"]], warned = warned,
       cpu = el[["user.self"]] + el[["sys.self"]] + el[["user.child"]] + el[["sys.child"]])
}

# Whether some chain kept a draw beyond 10 times the pooled range of the
# chains' second halves (centred on its midpoint), in some coefficient.
far_draw <- function(beta, chains) {
  nd <- nrow(beta) / chains
  late <- unlist(lapply(seq_len(chains), function(k) (k - 1L) * nd + seq.int(nd %/% 2L + 1L, nd)))
  lo <- apply(beta[late, , drop = FALSE], 2L, min)
  hi <- apply(beta[late, , drop = FALSE], 2L, max)
  mid <- (lo + hi) / 2
  any(sweep(abs(sweep(beta, 2L, mid)), 2L, 5 * (hi - lo), ">"))
}

run_child <- function(a) {
  .libPaths(c(if (nzchar(a[["lib"]])) a[["lib"]], a[["peers"]], .libPaths()))
  suppressPackageStartupMessages({
    library(quorvel)
    library(bayesreg)
  })
  set_name <- a[["set"]]
  pb <- problems[[set_name]][[a[["problem"]]]]
  seed <- as.integer(a[["seed"]])
  binomial <- set_name == "family"
  if (!is.null(pb$design)) {
    d <- real_designs()[[pb$design]]
    kappa <- design_kappa(d$X)
  } else {
    d <- make_problem(1000, 100, pb$rho, seed)
    kappa <- design_kappa(d$X)
    if (binomial) {
      set.seed(seed)
      d$y <- stats::rbinom(length(d$y), 1, stats::plogis(drop(d$X %*% c(c(3, -3, 2, -2, 1.5, -1.5, 1, -1, 0.5, -0.5) / 2, numeric(90)))))
    }
  }
  fam <- if (binomial) stats::binomial() else stats::gaussian()
  fits <- list()
  for (u in c("coordinate", "blocked", "auto")) {
    set.seed(seed + 1L)
    q <- if (u == "auto") timed(quorvel(d$X, d$y, family = fam, progress = FALSE)) else
      timed(quorvel(d$X, d$y, family = fam, beta_update = u, progress = FALSE))
    fit <- q$value
    fits[[u]] <- list(update = fit$settings$beta_update, wall = q$wall, cpu = q$cpu,
                      warned = length(q$warned) > 0L,
                      far = far_draw(fit$draws[, -1L, drop = FALSE], fit$settings$chains),
                      ess = ess_summary(fit$draws[, -1L, drop = FALSE], fit$tau, fit$sigma,
                                        fit$settings$chains))
  }
  df <- data.frame(y = if (binomial) factor(d$y) else d$y, d$X, check.names = TRUE)
  set.seed(seed + 2L)
  b <- timed(bayesreg::bayesreg(y ~ ., data = df, model = if (binomial) "logistic" else "normal",
                                prior = "horseshoe", n.samples = 5000, burnin = 1000, thin = 1,
                                n.cores = 1))
  bf <- b$value
  be <- ess_summary(t(bf$beta), sqrt(drop(bf$tau2)),
                    if (binomial) NULL else sqrt(drop(bf$sigma2)), 1L)
  saveRDS(list(set = set_name, problem = a[["problem"]], seed = seed, kappa = kappa,
               fits = fits, b = list(wall = b$wall, cpu = b$cpu, ess = be)), a[["out"]])
}

if (length(args) && args[1L] == "--child") {
  kv <- strsplit(args[-1L], "=", fixed = TRUE)
  run_child(stats::setNames(vapply(kv, `[`, "", 2L), vapply(kv, `[`, "", 1L)))
  quit(save = "no")
}

set_name <- arg_value("set", "ar")
if (!set_name %in% c(names(problems), "cost")) {
  stop("--set must be ar, real, family or cost", call. = FALSE)
}
lib <- arg_value("lib", "")
if (!nzchar(lib)) {
  source(file.path("tools", "deps.R"))
  lib <- quorvel_install(file.path(tempdir(), "quorvel-blocks-lib"))
}
dir.create(file.path("bench", "results"), showWarnings = FALSE)

if (set_name == "cost") {
  .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(quorvel))
  per_iter <- function(d, update) {
    set.seed(1)
    1000 * system.time(suppressWarnings(quorvel(d$X, d$y, beta_update = update, n_draws = 500,
                                                burn = 100, chains = 1,
                                                progress = FALSE)))[["elapsed"]] / 600
  }
  lines <- c("# bench/blocks.R --set=cost", "",
             paste("Milliseconds per iteration of one chain (500 draws after 100) on AR(0.99)",
                   "designs (3p, p): the blocked update with blocks of k columns and one pass,",
                   "against the coordinate sweep, and k^3/3 flops per block over the pass's time."),
             "", "| p | k | blocked pass, ms | coordinate sweep, ms | ratio | Mflop per ms |",
             "|---:|---:|---:|---:|---:|---:|")
  for (p in c(100, 200, 400)) {
    d <- make_problem(3 * p, p, 0.99, 1)
    for (k in unique(pmin(c(10, 25, 50, 100, 200, 400), p))) {
      options(quorvel.blocks = list(block_size = as.integer(k), block_passes = 1L))
      tb <- per_iter(d, "blocked")
      options(quorvel.blocks = NULL)
      tc <- per_iter(d, "coordinate")
      lines <- c(lines, sprintf("| %d | %d | %.3f | %.3f | %.1f | %.2g |", p, k, tb, tc, tb / tc,
                                (p / k) * k^3 / 3 / tb / 1e6))
    }
  }
  lines <- c(lines, "", sprintf("R %s; BLAS %s, one thread; %s", getRversion(),
                                basename(sessionInfo()$BLAS), format(Sys.time(), "%Y-%m-%d")))
  writeLines(lines, file.path("bench", "results", "blocks-cost.md"))
  writeLines(lines)
  quit(save = "no")
}
seeds <- as.integer(strsplit(arg_value("seeds", "1,2,3"), ",")[[1]])
peers <- normalizePath(arg_value("peers", file.path("bench", "lib")), mustWork = FALSE)
jobs <- as.integer(arg_value("jobs", "3"))
todo <- expand.grid(seed = seeds, problem = names(problems[[set_name]]), stringsAsFactors = FALSE)
res <- parallel::mclapply(seq_len(nrow(todo)), function(i) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(normalizePath(file.path("bench", "blocks.R"))), "--child",
                      paste0("set=", set_name), paste0("problem=", todo$problem[i]),
                      paste0("seed=", todo$seed[i]), paste0("lib=", lib),
                      paste0("peers=", peers), paste0("out=", out)))
  if (status != 0 || !file.exists(out)) return(NULL)
  readRDS(out)
}, mc.cores = jobs, mc.preschedule = FALSE)
res <- Filter(Negate(is.null), res)
saveRDS(res, file.path("bench", "results", paste0("blocks-", set_name, ".rds")))

num <- function(v) if (abs(v) >= 100) sprintf("%.0f", v) else sprintf("%.3g", v)
med <- function(x) {
  if (length(x) == 1L) return(num(x))
  sprintf("%s [%s-%s]", num(stats::median(x)), num(min(x)), num(max(x)))
}
rate <- function(f) f$ess$min / f$wall
lines <- c(
  sprintf("# bench/blocks.R --set=%s", set_name), "",
  paste("Min over coefficients of min(bulk, tail) ESS per wall second of the whole call;",
        "medians over seeds, range in brackets. quorvel: 4 chains x 2000 after 1000, one core;",
        "bayesreg: horseshoe, 5000 after 1000. `auto` is the literal call; ratios are to",
        "bayesreg in the same process (CPU ratios in the .rds). Warned / far: calls of the",
        "seeds that warned / kept a draw beyond 10x the chains' late range."), "",
  "| problem | kappa | auto's choice | coordinate | blocked | auto | auto / best | bayesreg | coordinate / bayesreg | blocked / bayesreg | **auto / bayesreg** | auto tau ESS/s | warned (coord, blocked, auto) | far (auto) |",
  "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|")
for (pn in names(problems[[set_name]])) {
  rs <- Filter(function(r) r$problem == pn, res)
  if (!length(rs)) next
  g <- function(f) vapply(rs, f, numeric(1))
  br <- function(u) g(function(r) rate(r$fits[[u]]) / (r$b$ess$min / r$b$wall))
  nw <- function(u) sum(g(function(r) r$fits[[u]]$warned))
  lines <- c(lines, sprintf(
    "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | **%s** | %s | %d, %d, %d of %d | %d |",
    problems[[set_name]][[pn]]$label, med(g(function(r) r$kappa)),
    paste(unique(vapply(rs, function(r) r$fits$auto$update, "")), collapse = "/"),
    med(g(function(r) rate(r$fits$coordinate))), med(g(function(r) rate(r$fits$blocked))),
    med(g(function(r) rate(r$fits$auto))),
    med(g(function(r) rate(r$fits$auto) / max(rate(r$fits$coordinate), rate(r$fits$blocked)))),
    med(g(function(r) r$b$ess$min / r$b$wall)), med(br("coordinate")), med(br("blocked")),
    med(br("auto")), med(g(function(r) r$fits$auto$ess$tau / r$fits$auto$wall)),
    nw("coordinate"), nw("blocked"), nw("auto"), length(rs),
    as.integer(sum(g(function(r) r$fits$auto$far))))
  )
}
lines <- c(lines, "", sprintf("seeds %s; R %s; BLAS %s, one thread; %s", paste(seeds, collapse = ","),
                              getRversion(), basename(sessionInfo()$BLAS), format(Sys.time(), "%Y-%m-%d")))
writeLines(lines, file.path("bench", "results", paste0("blocks-", set_name, ".md")))
writeLines(lines)
