// The sampler driver: set-up, iteration schedule, stores and back-transformation.
#include <climits>
#include <cstdint>
#include "quorvel.h"

namespace quorvel_impl {

// Run lengths that the keep rule cannot handle are refused before any work:
// a zero thin divides by zero, an NA thin (INT_MIN) or a count beyond INT_MAX
// overflows the signed iteration counter.
void check_run_lengths(int nsamps, int burn, int thin) {
  if (thin == 0 || thin == NA_INTEGER) {
    Rcpp::stop("`thin` must be a whole number other than 0 and NA, not %s.",
               thin == 0 ? "0" : "NA");
  }
  if (nsamps == NA_INTEGER || nsamps < 0) {
    Rcpp::stop("`nsamps` must be a whole number of at least 0, not %s.",
               nsamps == NA_INTEGER ? std::string("NA") : std::to_string(nsamps));
  }
  if (burn == INT_MAX) {
    Rcpp::stop("`burn` must be below %d, the largest iteration count.", INT_MAX);
  }
  if (nsamps == 0) return;
  const std::int64_t t = thin < 0 ? -static_cast<std::int64_t>(thin) : thin;
  const std::int64_t b1 = static_cast<std::int64_t>(burn) + 1;
  const std::int64_t total = b1 >= 0 ? t * (b1 / t + nsamps) : t * nsamps;
  if (total > INT_MAX) {
    Rcpp::stop("The run would take %.0f iterations, more than the %d that can be counted; "
               "lower `nsamps`, `burn` or `thin`.",
               static_cast<double>(total), INT_MAX);
  }
}

namespace {

const int interrupt_every = 256;

}  // namespace

Rcpp::List quorvel(arma::mat Y, arma::mat X, arma::vec beta_hat, arma::vec beta_dev,
                   arma::Col<unsigned int> penalize, int prior_type,
                   Rcpp::Nullable<Rcpp::Function> user_prior_function, double sigma_init,
                   double s0, double nu0, int nsamps, int burn, int thin, double tau,
                   bool verbose, TauControl* ctl) {
  check_run_lengths(nsamps, burn, thin);

  Problem pr;
  pr.n = X.n_rows;
  pr.p = X.n_cols;
  pr.sdy = arma::as_scalar(arma::stddev(Y));
  pr.sdx = arma::stddev(X);
  Y = scaling(Y);
  X = scaling(X);
  pr.YtY = arma::trans(Y) * Y;
  pr.YtX = arma::trans(Y) * X;
  pr.XtX = arma::trans(X) * X;
  pr.pen_idx = arma::find(penalize > 0);
  pr.ones = arma::ones<arma::vec>(pr.p);

  arma::mat U, V;
  arma::vec s;
  arma::mat xtx_copy = pr.XtX;
  // On failure Armadillo empties U, s, V and prints its warning; taking the
  // columns below then fails with its bounds error.
  arma::svd(U, s, V, xtx_copy, "dc");
  const arma::uword last = static_cast<arma::uword>(pr.p) - 1;
  pr.xtx_inv_root = U.cols(0, last) * arma::diagmat(1.0 / arma::sqrt(s));

  pr.beta_hat = beta_hat;
  pr.prior_type = prior_type;
  pr.user_prior_function = user_prior_function;
  pr.s0 = s0;
  pr.nu0 = nu0;

  const arma::uword ns = static_cast<arma::uword>(nsamps);
  arma::mat beta_draws(pr.p, ns, arma::fill::zeros);
  arma::vec sigma_draws(ns, arma::fill::zeros);
  arma::vec vglobal_draws(ns, arma::fill::zeros);
  arma::vec loops_draws(ns, arma::fill::zeros);

  SamplerState st;
  st.beta_dev = beta_dev;
  st.z.zeros(pr.p);
  st.sigma_std = sigma_init / pr.sdy;
  st.tau = tau;
  st.tau_grid.set_size(200);
  st.tau_weights.set_size(200);

  TauControl own_ctl;
  TauControl& tc = ctl ? *ctl : own_ctl;
  tc.burn = burn;
  tc.proposals = 0;
  tc.accepted = 0;
  if (tc.method == tau_random_walk) {
    const double m = static_cast<double>(pr.pen_idx.n_elem);
    const double h0 = (R_FINITE(tc.step) && tc.step > 0) ? tc.step : 2.4 / std::sqrt(std::max(m, 1.0));
    tc.log_step = std::log(h0);
  }

  if (nsamps > 0) {
    do {
      if (verbose && st.kept % 1000 == 0 && st.kept > 1) Rprintf("%d\n", st.kept);
      update_beta(st, pr);
      update_sigma(st, pr);
      const bool accepted = tc.method == tau_random_walk ? update_tau_random_walk(st, pr, tc)
                                                         : update_tau_independence(st, pr);
      st.iter = st.iter + 1;
      if (burn + 1 < st.iter) {
        ++tc.proposals;
        if (accepted) ++tc.accepted;
      }
      st.sigma_std = 1.0 / std::sqrt(st.noise_precision);
      if (burn + 1 < st.iter && st.iter % thin == 0) {
        beta_draws.col(st.kept) = st.beta_prop + pr.beta_hat;
        sigma_draws[st.kept] = st.sigma_std;
        vglobal_draws[st.kept] = st.tau;
        loops_draws[st.kept] = static_cast<double>(st.shrink_count);
        st.kept = st.kept + 1;
      }
      // Polling draws no random numbers, so runs stay reproducible.
      if (st.iter % interrupt_every == 0) Rcpp::checkUserInterrupt();
    } while (st.kept < nsamps);
  }

  for (arma::uword j = 0; j < beta_draws.n_cols; ++j) {
    beta_draws.col(j) = (beta_draws.col(j) / arma::trans(pr.sdx)) * pr.sdy;
  }
  sigma_draws *= pr.sdy;
  arma::inplace_trans(beta_draws);

  return Rcpp::List::create(Rcpp::Named("loops") = loops_draws,
                            Rcpp::Named("sigma") = sigma_draws,
                            Rcpp::Named("vglobal") = vglobal_draws,
                            Rcpp::Named("beta") = beta_draws);
}

}  // namespace quorvel_impl
