// The sufficient statistics of the regression, in a few passes over the rows
// and without a copy of the design: column means, centred (weighted)
// cross-products, and from them the standardized X'X, X'y and y'y.
#include <cmath>
#include "quorvel.h"

namespace quorvel_impl {

namespace {

// Powers of two that bring each column's largest magnitude near 1, so that
// squares and sums neither overflow nor underflow whatever the data's scale;
// multiplying by them is exact.
double unit_power(double maxabs) {
  if (!(maxabs > 0) || !R_FINITE(maxabs)) return 1.0;
  int e;
  std::frexp(maxabs, &e);
  // Below 2^-1000 (subnormal columns) 2^-e itself would overflow: such a
  // column is brought up to about 2^-1000 times its size instead.
  return std::ldexp(1.0, -std::max(e, -1000));
}

const arma::uword block_rows = 2048;

}  // namespace

Rcpp::List cross_products(SEXP x_r, SEXP y_r, SEXP w_r) {
  if (!Rf_isMatrix(x_r) || TYPEOF(x_r) != REALSXP || TYPEOF(y_r) != REALSXP ||
      (!Rf_isNull(w_r) && TYPEOF(w_r) != REALSXP)) {
    Rcpp::stop("The design must be a double matrix, the response and weights double vectors.");
  }
  const arma::uword n = Rf_nrows(x_r);
  const arma::uword p = Rf_ncols(x_r);
  const bool weighted = !Rf_isNull(w_r);
  if (static_cast<arma::uword>(XLENGTH(y_r)) != n ||
      (weighted && static_cast<arma::uword>(XLENGTH(w_r)) != n)) {
    Rcpp::stop("The design, the response and the weights must have the same number of rows.");
  }
  if (n < 2) Rcpp::stop("At least two observations are needed, not %d.", static_cast<int>(n));
  if (weighted) {
    // Negative weights have no meaning, and fewer than two positive ones
    // leave no spread to standardize by.
    const double* wp = REAL(w_r);
    arma::uword pos = 0;
    for (arma::uword i = 0; i < n; ++i) {
      if (wp[i] < 0) Rcpp::stop("Weight %d is negative (%g); weights must be 0 or more.",
                                static_cast<double>(i) + 1, wp[i]);
      if (wp[i] > 0) ++pos;
    }
    if (pos < 2) {
      Rcpp::stop("At least two observations of positive weight are needed, not %d.",
                 static_cast<int>(pos));
    }
  }
  // Views of R's memory: nothing here writes to them.
  const arma::mat X(REAL(x_r), n, p, false, true);
  const arma::vec y(REAL(y_r), n, false, true);
  arma::vec w = weighted ? arma::vec(REAL(w_r), n, false, true) : arma::vec();

  // Pass 1: extremes, for constant columns, non-finite values and the scales.
  arma::rowvec lo(p), hi(p);
  bool finite = y.is_finite() && (!weighted || w.is_finite());
  for (arma::uword j = 0; j < p; ++j) {
    const double* c = X.colptr(j);
    double a = c[0], b = c[0];
    for (arma::uword i = 0; i < n; ++i) {
      if (!R_FINITE(c[i])) finite = false;
      a = std::min(a, c[i]);
      b = std::max(b, c[i]);
    }
    lo[j] = a;
    hi[j] = b;
  }
  if (!finite) return Rcpp::List::create(Rcpp::Named("finite") = false);
  arma::vec sx(p);
  for (arma::uword j = 0; j < p; ++j) sx[j] = unit_power(std::max(std::abs(lo[j]), std::abs(hi[j])));
  const double sy = unit_power(arma::abs(y).max());

  // Pass 2: (weighted) means of the scaled columns.
  const double sw = weighted ? arma::accu(w) : static_cast<double>(n);
  arma::vec xbar(p);
  double ybar;
  if (weighted) {
    for (arma::uword j = 0; j < p; ++j) xbar[j] = arma::dot(X.col(j) * sx[j], w) / sw;
    ybar = arma::dot(y * sy, w) / sw;
  } else {
    for (arma::uword j = 0; j < p; ++j) xbar[j] = arma::mean(X.col(j)) * sx[j];
    ybar = arma::mean(y) * sy;
  }

  // Pass 3: centred cross-products, block by block of rows.
  arma::mat S(p, p, arma::fill::zeros);
  arma::vec sxy(p, arma::fill::zeros);
  double syy = 0.0;
  arma::mat B;
  arma::vec yb;
  for (arma::uword r0 = 0; r0 < n; r0 += block_rows) {
    const arma::uword r1 = std::min(n, r0 + block_rows) - 1;
    B = X.rows(r0, r1);
    yb = y.subvec(r0, r1) * sy - ybar;
    for (arma::uword j = 0; j < p; ++j) B.col(j) = B.col(j) * sx[j] - xbar[j];
    if (weighted) {
      const arma::vec rw = arma::sqrt(w.subvec(r0, r1));
      B.each_col() %= rw;
      yb %= rw;
    }
    S += B.t() * B;
    sxy += B.t() * yb;
    syy += arma::dot(yb, yb);
    if ((r0 / block_rows) % 64 == 63) Rcpp::checkUserInterrupt();
  }

  // Standardized scale: unit (weighted) standard deviation, the weights taken
  // relative to their mean so that equal weights change nothing.
  const double npos = weighted ? static_cast<double>(arma::accu(w > 0)) : static_cast<double>(n);
  const double denom = sw * (npos - 1.0) / npos;
  arma::vec sd_scaled = arma::sqrt(S.diag() / denom);
  const double sdy_scaled = std::sqrt(syy / denom);
  arma::mat XtX = S;
  XtX.each_col() /= sd_scaled;
  XtX.each_row() /= sd_scaled.t();
  const arma::vec Xty = (sxy / sd_scaled) / sdy_scaled;
  const double yty = syy / (sdy_scaled * sdy_scaled);

  const arma::vec xbar_data = xbar / sx;
  const arma::vec sdx_data = sd_scaled / sx;
  arma::Col<int> constant(p);
  for (arma::uword j = 0; j < p; ++j) constant[j] = lo[j] == hi[j];
  return Rcpp::List::create(
      Rcpp::Named("finite") = true, Rcpp::Named("n") = npos, Rcpp::Named("sum_w") = sw,
      Rcpp::Named("xbar") = Rcpp::NumericVector(xbar_data.begin(), xbar_data.end()),
      Rcpp::Named("ybar") = ybar / sy,
      Rcpp::Named("sdx") = Rcpp::NumericVector(sdx_data.begin(), sdx_data.end()),
      Rcpp::Named("sdy") = sdy_scaled / sy,
      Rcpp::Named("constant") = Rcpp::LogicalVector(constant.begin(), constant.end()),
      Rcpp::Named("XtX") = XtX, Rcpp::Named("Xty") = Rcpp::NumericVector(Xty.begin(), Xty.end()),
      Rcpp::Named("yty") = yty);
}

}  // namespace quorvel_impl

