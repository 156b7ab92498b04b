# Correlated designs: quorvel at its defaults against bayesreg in the same
# process, effective sample size per second of the whole call.
#
#   Rscript bench/correlated.R [--seeds=1,2,3] [--only=ar09,iid] [--lib=DIR] [--save=FILE]
#
# One child R process per problem and seed, BLAS on one thread. In each,
# quorvel(X, y) with 4 chains of 5000 draws after 1000 (defaults otherwise, one core,
# diagnostics included) and bayesreg::bayesreg() with the horseshoe (the lasso
# for the Laplace problem), one chain of 5000 after 1000, both timed over the
# whole call, wall and CPU. ESS: posterior::ess_bulk and ess_tail
# (rank-normalized; quorvel's over its 4 chains), the minimum over
# coefficients of min(bulk, tail), and tau and sigma apart. The ratio is
# quorvel's min ESS per second over bayesreg's, per wall and per CPU second.
# Prints a markdown table (medians over seeds, seed range in brackets) and
# saves the raw results to FILE (default bench/correlated.rds).
#
# Problems: X with AR(1) columns (rho 0.5, 0.8, 0.9, 0.95) or iid N(0, 1),
# ten non-zero coefficients 3, -3, 2, -2, 1.5, -1.5, 1, -1, 0.5, -0.5, sigma 1.
# bayesreg is installed into bench/lib (never a dependency of the package);
# this checkout into a private library unless --lib names an installed build.
Sys.setenv(OPENBLAS_NUM_THREADS = "1", OMP_NUM_THREADS = "1", MKL_NUM_THREADS = "1")
args <- commandArgs(trailingOnly = TRUE)
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
source(file.path("bench", "common.R"))
peer_lib <- normalizePath(file.path("bench", "lib"), mustWork = FALSE)

problems <- list(
  ar05 = list(label = "AR(0.5) (1000, 100)", n = 1000, p = 100, rho = 0.5),
  ar08 = list(label = "AR(0.8) (1000, 100)", n = 1000, p = 100, rho = 0.8),
  ar09 = list(label = "AR(0.9) (1000, 100)", n = 1000, p = 100, rho = 0.9),
  ar095 = list(label = "AR(0.95) (1000, 100)", n = 1000, p = 100, rho = 0.95),
  iid = list(label = "iid (1000, 100)", n = 1000, p = 100, rho = 0),
  iid400 = list(label = "iid (2000, 400)", n = 2000, p = 400, rho = 0),
  laplace = list(label = "Laplace, iid (1000, 100), vs lasso", n = 1000, p = 100, rho = 0,
                 prior = "laplace"),
  laplace09 = list(label = "Laplace, AR(0.9) (1000, 100), vs lasso", n = 1000, p = 100,
                   rho = 0.9, prior = "laplace")
)


# Wall and CPU seconds of expr (this process and its children).
timed <- function(expr) {
  t0 <- proc.time()
  value <- force(expr)
  el <- proc.time() - t0
  list(value = value, wall = el[["elapsed"]],
       cpu = el[["user.self"]] + el[["sys.self"]] + el[["user.child"]] + el[["sys.child"]])
}

run_child <- function(a) {
  .libPaths(c(if (nzchar(a[["lib"]])) a[["lib"]], peer_lib, .libPaths()))
  suppressPackageStartupMessages({
    library(quorvel)
    library(bayesreg)
  })
  pb <- problems[[a[["problem"]]]]
  prior <- pb$prior %||% "horseshoe"
  seed <- as.integer(a[["seed"]])
  d <- make_problem(pb$n, pb$p, pb$rho, seed)
  draws <- 5000L
  burn <- 1000L
  set.seed(seed + 1L)
  q <- timed(suppressWarnings(quorvel(d$X, d$y, prior = prior, n_draws = draws, burn = burn,
                                      progress = FALSE)))
  fit <- q$value
  qe <- ess_summary(fit$draws[, -1L, drop = FALSE], fit$tau, fit$sigma, fit$settings$chains)
  df <- data.frame(y = d$y, d$X)
  set.seed(seed + 2L)
  b <- timed(bayesreg::bayesreg(y ~ ., data = df, model = "normal",
                                prior = if (prior == "laplace") "lasso" else "horseshoe",
                                n.samples = draws, burnin = burn, thin = 1, n.cores = 1))
  bf <- b$value
  be <- ess_summary(t(bf$beta), sqrt(drop(bf$tau2)), sqrt(drop(bf$sigma2)), 1L)
  out <- list(problem = a[["problem"]], seed = seed, update = fit$settings$beta_update,
              q_wall = q$wall, q_cpu = q$cpu, q = qe, b_wall = b$wall, b_cpu = b$cpu, b = be,
              q_diag = system.time(quorvel:::diagnostics_table(fit))[["elapsed"]])
  saveRDS(out, a[["out"]])
}

