// The log prior of one coefficient as the coordinate-wise sweeps (the
// gaussian one and the weighted one of the other families) evaluate it.
#ifndef QUORVEL_SWEEP_TERMS_H
#define QUORVEL_SWEEP_TERMS_H

#include "quorvel.h"

namespace quorvel_impl {

// The log prior of coefficient j as a function of its value: one built-in
// term, or the user's joint log prior with that one coordinate changed.
template <typename Term>
struct BuiltinTerm {
  double tau;
  double operator()(arma::uword, double x) const { return Term::term(x / tau); }
  void commit(arma::uword, double) {}
};

struct UserJoint {
  SamplerState& st;
  const Problem& pr;
  arma::mat pen;  // the penalized coefficients, in pen_idx order
  double operator()(arma::uword k, double x) {
    const double keep = pen[k];
    pen[k] = x;
    const double lp = prior_eval(st, pr, pen, st.tau);
    pen[k] = keep;
    return lp;
  }
  void commit(arma::uword k, double x) { pen[k] = x; }
};

}  // namespace quorvel_impl

#endif
