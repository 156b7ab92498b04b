// The log prior of the penalized coefficients: built-in densities or a user's R function.
#include "quorvel.h"
#include "prior_terms.h"
#include "slab.h"
#include "user_prior_terms.h"

namespace quorvel_impl {

namespace {

// Each built-in prior is a term per standardized coefficient u = beta / scale
// and a way to combine the sum S of the terms with L, the sum of the log
// scales. The constants of the densities are left out; only differences of
// log priors at the same number of coefficients are ever used.
struct Horseshoe {
  // log(log(1 + 2/u^2)) on the rounded value of 1 + 2/u^2, not a log1p: this
  // fixes the value far in the tails (-Inf once 2/u^2 is below half an ulp).
  static double term(double u) { return std::log(std::log(2.0 / std::pow(u, 2.0) + 1.0)); }
  static double combine(double S, double L) { return S - L; }
};
struct DoubleExp {
  static double term(double u) { return -std::abs(u); }
  static double combine(double S, double L) { return S - L; }
};
struct Normal {
  static double term(double u) { return std::pow(u, 2.0); }
  static double combine(double S, double L) { return (S * -0.5) - L; }
};
struct Cauchy {
  static double term(double u) { return std::log(std::pow(u, 2.0) + 1.0); }
  static double combine(double S, double L) { return (-S) - L; }
};

// beta_pen may be a row, a column or empty; other shapes and a scale of
// another length fail with Armadillo's errors.
template <typename Prior>
double log_prior(const arma::mat& beta_pen, const arma::vec& scale) {
  arma::vec t = arma::conv_to<arma::vec>::from(beta_pen) / scale;
  t.transform(Prior::term);
  const double S = arma::accu(t);
  const double L = arma::accu(arma::log(scale));
  return Prior::combine(S, L);
}

// The sampler's evaluations, where every scale is the same t, without the
// temporaries of log_prior: the same operations on the same values
// in the same order, so the results are bitwise theirs. Sums follow accu():
// even positions in one accumulator, odd ones in another, the last odd-count
// element in the first, then the two added.
template <typename Prior>
inline double log_prior_common_scale(const double* b, arma::uword m, double t) {
  double acc1 = 0.0;
  double acc2 = 0.0;
  arma::uword j;
  for (j = 1; j < m; j += 2) {
    acc1 += Prior::term(b[j - 1] / t);
    acc2 += Prior::term(b[j] / t);
  }
  if ((j - 1) < m) acc1 += Prior::term(b[j - 1] / t);
  const double S = acc1 + acc2;
  // accu(log(scale)) for m equal scales: both accumulators see the same
  // sequence of additions, so one log and m / 2 additions give it exactly.
  const double lt = std::log(t);
  double half = 0.0;
  for (arma::uword k = 0; k < m / 2; ++k) half += lt;
  double L = half;
  if (m % 2 == 1) L += lt;
  return Prior::combine(S, L + half);
}

}  // namespace

double log_horseshoe_approx_prior(arma::mat beta_pen, arma::vec scale) {
  return log_prior<Horseshoe>(beta_pen, scale);
}

double log_double_exp_prior(arma::mat beta_pen, arma::vec scale) {
  return log_prior<DoubleExp>(beta_pen, scale);
}

double log_normal_prior(arma::mat beta_pen, arma::vec scale) {
  return log_prior<Normal>(beta_pen, scale);
}

double log_cauchy_prior(arma::mat beta_pen, arma::vec scale) {
  return log_prior<Cauchy>(beta_pen, scale);
}

double betaprior(arma::mat beta_pen, arma::vec scale, int prior_type,
                 Rcpp::Nullable<Rcpp::Function> user_prior_function) {
  if (user_prior_function.isNull()) {
    switch (prior_type) {
      case 1: return log_horseshoe_approx_prior(beta_pen, scale);
      case 2: return log_double_exp_prior(beta_pen, scale);
      case 3: return log_normal_prior(beta_pen, scale);
      case 4: return log_cauchy_prior(beta_pen, scale);
      default:
        Rprintf("Wrong input of prior types.\n");
        return 0.0;
    }
  }
  // Checked at every call: a wrong object surfaces at the first evaluation.
  Rcpp::Function fun(user_prior_function.get());
  Rcpp::Shield<SEXP> beta_r(Rcpp::wrap(beta_pen));
  Rcpp::Shield<SEXP> scale_r(Rcpp::wrap(scale));
  Rcpp::Shield<SEXP> call(Rf_lang3(fun, beta_r, scale_r));
  // The run's draws live in the generator state loaded at entry; R code reloads
  // .Random.seed before it draws, so hand the state over and take it back,
  // or the function would replay numbers the sampler has already used.
  PutRNGstate();
  double out = 0.0;
  // The function's value is converted inside too: a coercion warning that a
  // handler turns into an exit must not skip the run's clean-up.
  unwind_safe([&]() {
    Rcpp::Shield<SEXP> value(Rcpp::Rcpp_eval(call, R_GlobalEnv));
    GetRNGstate();
    out = checked_as<double>(value);
  });
  return out;
}

double prior_at(const Problem& pr, const arma::mat& beta_pen, double t) {
  // The sampler passes the m penalized coefficients as a column; anything
  // else, and penalized positions beyond the p scales (pen_idx ascends), takes
  // the general path with its size and index errors.
  const arma::uword m_idx = pr.pen_idx.n_elem;
  if (pr.user_prior_function.isNull() && beta_pen.n_elem == m_idx &&
      (beta_pen.n_cols == 1 || m_idx == 0) &&
      (m_idx == 0 || pr.pen_idx[m_idx - 1] < pr.ones.n_elem)) {
    const double* b = beta_pen.memptr();
    const arma::uword m = beta_pen.n_elem;
    switch (pr.prior_type) {
      case 1: return log_prior_common_scale<Horseshoe>(b, m, t);
      case 2: return log_prior_common_scale<DoubleExp>(b, m, t);
      case 3: return log_prior_common_scale<Normal>(b, m, t);
      case 4: return log_prior_common_scale<Cauchy>(b, m, t);
      default:
        break;  // betaprior prints its message
    }
  }
  arma::vec scale = pr.ones.elem(pr.pen_idx) * t;
  return betaprior(beta_pen, scale, pr.prior_type, pr.user_prior_function);
}

double prior_eval(SamplerState& st, const Problem& pr, const arma::mat& beta_pen, double t) {
  // A user prior given term by term: one call on all m coefficients.
  if (!Rf_isNull(pr.prior_terms)) return prior_terms_eval(st, pr, beta_pen, t);
  if (!pr.nan_prior_as_minus_inf && !pr.stable_horseshoe) return prior_at(pr, beta_pen, t);
  double lp;
  if (pr.stable_horseshoe && pr.user_prior_function.isNull() && pr.prior_type == 1 &&
      beta_pen.n_cols <= 1) {
    // The same terms and sum of log scales, with fewer logarithms.
    const arma::uword m = beta_pen.n_elem;
    lp = horseshoe_log_sum(beta_pen.memptr(), m, t) - static_cast<double>(m) * std::log(t);
  } else {
    lp = prior_at(pr, beta_pen, t);
  }
  // The slab (built-in priors only): its Gaussian factor and normalization.
  if (pr.slab_prec > 0.0) {
    lp += slab_log_terms(pr.prior_type, beta_pen.memptr(), beta_pen.n_elem, t, pr.slab_scale);
  }
  if (pr.nan_prior_as_minus_inf && std::isnan(lp)) {
    // Built-in terms give NaN only at a scale of 0 or infinity (an
    // independence proposal that under- or overflowed): outside the support,
    // and no fault of the user's to report.
    if (!pr.user_prior_function.isNull()) ++st.nan_prior;
    return R_NegInf;
  }
  return lp;
}

}  // namespace quorvel_impl
