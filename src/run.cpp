// The run behind the R function: sampling from the standardized cross-products
// that R prepares once, with the intercept integrated out.
#include "quorvel.h"
#include "draws.h"
// After R's headers, which define what it uses.
#include <cli/progress.h>

namespace quorvel_impl {

namespace {

// A progress bar through cli's C interface, with the phase (burn-in or
// sampling), the iteration out of the total and the time left. cli decides
// when to draw it and refreshes it a few times a second at most; the check
// between refreshes is one flag.
struct CliBar : Progress {
  SEXP bar = R_NilValue;
  int burn;
  bool burning = true;
  CliBar(double total, int burn_) : burn(burn_) {
    unwind_safe([&]() {
      Rcpp::List config = Rcpp::List::create(
          Rcpp::Named("name") = "burn-in",
          Rcpp::Named("format") = "{cli::pb_name} {cli::pb_bar} {cli::pb_current}/{cli::pb_total}"
                                  " iterations | ETA {cli::pb_eta}",
          Rcpp::Named("clear") = true);
      bar = cli_progress_bar(total, config);
      R_PreserveObject(bar);
    });
  }
  void tick(const SamplerState& st) override {
    if (!CLI_SHOULD_TICK) return;
    unwind_safe([&]() {
      if (burning && st.iter > burn) {
        cli_progress_set_name(bar, "sampling");
        burning = false;
      }
      cli_progress_set(bar, st.iter);
    });
  }
  void done() {
    unwind_safe([&]() { cli_progress_done(bar); });
  }
  ~CliBar() override {
    if (bar != R_NilValue) R_ReleaseObject(bar);
  }
};

}  // namespace

Rcpp::List run_from_stats(SEXP data_r, SEXP control_r) {
  Problem pr;
  RunSettings run;
  unwind_safe([&]() { problem_from_stats(pr, run, data_r, control_r); });
  const arma::vec& beta_start = run.beta_start;
  TauControl& tc = run.tau_control;
  const int nsamps = run.nsamps, burn = run.burn, thin = run.thin;
  const int beta_method = pr.beta_method;
  const arma::uword p = static_cast<arma::uword>(pr.p);
  if ((!pr.resid_form && pr.XtX.n_rows != p) || pr.YtX.n_elem != p || pr.beta_hat.n_elem != p ||
      beta_start.n_elem != p || (pr.pen_idx.n_elem && pr.pen_idx.max() >= p)) {
    Rcpp::stop("The cross-products, the centre, the start and `penalize` must all have "
               "%d coefficients.", static_cast<int>(p));
  }
  // The families' blocked draw runs on the design (its blocks planned below).
  const bool family_blocks = pr.family != family_gaussian && beta_method == beta_blocked;
  if (beta_method != beta_coordinate && pr.resid_form && !family_blocks) {
    Rcpp::stop("The %s update needs X'X; give `XtX`, not the design.",
               beta_method == beta_blocked ? "blocked" : "elliptical slice");
  }
  if (beta_method == beta_blocked &&
      (pr.user_prior_function.isNotNull() || !Rf_isNull(pr.prior_terms))) {
    Rcpp::stop("The blocked update needs a built-in prior (a normal scale mixture).");
  }
  if (beta_method == beta_blocked &&
      (pr.blocks.passes < 0 || run.block_size < 0 || pr.blocks.repeats < 1)) {
    Rcpp::stop("The blocked update needs at least one pass (0: from the plan), one draw per "
               "block and blocks of at least one column (0: from the design).");
  }
  if (tc.method == tau_slice_scale && beta_method == beta_elliptical) {
    Rcpp::stop("The slice and scale update of tau runs with the coordinate update only.");
  }
  check_run_lengths(nsamps, burn, thin);
  // Memory is promised lazily: stores beyond the machine's would not be
  // refused by the allocator, and the system would kill R while they are
  // zeroed. Without a writer the (p + 3) x n_draws stores exist about three
  // times (stores, transposed copy, R result); a writer holds them once. The
  // set-up holds a few p x p matrices (none in the residual form, which
  // never forms X'X).
  const bool writes = wants_writer(control_r);
  const double avail = physical_memory_bytes();
  const double dp = static_cast<double>(p);
  const double square = pr.resid_form && !family_blocks ? 0.0 : 4.0 * dp * dp;
  const double need = 8.0 * ((writes ? 1.0 : 3.0) * (dp + 3.0) * nsamps + square +
                             2.0 * pr.X.n_elem);
  if (avail > 0 && need > avail) {
    const double gb = 1024.0 * 1024.0 * 1024.0;
    Rcpp::stop("The run needs about %.1f GB of memory, more than the %.1f GB of this machine, "
               "for n_draws = %d draws of p = %d coefficients; lower `n_draws`.",
               need / gb, avail / gb, nsamps, static_cast<int>(p));
  }
  pr.ones = arma::ones<arma::vec>(p);
  // Only the elliptical update draws from the likelihood's Gaussian as a whole.
  if (beta_method == beta_elliptical || beta_method == beta_mixed) {
    pr.xtx_inv_root = xtx_inverse_root(pr.XtX);
  }
  // A family's blocks from the cross-products of the design itself: the
  // weights change every iteration, and at unit weights X'X shows which
  // columns move together.
  if (family_blocks) {
    plan_blocks(pr.blocks, arma::mat(arma::trans(pr.X) * pr.X), run.block_size);
  } else if (beta_method == beta_blocked) {
    plan_blocks(pr.blocks, pr.XtX, run.block_size);
  }
  if (pr.blocks.passes == 0) pr.blocks.passes = block_passes_for(pr.blocks);

  SamplerState st;
  // The binomial family's noise scale is 1.
  const double sigma_start = pr.family == family_binomial ? 1.0 : run.sigma_start;
  start_state(st, pr, tc, beta_start - pr.beta_hat, sigma_start, run.tau, burn);
  st.intercept = run.intercept_start;
  Stores out;
  std::unique_ptr<DrawWriter> writer;
  if (writes) {
    writer.reset(new DrawWriter(control_r, nsamps, p));
    out.sink = writer.get();
  }
  if (run.progress) {
    CliBar bar(total_iterations(nsamps, burn, thin), burn);
    run_chain(st, pr, tc, nsamps, burn, thin, out, &bar);
    bar.done();
  } else {
    run_chain(st, pr, tc, nsamps, burn, thin, out, nullptr);
  }
  transpose_in_place(out.beta);
  const double rate = tc.proposals > 0 ? static_cast<double>(tc.accepted) / tc.proposals
                                       : NA_REAL;
  const double step = tc.method == tau_random_walk   ? std::exp(tc.log_step)
                      : tc.method == tau_slice_scale ? std::exp(tc.scale_log_step)
                                                     : NA_REAL;
  Rcpp::List res = Rcpp::List::create(
      Rcpp::Named("beta") = out.beta,
      Rcpp::Named("sigma") = out.sigma,
      Rcpp::Named("tau") = out.vglobal,
      Rcpp::Named("shrinks") = out.loops,
      Rcpp::Named("tau_accept") = rate,
      Rcpp::Named("tau_step") = step,
      Rcpp::Named("prior_nan") = static_cast<double>(st.nan_prior),
      Rcpp::Named("shrink_capped") = static_cast<double>(st.shrink_capped),
      Rcpp::Named("slice_caps") = static_cast<double>(st.slice_caps),
      Rcpp::Named("scale_set") = static_cast<double>(st.scale_set.n_elem),
      Rcpp::Named("tau_width") = tc.slice_width);
  if (pr.family != family_gaussian) res["intercept"] = out.intercept;
  if (pr.family == family_binomial) {
    res["mu_sum"] = out.mu_sum;
    res["newton_accept"] = st.newton_proposals > 0 ? static_cast<double>(st.newton_accepted) /
                                                         st.newton_proposals
                                                   : NA_REAL;
  }
  if (writer) writer->finish(res);
  return res;
}

}  // namespace quorvel_impl
