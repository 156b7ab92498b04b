// The kept draws of a run, held once: each kept coefficient is written on the
// data's scale into the matrix R keeps (a few draws at a time, so that the
// writes run down its columns), and the coefficients whose draws are not kept
// are summarized as they come, in memory that does not grow with the draws.
//
// Summaries of one coefficient over a chain (S of them, n draws):
// - count, mean and sum of squared deviations per half chain (Welford): the
//   mean and sd exactly, up to rounding;
// - a histogram per half chain on the edges of two grids merged: one of
//   u = asinh((x - centre) / spread), the centre and spread (median and
//   IQR / 1.349) from the chain's first 100 draws, which are held until then;
//   one log-spaced around 0 at every scale (see draws.h), so that draws far
//   from the first ones still fall in fine bins: the quantiles, and the
//   rank-normalized split R-hat from the normal scores of the bins' pooled
//   ranks;
// - batch means (64 per half chain) of x - centre, of the draw's bin (from the
//   bin of the centre: a rank-like transform, fine where the draws are,
//   wherever the first ones fell) and of the indicators
//   of x at or below the 5 % and 95 % quantiles of those first draws: each
//   chain's ESS is that of its batch means (Geyer's initial sequence, as for
//   the kept draws) scaled by the ratio of the draws' variance to theirs, and
//   the ESS of the fit is the sum over chains, scaled by the within-chain
//   share of the variance of the split chains (1 when they agree).
#include "draws.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace quorvel_impl {

namespace {

bool has_element(const Rcpp::List& l, const char* name) {
  SEXP nm = l.names();
  if (Rf_isNull(nm)) return false;
  for (R_xlen_t i = 0; i < Rf_xlength(nm); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(nm, i)), name) == 0) return true;
  }
  return false;
}

std::vector<double> doubles(const Rcpp::List& control, const char* name, arma::uword p) {
  SEXP v = control[name];
  if (TYPEOF(v) != REALSXP || static_cast<arma::uword>(Rf_xlength(v)) != p) {
    throw control_error(tfm::format("`control$%s` must be a double vector of %d values.", name,
                                    static_cast<int>(p)));
  }
  return std::vector<double>(REAL(v), REAL(v) + p);
}

// R's quantile(type = 7) of sorted values.
double quantile7(const std::vector<double>& s, double prob) {
  const double index = (s.size() - 1.0) * prob;
  const std::size_t lo = static_cast<std::size_t>(std::floor(index));
  const std::size_t hi = std::min(lo + 1, s.size() - 1);
  const double f = index - lo;
  return f > 0 ? (1.0 - f) * s[lo] + f * s[hi] : s[lo];
}

// How many of the `bins + 1` edges of a grid over [-range, range] in u lie at
// or below u.
inline int edges_below(double u, double range, int bins) {
  const double pos = (u + range) * (bins / (2.0 * range));
  if (!(pos >= 0)) return 0;  // NaN too
  return pos >= bins ? bins + 1 : static_cast<int>(pos) + 1;
}

// Edge e of the grid around the first draws, and of the grid around 0.
inline double first_edge(double centre, double spread, int e) {
  return centre + spread * std::sinh(-hist_range + e * (2.0 * hist_range / hist_bins));
}
inline double zero_edge(double scale, int e) {
  return scale * std::sinh(-zero_range + e * (2.0 * zero_range / zero_bins));
}

}  // namespace

bool wants_writer(SEXP control) {
  return TYPEOF(control) == VECSXP && has_element(Rcpp::List(control), "scale");
}

