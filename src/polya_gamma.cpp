// Polya-Gamma draws PG(1, z) by the exact method of Polson, Scott and Windle
// (2013): PG(1, z) = J / 4 with J ~ J*(1, |z| / 2), and J*(1, c) has the
// density cosh(c) exp(-c^2 x / 2) f(x), where f, J*(1, 0)'s density, is the
// alternating sum of a_n(x), written one way left of the truncation point t
// and another right of it:
//   a_n(x) = pi (n + 1/2) (2 / (pi x))^(3/2) exp(-2 (n + 1/2)^2 / x),  x <= t,
//   a_n(x) = pi (n + 1/2) exp(-(n + 1/2)^2 pi^2 x / 2),                x >  t.
// So the target is exp(-c^2 x / 2) a_0(x) S(x), with S = f / a_0 in (0, 1]
// bracketed by the alternating partial sums of a_n / a_0.
//
// The draw is rejection from a mixture: proposal k, taken with probability
// proportional to a constant M_k, draws x from a density q_k and accepts it
// with probability alpha_k(x) <= 1. An accepted x has density proportional
// to sum_k M_k q_k(x) alpha_k(x), which is the target when each term is the
// target on its proposal's range and zero elsewhere:
//   right, x > t:  x = t + E / K, E ~ Exp(1), K = pi^2 / 8 + c^2 / 2, as
//     exp(-c^2 x / 2) a_0(x) = (pi / 2) exp(-K x): M = pi / (2K) exp(-K t),
//     alpha = S(x);
//   left, x < t, where a_0 = 2 Levy, Levy the density of 1 / N^2 for a
//   standard normal N:
//     c < 1 / t (Levy):  |N| beyond a = 1 / sqrt(t) proposed as a + E / a,
//       x = t / (1 + t E)^2; the normal tail is (phi(a) / a) exp(-t E^2 / 2)
//       times that exponential's density: M = 4 phi(a) / a,
//       alpha = exp(-t E^2 / 2 - c^2 x / 2) S(x);
//     c >= 1 / t (inverse Gaussian):  exp(-c^2 x / 2) Levy(x) is
//       exp(-c) IG(x; 1 / c, 1): x an untruncated IG(1 / c, 1) draw
//       (Michael, Schucany and Haas 1976), M = 2 exp(-c),
//       alpha = S(x) [x < t].
// Since each alpha is a product of acceptance probabilities of the same
// proposal, one uniform decides it. The piece choice needs only the ratio of
// the M's, no erfc, and is decided by a table's bounds nearly always (see
// ShareTable); the price is more rejections than mixing by the pieces' exact
// masses (acceptance 0.86 at c = 0, 0.56 at worst just below c = 1 / t, above
// 0.93 beyond c = 3), cheaper than the erfc pair.
#include <algorithm>
#include <cmath>
#include "quorvel.h"

