// Column standardization of the response and the design.
#include "quorvel.h"

namespace quorvel_impl {

arma::mat scaling(arma::mat X) {
  arma::mat out = X;
  arma::rowvec mu = arma::mean(X, 0);
  arma::rowvec sd = arma::stddev(X, 0, 0);
  const int n = X.n_rows;
  for (int i = 0; i < n; ++i) {
    out.row(i) = (X.row(i) - mu) / sd;
  }
  return out;
}

}  // namespace quorvel_impl
