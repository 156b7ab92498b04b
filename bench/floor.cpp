// The arithmetic floor of one sampler iteration after the proposal fits: the
// work that no implementation of the iteration can avoid, done with nothing
// around it. Compiled by bench/speed.R with Rcpp::sourceCpp; not part of the
// package. The floors of a coordinate sweep are in bench/floor-sweep.cpp.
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