StreamSummaries::StreamSummaries(int n, int S, std::vector<double> zero)
    : n_(n), S_(S), h_(n / 2), zero_(std::move(zero)) {
  const std::size_t s = static_cast<std::size_t>(S);
  batch_ = h_ / summary_batches;  // 0: too short for batches
  held_.reserve(s * std::min(n, grid_draws));
  centre_.assign(s, 0.0);
  spread_.assign(s, 1.0);
  centre_bin_.assign(s, 0.0);
  lo_.assign(s, 0.0);
  hi_.assign(s, 0.0);
  mean_.assign(2 * s, 0.0);
  m2_.assign(2 * s, 0.0);
  sumu2_.assign(2 * s, 0.0);
  hist_.assign(s * 2 * union_bins, 0u);
  acc_.assign(4 * s, 0.0);
  batches_.assign(s * 2 * summary_batches * 4, 0.0f);
}

void StreamSummaries::add(const double* x) {
  if (!gridded_) {
    held_.insert(held_.end(), x, x + S_);
    if (static_cast<int>(held_.size() / std::max(S_, 1)) == std::min(n_, grid_draws)) set_grid();
    return;
  }
  count(x, seen_);
}

void StreamSummaries::set_grid() {
  const int w = S_ > 0 ? static_cast<int>(held_.size() / S_) : 0;
  gridded_ = true;
  if (w == 0) return;
  std::vector<double> v(w);
  for (int s = 0; s < S_; ++s) {
    for (int i = 0; i < w; ++i) v[i] = held_[static_cast<std::size_t>(i) * S_ + s];
    std::sort(v.begin(), v.end());
    const double med = quantile7(v, 0.5);
    double spread = (quantile7(v, 0.75) - quantile7(v, 0.25)) / 1.349;
    if (!(spread > 0) || !std::isfinite(spread)) {
      double m = 0.0, q = 0.0;
      for (int i = 0; i < w; ++i) m += v[i];
      m /= w;
      for (int i = 0; i < w; ++i) q += (v[i] - m) * (v[i] - m);
      spread = w > 1 ? std::sqrt(q / (w - 1)) : 0.0;
    }
    // A chain that has not moved yet: a grid fine around where it stands.
    if (!(spread > 0) || !std::isfinite(spread)) spread = 1e-8 * std::max(1.0, std::abs(med));
    centre_[s] = std::isfinite(med) ? med : 0.0;
    spread_[s] = std::isfinite(spread) ? spread : 1.0;
    lo_[s] = quantile7(v, 0.05);
    hi_[s] = quantile7(v, 0.95);
    centre_bin_[s] = edges_below(0.0, hist_range, hist_bins) +
                     edges_below(std::asinh(centre_[s] / zero_[s]), zero_range, zero_bins);
  }
  std::vector<double> held;
  held.swap(held_);
  for (int i = 0; i < w; ++i) count(held.data() + static_cast<std::size_t>(i) * S_, i);
}

void StreamSummaries::count(const double* x, int i) {
  const int half = i < h_ ? 0 : 1;
  const int pos = half ? i - h_ : i;
  const double cnt = pos + 1.0;
  const int t = batch_ > 0 ? pos / batch_ : summary_batches;
  const bool batched = t < summary_batches;
  const bool closes = batched && pos % batch_ == batch_ - 1;
  const std::size_t S = static_cast<std::size_t>(S_);
  double* mean = mean_.data() + half * S;
  double* m2 = m2_.data() + half * S;
  double* su2 = sumu2_.data() + half * S;
  for (std::size_t s = 0; s < S; ++s) {
    const double v = x[s];
    const double d = v - mean[s];
    mean[s] += d / cnt;
    m2[s] += d * (v - mean[s]);
    const double u = std::asinh((v - centre_[s]) / spread_[s]);
    const int bin = edges_below(u, hist_range, hist_bins) +
                    edges_below(std::asinh(v / zero_[s]), zero_range, zero_bins);
    const double tb = bin - centre_bin_[s];
    su2[s] += tb * tb;
    ++hist_[(s * 2 + half) * union_bins + bin];
    if (batched) {
      acc_[s] += v - centre_[s];
      acc_[S + s] += tb;
      acc_[2 * S + s] += v <= lo_[s];
      acc_[3 * S + s] += v <= hi_[s];
      if (closes) {
        float* b = batches_.data() + ((s * 2 + half) * summary_batches + t) * 4;
        for (int q = 0; q < 4; ++q) {
          b[q] = static_cast<float>(acc_[q * S + s] / batch_);
          acc_[q * S + s] = 0.0;
        }
      }
    }
  }
  seen_ = i + 1;
}

