# The diagnostics of the summaries (coefficients whose draws keep_draws did
# not keep) against the exact estimators on the same chains: one fit with
# every draw kept and one with keep_draws = 1:20, same seed, so the chains
# are identical and the difference is the summaries' alone.
#
#   Rscript bench/summaries.R --lib=DIR [--n=500 --p=20000 --chains=4
#     --n_draws=2000 --burn=1000 --cores=4 --out=bench/results/summaries.md]
#
# Reports, over the summarized coefficients: R-hat of the summaries against
# the exact (max, quantiles of the difference, how many flagged above 1.01
# by each), and the ratios of bulk and tail ESS (quantiles, minimum of each).
local({
  file_arg <- grep("^--file=.*summaries[.]R$", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
source(file.path("bench", "common.R"))
lib <- arg_value("lib")
if (is.null(lib)) {
  source(file.path("tools", "deps.R"))
  lib <- quorvel_install(file.path(tempdir(), "quorvel-summaries-lib"))
}
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(quorvel))
num <- function(name, default) as.numeric(arg_value(name, default))
n <- num("n", 500); p <- num("p", 20000); chains <- num("chains", 4)
n_draws <- num("n_draws", 2000); burn <- num("burn", 1000); cores <- num("cores", 4)
out <- arg_value("out", file.path("bench", "results", sprintf("summaries-%dx%d.md", n, p)))

d <- make_problem(n, p, 0, seed = 1)
fit <- function(keep) {
  set.seed(7)
  t0 <- proc.time()[["elapsed"]]
  f <- suppressWarnings(quorvel(d$X, d$y, s0 = 1, nu0 = 1, chains = chains, cores = cores,
                                n_draws = n_draws, burn = burn, progress = FALSE,
                                keep_draws = keep))
  message(sprintf("fit keep_draws = %s: %.0f s", deparse(keep)[1L], proc.time()[["elapsed"]] - t0))
  f
}
full <- fit(TRUE)
rows <- setdiff(colnames(d$X), paste0("x", 1:20))
exact <- full$diagnostics[rows, ]
# A check of the exact column against posterior's estimators on a few columns.
chk <- utils::head(rows, 50L)
arr <- array(full$draws[, chk], c(n_draws, chains, length(chk)))
post <- t(apply(arr, 3L, function(a) c(posterior::rhat(a), posterior::ess_bulk(a),
                                       posterior::ess_tail(a))))
full_chk <- max(abs(post - exact[chk, c("rhat", "ess_bulk", "ess_tail")]) /
                  abs(exact[chk, c("rhat", "ess_bulk", "ess_tail")]))
rm(full, arr)
invisible(gc())
sub <- fit(1:20)
summ <- sub$diagnostics[rows, ]

q <- function(v, digits = 3) paste(signif(stats::quantile(v, c(0.01, 0.05, 0.5, 0.95, 0.99), na.rm = TRUE), digits), collapse = ", ")
lines <- c(
  sprintf("# Summaries' diagnostics against the exact ones, n = %d, p = %d, %d chains x %d draws after %d", n, p, chains, n_draws, burn),
  "",
  sprintf("Build: %s; %s; %d coefficients summarized (keep_draws = 1:20).",
          utils::packageDescription("quorvel", lib.loc = lib)$Version, format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          length(rows)),
  sprintf("The exact column agrees with posterior::rhat/ess_bulk/ess_tail on 50 coefficients within a relative %.2g.", full_chk),
  "",
  "| statistic | exact (every draw kept) | summaries |",
  "|---|---:|---:|",
  sprintf("| max R-hat | %.3f | %.3f |", max(exact[, "rhat"]), max(summ[, "rhat"])),
  sprintf("| R-hat > 1.01 | %d | %d |", sum(exact[, "rhat"] > 1.01), sum(summ[, "rhat"] > 1.01)),
  sprintf("| R-hat > 1.05 | %d | %d |", sum(exact[, "rhat"] > 1.05), sum(summ[, "rhat"] > 1.05)),
  sprintf("| min bulk ESS | %.0f | %.0f |", min(exact[, "ess_bulk"]), min(summ[, "ess_bulk"])),
  sprintf("| min tail ESS | %.0f | %.0f |", min(exact[, "ess_tail"]), min(summ[, "ess_tail"])),
  "",
  sprintf("R-hat, summaries - exact, quantiles 1, 5, 50, 95, 99 %%: %s; max |difference| %.3g",
          q(summ[, "rhat"] - exact[, "rhat"]), max(abs(summ[, "rhat"] - exact[, "rhat"]))),
  sprintf("bulk ESS ratio summaries / exact, quantiles 1, 5, 50, 95, 99 %%: %s", q(summ[, "ess_bulk"] / exact[, "ess_bulk"])),
  sprintf("tail ESS ratio summaries / exact, quantiles 1, 5, 50, 95, 99 %%: %s", q(summ[, "ess_tail"] / exact[, "ess_tail"])),
  sprintf("MCSE ratio summaries / exact, quantiles 1, 5, 50, 95, 99 %%: %s", q(summ[, "mcse"] / exact[, "mcse"])))
writeLines(lines)
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
writeLines(lines, out)

