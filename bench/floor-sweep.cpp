// The arithmetic floor of a coordinate sweep, for bench/whole-call.R
// (compiled there with Rcpp::sourceCpp; not part of the package): the update
// of the sweep's state that changing each coefficient in turn cannot avoid.
// A file of its own, without R's BLAS header, whose declarations clash
// noisily with Armadillo's.

// [[Rcpp::depends(RcppArmadillo)]]
#include <RcppArmadillo.h>
#include <chrono>

// y += a x over non-aliasing pointers, four elements at a time so that the
// compiler vectorizes it at -O2: the best plain loop, as the sampler's sweep
// uses (src/kernels.h).
inline void axpy_restrict(double* __restrict y, const double* __restrict x, double a,
                          arma::uword n) {
  arma::uword i = 0;
  for (; i + 3 < n; i += 4) {
    y[i] += a * x[i];
    y[i + 1] += a * x[i + 1];
    y[i + 2] += a * x[i + 2];
    y[i + 3] += a * x[i + 3];
  }
  for (; i < n; ++i) y[i] += a * x[i];
}

// The floor of one coordinate sweep in the cross-product form: p axpys of
// length p over X'X, g += delta_j X'X[, j], the update of g = X'X beta that
// changing each coefficient in turn needs (bench/whole-call.R).
// [[Rcpp::export]]
Rcpp::List axpy_floor(const arma::mat& xtx, int iters) {
  const arma::uword p = xtx.n_cols;
  arma::vec g(p, arma::fill::zeros);
  const auto start = std::chrono::steady_clock::now();
  for (int it = 0; it < iters; ++it) {
    for (arma::uword j = 0; j < p; ++j) {
      const double delta = 1e-9 * static_cast<double>((it + j) % 7 + 1);
      axpy_restrict(g.memptr(), xtx.colptr(j), delta, p);
    }
  }
  const auto stop = std::chrono::steady_clock::now();
  return Rcpp::List::create(
      Rcpp::Named("seconds") = std::chrono::duration<double>(stop - start).count(),
      Rcpp::Named("sink") = arma::accu(g));
}

// The same in the residual form (p much larger than n): per coefficient one
// dot product x_j'r and one axpy r -= delta x_j, both of length n.
// [[Rcpp::export]]
Rcpp::List axpy_floor_resid(const arma::mat& x, int iters) {
  const arma::uword n = x.n_rows, p = x.n_cols;
  arma::vec r(n, arma::fill::ones);
  double sink = 0.0;
  const auto start = std::chrono::steady_clock::now();
  for (int it = 0; it < iters; ++it) {
    for (arma::uword j = 0; j < p; ++j) {
      const double* xj = x.colptr(j);
      double* rp = r.memptr();
      double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
      arma::uword i = 0;
      for (; i + 3 < n; i += 4) {
        a0 += xj[i] * rp[i];
        a1 += xj[i + 1] * rp[i + 1];
        a2 += xj[i + 2] * rp[i + 2];
        a3 += xj[i + 3] * rp[i + 3];
      }
      for (; i < n; ++i) a0 += xj[i] * rp[i];
      const double s = (a0 + a1) + (a2 + a3);
      sink += s;
      const double delta = 1e-9 * static_cast<double>((it + j) % 7 + 1);
      axpy_restrict(rp, xj, -delta, n);
    }
  }
  const auto stop = std::chrono::steady_clock::now();
  return Rcpp::List::create(
      Rcpp::Named("seconds") = std::chrono::duration<double>(stop - start).count(),
      Rcpp::Named("sink") = sink + arma::accu(r));
}
