// Noise scale update: the conditional gamma law of the noise precision.
#include "quorvel.h"

namespace quorvel_impl {

void update_sigma(SamplerState& st, const Problem& pr) {
  st.beta_cur = pr.beta_hat + st.beta_dev;
  const arma::mat& b = st.beta_cur;
  const double yty = arma::as_scalar(pr.YtY);
  const double dot = arma::as_scalar(pr.YtX * b);
  const double quad = arma::as_scalar(arma::trans(b) * pr.XtX * b);
  // From the cross-products, so no iteration touches the n rows; a near-perfect
  // fit can cancel to rss <= 0, which the gamma rules turn into NaN.
  const double rss = (yty - 2 * dot) + quad;
  const double noise_scale = 2.0 / (rss + pr.s0);
  const double noise_shape = (pr.noise_df + pr.nu0) * 0.5;
  st.noise_precision = rgamma_draw(noise_shape, noise_scale);
}

}  // namespace quorvel_impl
