// A user prior given term by term, prior_terms(fun) in R: fun(u, tau) returns
// log p(beta_j | tau) for each u_j = beta_j / tau, and the log prior is their
// sum. The coordinate update calls it on one coefficient at a time, the
// global-scale updates on all of them at once.
#ifndef QUORVEL_USER_PRIOR_TERMS_H
#define QUORVEL_USER_PRIOR_TERMS_H

#include "quorvel.h"

namespace quorvel_impl {

// One reusable call fun(u, tau): built once per update, evaluated many times.
class TermsCall {
 public:
  explicit TermsCall(SEXP fun);
  // The sum of the terms at u = beta / t for the n values of beta. A NaN or
  // NA term (or a sum of +Inf and -Inf) gives -Inf and is counted in
  // st.nan_prior; a value of the wrong type or length stops the run.
  double sum(SamplerState& st, const double* beta, arma::uword n, double t);

 private:
  Rcpp::RObject call_;
};

// The log prior of the m penalized coefficients beta_pen at scale t, for
// prior_eval().
double prior_terms_eval(SamplerState& st, const Problem& pr, const arma::mat& beta_pen, double t);

// The coordinate update's log prior of one coefficient as a function of its
// value: its own term, one call on a scalar.
struct UserTerms {
  SamplerState& st;
  double tau;
  TermsCall call;
  UserTerms(SamplerState& st_, const Problem& pr, double tau_)
      : st(st_), tau(tau_), call(pr.prior_terms) {}
  double operator()(arma::uword, double x) { return call.sum(st, &x, 1, tau); }
  void commit(arma::uword, double) {}
};

}  // namespace quorvel_impl

#endif