Rcpp::List StreamSummaries::result() {
  if (!gridded_) set_grid();
  const int S = S_;
  Rcpp::NumericMatrix grid(S, 5), moments(S, 6);
  for (int s = 0; s < S; ++s) {
    grid(s, 0) = centre_[s];
    grid(s, 1) = spread_[s];
    grid(s, 2) = lo_[s];
    grid(s, 3) = hi_[s];
    grid(s, 4) = zero_[s];
    for (int half = 0; half < 2; ++half) {
      moments(s, 3 * half) = mean_[half * S + s];
      moments(s, 3 * half + 1) = m2_[half * S + s];
      moments(s, 3 * half + 2) = sumu2_[half * S + s];
    }
  }
  Rcpp::IntegerMatrix hist(2 * union_bins, S);
  for (std::size_t k = 0; k < hist_.size(); ++k) hist[k] = static_cast<int>(hist_[k]);
  // The floats travel to the parent bit for bit in an integer matrix.
  static_assert(sizeof(float) == sizeof(int), "float and int differ in size");
  Rcpp::IntegerMatrix batches(2 * summary_batches * 4, S);
  std::memcpy(batches.begin(), batches_.data(), batches_.size() * sizeof(float));
  return Rcpp::List::create(Rcpp::Named("n") = n_, Rcpp::Named("batch") = batch_,
                            Rcpp::Named("grid") = grid, Rcpp::Named("moments") = moments,
                            Rcpp::Named("hist") = hist, Rcpp::Named("batches") = batches);
}

DrawWriter::DrawWriter(SEXP control_r, int nsamps, arma::uword p) : n_(nsamps), p_(p) {
  const Rcpp::List control(control_r);
  scale_ = doubles(control, "scale", p);
  xbar_ = doubles(control, "xbar", p);
  std::vector<double> keep(p, 1.0);
  if (has_element(control, "keep") && !Rf_isNull(control["keep"])) keep = doubles(control, "keep", p);
  for (arma::uword j = 0; j < p; ++j) (keep[j] != 0 ? kept_ : other_).push_back(j);
  const int k = static_cast<int>(kept_.size());
  draws_ = Rcpp::NumericMatrix(Rcpp::no_init(n_, 1 + k));
  std::fill(draws_.begin(), draws_.begin() + n_, 0.0);
  xbeta_ = Rcpp::NumericVector(Rcpp::no_init(n_));
  row_.resize(p);
  buf_.resize(static_cast<std::size_t>(k) * 64);
  other_vals_.resize(other_.size());
  if (!other_.empty()) {
    std::vector<double> zero(other_.size());
    for (std::size_t a = 0; a < other_.size(); ++a) {
      const double z = zero_scale * std::abs(scale_[other_[a]]);
      zero[a] = z > 0 && std::isfinite(z) ? z : zero_scale;
    }
    sums_ = new StreamSummaries(n_, static_cast<int>(other_.size()), std::move(zero));
  }
}

void DrawWriter::keep(const arma::vec& beta, int i) {
  // On the data's scale as R would put it there (each standardized draw
  // times sdy / sdx), and xbar'beta summed in column order, as the matrix
  // product by the reference BLAS does.
  double acc = 0.0;
  for (arma::uword j = 0; j < p_; ++j) {
    row_[j] = beta[j] * scale_[j];
    acc += xbar_[j] * row_[j];
  }
  xbeta_[i] = acc;
  const std::size_t k = kept_.size();
  if (buffered_ == 0) first_ = i;
  double* b = buf_.data() + static_cast<std::size_t>(buffered_) * k;
  for (std::size_t a = 0; a < k; ++a) b[a] = row_[kept_[a]];
  if (++buffered_ == 64) flush();
  if (sums_) {
    for (std::size_t a = 0; a < other_.size(); ++a) other_vals_[a] = row_[other_[a]];
    sums_->add(other_vals_.data());
  }
}

