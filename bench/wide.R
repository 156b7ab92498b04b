# More predictors than observations: the literal call quorvel(X, y) at
# p + 1 >= n (its defaults: s0 = nu0 = 1, burn 2000, thin 3) against the
# call that was needed before (s0 = nu0 = 1 given, burn 1000, thin 1, the
# usual run), interleaved seed by seed in one process. One core, BLAS on one
# thread; wall and CPU of the whole call; ESS is the rank-normalized bulk and
# tail ESS (posterior::ess_bulk, ess_tail), the minimum over the
# coefficients, tau and sigma apart.
#
#   Rscript bench/wide.R [--lib=DIR] [--seeds=1,2,3] [--only="NAME;..."]
#                        [--out=bench/results/wide.md]
#
# Writes the table of every fit and the summary per design to --out (and
# the raw rows beside it, .rds).
Sys.setenv(OPENBLAS_NUM_THREADS = "1", OMP_NUM_THREADS = "1", MKL_NUM_THREADS = "1")
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
source(file.path("bench", "common.R"))
lib <- attach_quorvel()
seeds <- as.integer(strsplit(arg_value("seeds", "1,2,3"), ",")[[1L]])
out_file <- arg_value("out", file.path("bench", "results", "wide.md"))

designs <- list(
  "iid (100, 500)" = c(100, 500, 0),
  "iid (100, 2000)" = c(100, 2000, 0),
  "AR(0.5) (100, 500)" = c(100, 500, 0.5),
  "AR(0.9) (100, 500)" = c(100, 500, 0.9)
)
only <- arg_value("only")
if (!is.null(only)) designs <- designs[strsplit(only, ";", fixed = TRUE)[[1L]]]

calls <- list(
  before = function(d) quorvel(d$X, d$y, s0 = 1, nu0 = 1, burn = 1000, thin = 1, cores = 1,
                               progress = FALSE),
  after = function(d) quorvel(d$X, d$y, cores = 1, progress = FALSE)
)

# One fit: its time, its diagnostics, whether it warned.
measure <- function(call, d, seed) {
  msgs <- character()
  set.seed(seed)
  t0 <- proc.time()
  fit <- withCallingHandlers(call(d), warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  tm <- proc.time() - t0
  a <- posterior::as_draws_array(fit)
  bulk <- apply(a, 3L, posterior::ess_bulk)
  tail <- apply(a, 3L, posterior::ess_tail)
  rhat <- apply(a, 3L, posterior::rhat)
  co <- setdiff(names(bulk), c("sigma", "tau"))
  data.frame(wall = tm[["elapsed"]], cpu = tm[["user.self"]] + tm[["sys.self"]],
             update = fit$settings$beta_update,
             run = sprintf("s0 %g nu0 %g burn %d thin %d", fit$settings$s0, fit$settings$nu0,
                           fit$settings$burn, fit$settings$thin),
             coef_ess = min(pmin(bulk[co], tail[co])), coef_rhat = max(rhat[co]),
             tau_bulk = bulk[["tau"]], tau_tail = tail[["tau"]], tau_rhat = rhat[["tau"]],
             sigma_bulk = bulk[["sigma"]], sigma_tail = tail[["sigma"]],
             sigma_rhat = rhat[["sigma"]], warned = length(msgs) > 0)
}

rows <- list()
for (name in names(designs)) {
  g <- designs[[name]]
  for (seed in seeds) {
    d <- make_problem(g[1L], g[2L], g[3L], seed)
    for (which in names(calls)) {
      r <- cbind(design = name, seed = seed, call = which, measure(calls[[which]], d, seed))
      rows[[length(rows) + 1L]] <- r
      cat(sprintf("%-20s seed %d %-6s %6.1f s CPU, min coef ESS %5.0f, R-hat %.3f, tau %4.0f/%4.0f, sigma %4.0f/%4.0f%s\n",
                  name, seed, which, r$cpu, r$coef_ess, r$coef_rhat, r$tau_bulk, r$tau_tail,
                  r$sigma_bulk, r$sigma_tail, if (r$warned) ", warns" else ""))
    }
  }
}
res <- do.call(rbind, rows)
dir.create(dirname(out_file), recursive = TRUE, showWarnings = FALSE)
saveRDS(res, sub("\\.md$", ".rds", out_file))

fmt <- function(x, d = 0) formatC(x, format = "f", digits = d)
lines <- c(
  "# p + 1 >= n: the literal call, before and after",
  "",
  paste0("`Rscript bench/wide.R` on ", format(Sys.time(), "%Y-%m-%d %H:%M %Z"), ", one core, ",
         "seeds ", paste(seeds, collapse = ", "), ". *before*: `quorvel(X, y, s0 = 1, nu0 = 1)` ",
         "at the usual run (burn 1000, thin 1), the call p > n needed; *after*: ",
         "`quorvel(X, y)`, whose defaults there are s0 = nu0 = 1, burn 2000, thin 3. ",
         "4 chains of 2000 kept draws each; ESS is min(bulk, tail) over the coefficients, ",
         "tau and sigma as bulk/tail; R-hat the largest over the coefficients."),
  "",
  "| design | seed | call | update | wall s | CPU s | min coef ESS | max coef R-hat | tau ESS | sigma ESS | sigma R-hat | warns |",
  "|---|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---|"
)
for (i in seq_len(nrow(res))) {
  r <- res[i, ]
  lines <- c(lines, sprintf("| %s | %d | %s | %s | %s | %s | %s | %s | %s/%s | %s/%s | %s | %s |",
                            r$design, r$seed, r$call, r$update, fmt(r$wall, 1), fmt(r$cpu, 1),
                            fmt(r$coef_ess), fmt(r$coef_rhat, 3), fmt(r$tau_bulk),
                            fmt(r$tau_tail), fmt(r$sigma_bulk), fmt(r$sigma_tail),
                            fmt(r$sigma_rhat, 3), if (r$warned) "yes" else "no"))
}
lines <- c(lines, "", "Per design, over the seeds:", "",
           "| design | CPU after / before (median) | warned before | warned after | min coef ESS before | after | min tau ESS after | min sigma ESS after |",
           "|---|---:|---:|---:|---:|---:|---:|---:|")
for (name in names(designs)) {
  b <- res[res$design == name & res$call == "before", ]
  a <- res[res$design == name & res$call == "after", ]
  lines <- c(lines, sprintf("| %s | %.2f | %d of %d | %d of %d | %s | %s | %s | %s |", name,
                            stats::median(a$cpu / b$cpu), sum(b$warned), nrow(b), sum(a$warned),
                            nrow(a), fmt(min(b$coef_ess)), fmt(min(a$coef_ess)),
                            fmt(min(pmin(a$tau_bulk, a$tau_tail))),
                            fmt(min(pmin(a$sigma_bulk, a$sigma_tail)))))
}
writeLines(lines, out_file)
cat("\n", paste(lines, collapse = "\n"), "\n", sep = "")
