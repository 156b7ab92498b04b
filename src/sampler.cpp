// The sampler driver: iteration schedule, stores and back-transformation (the
// set-up of the problem is in problem.cpp).
#include <climits>
#include <cstdint>
#include <unistd.h>
#include "quorvel.h"

namespace quorvel_impl {

// Run lengths that the keep rule cannot handle are refused before any work:
// a zero thin divides by zero, an NA thin (INT_MIN) or a count beyond INT_MAX
// overflows the signed iteration counter.
double total_iterations(int nsamps, int burn, int thin) {
  const std::int64_t t = thin < 0 ? -static_cast<std::int64_t>(thin) : thin;
  const std::int64_t b1 = static_cast<std::int64_t>(burn) + 1;
  return static_cast<double>(b1 >= 0 ? t * (b1 / t + nsamps) : t * nsamps);
}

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
  const double total = total_iterations(nsamps, burn, thin);
  if (total > INT_MAX) {
    Rcpp::stop("The run would take %.0f iterations, more than the %d that can be counted; "
               "lower `nsamps`, `burn` or `thin`.",
               total, INT_MAX);
  }
}

double physical_memory_bytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) return static_cast<double>(pages) * static_cast<double>(page);
#endif
  return 0.0;  // unknown: no check
}

namespace {

const int interrupt_every = 256;

}  // namespace

arma::mat xtx_inverse_root(const arma::mat& XtX) {
  arma::mat U, V;
  arma::vec s;
  arma::mat xtx_copy = XtX;
  // On failure Armadillo empties U, s, V and prints its warning; taking the
  // columns below then fails with its bounds error.
  arma::svd(U, s, V, xtx_copy, "dc");
  const arma::uword last = static_cast<arma::uword>(XtX.n_cols) - 1;
  return U.cols(0, last) * arma::diagmat(1.0 / arma::sqrt(s));
}

// The progress lines of the specified routine: the count of kept draws at
// each multiple of 1000, at the start of every iteration that begins with it.
struct CountLines : Progress {
  void tick(const SamplerState& st) override {
    if (st.kept % 1000 == 0 && st.kept > 1) Rprintf("%d\n", st.kept);
  }
};

void start_state(SamplerState& st, const Problem& pr, TauControl& tc, const arma::vec& beta_dev,
                 double sigma_std, double tau, int burn) {
  st.beta_dev = beta_dev;
  st.z.zeros(pr.p);
  st.sigma_std = sigma_std;
  st.tau = tau;
  st.tau_grid.set_size(200);
  st.tau_weights.set_size(200);
  tc.burn = burn;
  tc.proposals = 0;
  tc.accepted = 0;
  if (tc.method == tau_random_walk) {
    const double m = static_cast<double>(pr.pen_idx.n_elem);
    const double h0 = (R_FINITE(tc.step) && tc.step > 0) ? tc.step : 2.4 / std::sqrt(std::max(m, 1.0));
    tc.log_step = std::log(h0);
  }
  if (tc.method == tau_slice_scale) {
    tc.scale_log_step = std::log((R_FINITE(tc.step) && tc.step > 0) ? tc.step : 0.5);
  }
}