void DrawWriter::flush() {
  const std::size_t k = kept_.size();
  double* d = draws_.begin();
  for (std::size_t a = 0; a < k; ++a) {
    double* col = d + (a + 1) * static_cast<std::size_t>(n_) + first_;
    for (int r = 0; r < buffered_; ++r) col[r] = buf_[static_cast<std::size_t>(r) * k + a];
  }
  buffered_ = 0;
}

void DrawWriter::finish(Rcpp::List& result) {
  flush();
  Rcpp::List s;
  if (sums_) {
    s = sums_->result();
    Rcpp::IntegerVector idx(other_.size());
    for (std::size_t a = 0; a < other_.size(); ++a) idx[a] = static_cast<int>(other_[a]) + 1;
    s.push_back(idx, "index");
  }
  // One new list: each list that referred to the draws would leave them
  // shared in R's eyes, and the first change R makes to them would copy them.
  const R_xlen_t k = result.size(), extra = sums_ ? 3 : 2;
  Rcpp::List out(k + extra);
  Rcpp::CharacterVector names(k + extra);
  const Rcpp::CharacterVector old = result.names();
  for (R_xlen_t i = 0; i < k; ++i) {
    out[i] = result[i];
    names[i] = old[i];
  }
  out[k] = draws_;
  names[k] = "draws";
  out[k + 1] = xbeta_;
  names[k + 1] = "xbeta";
  if (sums_) {
    out[k + 2] = s;
    names[k + 2] = "summaries";
  }
  out.names() = names;
  result = out;
}

double DrawWriter::bytes() const {
  return 8.0 * n_ * (kept_.size() + 2.0);
}

namespace {

// The bytes of one value of a double or integer vector, 0 for other types,
// and where its values lie.
std::size_t value_size(SEXP x) {
  return TYPEOF(x) == REALSXP ? sizeof(double) : TYPEOF(x) == INTSXP ? sizeof(int) : 0;
}
char* values_of(SEXP x) {
  return TYPEOF(x) == REALSXP ? reinterpret_cast<char*>(REAL(x))
                              : reinterpret_cast<char*>(INTEGER(x));
}

}  // namespace

void write_values(SEXP x, const char* path) {
  const std::size_t size = value_size(x);
  if (!size) Rcpp::stop("The values to write must be doubles or integers.");
  std::FILE* f = std::fopen(path, "wb");
  if (!f) Rcpp::stop("Cannot open '%s' to write the draws.", path);
  const std::size_t len = static_cast<std::size_t>(Rf_xlength(x));
  const std::size_t done = std::fwrite(values_of(x), size, len, f);
  const bool closed = std::fclose(f) == 0;
  if (done != len || !closed) Rcpp::stop("Could not write the draws to '%s'.", path);
}

void read_block(SEXP dest, const char* path, int row0, int nrow, int ncol) {
  const std::size_t size = value_size(dest);
  if (!size || !Rf_isMatrix(dest)) Rcpp::stop("`dest` must be a double or integer matrix.");
  const int rows = Rf_nrows(dest);
  if (row0 < 0 || nrow < 0 || row0 + nrow > rows || ncol != Rf_ncols(dest)) {
    Rcpp::stop("The block of draws does not fit the matrix.");
  }
  std::FILE* f = std::fopen(path, "rb");
  if (!f) Rcpp::stop("Cannot open '%s' to read the draws.", path);
  char* d = values_of(dest);
  bool ok = true;
  for (int j = 0; j < ncol && ok; ++j) {
    char* col = d + (static_cast<std::size_t>(j) * rows + row0) * size;
    ok = std::fread(col, size, nrow, f) == static_cast<std::size_t>(nrow);
  }
  std::fclose(f);
  if (!ok) Rcpp::stop("The file of draws '%s' is shorter than its %d x %d draws.", path, nrow, ncol);
}

