// The inner loops of the coordinate-wise updates, in one place so that every
// sweep over the design shares them.
#ifndef QUORVEL_KERNELS_H
#define QUORVEL_KERNELS_H

#include <cmath>
#include "quorvel.h"

namespace quorvel_impl {

// x'y with four accumulators in a fixed order, the same result whatever BLAS.
inline double dot_fixed(const double* x, const double* y, arma::uword n) {
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  arma::uword i = 0;
  for (; i + 3 < n; i += 4) {
    a0 += x[i] * y[i];
    a1 += x[i + 1] * y[i + 1];
    a2 += x[i + 2] * y[i + 2];
    a3 += x[i + 3] * y[i + 3];
  }
  for (; i < n; ++i) a0 += x[i] * y[i];
  return (a0 + a1) + (a2 + a3);
}

// y += a x, the floor of a sweep, p of them per iteration. At R's default
// -O2 the compiler vectorizes only loops that need no scalar remainder, so
// the body is written four elements at a time (which it turns into vector
// instructions) with the remainder apart; elementwise, so every value is that
// of the plain loop.
inline void axpy(double* __restrict y, const double* __restrict x, double a, arma::uword n) {
  arma::uword i = 0;
  for (; i + 3 < n; i += 4) {
    y[i] += a * x[i];
    y[i + 1] += a * x[i + 1];
    y[i + 2] += a * x[i + 2];
    y[i + 3] += a * x[i + 3];
  }
  for (; i < n; ++i) y[i] += a * x[i];
}

// s log(p) + (m - s) log(1 - p) with p = logistic(eta), without overflow:
// the logistic likelihood of s successes in m trials, for the moves of the
// binomial family that integrate the Polya-Gamma weights out.
inline double logistic_log_lik(double succ, double trials, double eta) {
  const double log1pexp = eta > 0 ? eta + std::log1p(std::exp(-eta)) : std::log1p(std::exp(eta));
  return succ * eta - trials * log1pexp;
}

}  // namespace quorvel_impl

#endif