namespace quorvel_impl {

namespace {

const double trunc_t = 0.64;
const double pi2 = M_PI * M_PI;
// The Levy piece's M: 4 phi(a) / a with a = 1 / sqrt(t).
const double levy_mass = 4.0 * std::sqrt(trunc_t / (2.0 * M_PI)) * std::exp(-0.5 / trunc_t);
// A lower bound of the first partial sum 1 - 3 q, q = exp(-4 / x) on x <= t
// and exp(-pi^2 x) on x > t, both at most exp(-4 / t) = 0.00193: below it
// the series needs no term at all (S >= 1 - 3 q).
const double series_floor = 0.9942;
// A recycled uniform from a branch of probability p has lost log2(1 / p) of
// its bits; below this p a fresh one is drawn.
const double recycle_min = 0.0625;

// -log U, exact, a fifth of exp_rand()'s cost.
inline double exp1() { return -std::log(unif_rand()); }

// Whether w <= S(x), from the ratios a_n / a_0 = (2n + 1) q^(n (n + 1) / 2),
// which stay finite where a_n itself under- or overflows; the powers of q by
// products, so a draw takes at most one exp here, and usually none.
bool accept_series(double w, double x) {
  if (w <= series_floor) return true;
  if (w > 1.0) return false;
  const double q = x <= trunc_t ? std::exp(-4.0 / x) : std::exp(-pi2 * x);
  double s = 1.0 - 3.0 * q;
  if (w <= s) return true;
  double qn = q, qt = q;  // q^n and q^(n (n + 1) / 2)
  for (int n = 2;; ++n) {
    qn *= q;
    qt *= qn;
    const double term = (2.0 * n + 1.0) * qt;
    if (n % 2 == 0) {
      s += term;
      if (w > s) return false;
    } else {
      s -= term;
      if (w <= s) return true;
    }
  }
}

// The right piece's share rho = M_right / (M_right + M_left) at c, in the
// Levy or the inverse Gaussian form of the left piece; for large c the exp
// overflows to Inf and rho is 0, the true share being below 1e-300.
double right_share(double c, bool levy) {
  const double K = 0.125 * pi2 + 0.5 * c * c;
  return levy ? 1.0 / (1.0 + levy_mass * (2.0 / M_PI) * K * std::exp(K * trunc_t))
              : 1.0 / (1.0 + (4.0 / M_PI) * K * std::exp(K * trunc_t - c));
}

// The left piece is the Levy proposal for c below 1 / t.
const double levy_below = 1.5625;

// rho falls with c in each form (its M_left / M_right grows: K does, and
// K t - c has the derivative c t - 1 >= 0 where the inverse Gaussian form
// is used), so over a cell [c_k, c_k+1) of a grid that has 1 / t as a node,
// rho(c_k+1) <= rho(c) <= rho(c_k). The piece choice compares its uniform
// with these bounds, widened by far more than rho's rounding, and evaluates
// rho itself (one exp) only when the uniform falls between them (a gap of
// at most 0.45 %, 0.25 % on average below c = 3). Beyond the grid the bounds are 0 and rho(c_max).
struct ShareTable {
  static constexpr int per_unit = 64;
  static constexpr int cells = 8 * per_unit;
  double hi[cells + 1], lo[cells + 1], inv_lo[cells + 1], inv_left[cells + 1];
  ShareTable() {
    for (int k = 0; k <= cells; ++k) {
      const double c0 = static_cast<double>(k) / per_unit;
      const bool levy = c0 < levy_below;
      hi[k] = std::min(1.0, right_share(c0, levy) + 1e-12);
      lo[k] = k < cells ? std::max(0.0, right_share(static_cast<double>(k + 1) / per_unit, levy) - 1e-12)
                        : 0.0;
      inv_lo[k] = lo[k] > 0.0 ? 1.0 / lo[k] : 0.0;
      inv_left[k] = 1.0 / (1.0 - hi[k]);
    }
  }
};

const ShareTable& share_table() {
  static const ShareTable table;
  return table;
}

// The proposal mixture for one c = |z| / 2: lo <= rho <= hi.
struct Envelope {
  double c, K, lo, hi, inv_lo, inv_left, mu;
  bool levy;
  explicit Envelope(double c_) : c(c_) {
    K = 0.125 * pi2 + 0.5 * c * c;
    levy = c < levy_below;
    const ShareTable& tab = share_table();
    const int k = c < ShareTable::cells / ShareTable::per_unit
                      ? static_cast<int>(c * ShareTable::per_unit)
                      : ShareTable::cells;
    lo = tab.lo[k];
    hi = tab.hi[k];
    inv_lo = tab.inv_lo[k];
    inv_left = tab.inv_left[k];
    mu = 1.0 / c;
  }
};

// One attempt's uniform u chooses the piece; given u < lo, u / lo is a
// uniform independent of the choice (and (u - hi) / (1 - hi) given u >= hi),
// so it serves again as the acceptance uniform, or, in the inverse Gaussian
// piece, first as the root's choice and then, split once more, as the
// acceptance uniform. Between lo and hi, rho decides and a fresh uniform
// follows.
double draw_j(const Envelope& env) {
  for (;;) {
    const double u = unif_rand();
    bool right;
    double v;
    if (u < env.lo) {
      right = true;
      v = env.lo < recycle_min ? unif_rand() : u * env.inv_lo;
    } else if (u >= env.hi) {
      right = false;
      v = (u - env.hi) * env.inv_left;
    } else {
      right = u < right_share(env.c, env.levy);
      v = unif_rand();
    }
    if (right) {
      const double x = trunc_t + exp1() / env.K;
      if (accept_series(v, x)) return x;
      continue;
    }
    if (env.levy) {
      const double e = exp1();
      const double d = 1.0 + trunc_t * e;
      const double x = trunc_t / (d * d);
      // v <= exp(-y) S(x) as v exp(y) <= S(x).
      if (accept_series(v * std::exp(0.5 * (trunc_t * e * e + env.c * env.c * x)), x)) return x;
      continue;
    }
    // The roots mu / d and mu d of the Michael-Schucany-Haas quadratic, the
    // smaller in a form without cancellation, the smaller taken with
    // probability mu / (mu + mu / d) = d / (d + 1).
    const double n = norm_rand();
    const double a = 0.5 * env.mu * n * n;
    const double d = 1.0 + a + std::sqrt(a * (2.0 + a));
    const double vd = v * (d + 1.0);
    double x;
    if (vd < d) {
      x = env.mu / d;
      v = vd / d;
    } else {
      x = env.mu * d;
      if (x >= trunc_t) continue;
      v = d + 1.0 > 1.0 / recycle_min ? unif_rand() : vd - d;
    }
    if (x < trunc_t && accept_series(v, x)) return x;
  }
}

}  // namespace

// A non-finite z would never leave the loops: NaN instead. The envelope
// depends on z only, so b draws share it.
double rpg(int b, double z) {
  if (!R_FINITE(z)) return R_NaN;
  const Envelope env(0.5 * std::abs(z));
  double s = 0.0;
  for (int k = 0; k < b; ++k) s += draw_j(env);
  return 0.25 * s;
}

}  // namespace quorvel_impl
