// Global scale updates: the adaptive independence step, and a random walk on log tau.
#include "quorvel.h"

namespace quorvel_impl {

namespace {

const int n_fits = 50;

void fit_proposal(SamplerState& st, const Problem& pr, const arma::mat& beta_pen) {
  st.tau_grid.set_size(tau_grid_size);
  st.tau_weights.set_size(tau_grid_size);
  for (arma::uword k = 1; k <= tau_grid_size; ++k) st.tau_grid[k - 1] = tau_grid_point(k);
  for (arma::uword k = 0; k < tau_grid_size; ++k) {
    const double lp = prior_eval(st, pr, beta_pen, st.tau_grid[k]);
    st.tau_weights[k] = lp + Rf_dnorm4(st.tau_grid[k], 0.0, pr.tau_scale, 1);
  }
  // Log densities divided by their sum as they stand: with mixed signs the
  // fit degenerates and every proposal is rejected.
  const double S = arma::accu(st.tau_weights);
  st.tau_weights = st.tau_weights / S;
  const double mu = arma::dot(st.tau_grid, st.tau_weights);
  const double v = arma::accu(arma::square(st.tau_grid - mu) % st.tau_weights);
  ++st.adapt_count;
  st.gamma_scale = (2 * v) / mu;
  st.gamma_shape = mu / st.gamma_scale;
}

}  // namespace

bool update_tau_independence(SamplerState& st, const Problem& pr) {
  const arma::mat beta_pen = st.beta_cur.elem(pr.pen_idx);
  if (st.adapt_count < n_fits) fit_proposal(st, pr, beta_pen);

  const double tau_star = rgamma_draw(st.gamma_shape, st.gamma_scale);
  const double a = prior_eval(st, pr, beta_pen, tau_star);
  const double b = Rf_dnorm4(tau_star, 0.0, pr.tau_scale, 1);
  const double c = Rf_dgamma(st.tau, st.gamma_shape, st.gamma_scale, 1);
  const double d = prior_eval(st, pr, beta_pen, st.tau);
  const double e = Rf_dnorm4(st.tau, 0.0, pr.tau_scale, 1);
  const double f = Rf_dgamma(tau_star, st.gamma_shape, st.gamma_scale, 1);
  const double u = Rf_runif(0.0, 1.0);
  const double r = std::exp(((a + b) + c) - ((d + e) + f));
  if (u < r) {
    st.tau = tau_star;
    return true;
  }
  return false;
}

// Random-walk Metropolis on log tau, same target as above: the log prior of
// the penalized coefficients at scale tau plus the half-normal log density,
// with log tau as the Jacobian of the log scale. The step size adapts only in
// the burn-in, so the kept chain is a time-homogeneous Markov chain.
static double tau_log_target(SamplerState& st, const Problem& pr, const arma::mat& beta_pen,
                             double t) {
  return (prior_eval(st, pr, beta_pen, t) + Rf_dnorm4(t, 0.0, pr.tau_scale, 1)) + std::log(t);
}

bool update_tau_random_walk(SamplerState& st, const Problem& pr, TauControl& ctl) {
  const arma::mat beta_pen = st.beta_cur.elem(pr.pen_idx);
  const double h = std::exp(ctl.log_step);
  const double log_star = std::log(st.tau) + h * norm_rand();
  const double tau_star = std::exp(log_star);
  const double lt_star = tau_log_target(st, pr, beta_pen, tau_star);
  const double lt_cur = tau_log_target(st, pr, beta_pen, st.tau);
  const double log_ratio = lt_star - lt_cur;
  const double u = runif_draw(0.0, 1.0);
  const bool accept = std::log(u) < log_ratio;  // false for a NaN ratio
  if (accept) st.tau = tau_star;

  // The driver counts the iteration after this update: st.iter + 1 is its number.
  const int this_iter = st.iter + 1;
  if (this_iter <= ctl.burn + 1) {
    const double alpha = std::isnan(log_ratio) ? 0.0 : std::min(1.0, std::exp(log_ratio));
    const double gain = std::pow(static_cast<double>(this_iter), -0.6);
    ctl.log_step += gain * (alpha - ctl.target);
    // Keep the step within sane bounds so a pathological burn-in cannot
    // leave it at zero or infinity.
    ctl.log_step = std::min(std::max(ctl.log_step, std::log(1e-4)), std::log(1e2));
  }
  return accept;
}

}  // namespace quorvel_impl
