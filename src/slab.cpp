// The slab's normalizing constants Z(r) = E_g[exp(-(r u)^2 / 2)] of the
// built-in priors (slab.h), as logarithms accurate from r = 1e-8 to 1e8 and
// beyond:
//   horseshoe-type, u | k ~ Cauchy(0, k), k ~ U(0, sqrt 2): a Cauchy(0, k)
//     gives erfcx(k r / sqrt 2), so Z(r) = (1 / r) int_0^r erfcx(y) dy;
//   Laplace exp(-|u|) / 2: Z(r) = sqrt(pi / 2) / r * erfcx(1 / (r sqrt 2));
//   normal: Z(r) = 1 / sqrt(1 + r^2);
//   Cauchy: Z(r) = erfcx(r / sqrt 2).
#include <cmath>
#include "slab.h"

namespace quorvel_impl {

namespace {

const double inv_sqrt_pi = 0.56418958354775628695;

// Gauss-Legendre nodes and weights on [0, 1] (the weights sum to 1), by
// Newton's method on the Legendre polynomial, computed once.
const int gl_nodes = 24;
struct GaussLegendre {
  double x[gl_nodes], w[gl_nodes];
  GaussLegendre() {
    const int n = gl_nodes;
    for (int i = 0; i < n; ++i) {
      double z = std::cos(M_PI * (i + 0.75) / (n + 0.5));
      double dp = 1.0;
      for (int it = 0; it < 100; ++it) {
        double p0 = 1.0, p1 = z;
        for (int k = 2; k <= n; ++k) {
          const double p2 = ((2.0 * k - 1.0) * z * p1 - (k - 1.0) * p0) / k;
          p0 = p1;
          p1 = p2;
        }
        dp = n * (z * p1 - p0) / (z * z - 1.0);
        const double dz = p1 / dp;
        z -= dz;
        if (std::abs(dz) < 1e-16) break;
      }
      x[i] = 0.5 * (1.0 - z);
      w[i] = 1.0 / ((1.0 - z * z) * dp * dp);  // 2 / ((1 - z^2) P'^2), halved for [0, 1]
    }
  }
};

const GaussLegendre& gauss_legendre() {
  static const GaussLegendre gl;
  return gl;
}

// int_0^2 erfcx(y) dy, once.
double erfcx_integral_to_2() {
  static const double v = [] {
    const GaussLegendre& gl = gauss_legendre();
    double s = 0.0;
    for (int i = 0; i < gl_nodes; ++i) s += gl.w[i] * erfcx_nonneg(2.0 * gl.x[i]);
    return 2.0 * s;
  }();
  return v;
}

// The horseshoe-type log Z(r). Up to r = 2 the mean of erfcx over [0, r]
// (smooth). Beyond, erfcx(y) = 1 / (y sqrt(pi)) + h(y) with h(y) ~ -y^-3 / (2 sqrt(pi)):
// the first part integrates to log(r / 2) / sqrt(pi), and h, after
// y = 2 / s, to a smooth integral over s in [2 / r, 1] that vanishes like s
// at 0, so the same nodes serve every r up to infinity.
double log_mass_horseshoe(double r) {
  const GaussLegendre& gl = gauss_legendre();
  if (r <= 2.0) {
    double s = 0.0;
    for (int i = 0; i < gl_nodes; ++i) s += gl.w[i] * erfcx_nonneg(r * gl.x[i]);
    return std::log(s);
  }
  const double lo = 2.0 / r, len = 1.0 - lo;
  double h = 0.0;
  for (int i = 0; i < gl_nodes; ++i) {
    const double s = lo + len * gl.x[i];
    h += gl.w[i] * erfcx_nonneg(2.0 / s, true) * 2.0 / (s * s);
  }
  h *= len;
  return std::log(erfcx_integral_to_2() + inv_sqrt_pi * std::log(0.5 * r) + h) - std::log(r);
}

}  // namespace

namespace {

// sum_{k >= 1} (-1)^k (2k-1)!! q^k for q <= 1/200: erfcx's asymptotic series
// at x = 1 / sqrt(2 q), less its leading 1.
double asymptotic_tail(double q) {
  double term = 1.0, sum = 0.0;
  for (int k = 1; k <= 14; ++k) {
    term *= -(2.0 * k - 1.0) * q;
    sum += term;
  }
  return sum;
}

}  // namespace

double erfcx_nonneg(double x, bool minus_lead) {
  if (x < 10.0) {
    const double v = std::exp(x * x) * std::erfc(x);
    return minus_lead ? v - inv_sqrt_pi / x : v;
  }
  const double tail = asymptotic_tail(0.5 / (x * x));
  return (minus_lead ? tail : 1.0 + tail) * inv_sqrt_pi / x;
}

double log_slab_mass(int prior_type, double r) {
  if (ISNAN(r)) return R_NaN;
  if (r <= 0.0) return 0.0;
  if (!R_FINITE(r)) return R_NegInf;
  switch (prior_type) {
    case 1: return log_mass_horseshoe(r);
    case 2:
      // Z is erfcx's series at 1 / (r sqrt 2) itself once that is large.
      if (r <= 0.1 * M_SQRT1_2) return std::log1p(asymptotic_tail(r * r));
      return 0.5 * std::log(0.5 * M_PI) - std::log(r) + std::log(erfcx_nonneg(M_SQRT1_2 / r));
    case 3: return r < 1e150 ? -0.5 * std::log1p(r * r) : -std::log(r);
    case 4: return std::log(erfcx_nonneg(r * M_SQRT1_2));
    default: return 0.0;
  }
}

}  // namespace quorvel_impl
