// The built-in log prior terms of one standardized coefficient u = beta / tau,
// as the R function's run sums them (the horseshoe's without overflow), for
// the updates that evaluate one coefficient at a time. Inline, and chosen once
// per loop by with_prior_term(), so that no evaluation goes through a switch
// or a call into another file.
#ifndef QUORVEL_PRIOR_TERMS_H
#define QUORVEL_PRIOR_TERMS_H

#include <cmath>
#include <utility>
#include "quorvel.h"

namespace quorvel_impl {

// log(log(1 + 2/u^2)), finite for every |u| > 0. Below 1e-100, 2/u^2 would
// overflow: log 2 - 2 log|u| instead. Above |u|^2 = 32 the rounding of
// 1 + 2/u^2 would cost digits: log1p. In between, where most coefficients of a
// sparse fit lie, log(2/u^2 + 1) is as accurate (relative error within a few
// ulps, 1 + 2/u^2 >= 1.0625) and a third faster than log1p.
inline double horseshoe_log_term(double u) {
  const double a = std::abs(u);
  if (a < 1e-100) return std::log(M_LN2 - 2.0 * std::log(a));
  const double a2 = a * a;
  if (a2 > 32.0) return std::log(std::log1p(2.0 / a2));
  return std::log(std::log(2.0 / a2 + 1.0));
}

// The sum over k < m of log(inner(k)), with one logarithm per eight terms
// instead of one each: the inner values L are multiplied in blocks (a block
// of L within 1e-30..1e30 stays far inside the double range) and the
// product's logarithm taken. An L outside that range (a huge or tiny |u|, 0,
// infinity, NaN) is added on its own.
template <typename Inner>
inline double sum_log_blocked(arma::uword m, Inner inner) {
  double S = 0.0;
  arma::uword k = 0;
  while (k < m) {
    const arma::uword end = std::min<arma::uword>(m, k + 8);
    double prod = 1.0;
    for (; k < end; ++k) {
      const double L = inner(k);
      if (L > 1e-30 && L < 1e30) {
        prod *= L;
      } else {
        S += std::log(L);
      }
    }
    S += std::log(prod);
  }
  return S;
}

// The sum over the m coefficients b of horseshoe_log_term(b / t): L is the
// inner logarithm log(1 + 2 / u^2).
inline double horseshoe_log_sum(const double* b, arma::uword m, double t) {
  return sum_log_blocked(m, [&](arma::uword k) {
    const double a = std::abs(b[k] / t);
    if (a < 1e-100) return M_LN2 - 2.0 * std::log(a);
    const double a2 = a * a;
    return a2 > 32.0 ? std::log1p(2.0 / a2) : std::log(2.0 / a2 + 1.0);
  });
}

struct HorseshoeTerm {
  static double term(double u) { return horseshoe_log_term(u); }
};
struct LaplaceTerm {
  static double term(double u) { return -std::abs(u); }
};
struct NormalTerm {
  static double term(double u) { return (u * u) * -0.5; }
};
struct CauchyTerm {
  static double term(double u) { return -std::log(u * u + 1.0); }
};
struct NoTerm {
  static double term(double) { return 0.0; }
};

// Calls f with the term of the prior code (1 horseshoe, 2 Laplace, 3 normal,
// 4 Cauchy; anything else contributes 0).
template <typename F>
inline void with_prior_term(int prior_type, F&& f) {
  switch (prior_type) {
    case 1: f(HorseshoeTerm{}); break;
    case 2: f(LaplaceTerm{}); break;
    case 3: f(NormalTerm{}); break;
    case 4: f(CauchyTerm{}); break;
    default: f(NoTerm{}); break;
  }
}

// The term of one coefficient by prior code, for the rare caller outside a loop.
inline double prior_term(int prior_type, double u) {
  double out = 0.0;
  with_prior_term(prior_type, [&](auto t) { out = decltype(t)::term(u); });
  return out;
}

}  // namespace quorvel_impl

#endif
