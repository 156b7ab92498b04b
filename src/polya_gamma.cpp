// Polya-Gamma draws PG(1, z) by the exact method of Polson, Scott and Windle
// (2013): PG(1, z) = J / 4 with J ~ J*(1, |z| / 2), and J*(1, c) has the
// density cosh(c) exp(-c^2 x / 2) f(x), where f, J*(1, 0)'s density, is the
// alternating sum of a_n(x), written one way left of the truncation point t
// and another right of it:
//   a_n(x) = pi (n + 1/2) (2 / (pi x))^(3/2) exp(-2 (n + 1/2)^2 / x),  x <= t,
//   a_n(x) = pi (n + 1/2) exp(-(n + 1/2)^2 pi^2 x / 2),                x >  t.
// The envelope exp(-c^2 x / 2) a_0(x) is an inverse Gaussian IG(1 / c, 1)
// truncated to (0, t) on the left and an exponential of rate
// K = pi^2 / 8 + c^2 / 2 beyond t, mixed in proportion to their masses; a
// proposal x is accepted when U a_0(x) < f(x), decided by the partial sums of
// the series, which bracket f alternately. With t = 0.64 nearly every proposal
// is accepted, whatever c, and the series is decided after a term or two.
#include <cmath>
#include "quorvel.h"

namespace quorvel_impl {

namespace {

const double trunc_t = 0.64;

// The envelope's constants for one c = |z| / 2.
struct Envelope {
  double c, K, right_prob;
  explicit Envelope(double c_) : c(c_) {
    K = M_PI * M_PI / 8.0 + 0.5 * c * c;
    // Masses of the two pieces: right pi / (2K) exp(-K t); left
    // 2 exp(-c) P(IG(1 / c, 1) < t), with the inverse Gaussian's distribution
    // function written out. Directly (erfc, a third of the cost of the whole
    // draw in logarithms) while neither underflows, as logarithms beyond.
    const double rt2 = std::sqrt(2.0 * trunc_t);
    if (c < 20.0) {
      const double right = M_PI / (2.0 * K) * std::exp(-K * trunc_t);
      const double ec = std::exp(-c);
      const double left = ec * std::erfc((1.0 - trunc_t * c) / rt2) +
                          std::erfc((trunc_t * c + 1.0) / rt2) / ec;
      right_prob = right / (right + left);
      return;
    }
    const double log_right = std::log(M_PI / (2.0 * K)) - K * trunc_t;
    const double rt = std::sqrt(trunc_t);
    const double l1 = -c + Rf_pnorm5((trunc_t * c - 1.0) / rt, 0.0, 1.0, 1, 1);
    const double l2 = c + Rf_pnorm5(-(trunc_t * c + 1.0) / rt, 0.0, 1.0, 1, 1);
    const double hi = std::max(l1, l2);
    const double log_left = M_LN2 + hi + std::log(std::exp(l1 - hi) + std::exp(l2 - hi));
    right_prob = 1.0 / (1.0 + std::exp(log_left - log_right));
  }
};

// IG(1 / c, 1) truncated to (0, t). For a mean 1 / c above t, a Levy draw
// (1 / N^2 with N a normal beyond 1 / sqrt(t), by exponential proposals)
// accepted with probability exp(-c^2 x / 2); otherwise inverse Gaussian
// draws (Michael, Schucany and Haas 1976) until one falls below t.
double truncated_inverse_gaussian(double c) {
  if (c * trunc_t < 1.0) {
    for (;;) {
      double e;
      for (;;) {
        e = exp_rand();
        const double e2 = exp_rand();
        if (e * e <= 2.0 * e2 / trunc_t) break;
      }
      const double d = 1.0 + trunc_t * e;
      const double x = trunc_t / (d * d);
      if (unif_rand() <= std::exp(-0.5 * c * c * x)) return x;
    }
  }
  const double mu = 1.0 / c;
  for (;;) {
    const double z = norm_rand();
    const double y = z * z;
    const double my = mu * y;
    double x = mu + 0.5 * mu * my - 0.5 * mu * std::sqrt(4.0 * my + my * my);
    if (unif_rand() > mu / (mu + x)) x = mu * mu / x;
    if (x < trunc_t) return x;
  }
}

// Whether U a_0(x) < f(x), from the ratios a_n(x) / a_0(x), which stay finite
// where a_n itself under- or overflows.
bool accept_series(double x, double u) {
  double s = 1.0;
  for (int n = 1;; ++n) {
    const double nn = static_cast<double>(n) * (n + 1);
    const double ratio = (2.0 * n + 1.0) * (x <= trunc_t ? std::exp(-2.0 * nn / x)
                                                        : std::exp(-0.5 * M_PI * M_PI * nn * x));
    if (n % 2 == 1) {
      s -= ratio;
      if (u <= s) return true;
    } else {
      s += ratio;
      if (u > s) return false;
    }
  }
}

double draw_j(const Envelope& env) {
  for (;;) {
    const double x = unif_rand() < env.right_prob ? trunc_t + exp_rand() / env.K
                                                  : truncated_inverse_gaussian(env.c);
    if (accept_series(x, unif_rand())) return x;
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
