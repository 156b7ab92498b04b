# Clean defaults: the literal call quorvel(X, y) on the designs a new user
# tries first (at p + 1 >= n with its default proper noise prior and longer
# run; bench/wide.R compares it with the call needed before), three seeds
# each, and
# whether it warns. One core, BLAS on one thread; wall and CPU of the whole
# call.
#
#   Rscript bench/defaults.R [--lib=DIR] [--seeds=1,2,3]
#
# Prints one line per problem and seed (the update auto chose, the time, the
# warnings if any) and a summary table.
Sys.setenv(OPENBLAS_NUM_THREADS = "1", OMP_NUM_THREADS = "1", MKL_NUM_THREADS = "1")
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) setwd(dirname(dirname(normalizePath(sub("^--file=", "", file_arg)))))
})
source(file.path("bench", "common.R"))
lib <- attach_quorvel()
seeds <- as.integer(strsplit(arg_value("seeds", "1,2,3"), ",")[[1L]])

design <- function(n, p, rho, seed) {
  d <- make_problem(n, p, rho, seed)
  list(x = d$X, y = d$y)
}

problems <- list(
  "iid (1000, 100)" = function(s) design(1000, 100, 0, s),
  "iid (2000, 400)" = function(s) design(2000, 400, 0, s),
  "AR(0.9) (1000, 100)" = function(s) design(1000, 100, 0.9, s),
  "AR(0.95) (1000, 100)" = function(s) design(1000, 100, 0.95, s),
  "(100, 500)" = function(s) design(100, 500, 0, s),
  "(100, 2000)" = function(s) design(100, 2000, 0, s),
  "Boston" = function(s) {
    data(Boston, package = "MASS", envir = environment())
    list(x = as.matrix(Boston[setdiff(names(Boston), "medv")]), y = Boston$medv)
  },
  "mtcars" = function(s) list(x = as.matrix(mtcars[-1]), y = mtcars$mpg)
)

rows <- list()
for (name in names(problems)) {
  for (seed in seeds) {
    d <- problems[[name]](seed)
    msgs <- character()
    set.seed(seed)
    t0 <- proc.time()
    fit <- withCallingHandlers(
      quorvel(d$x, d$y),
      warning = function(w) {
        msgs <<- c(msgs, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    tm <- proc.time() - t0
    cat(sprintf("%-22s seed %d: %-10s %6.1f s wall, %6.1f s CPU, %s\n", name, seed,
                fit$settings$beta_update, tm[["elapsed"]], tm[["user.self"]] + tm[["sys.self"]],
                if (length(msgs)) paste("WARNS:", paste(msgs, collapse = " | ")) else "no warning"))
    rows[[length(rows) + 1L]] <- data.frame(problem = name, seed = seed,
                                            update = fit$settings$beta_update,
                                            wall = tm[["elapsed"]], warned = length(msgs) > 0)
  }
}
res <- do.call(rbind, rows)
cat("\n| problem | update | warned (of ", length(seeds), ") | wall s (median) |\n|---|---|---:|---:|\n",
    sep = "")
for (name in names(problems)) {
  r <- res[res$problem == name, ]
  cat(sprintf("| %s | %s | %d | %.1f |\n", name, paste(unique(r$update), collapse = ", "),
              sum(r$warned), stats::median(r$wall)))
}