namespace quorvel_impl {

// The moments of one chunk of rows, for the pairwise merging in R/sources.R:
// over the rows of positive weight, their number and total weight, the
// (weighted) means of the columns `cols` of x and of y, each minus its
// `shift`, their centred cross-products, and the columns' ranges. Two passes
// over the rows and no copy of the chunk; what rounding leaves of the
// centred sums is removed at the end, so the centring is exact.
Rcpp::List chunk_moments(SEXP x_r, SEXP cols_r, SEXP y_r, SEXP w_r, SEXP shift_r) {
  if (!Rf_isMatrix(x_r) || TYPEOF(x_r) != REALSXP || TYPEOF(cols_r) != INTSXP ||
      TYPEOF(y_r) != REALSXP || (!Rf_isNull(w_r) && TYPEOF(w_r) != REALSXP) ||
      TYPEOF(shift_r) != REALSXP) {
    Rcpp::stop("The chunk must be a double matrix, integer columns, a double response, "
               "weights and shift.");
  }
  const arma::uword n = Rf_nrows(x_r);
  const arma::uword ncx = Rf_ncols(x_r);
  const arma::uword p = XLENGTH(cols_r);
  const arma::uword k = p + 1;
  const bool weighted = !Rf_isNull(w_r);
  if (static_cast<arma::uword>(XLENGTH(y_r)) != n ||
      (weighted && static_cast<arma::uword>(XLENGTH(w_r)) != n) ||
      static_cast<arma::uword>(XLENGTH(shift_r)) != k) {
    Rcpp::stop("The chunk's design, response, weights and shift do not match.");
  }
  std::vector<const double*> col(k);
  const int* cols = INTEGER(cols_r);
  for (arma::uword j = 0; j < p; ++j) {
    if (cols[j] < 1 || static_cast<arma::uword>(cols[j]) > ncx) Rcpp::stop("Column out of range.");
    col[j] = REAL(x_r) + static_cast<R_xlen_t>(cols[j] - 1) * static_cast<R_xlen_t>(n);
  }
  col[p] = REAL(y_r);
  const double* w = weighted ? REAL(w_r) : nullptr;
  const double* shift = REAL(shift_r);
  for (arma::uword j = 0; j < k; ++j) {
    if (!R_FINITE(shift[j])) Rcpp::stop("The shift must be finite.");
  }

  // The rows that count: those of positive weight.
  std::vector<arma::uword> rows;
  rows.reserve(n);
  for (arma::uword i = 0; i < n; ++i) {
    if (!weighted || w[i] > 0) rows.push_back(i);
  }
  const arma::uword m = rows.size();
  if (m == 0) return Rcpp::List::create(Rcpp::Named("n") = 0.0);

  // Pass 1: finiteness, ranges and the (weighted) sums of the shifted values.
  arma::vec lo(k), hi(k), mu(k, arma::fill::zeros);
  Rcpp::LogicalVector nonfinite(k);
  double sw = 0.0;
  for (arma::uword r = 0; r < m; ++r) sw += weighted ? w[rows[r]] : 1.0;
  for (arma::uword j = 0; j < k; ++j) {
    const double* c = col[j];
    double a = R_PosInf, b = R_NegInf, s = 0.0;
    bool ok = true;
    for (arma::uword r = 0; r < m; ++r) {
      const double v = c[rows[r]];
      if (!R_FINITE(v)) ok = false;
      a = std::min(a, v);
      b = std::max(b, v);
      s += (weighted ? w[rows[r]] : 1.0) * (v - shift[j]);
    }
    nonfinite[j] = !ok;
    lo[j] = a;
    hi[j] = b;
    mu[j] = s / sw;
  }
  if (Rcpp::is_true(Rcpp::any(nonfinite))) {
    return Rcpp::List::create(Rcpp::Named("n") = static_cast<double>(m),
                              Rcpp::Named("nonfinite") = nonfinite);
  }

  // Pass 2: centred cross-products, block by block of rows.
  arma::mat S(k, k, arma::fill::zeros);
  arma::rowvec resid(k, arma::fill::zeros);
  arma::mat B;
  arma::vec rw;
  for (arma::uword r0 = 0; r0 < m; r0 += block_rows) {
    const arma::uword len = std::min(m, r0 + block_rows) - r0;
    B.set_size(len, k);
    rw.set_size(len);
    for (arma::uword r = 0; r < len; ++r) rw[r] = weighted ? std::sqrt(w[rows[r0 + r]]) : 1.0;
    for (arma::uword j = 0; j < k; ++j) {
      const double* c = col[j];
      double* out = B.colptr(j);
      // Shift first, then centre: shift + mu would round at the scale of the
      // data, where a mean far from 0 keeps few digits of the spread.
      const double s = shift[j], mj = mu[j];
      for (arma::uword r = 0; r < len; ++r) out[r] = ((c[rows[r0 + r]] - s) - mj) * rw[r];
    }
    S += B.t() * B;
    resid += rw.t() * B;
    if ((r0 / block_rows) % 64 == 63) Rcpp::checkUserInterrupt();
  }
  S -= resid.t() * resid / sw;
  mu += resid.t() / sw;
  return Rcpp::List::create(
      Rcpp::Named("n") = static_cast<double>(m), Rcpp::Named("sw") = sw,
      Rcpp::Named("mu") = Rcpp::NumericVector(mu.begin(), mu.end()), Rcpp::Named("M") = S,
      Rcpp::Named("lo") = Rcpp::NumericVector(lo.begin(), lo.end()),
      Rcpp::Named("hi") = Rcpp::NumericVector(hi.begin(), hi.end()));
}

}  // namespace quorvel_impl