Rcpp::LogicalVector frozen_columns(SEXP draws, int chains) {
  if (TYPEOF(draws) != REALSXP || !Rf_isMatrix(draws)) Rcpp::stop("`draws` must be a double matrix.");
  const int rows = Rf_nrows(draws), cols = Rf_ncols(draws);
  if (chains < 1 || rows % chains != 0) Rcpp::stop("The draws are not %d chains of equal length.", chains);
  const int n = rows / chains;
  Rcpp::LogicalVector out(cols);
  const double* d = REAL(draws);
  for (int j = 0; j < cols; ++j) {
    bool any = false;
    for (int c = 0; c < chains && !any; ++c) {
      const double* x = d + static_cast<std::size_t>(j) * rows + static_cast<std::size_t>(c) * n;
      // Frozen: every draw equal to the chain's first, none NaN.
      bool frozen = n > 0 && !ISNAN(x[0]);
      for (int i = 1; i < n && frozen; ++i) frozen = x[i] == x[0];
      any = frozen;
    }
    out[j] = any;
  }
  return out;
}

Rcpp::NumericMatrix chain_tails(SEXP draws, int chains, double prob, bool second_half) {
  if (TYPEOF(draws) != REALSXP || !Rf_isMatrix(draws)) Rcpp::stop("`draws` must be a double matrix.");
  const int rows = Rf_nrows(draws), cols = Rf_ncols(draws);
  if (chains < 1 || rows % chains != 0) Rcpp::stop("The draws are not %d chains of equal length.", chains);
  if (!(prob >= 0 && prob <= 0.5)) Rcpp::stop("`prob` must lie in [0, 0.5].");
  const int len = rows / chains;
  // The second half of an odd chain leaves out its middle draw.
  const int skip = second_half ? (len + 1) / 2 : 0;
  const int n = len - skip;
  Rcpp::NumericMatrix out(2 * chains, cols);
  if (n == 0) return out;
  const double* d = REAL(draws);
  std::vector<double> x(n);
  // Two partial sorts of a copy: no full sort of the chain.
  auto quantile = [&](double p) {
    const double h = (n - 1) * p;
    const int k = static_cast<int>(std::floor(h));
    std::nth_element(x.begin(), x.begin() + k, x.end());
    const double lo = x[k];
    if (k + 1 >= n || h == k) return lo;
    const double hi = *std::min_element(x.begin() + k + 1, x.end());
    return lo + (h - k) * (hi - lo);
  };
  for (int j = 0; j < cols; ++j) {
    for (int c = 0; c < chains; ++c) {
      const double* src = d + static_cast<std::size_t>(j) * rows + static_cast<std::size_t>(c) * len + skip;
      bool finite = true;
      for (int i = 0; i < n; ++i) {
        x[i] = src[i];
        finite = finite && std::isfinite(src[i]);
      }
      if (!finite) {
        out(2 * c, j) = out(2 * c + 1, j) = R_NaN;
        continue;
      }
      out(2 * c, j) = quantile(prob);
      out(2 * c + 1, j) = quantile(1 - prob);
    }
  }
  return out;
}

namespace {

// One chain's summaries as the pooling reads them.
struct ChainSums {
  int n = 0, batch = 0;
  const double *grid, *moments;
  const int *hist, *batches;
  int S;
};

double get_number(const Rcpp::List& l, const char* name) {
  return Rcpp::as<double>(l[name]);
}

}  // namespace