void run_chain(SamplerState& st, const Problem& pr, TauControl& tc, int nsamps, int burn,
               int thin, Stores& out, Progress* progress) {
  const arma::uword ns = static_cast<arma::uword>(nsamps);
  if (!out.sink) out.beta.zeros(pr.p, ns);
  out.sigma.zeros(ns);
  out.vglobal.zeros(ns);
  out.loops.zeros(ns);
  const bool family = pr.family != family_gaussian;
  out.intercept.zeros(family ? ns : 0);
  const bool binomial = pr.family == family_binomial;
  out.mu_sum.zeros(binomial ? pr.X.n_rows : 0);
  if (nsamps <= 0) return;
  do {
    if (progress) progress->tick(st);
    if (family) {
      update_family(st, pr);
    } else if (pr.beta_method == beta_coordinate) {
      update_beta_coord(st, pr);
      update_sigma_coord(st, pr);
    } else if (pr.beta_method == beta_blocked) {
      update_beta_block(st, pr);
      update_sigma_coord(st, pr);
    } else if (pr.beta_method == beta_mixed) {
      update_beta_coord(st, pr);
      const int sweep_shrinks = st.shrink_count;
      update_beta(st, pr);
      st.shrink_count += sweep_shrinks;
      // The elliptical move changed every coefficient: the coordinate state
      // is rebuilt exactly, not updated.
      st.beta_cur = pr.beta_hat + st.beta_dev;
      refresh_coord(st, pr);
      update_sigma_coord(st, pr);
    } else {
      update_beta(st, pr);
      update_sigma(st, pr);
    }
    bool accepted;
    switch (tc.method) {
      case tau_random_walk: accepted = update_tau_random_walk(st, pr, tc); break;
      case tau_slice_scale: accepted = update_tau_slice(st, pr, tc); break;
      default: accepted = update_tau_independence(st, pr); break;
    }
    st.iter = st.iter + 1;
    if (burn + 1 < st.iter) {
      ++tc.proposals;
      if (accepted) ++tc.accepted;
    }
    st.sigma_std = 1.0 / std::sqrt(st.noise_precision);
    if (burn + 1 < st.iter && st.iter % thin == 0) {
      // beta_cur = beta_hat + beta_dev, set by the noise update from this
      // iteration's coefficients.
      if (out.sink) {
        out.sink->keep(st.beta_cur, st.kept);
      } else if (out.beta.n_rows > 0) {
        // Not for a run without columns (an intercept-only model): the
        // column of an empty store binds a reference to its null memory.
        out.beta.col(st.kept) = st.beta_cur;
      }
      out.sigma[st.kept] = st.sigma_std;
      out.vglobal[st.kept] = st.tau;
      out.loops[st.kept] = static_cast<double>(st.shrink_count);
      if (family) out.intercept[st.kept] = st.intercept;
      // The fitted probabilities' posterior means, summed here at O(n) per
      // kept draw: forming them afterwards from the stored draws is an
      // n x p x draws product.
      if (binomial) {
        const double* xb = st.xb.memptr();
        const double* off = pr.offset.memptr();
        double* mu = out.mu_sum.memptr();
        for (arma::uword i = 0; i < pr.X.n_rows; ++i) {
          mu[i] += 1.0 / (1.0 + std::exp(-(st.intercept + xb[i] + off[i])));
        }
      }
      st.kept = st.kept + 1;
    }
    // Polling draws no random numbers, so runs stay reproducible.
    if (st.iter % interrupt_every == 0) Rcpp::checkUserInterrupt();
  } while (st.kept < nsamps);
}

Rcpp::List quorvel(arma::mat Y, arma::mat X, arma::vec beta_hat, arma::vec beta_dev,
                   arma::Col<unsigned int> penalize, int prior_type,
                   Rcpp::Nullable<Rcpp::Function> user_prior_function, double sigma_init,
                   double s0, double nu0, int nsamps, int burn, int thin, double tau,
                   bool verbose) {
  check_run_lengths(nsamps, burn, thin);

  Problem pr;
  problem_from_data(pr, std::move(Y), std::move(X), beta_hat, penalize, prior_type,
                    user_prior_function, s0, nu0);

  SamplerState st;
  TauControl tc;
  start_state(st, pr, tc, beta_dev, sigma_init / pr.sdy, tau, burn);

  Stores out;
  CountLines lines;
  run_chain(st, pr, tc, nsamps, burn, thin, out, verbose ? &lines : nullptr);

  arma::mat& beta_draws = out.beta;
  for (arma::uword j = 0; j < beta_draws.n_cols; ++j) {
    beta_draws.col(j) = (beta_draws.col(j) / arma::trans(pr.sdx)) * pr.sdy;
  }
  out.sigma *= pr.sdy;
  transpose_in_place(beta_draws);

  return Rcpp::List::create(Rcpp::Named("loops") = out.loops,
                            Rcpp::Named("sigma") = out.sigma,
                            Rcpp::Named("vglobal") = out.vglobal,
                            Rcpp::Named("beta") = beta_draws);
}

}  // namespace quorvel_impl
