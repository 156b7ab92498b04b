// Convergence diagnostics of Vehtari, Gelman, Simpson, Carpenter and Buerkner
// (2021), every parameter at once: rank-normalized split R-hat, bulk and tail
// effective sample sizes and the Monte Carlo standard error of the mean,
// following the conventions of the posterior package so that the numbers
// agree with posterior::rhat(), ess_bulk(), ess_tail() and mcse_mean().
//
// Cost per parameter of N pooled draws: one radix sort (the ranks of the draws;
// the ranks of their distances from the median follow by a merge), a table of
// normal scores shared by all parameters, and four effective sample sizes
// whose autocovariances are summed lag by lag only as far as Geyer's initial
// sequence needs, by FFT when that is far. Parameters are independent and are
// shared among threads; the threads touch no R object.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>
#include "quorvel.h"

namespace quorvel_impl {

namespace {

const double na = NA_REAL;

// Undefined, as in posterior: anything non-finite, or nothing varies.
bool undefined(const double* x, std::size_t n) {
  double lo = R_PosInf, hi = R_NegInf;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i];
    if (!std::isfinite(v)) return true;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  return std::abs(hi - lo) < DBL_EPSILON;
}

// Sum in four accumulators: independent additions, which a single long
// double accumulator (R's) would serialize.
inline double sum4(const double* x, std::size_t n) {
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  std::size_t i = 0;
  for (; i + 3 < n; i += 4) {
    a0 += x[i];
    a1 += x[i + 1];
    a2 += x[i + 2];
    a3 += x[i + 3];
  }
  for (; i < n; ++i) a0 += x[i];
  return (a0 + a1) + (a2 + a3);
}

// The mean with R's correction pass, which brings it within rounding of the
// exact mean.
double r_mean(const double* x, std::size_t n) {
  double s = sum4(x, n) / n;
  if (std::isfinite(s)) {
    double a0 = 0.0, a1 = 0.0;
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
      a0 += x[i] - s;
      a1 += x[i + 1] - s;
    }
    if (i < n) a0 += x[i] - s;
    s += (a0 + a1) / n;
  }
  return s;
}

// The variance as R's var(): squared deviations from the mean.
double r_var(const double* x, std::size_t n) {
  const double m = r_mean(x, n);
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  std::size_t i = 0;
  for (; i + 3 < n; i += 4) {
    const double d0 = x[i] - m, d1 = x[i + 1] - m, d2 = x[i + 2] - m, d3 = x[i + 3] - m;
    a0 += d0 * d0;
    a1 += d1 * d1;
    a2 += d2 * d2;
    a3 += d3 * d3;
  }
  for (; i < n; ++i) a0 += (x[i] - m) * (x[i] - m);
  return ((a0 + a1) + (a2 + a3)) / (n - 1);
}

// In-place radix-2 FFT (sign -1 forward, +1 inverse, unnormalized).
void fft(std::vector<std::complex<double>>& a, int sign) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double ang = sign * 2.0 * M_PI / static_cast<double>(len);
    const std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1.0, 0.0);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
}