Rcpp::NumericMatrix pool_summaries(SEXP chains_r, SEXP probs_r) {
  const Rcpp::List chains(chains_r);
  const Rcpp::NumericVector probs(probs_r);
  const int C = chains.size();
  if (C < 1) Rcpp::stop("No chains to pool.");
  std::vector<ChainSums> cs(C);
  for (int c = 0; c < C; ++c) {
    const Rcpp::List l(chains[c]);
    ChainSums& x = cs[c];
    x.n = static_cast<int>(get_number(l, "n"));
    x.batch = static_cast<int>(get_number(l, "batch"));
    SEXP g = l["grid"], m = l["moments"], h = l["hist"], b = l["batches"];
    x.S = Rf_nrows(g);
    x.grid = REAL(g);
    x.moments = REAL(m);
    x.hist = INTEGER(h);
    if (TYPEOF(b) != INTSXP || TYPEOF(h) != INTSXP || TYPEOF(g) != REALSXP ||
        TYPEOF(m) != REALSXP) {
      Rcpp::stop("Chain %d's summaries are damaged.", c + 1);
    }
    x.batches = INTEGER(b);
    if (x.S != cs[0].S || x.n != cs[0].n) Rcpp::stop("The chains' summaries do not match.");
  }
  const int S = cs[0].S, n = cs[0].n, h = n / 2;
  // U bins per half chain, between E = U - 1 merged edges (the first and the
  // last bin open-ended: their draws are taken at the end edge).
  const int U = union_bins, E = U - 1, B = summary_batches, nq = probs.size();
  const double N = static_cast<double>(n) * C;
  Rcpp::NumericMatrix out(S, 2 + nq + 4);

  std::vector<double> edges(static_cast<std::size_t>(C) * E);   // per chain, sorted
  std::vector<double> cum(static_cast<std::size_t>(C) * U);     // draws in bins 0..b, both halves
  std::vector<std::pair<double, double>> table;                  // (x, F) at every edge
  std::vector<double> own_F(static_cast<std::size_t>(C) * E);
  std::vector<double> first(hist_bins + 1), around0(zero_bins + 1);
  std::vector<double> series(2 * B);
  for (int s = 0; s < S; ++s) {
    // Mean and sd: the halves' moments merged (Chan et al.).
    double cnt = 0.0, mean = 0.0, m2 = 0.0;
    for (int c = 0; c < C; ++c) {
      for (int half = 0; half < 2; ++half) {
        const double nh = half ? n - h : h;
        if (nh == 0) continue;
        const double mh = cs[c].moments[s + 3 * half * S];
        const double qh = cs[c].moments[s + (3 * half + 1) * S];
        const double tot = cnt + nh;
        const double d = mh - mean;
        mean += d * nh / tot;
        m2 += qh + d * d * cnt * nh / tot;
        cnt = tot;
      }
    }
    out(s, 0) = mean;
    out(s, 1) = cnt > 1 ? std::sqrt(m2 / (cnt - 1)) : NA_REAL;
    for (int q = 0; q < nq + 4; ++q) out(s, 2 + q) = NA_REAL;
    if (!(std::isfinite(mean) && std::isfinite(m2)) || n == 0) continue;

    // The merged edges of every chain and its cumulative counts.
    for (int c = 0; c < C; ++c) {
      const double* g = cs[c].grid;
      for (int e = 0; e <= hist_bins; ++e) first[e] = first_edge(g[s], g[s + S], e);
      for (int e = 0; e <= zero_bins; ++e) around0[e] = zero_edge(g[s + 4 * S], e);
      double* ec = edges.data() + static_cast<std::size_t>(c) * E;
      std::merge(first.begin(), first.end(), around0.begin(), around0.end(), ec);
      const int* hc = cs[c].hist + static_cast<std::size_t>(s) * 2 * U;
      double run = 0.0;
      for (int b = 0; b < U; ++b) {
        run += hc[b] + hc[U + b];
        cum[c * U + b] = run;
      }
    }
    // The pooled distribution function: in each chain linear in x within a
    // bin, the open-ended bins' draws at their edge.
    auto F = [&](double x) {
      double tot = 0.0;
      for (int c = 0; c < C; ++c) {
        const double* ec = edges.data() + static_cast<std::size_t>(c) * E;
        const double* cc = cum.data() + static_cast<std::size_t>(c) * U;
        const int i = static_cast<int>(std::upper_bound(ec, ec + E, x) - ec);  // x's bin
        if (i == 0) continue;
        if (i == E) {
          tot += cc[U - 1];
          continue;
        }
        tot += cc[i - 1] + (x - ec[i - 1]) / (ec[i] - ec[i - 1]) * (cc[i] - cc[i - 1]);
      }
      return tot / N;
    };
    table.clear();
    for (int c = 0; c < C; ++c) {
      const double* ec = edges.data() + static_cast<std::size_t>(c) * E;
      for (int e = 0; e < E; ++e) {
        const double f = F(ec[e]);
        own_F[c * E + e] = f;
        table.emplace_back(ec[e], f);
      }
    }
    std::sort(table.begin(), table.end());
    // F is increasing: the running maximum guards against rounding.
    for (std::size_t i = 1; i < table.size(); ++i) {
      table[i].second = std::max(table[i].second, table[i - 1].second);
    }
    auto quantile = [&](double prob) {
      std::size_t i = 0;
      while (i < table.size() && table[i].second < prob) ++i;
      if (i == 0) return table[0].first;
      if (i == table.size()) return table.back().first;
      const double f0 = table[i - 1].second, f1 = table[i].second;
      if (!(f1 > f0)) return table[i].first;
      const double x0 = table[i - 1].first, x1 = table[i].first;
      return x0 + (prob - f0) / (f1 - f0) * (x1 - x0);
    };
    auto Ft = [&](double x) {  // F by the table, for the folded ranks
      auto it = std::lower_bound(table.begin(), table.end(), std::make_pair(x, -1.0));
      if (it == table.begin()) return 0.0;
      if (it == table.end()) return 1.0;
      const auto& a = *(it - 1);
      const auto& b = *it;
      return b.first > a.first ? a.second + (x - a.first) / (b.first - a.first) * (b.second - a.second)
                               : b.second;
    };
    for (int q = 0; q < nq; ++q) out(s, 2 + q) = quantile(probs[q]);
    const double med = quantile(0.5);

    // Split R-hat of the normal scores of the bins' average pooled ranks.
    auto score = [&](double frac) {
      const double r = std::min(std::max(N * frac + 0.5, 0.5), N + 0.5);
      return R::qnorm((r - 0.375) / (N + 0.25), 0.0, 1.0, 1, 0);
    };
    // rh: split R-hat of the bulk and tail scores; agree: the within-chain
    // share of their variance (within / var_plus, 1 when the split chains
    // agree), which scales the ESS summed over chains down as the
    // multi-chain ESS of the kept draws would.
    double rh[2], agree[3];
    auto agreement = [](double within, double between, double m) {
      const double plus = within * (m - 1.0) / m + between;
      return plus > 0 ? std::min(1.0, within / plus) : NA_REAL;
    };
    for (int kind = 0; kind < 2; ++kind) {
      std::vector<double> means(2 * C), vars(2 * C);
      for (int c = 0; c < C; ++c) {
        const int* hc = cs[c].hist + static_cast<std::size_t>(s) * 2 * U;
        const double* ec = edges.data() + static_cast<std::size_t>(c) * E;
        const double* fc = own_F.data() + static_cast<std::size_t>(c) * E;
        for (int half = 0; half < 2; ++half) {
          double sw = 0.0, sz = 0.0, szz = 0.0;
          for (int b = 0; b < U; ++b) {
            const int m = hc[half * U + b];
            if (!m) continue;
            double z;
            if (kind == 0) {
              const double lo = b > 0 ? fc[b - 1] : 0.0, hi = b < E ? fc[b] : 1.0;
              z = score(0.5 * (lo + hi));
            } else {
              const double mid = b == 0 ? ec[0] : b == E ? ec[E - 1] : 0.5 * (ec[b - 1] + ec[b]);
              const double d = std::abs(mid - med);
              z = score(Ft(med + d) - Ft(med - d));
            }
            sw += m;
            sz += m * z;
            szz += m * z * z;
          }
          const double mu = sw > 0 ? sz / sw : 0.0;
          means[c * 2 + half] = mu;
          vars[c * 2 + half] = sw > 1 ? std::max(0.0, (szz - sw * mu * mu) / (sw - 1)) : 0.0;
        }
      }
      double within = 0.0, mbar = 0.0, between = 0.0;
      for (int k = 0; k < 2 * C; ++k) {
        within += vars[k];
        mbar += means[k];
      }
      within /= 2 * C;
      mbar /= 2 * C;
      for (int k = 0; k < 2 * C; ++k) between += (means[k] - mbar) * (means[k] - mbar);
      between /= 2 * C - 1;
      const double m = n / 2.0;
      rh[kind] = (within > 0 && n >= 4) ? std::sqrt((m * between / within + m - 1.0) / m) : NA_REAL;
      agree[kind] = agreement(within, between, m);
    }
    {
      std::vector<double> means(2 * C);
      double within = 0.0, mbar = 0.0, between = 0.0;
      for (int c = 0; c < C; ++c) {
        for (int half = 0; half < 2; ++half) {
          const double nh = half ? n - h : h;
          means[c * 2 + half] = cs[c].moments[s + 3 * half * S];
          within += nh > 1 ? cs[c].moments[s + (3 * half + 1) * S] / (nh - 1) : 0.0;
          mbar += means[c * 2 + half];
        }
      }
      within /= 2 * C;
      mbar /= 2 * C;
      for (int k = 0; k < 2 * C; ++k) between += (means[k] - mbar) * (means[k] - mbar);
      between /= 2 * C - 1;
      agree[2] = agreement(within, between, n / 2.0);
    }
    out(s, 2 + nq) = (ISNAN(rh[0]) || ISNAN(rh[1])) ? NA_REAL : std::max(rh[0], rh[1]);

    // ESS per chain from its batch means, summed over the chains.
    double ess[4];
    for (int q = 0; q < 4; ++q) {
      double total = 0.0;
      int defined = 0;
      for (int c = 0; c < C; ++c) {
        if (cs[c].batch < 1) continue;
        const int* bc = cs[c].batches + static_cast<std::size_t>(s) * 2 * B * 4;
        double sm = 0.0;
        for (int t = 0; t < 2 * B; ++t) {
          float f;
          std::memcpy(&f, bc + t * 4 + q, sizeof f);
          series[t] = f;
          sm += series[t];
        }
        const double bm = sm / (2 * B);
        double var;
        if (q == 0) {
          // the chain's variance, its halves merged
          const double m0 = cs[c].moments[s], m1 = cs[c].moments[s + 3 * S];
          const double q0 = cs[c].moments[s + S], q1 = cs[c].moments[s + 4 * S];
          const double n0 = h, n1 = n - h;
          var = (q0 + q1 + (m1 - m0) * (m1 - m0) * n0 * n1 / n) / (n - 1.0);
        } else if (q == 1) {
          const double su2 = cs[c].moments[s + 2 * S] + cs[c].moments[s + 5 * S];
          var = std::max(0.0, (su2 - n * bm * bm) / (n - 1.0));
        } else {
          var = bm * (1.0 - bm);
        }
        double var_plus = 0.0;
        const double e = ess_series(series.data(), B, 2, &var_plus);
        if (ISNAN(e) || !(var_plus > 0) || !(var > 0)) continue;
        total += e * var / var_plus;
        ++defined;
      }
      const double share = q == 0 ? agree[2] : q == 1 ? agree[0] : agree[1];
      ess[q] = defined && !ISNAN(share)
                   ? std::min(total * C / defined * share, N * std::log10(N))
                   : NA_REAL;
    }
    out(s, 3 + nq) = ess[1];
    out(s, 4 + nq) = (ISNAN(ess[2]) || ISNAN(ess[3])) ? NA_REAL : std::min(ess[2], ess[3]);
    out(s, 5 + nq) = ISNAN(ess[0]) ? NA_REAL : out(s, 1) / std::sqrt(ess[0]);
  }
  return out;
}

}  // namespace quorvel_impl
