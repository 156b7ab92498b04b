// Column standardization of the response and the design.
#include "quorvel.h"

namespace quorvel_impl {

arma::mat scaling(arma::mat X) {
  arma::mat out = X;
  // Without columns there is nothing to scale, and Armadillo's row views of
  // an empty matrix bind references to its null memory.
  if (X.n_cols == 0) return out;
  arma::rowvec mu = arma::mean(X, 0);
  arma::rowvec sd = arma::stddev(X, 0, 0);
  const int n = X.n_rows;
  for (int i = 0; i < n; ++i) {
    out.row(i) = (X.row(i) - mu) / sd;
  }
  return out;
}

}  // namespace quorvel_impl
