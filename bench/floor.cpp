// The arithmetic floor of one sampler iteration after the proposal fits: the
// work that no implementation of the iteration can avoid, done with nothing
// around it. Compiled by bench/speed.R with Rcpp::sourceCpp; not part of the
// package. axpy_floor() and axpy_floor_resid() are the floors of a coordinate
// sweep (bench/whole-call.R).
//
// Per iteration: p standard normal draws from R's generator, one p x p
// matrix-vector product and one quadratic form through the same BLAS as the
// package, and as many horseshoe log-prior evaluations on m coefficients as
// the sampler made (a fractional mean count is spread over the iterations).
// The prior's sum of log scales, all equal, costs one log per evaluation here.

// [[Rcpp::depends(RcppArmadillo)]]
#include <RcppArmadillo.h>
#include <R_ext/BLAS.h>
#include <chrono>
#include <cmath>

namespace {

inline double horseshoe(const double* b, arma::uword m, double t) {
  double s = 0.0;
  for (arma::uword i = 0; i < m; ++i) {
    const double u = b[i] / t;
    s += std::log(std::log(2.0 / (u * u) + 1.0));
  }
  return s - static_cast<double>(m) * std::log(t);
}

}  // namespace

// parts: bit 1 normals, bit 2 matrix-vector product, bit 4 quadratic form,
// bit 8 prior evaluations; 15 is the whole floor.
// [[Rcpp::export]]
Rcpp::List floor_loop(const arma::mat& root, const arma::mat& xtx, const arma::vec& beta_pen,
                      double tau, int iters, double evals_per_iter, int parts = 15) {
  const int p = root.n_cols;
  const arma::uword m = beta_pen.n_elem;
  arma::vec z(p, arma::fill::zeros), aux(p, arma::fill::zeros), row(p, arma::fill::zeros);
  const char trans_n = 'N', trans_t = 'T';
  const double one = 1.0, zero = 0.0;
  const int inc = 1;
  double sink = 0.0;
  long evals = 0;

  const auto start = std::chrono::steady_clock::now();
  for (int it = 0; it < iters; ++it) {
    if (parts & 1) {
      for (int i = 0; i < p; ++i) z[i] = norm_rand();
    }
    if (parts & 2) {
      F77_CALL(dgemv)(&trans_n, &p, &p, &one, root.memptr(), &p, z.memptr(), &inc, &zero,
                      aux.memptr(), &inc FCONE);
    }
    if (parts & 4) {
      // b' A b as the row b' A, then its dot product with b.
      F77_CALL(dgemv)(&trans_t, &p, &p, &one, xtx.memptr(), &p, aux.memptr(), &inc, &zero,
                      row.memptr(), &inc FCONE);
      sink += F77_CALL(ddot)(&p, row.memptr(), &inc, aux.memptr(), &inc);
    }
    if (parts & 8) {
      const long upto = std::lround((it + 1) * evals_per_iter);
      for (; evals < upto; ++evals) {
        // A slightly different scale each time, so no evaluation repeats another.
        sink += horseshoe(beta_pen.memptr(), m, tau * (1.0 + 1e-12 * (evals % 1024)));
      }
    }
  }
  const auto stop = std::chrono::steady_clock::now();
  return Rcpp::List::create(
      Rcpp::Named("seconds") = std::chrono::duration<double>(stop - start).count(),
      Rcpp::Named("evaluations") = static_cast<double>(evals),
      Rcpp::Named("sink") = sink + aux[0]);
}

// y += a x over non-aliasing pointers, which the compiler may vectorize: the
// best plain loop, as the sampler's sweep uses.
inline void axpy_restrict(double* __restrict y, const double* __restrict x, double a,
                          arma::uword n) {
  for (arma::uword i = 0; i < n; ++i) y[i] += a * x[i];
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