`%||%` <- function(a, b) if (is.null(a)) b else a

if (length(args) && args[1L] == "--child") {
  kv <- strsplit(args[-1L], "=", fixed = TRUE)
  run_child(stats::setNames(vapply(kv, `[`, "", 2L), vapply(kv, `[`, "", 1L)))
  quit(save = "no")
}

for (pkg in c("posterior")) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    stop("posterior is needed: on Debian `apt-get install -y r-cran-posterior`.", call. = FALSE)
  }
}
dir.create(peer_lib, showWarnings = FALSE, recursive = TRUE)
if (!requireNamespace("bayesreg", lib.loc = c(peer_lib, .libPaths()), quietly = TRUE)) {
  utils::install.packages("bayesreg", lib = peer_lib, quiet = TRUE)
}
lib <- arg_value("lib", "")
if (!nzchar(lib)) {
  source(file.path("tools", "deps.R"))
  lib <- quorvel_install(file.path(tempdir(), "quorvel-correlated-lib"))
}
seeds <- as.integer(strsplit(arg_value("seeds", "1,2,3"), ",")[[1]])
only <- arg_value("only", paste(names(problems), collapse = ","))
todo <- intersect(strsplit(only, ",")[[1]], names(problems))

res <- list()
for (pn in todo) {
  for (seed in seeds) {
    out <- tempfile(fileext = ".rds")
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(shQuote(normalizePath(file.path("bench", "correlated.R"))), "--child",
                        paste0("problem=", pn), paste0("seed=", seed), paste0("lib=", lib),
                        paste0("out=", out)))
    if (status != 0 || !file.exists(out)) {
      cat("child failed:", pn, seed, "\n")
      next
    }
    r <- readRDS(out)
    res[[length(res) + 1L]] <- r
    cat(sprintf("%-40s seed %d: %s, quorvel %.1f s wall (%.1f CPU, diagnostics %.1f s) min ESS %.0f (%s), tau %.0f, sigma %.0f | bayesreg %.1f s wall (%.1f CPU) min ESS %.0f, tau %.0f | ratio %.1f wall, %.1f CPU\n",
                problems[[pn]]$label, seed, r$update, r$q_wall, r$q_cpu, r$q_diag, r$q$min,
                r$q$worst, r$q$tau, r$q$sigma, r$b_wall, r$b_cpu, r$b$min, r$b$tau,
                (r$q$min / r$q_wall) / (r$b$min / r$b_wall),
                (r$q$min / r$q_cpu) / (r$b$min / r$b_cpu)))
  }
}
saveRDS(res, arg_value("save", file.path("bench", "correlated.rds")))

num <- function(v) if (abs(v) >= 100) sprintf("%.0f", v) else sprintf("%.3g", v)
med <- function(x) {
  if (length(x) == 1L) return(num(x))
  sprintf("%s [%s-%s]", num(stats::median(x)), num(min(x)), num(max(x)))
}
cat("\n| problem | update | quorvel min ESS/s wall (CPU) | tau ESS/s | sigma ESS/s | bayesreg min ESS/s wall | tau ESS/s | ratio, wall | ratio, CPU | quorvel s wall (diagnostics) |\n")
cat("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n")
for (pn in todo) {
  rs <- Filter(function(r) r$problem == pn, res)
  if (!length(rs)) next
  g <- function(f) vapply(rs, f, numeric(1))
  cat(sprintf("| %s | %s | %s (%s) | %s | %s | %s | %s | **%s** | %s | %s (%s) |\n",
              problems[[pn]]$label, paste(unique(vapply(rs, `[[`, "", "update")), collapse = "/"),
              med(g(function(r) r$q$min / r$q_wall)), med(g(function(r) r$q$min / r$q_cpu)),
              med(g(function(r) r$q$tau / r$q_wall)), med(g(function(r) r$q$sigma / r$q_wall)),
              med(g(function(r) r$b$min / r$b_wall)), med(g(function(r) r$b$tau / r$b_wall)),
              med(g(function(r) (r$q$min / r$q_wall) / (r$b$min / r$b_wall))),
              med(g(function(r) (r$q$min / r$q_cpu) / (r$b$min / r$b_cpu))),
              med(g(function(r) r$q_wall)), med(g(function(r) r$q_diag))))
}
cat(sprintf("\nseeds %s; R %s; BLAS %s, one thread\n", paste(seeds, collapse = ","),
            getRversion(), basename(sessionInfo()$BLAS)))
