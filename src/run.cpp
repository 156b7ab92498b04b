// The run behind the R function: sampling from the standardized cross-products
// that R prepares once, with the intercept integrated out.
#include "quorvel.h"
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

template <typename T>
T element(const Rcpp::List& l, const char* name) {
  return Rcpp::as<T>(l[name]);
}

}  // namespace

Rcpp::List run_from_stats(SEXP data_r, SEXP control_r) {
  Problem pr;
  arma::vec beta_start;
  double sigma_start = 0.0, tau = 0.0;
  int nsamps = 0, burn = 0, thin = 1, beta_method = 0;
  bool progress = false;
  TauControl tc;
  unwind_safe([&]() {
    const Rcpp::List data(data_r);
    const Rcpp::List control(control_r);
    const double n = element<double>(data, "n");
    if (Rf_isNull(data["XtX"])) {
      // Residual form: the standardized design and response, X'X never formed.
      pr.resid_form = true;
      pr.X = element<arma::mat>(data, "X");
      pr.y = element<arma::vec>(data, "y");
      if (pr.y.n_elem != pr.X.n_rows) {
        Rcpp::stop("The design has %d rows but the response %d values.",
                   static_cast<int>(pr.X.n_rows), static_cast<int>(pr.y.n_elem));
      }
      pr.YtX = arma::trans(pr.X) * pr.y;
      pr.YtX = arma::trans(pr.YtX);
      pr.YtY = arma::mat(1, 1, arma::fill::value(arma::dot(pr.y, pr.y)));
      pr.xtx_diag = arma::trans(arma::sum(arma::square(pr.X), 0));
      pr.p = pr.X.n_cols;
    } else {
      pr.XtX = element<arma::mat>(data, "XtX");
      pr.YtX = arma::trans(element<arma::vec>(data, "Xty"));
      pr.YtY = arma::mat(1, 1, arma::fill::value(element<double>(data, "yty")));
      pr.p = pr.XtX.n_cols;
      pr.xtx_diag = pr.XtX.diag();
    }
    pr.n = static_cast<int>(n);
    pr.noise_df = n - 1.0;
    pr.beta_hat = element<arma::vec>(data, "beta_hat");
    beta_start = element<arma::vec>(control, "beta");
    sigma_start = element<double>(control, "sigma");
    tau = element<double>(control, "tau");
    const arma::vec flags = element<arma::vec>(control, "penalize");
    pr.pen_idx = arma::find(flags != 0);
    pr.prior_type = element<int>(control, "prior_type");
    pr.user_prior_function = Rcpp::Nullable<Rcpp::Function>(static_cast<SEXP>(control["prior_fun"]));
    // A user prior given term by term (prior_terms.h); absent or NULL: none.
    if (control.containsElementNamed("prior_terms")) pr.prior_terms = control["prior_terms"];
    if (!Rf_isNull(pr.prior_terms) && !Rf_isFunction(pr.prior_terms)) {
      Rcpp::stop("`prior_terms` must be a function or NULL.");
    }
    pr.s0 = element<double>(control, "s0");
    pr.nu0 = element<double>(control, "nu0");
    pr.tau_scale = element<double>(control, "tau_scale");
    nsamps = element<int>(control, "n_draws");
    burn = element<int>(control, "burn");
    thin = element<int>(control, "thin");
    tc.method = element<int>(control, "tau_method");
    tc.step = element<double>(control, "tau_step");
    tc.target = element<double>(control, "tau_target");
    beta_method = element<int>(control, "beta_method");
    progress = element<bool>(control, "progress");
  });
  const arma::uword p = static_cast<arma::uword>(pr.p);
  if ((!pr.resid_form && pr.XtX.n_rows != p) || pr.YtX.n_elem != p || pr.beta_hat.n_elem != p ||
      beta_start.n_elem != p || (pr.pen_idx.n_elem && pr.pen_idx.max() >= p)) {
    Rcpp::stop("The cross-products, the centre, the start and `penalize` must all have "
               "%d coefficients.", static_cast<int>(p));
  }
  if (beta_method != beta_elliptical && beta_method != beta_coordinate &&
      beta_method != beta_mixed) {
    Rcpp::stop("Unknown coefficient update %d.", beta_method);
  }
  if (beta_method != beta_coordinate && pr.resid_form) {
    Rcpp::stop("The elliptical slice update needs X'X; give `XtX`, not the design.");
  }
  if (tc.method == tau_slice_scale && beta_method == beta_elliptical) {
    Rcpp::stop("The slice and scale update of tau runs with the coordinate update only.");
  }
  if (tc.method < tau_independence || tc.method > tau_slice_scale) {
    Rcpp::stop("Unknown global-scale update %d.", tc.method);
  }
  pr.beta_method = beta_method;
  check_run_lengths(nsamps, burn, thin);
  pr.ones = arma::ones<arma::vec>(p);
  pr.sdy = 1.0;
  pr.guarded = true;
  // Only the elliptical update draws from the likelihood's Gaussian as a whole.
  if (beta_method != beta_coordinate) pr.xtx_inv_root = xtx_inverse_root(pr.XtX);

  SamplerState st;
  start_state(st, pr, tc, beta_start - pr.beta_hat, sigma_start, tau, burn);
  Stores out;
  if (progress) {
    CliBar bar(total_iterations(nsamps, burn, thin), burn);
    run_chain(st, pr, tc, nsamps, burn, thin, out, &bar);
    bar.done();
  } else {
    run_chain(st, pr, tc, nsamps, burn, thin, out, nullptr);
  }
  arma::inplace_trans(out.beta);
  const double rate = tc.proposals > 0 ? static_cast<double>(tc.accepted) / tc.proposals
                                       : NA_REAL;
  const double step = tc.method == tau_random_walk   ? std::exp(tc.log_step)
                      : tc.method == tau_slice_scale ? std::exp(tc.scale_log_step)
                                                     : NA_REAL;
  return Rcpp::List::create(Rcpp::Named("beta") = out.beta,
                            Rcpp::Named("sigma") = out.sigma,
                            Rcpp::Named("tau") = out.vglobal,
                            Rcpp::Named("loops") = out.loops,
                            Rcpp::Named("tau_accept") = rate,
                            Rcpp::Named("tau_step") = step,
                            Rcpp::Named("prior_nan") = static_cast<double>(st.nan_prior),
                            Rcpp::Named("shrink_capped") = static_cast<double>(st.shrink_capped),
                            Rcpp::Named("slice_caps") = static_cast<double>(st.slice_caps),
                            Rcpp::Named("scale_set") = static_cast<double>(st.scale_set.n_elem),
                            Rcpp::Named("tau_width") = tc.slice_width);
}

}  // namespace quorvel_impl
