# One path from every source to the run: the same statistics give the same
# posterior, whatever they came from.

test_that("fits from statistics in memory, in chunks and from summaries have the same posterior", {
  skip_on_cran()
  d <- stats_data(n = 300, seed = 4)
  d <- d[!is.na(d$x1) & !is.na(d$h), ]
  f <- y ~ x1 + g + l
  run <- function(data, seed, ...) {
    set.seed(seed)
    suppressWarnings(quorvel(f, data = data, weights = w, n_draws = 2500, burn = 500, ...))
  }
  mem <- run(d, 1)
  chunked <- run(chunk_reader(d, 17, "reverse"), 2)
  expect_null(chunked[["x"]])
  z <- mean_z(mem, chunked)
  expect_true(all(abs(z) < 4.5), label = paste(names(z), round(z, 2), collapse = " "))
  # same statistics, same seed: the same chains as from the rows
  again <- run(chunk_reader(d, 17, "reverse"), 1)
  expect_equal(again$draws, mem$draws, tolerance = 1e-6)
  # and the streamed fitted values and residuals, in the order the rows came
  rows <- unlist(rev(split(seq_len(nrow(d)), ceiling(seq_len(nrow(d)) / 17))))
  expect_equal(unname(fitted(again)), unname(fitted(mem))[rows], tolerance = 1e-6)
  expect_equal(unname(residuals(again)), unname(residuals(mem))[rows], tolerance = 1e-6)
  # and from the weighted correlations alone, on the standardized scale
  dm <- droplevels(d[d$w > 0, ])
  xs <- model.matrix(f, dm)[, -1]
  p <- ncol(xs)
  cors <- cov.wt(cbind(xs, dm$y), dm$w, cor = TRUE)$cor
  summ <- stats_from_summary(cors[1:p, 1:p], cors[1:p, p + 1], n = nrow(dm))
  set.seed(3)
  st_fit <- suppressWarnings(quorvel(summ, n_draws = 2500, burn = 500))
  std <- mem$draws[, -1] * rep(mem$scales$x / mem$scales$y, each = nrow(mem$draws))
  zs <- (colMeans(st_fit$draws[, -1]) - colMeans(std)) /
    sqrt(st_fit$diagnostics[colnames(xs), "mcse"]^2 +
           (mem$diagnostics[colnames(xs), "mcse"] * mem$scales$x / mem$scales$y)^2)
  expect_true(all(abs(zs) < 4.5), label = paste(round(zs, 2), collapse = " "))
})