// Two doubles side by side (GCC and Clang vector extension; lowered to plain
// scalar code where the target has no such registers).
typedef double v2d __attribute__((vector_size(16)));
inline v2d load2(const double* p) {
  v2d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Lags summed directly before the FFT takes over for all of them.
const std::size_t direct_lags = 96;

// `chains` chains of m draws each, stored one after another, centred once:
// what split R-hat (chain means and variances) and the effective sample size
// (autocovariances) both start from.
struct Chains {
  std::vector<double> cent;   // the chains minus their means
  std::vector<double> means;  // chain means
  std::vector<double> ss;     // sums of squared deviations
  std::vector<char> flat;     // chains without variance: autocovariance 0
  std::vector<double> acov;   // mean over chains of the autocovariance at each lag
  std::vector<double> rho;
  std::vector<std::complex<double>> buf;
  std::size_t have = 0, m = 0, chains = 0;
  bool defined = false;

  // One pass for the range and the sums, one to centre. Returns false (and
  // the statistics are undefined) for a constant or non-finite input.
  // `exact_mean`: R's correction pass of the mean, for draws far from 0 on
  // the scale of their spread; normal scores and indicators do not need it.
  bool load(const double* x, std::size_t m_, std::size_t chains_, bool exact_mean = true) {
    m = m_;
    chains = chains_;
    have = 0;
    defined = false;
    if (m == 0 || chains == 0) return false;
    cent.resize(m * chains);
    means.resize(chains);
    ss.resize(chains);
    flat.assign(chains, 0);
    double lo = R_PosInf, hi = R_NegInf;
    for (std::size_t c = 0; c < chains; ++c) {
      const double* xc = x + c * m;
      double clo = xc[0], chi = xc[0];
      double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
      std::size_t i = 0;
      for (; i + 3 < m; i += 4) {
        a0 += xc[i];
        a1 += xc[i + 1];
        a2 += xc[i + 2];
        a3 += xc[i + 3];
        clo = std::min(std::min(clo, xc[i]), std::min(xc[i + 1], std::min(xc[i + 2], xc[i + 3])));
        chi = std::max(std::max(chi, xc[i]), std::max(xc[i + 1], std::max(xc[i + 2], xc[i + 3])));
      }
      for (; i < m; ++i) {
        a0 += xc[i];
        clo = std::min(clo, xc[i]);
        chi = std::max(chi, xc[i]);
      }
      const double sum = (a0 + a1) + (a2 + a3);
      if (!std::isfinite(sum) || !std::isfinite(clo) || !std::isfinite(chi)) return false;
      lo = std::min(lo, clo);
      hi = std::max(hi, chi);
      flat[c] = clo == chi;
      double mu = sum / m;
      double* yc = cent.data() + c * m;
      if (flat[c]) {
        mu = xc[0];
        std::fill(yc, yc + m, 0.0);
        ss[c] = 0.0;
      } else if (!exact_mean) {
        double q0 = 0.0, q1 = 0.0;
        for (i = 0; i + 1 < m; i += 2) {
          yc[i] = xc[i] - mu;
          yc[i + 1] = xc[i + 1] - mu;
          q0 += yc[i] * yc[i];
          q1 += yc[i + 1] * yc[i + 1];
        }
        if (i < m) {
          yc[i] = xc[i] - mu;
          q0 += yc[i] * yc[i];
        }
        ss[c] = q0 + q1;
      } else {
        // Centred with R's correction pass of the mean folded in: the
        // deviations' own mean is taken off too.
        double d0 = 0.0, d1 = 0.0;
        for (i = 0; i + 1 < m; i += 2) {
          yc[i] = xc[i] - mu;
          yc[i + 1] = xc[i + 1] - mu;
          d0 += yc[i];
          d1 += yc[i + 1];
        }
        if (i < m) {
          yc[i] = xc[i] - mu;
          d0 += yc[i];
        }
        const double corr = (d0 + d1) / m;
        mu += corr;
        double q0 = 0.0, q1 = 0.0;
        for (i = 0; i + 1 < m; i += 2) {
          yc[i] -= corr;
          yc[i + 1] -= corr;
          q0 += yc[i] * yc[i];
          q1 += yc[i + 1] * yc[i + 1];
        }
        if (i < m) {
          yc[i] -= corr;
          q0 += yc[i] * yc[i];
        }
        ss[c] = q0 + q1;
      }
      means[c] = mu;
    }
    if (std::abs(hi - lo) < DBL_EPSILON) return false;
    defined = true;
    acov.assign(m, 0.0);
    double s0 = 0.0;
    for (std::size_t c = 0; c < chains; ++c) s0 += ss[c] / m;
    acov[0] = s0 / chains;
    have = 1;
    return true;
  }

  // Split R-hat of the loaded chains.
  double rhat() const {
    if (!defined || m < 2 || chains < 2) return na;
    double within = 0.0;
    for (std::size_t c = 0; c < chains; ++c) within += ss[c] / (m - 1.0);
    within /= chains;
    const double between = m * r_var(means.data(), chains);
    return std::sqrt((between / within + m - 1.0) / m);
  }

  // Mean autocovariance (biased, sum / m) at lag k, computed as needed.
  double at(std::size_t k) {
    if (k < have) return acov[k];
    if (k >= direct_lags) {
      all_by_fft();
      return acov[k];
    }
    // Eight lags at a time share the loads of the chain; the eight sums are
    // independent, so they run side by side (and in vector registers).
    const std::size_t k0 = have, k1 = std::min(std::max(k + 1, have + 8), m);
    for (std::size_t l = k0; l < k1; l += 8) {
      const std::size_t nl = std::min<std::size_t>(8, k1 - l);
      double s8[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
      for (std::size_t c = 0; c < chains; ++c) {
        if (flat[c]) continue;
        const double* y = cent.data() + c * m;
        // Eight sums in four pairs, each pair one vector register: two
        // multiply-adds per instruction, four independent chains of them.
        v2d a01 = {0.0, 0.0}, a23 = {0.0, 0.0}, a45 = {0.0, 0.0}, a67 = {0.0, 0.0};
        // y[i + l + 7] exists for i + l + 7 < m
        const std::size_t full = m > l + 7 ? m - l - 7 : 0;
        std::size_t i = 0;
        for (; i < full; ++i) {
          const v2d yi = {y[i], y[i]};
          const double* yl = y + i + l;
          a01 += yi * load2(yl);
          a23 += yi * load2(yl + 2);
          a45 += yi * load2(yl + 4);
          a67 += yi * load2(yl + 6);
        }
        double a[8] = {a01[0], a01[1], a23[0], a23[1], a45[0], a45[1], a67[0], a67[1]};
        for (; i + l < m; ++i) {
          const double yi = y[i];
          for (std::size_t q = 0; q < nl && i + l + q < m; ++q) a[q] += yi * y[i + l + q];
        }
        for (std::size_t q = 0; q < nl; ++q) s8[q] += a[q] / m;
      }
      for (std::size_t q = 0; q < nl; ++q) acov[l + q] = s8[q] / chains;
    }
    have = k1;
    return acov[k];
  }

  void all_by_fft() {
    std::size_t len = 1;
    while (len < 2 * m) len <<= 1;
    buf.assign(len, 0.0);
    std::vector<double> sum(m, 0.0);
    for (std::size_t c = 0; c < chains; ++c) {
      if (flat[c]) continue;
      const double* y = cent.data() + c * m;
      std::fill(buf.begin(), buf.end(), std::complex<double>(0.0, 0.0));
      for (std::size_t i = 0; i < m; ++i) buf[i] = y[i];
      fft(buf, -1);
      for (auto& v : buf) v = std::norm(v);
      fft(buf, 1);
      for (std::size_t k = 0; k < m; ++k) sum[k] += buf[k].real() / len / m;
    }
    for (std::size_t k = 0; k < m; ++k) acov[k] = sum[k] / chains;
    have = m;
  }

  // The effective sample size of the loaded chains, as posterior's
  // ess_basic: the multi-chain autocorrelations over Geyer's initial positive
  // sequence, made monotone, with tau capped below at 1 / log10(total draws).
  double ess() {
    if (!defined || m < 3) return na;
    const double mean_var = at(0) * m / (m - 1.0);
    double var_plus = mean_var * (m - 1.0) / m;
    if (chains > 1) var_plus += r_var(means.data(), chains);
    // rho[k] for lags 0..m-1; 0-based, so rho[t] is posterior's rho_hat_t[t + 1].
    rho.assign(m, 0.0);
    std::size_t t = 0;
    double rho_even = 1.0;
    rho[0] = rho_even;
    double rho_odd = 1.0 - (mean_var - at(1)) / var_plus;
    rho[1] = rho_odd;
    while (t + 5 < m && !std::isnan(rho_even + rho_odd) && rho_even + rho_odd > 0) {
      t += 2;
      rho_even = 1.0 - (mean_var - at(t)) / var_plus;
      rho_odd = 1.0 - (mean_var - at(t + 1)) / var_plus;
      if (rho_even + rho_odd >= 0) {
        rho[t] = rho_even;
        rho[t + 1] = rho_odd;
      }
    }
    const std::size_t max_t = t;
    if (rho_even > 0) rho[max_t] = rho_even;
    t = 0;
    while (t + 4 <= max_t) {
      t += 2;
      if (rho[t] + rho[t + 1] > rho[t - 2] + rho[t - 1]) {
        rho[t] = (rho[t - 2] + rho[t - 1]) / 2.0;
        rho[t + 1] = rho[t];
      }
    }
    const double total = static_cast<double>(chains * m);
    // posterior's sum(rho[1:max_t]): with max_t = 0, R's 1:0 picks rho[1] alone.
    double s = 0.0;
    if (max_t == 0) {
      s = rho[0];
    } else {
      for (std::size_t k = 0; k < max_t; ++k) s += rho[k];
    }
    const double tau_hat = -1.0 + 2.0 * s + rho[max_t];
    return total / std::max(tau_hat, 1.0 / std::log10(total));
  }

  double ess_of(const double* x, std::size_t m_, std::size_t chains_, bool exact_mean = true) {
    if (m_ < 3 || !load(x, m_, chains_, exact_mean)) return na;
    return ess();
  }
};

// Keys whose unsigned order is the order of the doubles (-0 just before +0).
inline std::uint64_t order_key(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u >> 63) ? ~u : (u | (std::uint64_t(1) << 63));
}

// Everything one thread needs for one parameter at a time.
struct Work {
  std::vector<std::uint64_t> key, key2;
  std::vector<std::uint32_t> idx, fold, count;
  std::vector<double> sorted, split, folded, fv, ztail;
  Chains ch;

  // idx: the positions 0..N-1 in ascending order of x. Each key holds the
  // order key of the value in its high bits and the position in its low
  // `ib` bits, and one array of keys is radix sorted (11-bit digits, digits
  // shared by all keys skipped). Values equal in all but their lowest
  // 64 - ib key bits come out in position order; such runs are sorted again
  // by value (rare: values that close and not equal).
  void sort(const double* x, std::size_t N) {
    int ib = 1;
    while ((std::size_t(1) << ib) < N) ++ib;
    const std::uint64_t low = (std::uint64_t(1) << ib) - 1;
    key.resize(N);
    key2.resize(N);
    idx.resize(N);
    const int bits = 11;
    const int passes = (64 - ib + bits - 1) / bits;
    const std::size_t buckets = std::size_t(1) << bits;
    count.assign(buckets * passes, 0);
    for (std::size_t i = 0; i < N; ++i) {
      const std::uint64_t k = (order_key(x[i]) & ~low) | i;
      key[i] = k;
      for (int p = 0; p < passes; ++p) {
        ++count[p * buckets + ((k >> (ib + p * bits)) & (buckets - 1))];
      }
    }
    for (int p = 0; p < passes; ++p) {
      std::uint32_t* c = count.data() + p * buckets;
      const int shift = ib + p * bits;
      if (c[(key[0] >> shift) & (buckets - 1)] == N) continue;
      std::uint32_t run = 0;
      for (std::size_t b = 0; b < buckets; ++b) {
        const std::uint32_t v = c[b];
        c[b] = run;
        run += v;
      }
      for (std::size_t i = 0; i < N; ++i) {
        const std::uint64_t k = key[i];
        key2[c[(k >> shift) & (buckets - 1)]++] = k;
      }
      key.swap(key2);
    }
    for (std::size_t r = 0; r < N; ++r) idx[r] = static_cast<std::uint32_t>(key[r] & low);
    // Runs of equal high bits whose values differ: sort them by value.
    std::size_t a = 0;
    while (a < N) {
      std::size_t b = a + 1;
      while (b < N && (key[b] & ~low) == (key[a] & ~low)) ++b;
      if (b - a > 1) {
        bool differ = false;
        for (std::size_t q = a + 1; q < b && !differ; ++q) differ = x[idx[q]] != x[idx[a]];
        if (differ) {
          std::stable_sort(idx.begin() + a, idx.begin() + b,
                           [x](std::uint32_t u, std::uint32_t v) { return x[u] < x[v]; });
        }
      }
      a = b;
    }
  }
};

// The four diagnostics, and with `detail` the pieces behind them, of one
// parameter: C chains of n draws each, stored one after another.
struct Table {
  const std::vector<double>* z;         // normal scores by twice the rank
  const std::vector<std::uint32_t>* at; // split position of each draw, or Ns if dropped
  std::size_t n, C;
  bool detail;
};

const int n_out = 4, n_detail = 9;

void diagnose_one(const double* x, const Table& tb, Work& w, double* out, std::size_t stride) {
  const std::size_t n = tb.n, C = tb.C, N = n * C;
  const int k_out = tb.detail ? n_detail : n_out;
  for (int q = 0; q < k_out; ++q) out[q * stride] = na;
  if (N == 0 || undefined(x, N)) return;
  const bool split = n >= 2;
  const std::size_t h = split ? n / 2 : n;
  const std::size_t S = split ? 2 * C : C;
  const std::size_t Ns = h * S;
  const std::uint32_t* at = tb.at->data();
  auto where = [at](std::size_t i) -> std::size_t { return at[i]; };
  w.split.resize(Ns);
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t s = where(i);
    if (s < Ns) w.split[s] = x[i];
  }

  w.sort(x, N);
  w.sorted.resize(N);
  for (std::size_t r = 0; r < N; ++r) w.sorted[r] = x[w.idx[r]];
  const double* sx = w.sorted.data();

  // Normal scores of the average ranks among the kept draws, given the full
  // draws in ascending order of a value (order[], value of each in val()).
  const std::vector<double>& zt = *tb.z;
  auto scores = [&](const std::uint32_t* order, auto val, double* z) {
    std::size_t r = 0;  // kept draws ranked so far
    std::size_t a = 0;
    while (a < N) {
      std::size_t b = a + 1;
      const double v = val(a);
      while (b < N && val(b) == v) ++b;
      std::size_t kept = b - a;
      if (n % 2 == 1) {
        kept = 0;
        for (std::size_t q = a; q < b; ++q) kept += where(order[q]) < Ns;
      }
      // Average of the ranks r + 1 .. r + kept, doubled: an integer.
      const std::size_t twice = 2 * r + kept + 1;
      for (std::size_t q = a; q < b; ++q) {
        const std::size_t s = where(order[q]);
        if (s < Ns) z[s] = zt[twice];
      }
      r += kept;
      a = b;
    }
  };

  // Bulk: the normal scores of the split draws.
  w.folded.resize(Ns);
  scores(w.idx.data(), [&](std::size_t q) { return sx[q]; }, w.folded.data());
  w.ch.load(w.folded.data(), h, S, false);
  const double rhat_bulk = w.ch.rhat();
  const double ess_bulk = w.ch.ess();

  // Median and the 5 % and 95 % quantiles of the full draws, as R's median()
  // and quantile(type = 7).
  double med;
  if (N % 2 == 1) {
    med = sx[N / 2];
  } else {
    const double two[2] = {sx[N / 2 - 1], sx[N / 2]};
    med = r_mean(two, 2);
  }
  auto quantile = [&](double prob) {
    const double index = 1.0 + (N - 1.0) * prob;
    const std::size_t lo = static_cast<std::size_t>(std::floor(index));
    const std::size_t hi = static_cast<std::size_t>(std::ceil(index));
    double qs = sx[lo - 1];
    if (index > lo && sx[hi - 1] != qs) {
      const double hh = index - lo;
      qs = (1.0 - hh) * qs + hh * sx[hi - 1];
    }
    return qs;
  };

  // Tail R-hat: the same for |x - median|. Its ascending order merges the
  // draws below the median (walked down) with those above (walked up).
  const std::size_t below = std::lower_bound(sx, sx + N, med) - sx;
  w.fold.resize(N);
  std::vector<double>& fv = w.fv;  // folded values in merged order
  fv.resize(N);
  {
    // down from i - 1, up from j; without branches on the comparison, whose
    // outcome is a coin flip
    std::size_t i = below, j = below;
    for (std::size_t o = 0; o < N; ++o) {
      const double dd = i > 0 ? med - sx[i - 1] : R_PosInf;
      const double du = j < N ? sx[j] - med : R_PosInf;
      const bool down = dd < du || j >= N;
      const std::size_t at_ = down ? i - 1 : j;
      w.fold[o] = w.idx[at_];
      fv[o] = down ? dd : du;
      i -= down;
      j += !down;
    }
  }
  std::vector<double>& ztail = w.ztail;
  ztail.resize(Ns);
  scores(w.fold.data(), [&](std::size_t q) { return fv[q]; }, ztail.data());
  w.ch.load(ztail.data(), h, S, false);
  const double rhat_tail = w.ch.rhat();

  // Tail ESS: the indicators of the draws at or below the two quantiles.
  double ess_q[2];
  const double probs[2] = {0.05, 0.95};
  for (int k = 0; k < 2; ++k) {
    const double q = quantile(probs[k]);
    for (std::size_t s = 0; s < Ns; ++s) ztail[s] = w.split[s] <= q ? 1.0 : 0.0;
    ess_q[k] = w.ch.ess_of(ztail.data(), h, S, false);
  }

  // MCSE of the mean: the sd over the square root of the split chains' ESS.
  const double ess_mean = w.ch.ess_of(w.split.data(), h, S);
  const double sd = std::sqrt(r_var(x, N));

  const double rhat = (ISNAN(rhat_bulk) || ISNAN(rhat_tail)) ? na : std::max(rhat_bulk, rhat_tail);
  const double ess_tail = (ISNAN(ess_q[0]) || ISNAN(ess_q[1])) ? na : std::min(ess_q[0], ess_q[1]);
  out[0] = rhat;
  out[stride] = ess_bulk;
  out[2 * stride] = ess_tail;
  out[3 * stride] = ISNAN(ess_mean) ? na : sd / std::sqrt(ess_mean);
  if (tb.detail) {
    out[4 * stride] = rhat_bulk;
    out[5 * stride] = rhat_tail;
    out[6 * stride] = ess_q[0];
    out[7 * stride] = ess_q[1];
    out[8 * stride] = ess_mean;
  }
}

}  // namespace

