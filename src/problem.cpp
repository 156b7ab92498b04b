// The two fillings of a Problem, side by side. They differ in three ways:
//
//                     native routine (data)         R function's run (stats)
//   noise df          n: intercept held at centre   n - 1: intercept integrated out
//   NaN log prior     as it comes                   minus infinity, counted
//   horseshoe term    as written                    overflow-free form
//   sdy               sd(Y): draws back-scaled here 1: R back-scales the draws
#include <climits>
#include <cmath>
#include "quorvel.h"

namespace quorvel_impl {

// Formed once: the sweeps look a column's prior term up by it every iteration.
// A flag beyond the columns is left out here; the run refuses it.
void index_penalized(Problem& pr) {
  const arma::uword p = static_cast<arma::uword>(pr.p);
  pr.pen_pos.assign(p, -1);
  for (arma::uword k = 0; k < pr.pen_idx.n_elem; ++k) {
    if (pr.pen_idx[k] < p) pr.pen_pos[pr.pen_idx[k]] = static_cast<long>(k);
  }
}

void problem_from_data(Problem& pr, arma::mat Y, arma::mat X, const arma::vec& beta_hat,
                       const arma::Col<unsigned int>& penalize, int prior_type,
                       Rcpp::Nullable<Rcpp::Function> user_prior_function, double s0,
                       double nu0) {
  pr.n = X.n_rows;
  pr.p = X.n_cols;
  // The draws are returned on the data's scale.
  pr.sdy = arma::as_scalar(arma::stddev(Y));
  pr.sdx = arma::stddev(X);
  Y = scaling(Y);
  X = scaling(X);
  pr.YtY = arma::trans(Y) * Y;
  pr.YtX = arma::trans(Y) * X;
  pr.XtX = arma::trans(X) * X;
  pr.pen_idx = arma::find(penalize > 0);
  index_penalized(pr);
  pr.ones = arma::ones<arma::vec>(pr.p);

  pr.xtx_inv_root = xtx_inverse_root(pr.XtX);

  pr.beta_hat = beta_hat;
  pr.prior_type = prior_type;
  pr.user_prior_function = user_prior_function;
  pr.s0 = s0;
  pr.nu0 = nu0;
  // The intercept is held at the centre of the data.
  pr.noise_df = static_cast<double>(pr.n);
  // The routine's results are fixed to the last bit: NaN log priors and the
  // horseshoe's own form stay as they are.
  pr.nan_prior_as_minus_inf = false;
  pr.stable_horseshoe = false;
}

namespace {

const char* const data_elements[] = {"XtX", "Xty",    "yty",    "n",      "beta_hat",
                                     "X",   "y",      "trials", "offset", "weights"};
const char* const control_elements[] = {
    "beta", "sigma", "tau", "penalize", "prior", "prior_fun", "s0", "nu0", "tau_scale",
    "n_draws", "burn", "thin", "beta_update", "tau_update", "tau_step", "tau_target",
    "progress", "block_size", "block_passes", "block_sweep", "block_repeats", "prior_terms", "family", "df",
    "slab_scale", "intercept_scale", "intercept", "collapsed", "collapsed_threshold", "newton", "joint_intercept", "block_newton", "eta_scale", "scale", "xbar", "keep"};

// A list with names, each of them one of `known`.
Rcpp::List named_list(SEXP x, const char* what, const char* const* known, std::size_t n_known) {
  if (TYPEOF(x) != VECSXP) throw control_error(tfm::format("`%s` must be a list.", what));
  Rcpp::List l(x);
  SEXP nm = Rf_getAttrib(x, R_NamesSymbol);
  if (XLENGTH(x) > 0 && Rf_isNull(nm)) {
    throw control_error(tfm::format("`%s` must be a list with names.", what));
  }
  for (R_xlen_t i = 0; i < XLENGTH(x); ++i) {
    const std::string name = CHAR(STRING_ELT(nm, i));
    bool found = false;
    for (std::size_t k = 0; k < n_known && !found; ++k) found = name == known[k];
    if (!found) {
      std::string all;
      for (std::size_t k = 0; k < n_known; ++k) all += (k ? ", " : "") + std::string(known[k]);
      throw control_error(tfm::format("`%s` has an element \"%s\" that the run does not use; "
                                      "its elements are %s.", what, name, all));
    }
  }
  return l;
}

bool has(const Rcpp::List& l, const char* name) { return l.containsElementNamed(name); }

// Element `name` of list `what` as a T, or a control_error that names it.
template <typename T>
T element(const Rcpp::List& l, const char* what, const char* name) {
  if (!has(l, name)) throw control_error(tfm::format("`%s` has no element `%s`.", what, name));
  try {
    return checked_as<T>(l[name]);
  } catch (std::exception& ex) {
    throw control_error(tfm::format("`%s$%s`: %s", what, name, ex.what()));
  }
}

double number(const Rcpp::List& l, const char* what, const char* name) {
  return element<double>(l, what, name);
}

// A setting that must be finite and at least lo (above lo when strict).
double bounded(const Rcpp::List& l, const char* name, double lo, bool strict) {
  const double v = number(l, "control", name);
  if (!R_FINITE(v) || v < lo || (strict && v == lo)) {
    throw control_error(tfm::format("`control$%s` must be a finite number %s %g, not %g.",
                                    name, strict ? "above" : "of at least", lo, v));
  }
  return v;
}

int whole(const Rcpp::List& l, const char* name) { return element<int>(l, "control", name); }

// A positive scale that may be infinite (absent: infinite).
double scale_or_inf(const Rcpp::List& l, const char* name, const char* inf_means) {
  if (!has(l, name)) return R_PosInf;
  const double v = number(l, "control", name);
  if (ISNAN(v) || !(v > 0)) {
    throw control_error(tfm::format("`control$%s` must be a positive number or Inf (%s), "
                                    "not %g.", name, inf_means, v));
  }
  return v;
}

// A vector of n finite values of data element `name`, or `fill` when absent or NULL.
arma::vec per_row(const Rcpp::List& data, const char* name, arma::uword n, double fill) {
  if (!has(data, name) || Rf_isNull(data[name])) return arma::vec(n, arma::fill::value(fill));
  const arma::vec v = element<arma::vec>(data, "data", name);
  if (v.n_elem != n) {
    throw control_error(tfm::format("`data$%s` must have one value per row (%d), not %d.", name,
                                    static_cast<int>(n), static_cast<int>(v.n_elem)));
  }
  if (!v.is_finite()) throw control_error(tfm::format("`data$%s` must be finite.", name));
  return v;
}

bool is_whole(double v) { return v == std::floor(v); }

// The family's data and settings, after the design and the response are read.
void family_from_lists(Problem& pr, RunSettings& run, const Rcpp::List& data,
                       const Rcpp::List& control) {
  const char* fam = family_names[pr.family].c_str();
  const arma::uword n = pr.X.n_rows;
  if (pr.family != family_binomial && has(data, "trials") && !Rf_isNull(data["trials"])) {
    throw control_error(tfm::format("`data$trials` belongs to the binomial family, not the %s "
                                    "family; leave it out.", fam));
  }
  if (pr.family != family_student && has(data, "weights") && !Rf_isNull(data["weights"])) {
    throw control_error(tfm::format("`data$weights` (precision weights) belong to the student "
                                    "family, not the %s family; leave them out.", fam));
  }
  if (pr.family == family_gaussian) {
    if (has(data, "offset") && !Rf_isNull(data["offset"])) {
      throw control_error("`data$offset` is used by the binomial and student families only; "
                          "subtract it from the response of a gaussian fit.");
    }
    if (R_FINITE(scale_or_inf(control, "intercept_scale", "a flat prior"))) {
      throw control_error("`control$intercept_scale` must be Inf for the gaussian family, "
                          "whose intercept is integrated out under a flat prior.");
    }
    return;
  }
  if (!pr.resid_form) {
    throw control_error(tfm::format("The %s family runs on the design itself: give `data$X` and "
                                    "`data$y`, with `data$XtX` absent or NULL.", fam));
  }
  if (pr.beta_method != beta_coordinate && pr.beta_method != beta_blocked) {
    throw control_error(tfm::format("`control$beta_update` must be \"coordinate\" or "
                                    "\"blocked\" for the %s family, not \"%s\".", fam,
                                    beta_update_names[pr.beta_method]));
  }
  pr.offset = per_row(data, "offset", n, 0.0);
  const double s = scale_or_inf(control, "intercept_scale", "a flat prior");
  pr.intercept_prec = R_FINITE(s) ? 1.0 / (s * s) : 0.0;
  if (has(control, "intercept")) {
    run.intercept_start = number(control, "control", "intercept");
    if (!R_FINITE(run.intercept_start)) {
      throw control_error("`control$intercept` (the intercept's start) must be finite.");
    }
  }
  // The intercept is a sampled coefficient.
  pr.noise_df = static_cast<double>(pr.n);
  if (pr.family == family_binomial) {
    pr.trials = per_row(data, "trials", n, 1.0);
    for (arma::uword i = 0; i < n; ++i) {
      const double m = pr.trials[i];
      if (!(m >= 1 && is_whole(m) && m <= INT_MAX)) {
        throw control_error(tfm::format("`data$trials` must be whole numbers of at least 1; "
                                        "row %d has %g.", static_cast<int>(i) + 1, m));
      }
      const double y = pr.y[i];
      if (!(y >= 0 && y <= m && is_whole(y))) {
        throw control_error(tfm::format("`data$y` must be counts of successes, whole numbers "
                                        "from 0 to the trials; row %d has %g of %g.",
                                        static_cast<int>(i) + 1, y, m));
      }
    }
    pr.kappa = pr.y - 0.5 * pr.trials;
  } else {
    if (!has(control, "df")) {
      throw control_error("The student family needs `control$df`, its degrees of freedom.");
    }
    pr.df = number(control, "control", "df");
    if (!(R_FINITE(pr.df) && pr.df > 0)) {
      throw control_error(tfm::format("`control$df` must be a positive finite number of degrees "
                                      "of freedom, not %g.", pr.df));
    }
    pr.obs_weights = per_row(data, "weights", n, 1.0);
    if (!arma::all(pr.obs_weights > 0)) {
      throw control_error("`data$weights` must be positive: give rows of weight 0 no row at all.");
    }
    if (!(run.sigma_start > 0)) {
      throw control_error("`control$sigma` (the start of the noise scale) must be positive for "
                          "the student family.");
    }
  }
}

}  // namespace

void problem_from_stats(Problem& pr, RunSettings& run, SEXP data_r, SEXP control_r) {
  const Rcpp::List data = named_list(data_r, "data", data_elements,
                                     sizeof(data_elements) / sizeof(data_elements[0]));
  const Rcpp::List control = named_list(control_r, "control", control_elements,
                                        sizeof(control_elements) / sizeof(control_elements[0]));
  const double n = number(data, "data", "n");
  if (!(n >= 2 && n <= INT_MAX)) {
    throw control_error(tfm::format("`data$n` must be a count of at least 2 observations, "
                                    "not %g.", n));
  }
  pr.family = has(control, "family") ? code_of(family_names, control["family"], "family")
                                     : static_cast<int>(family_gaussian);
  if (!has(data, "XtX") || Rf_isNull(data["XtX"])) {
    // Residual form: the standardized design and response, X'X never formed.
    pr.resid_form = true;
    // A view of R's standardized design rather than a copy: at p >> n it is
    // the largest input, and each chain's worker process would copy it. The
    // run only reads it.
    SEXP xr = has(data, "X") ? static_cast<SEXP>(data["X"]) : R_NilValue;
    if (TYPEOF(xr) == REALSXP && Rf_isMatrix(xr)) {
      pr.X.~Mat();
      new (&pr.X) arma::mat(REAL(xr), Rf_nrows(xr), Rf_ncols(xr), false, true);
    } else {
      pr.X = element<arma::mat>(data, "data", "X");
    }
    pr.y = element<arma::vec>(data, "data", "y");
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
    pr.XtX = element<arma::mat>(data, "data", "XtX");
    pr.YtX = arma::trans(element<arma::vec>(data, "data", "Xty"));
    pr.YtY = arma::mat(1, 1, arma::fill::value(number(data, "data", "yty")));
    pr.p = pr.XtX.n_cols;
    pr.xtx_diag = pr.XtX.diag();
  }
  // Finite inputs can still overflow in the products above.
  if (!pr.YtX.is_finite() || !pr.YtY.is_finite() || !pr.xtx_diag.is_finite() ||
      (!pr.resid_form && !pr.XtX.is_finite())) {
    throw control_error(pr.resid_form
                            ? "`data$X` and `data$y` must be finite, and so their products."
                            : "`data$XtX`, `data$Xty` and `data$yty` must be finite.");
  }
  pr.n = static_cast<int>(n);
  // The intercept is integrated out.
  pr.noise_df = n - 1.0;
  pr.beta_hat = element<arma::vec>(data, "data", "beta_hat");
  // The draws stay standardized: R brings them back to the data's scale.
  pr.sdy = 1.0;
  // Any prior function a user gives may fail at some coefficients: NaN is
  // taken as outside the support, and the horseshoe must not overflow at the
  // extreme scales the updates try.
  pr.nan_prior_as_minus_inf = true;
  pr.stable_horseshoe = true;

  if (!pr.beta_hat.is_finite()) throw control_error("`data$beta_hat` must be finite.");
  run.beta_start = element<arma::vec>(control, "control", "beta");
  if (!run.beta_start.is_finite()) throw control_error("`control$beta` must be finite.");
  // 0 for a fit that is exact to the last bit.
  run.sigma_start = bounded(control, "sigma", 0.0, false);
  run.tau = bounded(control, "tau", 0.0, true);
  const arma::vec flags = element<arma::vec>(control, "control", "penalize");
  if (flags.has_nan()) throw control_error("`control$penalize` must be 0/1 flags, not NA.");
  pr.pen_idx = arma::find(flags != 0);
  index_penalized(pr);
  if (!has(control, "prior_fun")) throw control_error("`control` has no element `prior_fun`.");
  SEXP fun = control["prior_fun"];
  if (!Rf_isNull(fun) && !Rf_isFunction(fun)) {
    throw control_error("`control$prior_fun` must be NULL or a function.");
  }
  pr.user_prior_function = Rcpp::Nullable<Rcpp::Function>(fun);
  // A user prior given term by term (user_prior_terms.h); absent or NULL: none.
  if (has(control, "prior_terms")) {
    pr.prior_terms = control["prior_terms"];
    if (!Rf_isNull(pr.prior_terms) && !Rf_isFunction(pr.prior_terms)) {
      throw control_error("`control$prior_terms` must be NULL or a function.");
    }
  }
  if (!has(control, "prior")) throw control_error("`control` has no element `prior`.");
  // A prior function takes the place of the built-in prior, whose code then
  // stays at that of the horseshoe.
  pr.prior_type = Rf_isNull(fun) ? code_of(prior_names, control["prior"], "prior") + 1 : 1;
  pr.s0 = bounded(control, "s0", 0.0, false);
  pr.nu0 = bounded(control, "nu0", 0.0, false);
  pr.tau_scale = bounded(control, "tau_scale", 0.0, true);
  run.nsamps = whole(control, "n_draws");
  run.burn = whole(control, "burn");
  run.thin = whole(control, "thin");
  if (!has(control, "beta_update")) throw control_error("`control` has no element `beta_update`.");
  pr.beta_method = code_of(beta_update_names, control["beta_update"], "beta_update");
  if (!has(control, "tau_update")) throw control_error("`control` has no element `tau_update`.");
  TauControl& tc = run.tau_control;
  tc.method = code_of(tau_update_names, control["tau_update"], "tau_update");
  tc.step = number(control, "control", "tau_step");
  if (!ISNAN(tc.step) && !(R_FINITE(tc.step) && tc.step > 0)) {
    throw control_error("`control$tau_step` must be NA (a step chosen from the number of "
                        "penalized terms) or a positive finite number.");
  }
  // 0.44 unless a test asks for another target.
  if (has(control, "tau_target")) {
    tc.target = number(control, "control", "tau_target");
    if (!(tc.target > 0 && tc.target < 1)) {
      throw control_error("`control$tau_target` must lie strictly between 0 and 1.");
    }
  }
  run.progress = element<bool>(control, "control", "progress");
  // The blocked update's plan: block cap, passes, a sweep first (optional).
  if (has(control, "block_size")) run.block_size = whole(control, "block_size");
  if (has(control, "block_passes")) pr.blocks.passes = whole(control, "block_passes");
  if (has(control, "block_sweep")) pr.blocks.sweep = element<bool>(control, "control", "block_sweep");
  if (has(control, "block_repeats")) pr.blocks.repeats = whole(control, "block_repeats");

  pr.slab_scale = scale_or_inf(control, "slab_scale", "no slab");
  if (R_FINITE(pr.slab_scale)) {
    // The slab's normalizing constant is known for the built-in priors only.
    if (!Rf_isNull(fun) || !Rf_isNull(pr.prior_terms)) {
      throw control_error("`control$slab_scale` must be Inf with a prior function or prior "
                          "terms: the slab needs a built-in prior.");
    }
    pr.slab_prec = 1.0 / (pr.slab_scale * pr.slab_scale);
  }
  // A binomial run on separable data: the scale move and the large
  // coefficients on the logistic likelihood itself (family.cpp).
  if (has(control, "collapsed")) {
    pr.collapsed = element<bool>(control, "control", "collapsed");
  }
  if (has(control, "collapsed_threshold")) {
    pr.collapsed_threshold = bounded(control, "collapsed_threshold", 0.0, true);
  }
  // The binomial Newton move (family.cpp): by default with the coordinate
  // sweep only. With the blocked draw (correlated columns) it cost more
  // than it gave: on AR(0.9) (500, 100) the median min ESS over six seeds
  // fell from 1303 to 1017 at the same time per call, as the large
  // coefficients are held by their correlated small neighbours; on
  // MASS::Pima.tr (blocked, the block the intercept alone) it gave 1.15x.
  // Off too by default with the collapsed draws (separable data): on a
  // (200, 1000) design it helped one seed of three and on another left the
  // chains apart on tau. R asks for it where the data are only nearly
  // separable at n > p (R/family.R).
  pr.newton = has(control, "newton") ? element<bool>(control, "control", "newton")
                                     : pr.beta_method != beta_blocked && !pr.collapsed;
  // The binomial moves of family.cpp that mix the intercept and the size
  // of the linear predictor, all on by default; FALSE turns one off, for
  // tests and benchmarks.
  if (has(control, "joint_intercept")) {
    pr.joint_intercept = element<bool>(control, "control", "joint_intercept");
  }
  if (has(control, "block_newton")) {
    pr.block_newton = element<bool>(control, "control", "block_newton");
  }
  if (has(control, "eta_scale")) pr.eta_scale = element<bool>(control, "control", "eta_scale");
  family_from_lists(pr, run, data, control);
}

}  // namespace quorvel_impl
