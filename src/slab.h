// The slab on the built-in priors: a penalized coefficient beta at global
// scale tau has the prior g(beta / tau) / tau * exp(-beta^2 / (2 c^2)) / Z(tau / c),
// with Z(r) = E_g[exp(-(r u)^2 / 2)] for u ~ g, the mass the slab leaves of g
// at scale r = tau / c. The coefficient updates see the slab as a Gaussian
// factor; the tau updates see it and log Z.
#ifndef QUORVEL_SLAB_H
#define QUORVEL_SLAB_H

#include <cmath>
#include "quorvel.h"

namespace quorvel_impl {

// exp(x^2) erfc(x) for x >= 0, to a relative error of about 1e-14. Below 10
// from erfc itself (exp(x^2) <= e^100 costs at most a few ulps of x^2); from
// 10 on the asymptotic series 1/(x sqrt(pi)) sum_k (-1)^k (2k-1)!! / (2x^2)^k,
// whose 14th term is below 1e-18 there. minus_lead drops the series' first
// term 1/(x sqrt(pi)), without the cancellation of a subtraction.
double erfcx_nonneg(double x, bool minus_lead = false);

// log Z(r) for the prior code (1 horseshoe, 2 Laplace, 3 normal, 4 Cauchy),
// for r >= 0 (0 at r = 0, -Inf at r = Inf).
double log_slab_mass(int prior_type, double r);

// The slab's part of the log prior of m penalized coefficients b at scale t:
// -sum b^2 / (2 c^2) - m log Z(t / c).
inline double slab_log_terms(int prior_type, const double* b, arma::uword m, double t,
                             double c) {
  double ss = 0.0;
  for (arma::uword k = 0; k < m; ++k) ss += b[k] * b[k];
  return -0.5 * ss / (c * c) - static_cast<double>(m) * log_slab_mass(prior_type, t / c);
}

// The coordinate update's log prior of one coefficient with the slab: the
// built-in term at x / tau and the slab's Gaussian factor (log Z does not
// depend on the coefficient).
template <typename Term>
struct BuiltinSlabTerm {
  double tau;
  double half_prec;  // 1 / (2 c^2)
  double operator()(arma::uword, double x) const { return Term::term(x / tau) - half_prec * x * x; }
  void commit(arma::uword, double) {}
};

}  // namespace quorvel_impl

#endif