Rcpp::NumericMatrix diagnostics(SEXP draws, int chains, int threads, bool detail) {
  if (TYPEOF(draws) != VECSXP) Rcpp::stop("`draws` must be a list of numeric matrices or vectors.");
  if (chains < 1) Rcpp::stop("`chains` must be at least 1, not %d.", chains);
  // Every column of every element is one parameter's draws, chain after chain.
  std::vector<const double*> cols;
  std::vector<std::string> names;
  R_xlen_t total = -1;
  const R_xlen_t k = Rf_xlength(draws);
  for (R_xlen_t e = 0; e < k; ++e) {
    SEXP d = VECTOR_ELT(draws, e);
    if (TYPEOF(d) != REALSXP) {
      Rcpp::stop("Element %d of `draws` is not a double vector or matrix.", static_cast<int>(e) + 1);
    }
    SEXP dim = Rf_getAttrib(d, R_DimSymbol);
    const bool is_mat = !Rf_isNull(dim) && Rf_length(dim) == 2;
    const R_xlen_t rows = is_mat ? INTEGER(dim)[0] : Rf_xlength(d);
    const R_xlen_t ncol = is_mat ? INTEGER(dim)[1] : 1;
    if (total < 0) total = rows;
    if (rows != total) {
      Rcpp::stop("Element %d of `draws` has %.0f draws, not %.0f as the first.",
                 static_cast<int>(e) + 1, static_cast<double>(rows), static_cast<double>(total));
    }
    for (R_xlen_t j = 0; j < ncol; ++j) cols.push_back(REAL(d) + j * rows);
  }
  if (total < 0) total = 0;
  if (total % chains != 0) {
    Rcpp::stop("%.0f draws are not %d chains of equal length.", static_cast<double>(total), chains);
  }
  if (total > 4294967295.0) Rcpp::stop("Too many draws per parameter for the diagnostics.");
  const std::size_t n = static_cast<std::size_t>(total / chains);
  const std::size_t C = static_cast<std::size_t>(chains);
  const std::size_t P = cols.size();
  const int k_out = detail ? n_detail : n_out;
  Rcpp::NumericMatrix out(static_cast<int>(P), k_out);

  // Normal scores of average ranks r (twice r is an integer) among the Ns
  // kept draws, with posterior's fractional offset 3/8.
  const std::size_t Ns = n >= 2 ? (n / 2) * 2 * C : n * C;
  std::vector<double> zt(2 * Ns + 2, 0.0);
  for (std::size_t t = 1; t <= 2 * Ns; ++t) {
    zt[t] = R::qnorm((t / 2.0 - 3.0 / 8.0) / (Ns - 2.0 * 3.0 / 8.0 + 1.0), 0.0, 1.0, 1, 0);
  }
  // Split chains: the first floor(n / 2) draws of each chain, then the last
  // floor(n / 2) (the middle draw of an odd chain dropped); fewer than two
  // draws are not split. Split chain c < C is chain c's first half.
  std::vector<std::uint32_t> at(n * C);
  for (std::size_t i = 0; i < n * C; ++i) {
    const std::size_t c = i / n, t = i % n, h = n / 2;
    std::size_t s = i;
    if (n >= 2) s = t < h ? c * h + t : (t >= n - h ? (C + c) * h + (t - (n - h)) : Ns);
    at[i] = static_cast<std::uint32_t>(s);
  }
  const Table tb{&zt, &at, n, C, detail};
  double* o = out.begin();
  const std::size_t stride = P;

  const unsigned want = static_cast<unsigned>(std::max(1, threads));
  const unsigned nthreads = static_cast<unsigned>(std::min<std::size_t>(want, std::max<std::size_t>(P, 1)));
  if (nthreads <= 1) {
    Work w;
    for (std::size_t j = 0; j < P; ++j) {
      diagnose_one(cols[j], tb, w, o + j, stride);
      if (j % 256 == 255) Rcpp::checkUserInterrupt();
    }
    return out;
  }
  std::atomic<std::size_t> next(0);
  std::atomic<bool> failed(false);
  auto worker = [&]() {
    try {
      Work w;
      for (std::size_t j; (j = next.fetch_add(1)) < P;) diagnose_one(cols[j], tb, w, o + j, stride);
    } catch (...) {
      failed = true;
      next = P;
    }
  };
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 1; t < nthreads; ++t) pool.emplace_back(worker);
  } catch (...) {
    // No more threads to be had: those started and this one do the work.
  }
  worker();
  for (auto& th : pool) th.join();
  if (failed) Rcpp::stop("The diagnostics ran out of memory.");
  return out;
}

double ess_series(const double* x, std::size_t m, std::size_t chains, double* var_plus) {
  Chains ch;
  if (m < 3 || !ch.load(x, m, chains)) return na;
  const double mean_var = ch.at(0) * m / (m - 1.0);
  *var_plus = mean_var * (m - 1.0) / m + (chains > 1 ? r_var(ch.means.data(), chains) : 0.0);
  return ch.ess();
}

double ess_of_chains(SEXP x) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(x) != REALSXP || Rf_isNull(dim) || Rf_length(dim) != 2) {
    Rcpp::stop("`x` must be a double matrix of iterations x chains.");
  }
  Chains ch;
  return ch.ess_of(REAL(x), INTEGER(dim)[0], INTEGER(dim)[1]);
}

}  // namespace quorvel_impl
