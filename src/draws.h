// Where a chain's kept coefficients go: straight into the matrix that R keeps,
// on the data's scale, and for the coefficients whose draws are not kept,
// into summaries that stream (see draws.cpp).
#ifndef QUORVEL_DRAWS_H
#define QUORVEL_DRAWS_H

#include <memory>
#include <vector>
#include "quorvel.h"

namespace quorvel_impl {

// The grid of a summarized coefficient's histogram: `hist_bins` bins of
// u = asinh((x - centre) / spread) over [-hist_range, hist_range], log-spaced
// in the tails, so that heavy-tailed and spiked posteriors both resolve.
const int hist_bins = 128;
const double hist_range = 8.0;
// Batches per half-chain behind the effective sample sizes.
const int summary_batches = 64;
// Draws held to set a coefficient's grid before they are summarized.
const int grid_draws = 100;

// Running summaries of S coefficients over one chain of n draws, split in
// halves [0, n / 2) and [n / 2, n): per half the count, mean and sum of
// squares (exact), the histogram, and batch means of x - centre, of u and of
// the indicators of x at or below the 5 % and 95 % quantiles of the first
// draws.
class StreamSummaries {
 public:
  StreamSummaries(int n, int S);
  void add(const double* x);  // one draw of the S coefficients
  Rcpp::List result();        // what the parent pools over chains

 private:
  int n_, S_, h_, batch_, seen_ = 0;
  bool gridded_ = false;
  std::vector<double> held_;                    // first draws, draw-major
  std::vector<double> centre_, spread_, lo_, hi_;
  std::vector<double> mean_, m2_, sumu2_;       // [half * S + s]
  std::vector<unsigned int> hist_;              // [(s * 2 + half) * bins + bin]
  std::vector<double> acc_;                     // running batch sums [q * S + s]
  // Batch means in single precision: they are of order the posterior sd
  // around the centre, or scores and shares, far from needing more digits.
  std::vector<float> batches_;                  // [((s * 2 + half) * batches + t) * 4 + q]
  void set_grid();
  void count(const double* x, int i);
};

// The sink of a run whose control gives `scale` (and `xbar`, `keep`).
class DrawWriter : public DrawSink {
 public:
  DrawWriter(SEXP control, int nsamps, arma::uword p);
  void keep(const arma::vec& beta, int k) override;
  // The draws (n x (1 + kept), column 1 left for the intercept), xbar'beta of
  // each draw and the summaries of the coefficients not kept.
  void finish(Rcpp::List& result);
  double bytes() const;

 private:
  int n_;
  arma::uword p_;
  std::vector<double> scale_, xbar_, row_, buf_, other_vals_;
  std::vector<arma::uword> kept_, other_;
  Rcpp::NumericMatrix draws_;
  Rcpp::NumericVector xbeta_;
  int buffered_ = 0, first_ = 0;
  StreamSummaries* sums_ = nullptr;
  void flush();

 public:
  ~DrawWriter() override { delete sums_; }
};

// For each column of the draws (chains one after another), whether some
// chain never moved.
Rcpp::LogicalVector frozen_columns(SEXP draws, int chains);

// For each column of the draws (chains one after another), each chain's
// quantiles at `prob` and 1 - `prob` (R's type 7), of its second half only
// with `second_half`: a 2 chains x columns matrix, NaN for a chain with a
// non-finite draw there.
Rcpp::NumericMatrix chain_tails(SEXP draws, int chains, double prob, bool second_half);

// Whether the control list asks for a DrawWriter.
bool wants_writer(SEXP control);

// Pools the summaries of the chains (a list of StreamSummaries results) into
// one row per coefficient: mean, sd, the quantiles at `probs`, R-hat, bulk
// and tail ESS and MCSE.
Rcpp::NumericMatrix pool_summaries(SEXP chains, SEXP probs);

}  // namespace quorvel_impl

#endif
