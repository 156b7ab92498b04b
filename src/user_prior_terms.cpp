// A user prior given term by term: the calls into R and the checks of
// what comes back.
#include <cmath>
#include "user_prior_terms.h"

namespace quorvel_impl {

TermsCall::TermsCall(SEXP fun) {
  unwind_safe([&]() { call_ = Rf_lang3(fun, R_NilValue, R_NilValue); });
}

double TermsCall::sum(SamplerState& st, const double* beta, arma::uword n, double t) {
  double out = 0.0;
  bool nan_term = false;
  SEXP call = call_;
  // The run's draws live in the generator state loaded at entry; R code
  // reloads .Random.seed before it draws, so hand the state over and take it
  // back, or the function would replay numbers the sampler has already used.
  PutRNGstate();
  unwind_safe([&]() {
    // Fresh argument vectors at every call: the function may keep them.
    // The call holds them, and the run holds the call.
    SEXP u = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n));
    SETCADR(call, u);
    double* pu = REAL(u);
    for (arma::uword i = 0; i < n; ++i) pu[i] = beta[i] / t;
    SETCADDR(call, Rf_ScalarReal(t));
    // Rf_eval directly, not Rcpp_eval's tryCatch (several times dearer than
    // a short function): unwind_safe turns an error into an exception and
    // lets the run re-raise the R condition as it was.
    Rcpp::Shield<SEXP> value(Rf_eval(call, R_GlobalEnv));
    GetRNGstate();
    const int type = TYPEOF(value);
    if (type != REALSXP && type != INTSXP && type != LGLSXP) {
      Rcpp::stop("`prior` (made by prior_terms()) must return a numeric vector of log "
                 "density terms, one per coefficient; it returned a %s.",
                 Rf_type2char(static_cast<SEXPTYPE>(type)));
    }
    if (static_cast<arma::uword>(Rf_xlength(value)) != n) {
      Rcpp::stop("`prior` (made by prior_terms()) must return one log density term per "
                 "coefficient: given %.0f value%s of `u` it returned %.0f.",
                 static_cast<double>(n), n == 1 ? "" : "s",
                 static_cast<double>(Rf_xlength(value)));
    }
    if (type == REALSXP) {
      const double* v = REAL(value);
      for (arma::uword i = 0; i < n; ++i) {
        if (std::isnan(v[i])) nan_term = true;
        out += v[i];
      }
    } else {
      const int* v = type == INTSXP ? INTEGER(value) : LOGICAL(value);
      for (arma::uword i = 0; i < n; ++i) {
        if (v[i] == NA_INTEGER) {
          nan_term = true;
        } else {
          out += static_cast<double>(v[i]);
        }
      }
    }
  });
  if (nan_term || std::isnan(out)) {
    ++st.nan_prior;
    return R_NegInf;
  }
  return out;
}

double prior_terms_eval(SamplerState& st, const Problem& pr, const arma::mat& beta_pen,
                        double t) {
  // Nothing penalized: an empty sum, whatever the function would say of no terms.
  if (beta_pen.n_elem == 0) return 0.0;
  TermsCall call(pr.prior_terms);
  return call.sum(st, beta_pen.memptr(), beta_pen.n_elem, t);
}

}  // namespace quorvel_impl
