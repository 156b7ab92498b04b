// Coefficient update: one step of elliptical slice sampling.
#include "quorvel.h"

namespace quorvel_impl {

namespace {

const int max_shrinks = 10000;

// Writes the penalized coefficients into out, whose memory every prior
// evaluation of the update reuses.
inline const arma::vec& penalized(arma::vec& out, const Problem& pr, const arma::mat& dev) {
  out = pr.beta_hat.elem(pr.pen_idx) + dev.elem(pr.pen_idx);
  return out;
}

inline void propose(SamplerState& st, double theta) {
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  st.beta_prop = st.beta_dev * c + st.ess_aux * s;
}

}  // namespace

void update_beta(SamplerState& st, const Problem& pr) {
  // Same draws as Rcpp::rnorm(p), without an R vector per iteration.
  const arma::uword p = pr.xtx_inv_root.n_cols;
  st.z.set_size(p);
  for (arma::uword i = 0; i < p; ++i) st.z[i] = norm_rand();

  st.ess_aux = pr.xtx_inv_root * st.z;
  st.ess_aux *= st.sigma_std;

  // The slice level is drawn before the prior at the current state is
  // evaluated: a user prior that draws random numbers sees that order.
  arma::vec pen(pr.pen_idx.n_elem);
  const double u = runif_draw(0.0, 1.0);
  const double log_prior_cur = prior_eval(st, pr, penalized(pen, pr, st.beta_dev), st.tau);
  const double log_slice = log_prior_cur + std::log(u);

  double theta = runif_draw(0.0, two_pi);
  propose(st, theta);
  double theta_min = theta - two_pi;
  double theta_max = theta;
  st.shrink_count = 0;

  for (;;) {
    const double log_prior_prop = prior_eval(st, pr, penalized(pen, pr, st.beta_prop), st.tau);
    // Strict: equality accepts, and so does a NaN on either side.
    if (!(log_slice > log_prior_prop)) break;
    // Where NaN counts as minus infinity, a proposal that is NaN
    // at every angle (a degenerate noise scale) would shrink forever: after
    // max_shrinks the chain stays where it is, and the run reports it.
    if (pr.nan_prior_as_minus_inf && st.shrink_count >= max_shrinks) {
      ++st.shrink_capped;
      st.beta_prop = st.beta_dev;
      break;
    }
    ++st.shrink_count;
    if (theta < 0) {
      theta_min = theta;
    } else {
      theta_max = theta;
    }
    theta = runif_draw(theta_min, theta_max);
    propose(st, theta);
  }
  st.beta_dev = st.beta_prop;
}

}  // namespace quorvel_impl
