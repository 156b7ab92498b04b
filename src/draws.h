// Where a chain's kept coefficients go: straight into the matrix that R keeps,
// on the data's scale, and for the coefficients whose draws are not kept,
// into summaries that stream (see draws.cpp).
#ifndef QUORVEL_DRAWS_H
#define QUORVEL_DRAWS_H

#include <memory>
#include <vector>
#include "quorvel.h"

namespace quorvel_impl {

// The grid of a summarized coefficient's histogram: the edges of two grids
// merged. `hist_bins` bins of u = asinh((x - centre) / spread) over
// [-hist_range, hist_range], log-spaced in the tails, around the chain's first
// draws; and `zero_bins` bins of asinh(x / (zero_scale * scale)) over
// [-zero_range, zero_range], scale the coefficient's standardization: every
// scale around 0, where a shrinkage prior puts the mass of a coefficient
// whose first draws were elsewhere (an excursion, or the spike not found yet).
const int hist_bins = 128;
const double hist_range = 8.0;
const int zero_bins = 128;
const double zero_range = 22.0;
const double zero_scale = 1e-7;
// The merged grid's bins: a draw's bin is the number of edges of both grids
// at or below it, from 0 to hist_bins + zero_bins + 2.
const int union_bins = hist_bins + zero_bins + 3;
// Batches per half-chain behind the effective sample sizes.
const int summary_batches = 64;
// Draws held to set a coefficient's grid before they are summarized.
const int grid_draws = 100;

// Running summaries of S coefficients over one chain of n draws, split in
// halves [0, n / 2) and [n / 2, n): per half the count, mean and sum of
// squares (exact), the histogram, and batch means of x - centre, of the bin and of
// the indicators of x at or below the 5 % and 95 % quantiles of the first
// draws. `zero` holds each coefficient's scale of the grid around 0.
class StreamSummaries {
 public:
  StreamSummaries(int n, int S, std::vector<double> zero);
  void add(const double* x);  // one draw of the S coefficients
  Rcpp::List result();        // what the parent pools over chains

 private:
  int n_, S_, h_, batch_, seen_ = 0;
  bool gridded_ = false;
  std::vector<double> held_;                    // first draws, draw-major
  std::vector<double> centre_, spread_, lo_, hi_, zero_, centre_bin_;
  std::vector<double> mean_, m2_, sumu2_;       // [half * S + s]; sumu2_: of the bins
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

// A forked chain's draws (and summaries) handed to the parent through a file,
// with no copy on either side: the doubles or integers of `x` written as they
// lie in memory, and an nrow x ncol column-major block of them read into rows
// [row0, row0 + nrow) of the matrix `dest` of the same type, in place.
void write_values(SEXP x, const char* path);
void read_block(SEXP dest, const char* path, int row0, int nrow, int ncol);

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
