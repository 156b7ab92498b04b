// The non-Gaussian families: a binomial response (logit link) by Polya-Gamma
// augmentation, and Student-t noise as a gamma scale mixture of normals.
// Given the augmentation's weights w_i, the likelihood of the linear
// predictor eta = a + X beta + offset is Gaussian,
//   prod_i exp(-prec w_i (z_i - eta_i)^2 / 2),
// with working response z_i = kappa_i / omega_i and prec = 1 (binomial,
// w_i = omega_i ~ PG(m_i, eta_i)), or z_i = y_i and prec = 1 / sigma^2
// (student, w_i = weight_i lambda_i), so the intercept (normal prior) and
// each coefficient (slice draw on its exact conditional) are drawn as in the
// Gaussian coordinate update, in weighted residual form.
//
// Where the time goes, per iteration at n rows and p columns: the n weight
// draws (a PG(m, .) draw is m PG(1, .) draws, about 0.12 us each; a gamma
// draw for student, about 0.09 us), then, for each coefficient, one pass
// over its column for sum w x^2 and sum w x r (both change with the
// weights, so nothing is kept from one iteration to the next) and one axpy
// on the working residual r: O(np), about what the Gaussian residual sweep
// costs. The PG draws take about half of a binomial iteration at
// (n, p) = (1000, 100) and two thirds at (5000, 50), the sweep most of the
// rest (bench/families-native.R). The blocked draw (weighted_blocks) spends
// O(n k^2) per block of k columns on X_B'WX_B and O(n) per coefficient and
// pass, plus O(k^3) per repeated draw of a block.
#include <vector>
#include "kernels.h"
#include "prior_terms.h"
#include "slab.h"
#include "slice.h"
#include "sweep_terms.h"
#include "user_prior_terms.h"

namespace quorvel_impl {

namespace {

// As in the Gaussian sweep: X beta is recomputed exactly this often, so
// that the rounding of the column updates stays negligible.
const int refresh_every = 16;

// sum w x^2 and sum w x r in one pass, in a fixed order.
inline void weighted_moments(const double* __restrict x, const double* __restrict w,
                             const double* __restrict r, arma::uword n, double& d, double& s) {
  double d0 = 0.0, d1 = 0.0, s0 = 0.0, s1 = 0.0;
  arma::uword i = 0;
  for (; i + 1 < n; i += 2) {
    const double t0 = w[i] * x[i], t1 = w[i + 1] * x[i + 1];
    d0 += t0 * x[i];
    s0 += t0 * r[i];
    d1 += t1 * x[i + 1];
    s1 += t1 * r[i + 1];
  }
  if (i < n) {
    const double t0 = w[i] * x[i];
    d0 += t0 * x[i];
    s0 += t0 * r[i];
  }
  d = d0 + d1;
  s = s0 + s1;
}

// sum w x^2, sum w x r and sum w x in one pass, in a fixed order.
inline void weighted_moments(const double* __restrict x, const double* __restrict w,
                             const double* __restrict r, arma::uword n, double& d, double& s,
                             double& m) {
  double d0 = 0.0, d1 = 0.0, s0 = 0.0, s1 = 0.0, m0 = 0.0, m1 = 0.0;
  arma::uword i = 0;
  for (; i + 1 < n; i += 2) {
    const double t0 = w[i] * x[i], t1 = w[i + 1] * x[i + 1];
    d0 += t0 * x[i];
    s0 += t0 * r[i];
    m0 += t0;
    d1 += t1 * x[i + 1];
    s1 += t1 * r[i + 1];
    m1 += t1;
  }
  if (i < n) {
    const double t0 = w[i] * x[i];
    d0 += t0 * x[i];
    s0 += t0 * r[i];
    m0 += t0;
  }
  d = d0 + d1;
  s = s0 + s1;
  m = m0 + m1;
}

// sum x, in a fixed order.
inline double sum_fixed(const double* x, arma::uword n) {
  double a0 = 0.0, a1 = 0.0;
  arma::uword i = 0;
  for (; i + 1 < n; i += 2) {
    a0 += x[i];
    a1 += x[i + 1];
  }
  if (i < n) a0 += x[i];
  return a0 + a1;
}

void refresh_xb(SamplerState& st, const Problem& pr) {
  const arma::uword n = pr.X.n_rows, p = pr.X.n_cols;
  st.xb.zeros(n);
  double* xb = st.xb.memptr();
  const double* b = st.beta_cur.memptr();
  for (arma::uword k = 0; k < p; ++k) {
    if (b[k] == 0.0) continue;
    const double* xk = pr.X.colptr(k);
    for (arma::uword i = 0; i < n; ++i) xb[i] += xk[i] * b[k];
  }
}

// The weights given the current linear predictor, and the working residual.
void draw_weights(SamplerState& st, const Problem& pr) {
  const arma::uword n = pr.X.n_rows;
  const double a = st.intercept;
  const double* xb = st.xb.memptr();
  const double* off = pr.offset.memptr();
  double* w = st.wts.memptr();
  double* r = st.resid.memptr();
  double* z = st.work_y.memptr();
  if (pr.family == family_binomial) {
    for (arma::uword i = 0; i < n; ++i) {
      const double eta = a + xb[i] + off[i];
      w[i] = rpg(static_cast<int>(pr.trials[i]), eta);
      z[i] = pr.kappa[i] / w[i] - off[i];
      r[i] = z[i] - a - xb[i];
    }
  } else {
    const double prec = 1.0 / (st.sigma_std * st.sigma_std);
    const double shape = 0.5 * (pr.df + 1.0);
    for (arma::uword i = 0; i < n; ++i) {
      r[i] = z[i] - a - xb[i];
      const double ow = pr.obs_weights[i];
      w[i] = ow * rgamma_draw(shape, 2.0 / (pr.df + ow * r[i] * r[i] * prec));
    }
  }
}

// The intercept from its conditional: precision prec sum w plus the prior's.
void draw_intercept(SamplerState& st, const Problem& pr, double prec) {
  const arma::uword n = pr.X.n_rows;
  double* r = st.resid.memptr();
  const double* w = st.wts.memptr();
  double D = 0.0;
  for (arma::uword i = 0; i < n; ++i) D += w[i];
  if (!R_FINITE(D)) {
    Rcpp::stop("The linear predictor of the %s family is no longer finite: the coefficients "
               "ran off, as under separation or a class that never occurs with flat priors. "
               "Give a finite `intercept_scale` and `slab_scale`.",
               family_names[pr.family]);
  }
  const double S = dot_fixed(w, r, n);
  const double P = prec * D + pr.intercept_prec;
  const double mean = prec * (D * st.intercept + S) / P;
  const double a = mean + norm_rand() / std::sqrt(P);
  const double delta = a - st.intercept;
  for (arma::uword i = 0; i < n; ++i) r[i] -= delta;
  st.intercept = a;
}

// With `joint`, each coefficient is drawn jointly with the intercept: beta_j
// from its conditional with the intercept integrated out (given the
// weights the pair is Gaussian but for beta_j's prior), then the intercept
// given it. Given the Polya-Gamma weights the columns are not centred (the
// weighted mean of a column, sum w x / sum w, moves far from its plain
// mean where the weights are uneven: rows the fit classifies well weigh
// little), so the intercept and the coefficients are correlated and one at
// a time they move a small part of their spread per iteration. The
// intercept's moves are kept as a shift of the whole residual, applied
// once at the end, so the pair costs one more sum per column (sum w x) and
// O(1), not an O(n) pass.
template <typename LogPrior>
void weighted_sweep(SamplerState& st, const Problem& pr, LogPrior& log_prior, double prec,
                    bool joint = false) {
  const arma::uword p = static_cast<arma::uword>(pr.p), n = pr.X.n_rows;
  const std::vector<long>& pos = pr.pen_pos;
  double* b = st.beta_cur.memptr();
  double* r = st.resid.memptr();
  const double* w = st.wts.memptr();
  st.shrink_count = 0;
  // With `joint`: the residual is r - shift, sum w r is sr - shift * sum_w.
  double shift = 0.0, sum_w = 0.0, sr = 0.0;
  const double prec_a = pr.intercept_prec;
  if (joint) {
    sum_w = sum_fixed(w, n);
    sr = dot_fixed(w, r, n);
  }
  const double P_a = prec * sum_w + prec_a;
  for (arma::uword j = 0; j < p; ++j) {
    const double* xj = pr.X.colptr(j);
    double d, score, m = 0.0;
    if (joint) {
      weighted_moments(xj, w, r, n, d, score, m);
      score -= shift * m;
    } else {
      weighted_moments(xj, w, r, n, d, score);
    }
    // The intercept's linear term, at its current value.
    const double h = joint ? prec * (sr - shift * sum_w) - prec_a * st.intercept : 0.0;
    double lprec = prec * d, lmean = b[j] + score / d;
    // A column the weights leave constant has nothing of its own past the
    // intercept: drawn alone (the choice depends on the weights only).
    const bool pair = joint && prec * d - prec * prec * m * m / P_a > 1e-10 * prec * d;
    if (pair) {
      lprec = prec * d - prec * prec * m * m / P_a;
      lmean = b[j] + (prec * score - prec * m * h / P_a) / lprec;
    }
    double x;
    if (pos[j] < 0) {
      x = lmean + norm_rand() / std::sqrt(lprec);
    } else {
      // The slab is a Gaussian factor centred at 0: it joins the likelihood's.
      const double P = lprec + pr.slab_prec;
      const double mean = pr.slab_prec > 0.0 ? lprec * lmean / P : lmean;
      const arma::uword k = static_cast<arma::uword>(pos[j]);
      auto logf = [&](double v) {
        const double u = v - mean;
        const double f = -0.5 * P * u * u + log_prior(k, v);
        return std::isnan(f) ? R_NegInf : f;
      };
      x = slice_draw(b[j], logf(b[j]), 1.0 / std::sqrt(P), logf, &st.shrink_count,
                     &st.slice_caps);
      log_prior.commit(k, x);
    }
    const double delta = x - b[j];
    if (delta != 0.0) axpy(r, xj, -delta, n);
    b[j] = x;
    if (pair) {
      sr -= delta * m;
      const double u = (h - prec * m * delta) / P_a + norm_rand() / std::sqrt(P_a);
      st.intercept += u;
      shift += u;
    }
  }
  if (shift != 0.0) {
    for (arma::uword i = 0; i < n; ++i) r[i] -= shift;
  }
}

// sum w x r, in a fixed order.
inline double weighted_dot(const double* __restrict x, const double* __restrict w,
                           const double* __restrict r, arma::uword n) {
  double s0 = 0.0, s1 = 0.0;
  arma::uword i = 0;
  for (; i + 1 < n; i += 2) {
    s0 += w[i] * x[i] * r[i];
    s1 += w[i + 1] * x[i + 1] * r[i + 1];
  }
  if (i < n) s0 += w[i] * x[i] * r[i];
  return s0 + s1;
}

// The blocked draw (the families' form of update_beta_block.cpp). Given the
// weights the likelihood is Gaussian in the coefficients, so a block B of
// correlated columns, its local variances psi_B drawn given its
// coefficients, has a Gaussian conditional with precision
// prec X_B'WX_B + diag(1 / (tau^2 psi_B) + 1 / c^2) (0 for an unpenalized
// column) and linear term prec X_B'W (r + X_B beta_B), drawn exactly. The
// weights change every iteration, so X_B'WX_B is formed afresh: once per
// partition per iteration, O(n k^2) per block, and kept for the passes that
// come back to the partition; a pass then costs O(n) per coefficient, one
// weighted dot product and one axpy.
void weighted_blocks(SamplerState& st, const Problem& pr, double prec) {
  const arma::uword n = pr.X.n_rows;
  const std::vector<long>& pos = pr.pen_pos;
  double* b = st.beta_cur.memptr();
  double* r = st.resid.memptr();
  const double* w = st.wts.memptr();
  // X_B'WX_B of every block of a partition, lower triangles, column-major.
  std::vector<std::vector<double>> gram[2];
  std::vector<double> wx(n), work;
  for (int t = 0; t < pr.blocks.passes; ++t) {
    const int which = (st.iter * pr.blocks.passes + t) % 2;
    const auto& part = pr.blocks.part[which];
    std::vector<std::vector<double>>& G = gram[which];
    if (G.empty()) {
      G.resize(part.size());
      for (size_t q = 0; q < part.size(); ++q) {
        const auto& block = part[q];
        const arma::uword k = block.size();
        G[q].assign(k * k, 0.0);
        for (arma::uword a = 0; a < k; ++a) {
          const double* xa = pr.X.colptr(block[a]);
          for (arma::uword i = 0; i < n; ++i) wx[i] = w[i] * xa[i];
          for (arma::uword c = a; c < k; ++c) {
            G[q][a * k + c] = dot_fixed(wx.data(), pr.X.colptr(block[c]), n);
          }
        }
      }
    }
    for (size_t q = 0; q < part.size(); ++q) {
      const auto& block = part[q];
      const arma::uword k = block.size();
      const std::vector<double>& Gq = G[q];
      work.resize(k * k + 7 * k);
      double* Q = work.data();
      double* sc = Q + k * k;
      double* lin = sc + k;
      double* old = lin + k;
      double* prior_prec = old + k;
      double* inv = prior_prec + k;
      double* lin0 = inv + k;
      double* cur = lin0 + k;
      for (arma::uword a = 0; a < k; ++a) {
        old[a] = b[block[a]];
        cur[a] = old[a];
      }
      for (arma::uword a = 0; a < k; ++a) {
        // The block's own contribution added back: (X_B'WX_B beta_B)_a.
        double back = 0.0;
        for (arma::uword c = 0; c < k; ++c) {
          back += (c >= a ? Gq[a * k + c] : Gq[c * k + a]) * old[c];
        }
        lin0[a] = prec * (weighted_dot(pr.X.colptr(block[a]), w, r, n) + back);
      }
      // The linear term stays that of the rest of the state, so the pair
      // psi_B | beta_B, beta_B | psi_B is repeated at O(k^3) a time, without
      // touching the n rows: the local variances of small horseshoe-type
      // coefficients mix slowly in this pair, the rows cost O(nk) a block.
      for (int rep = 0; rep < pr.blocks.repeats; ++rep) {
        for (arma::uword a = 0; a < k; ++a) {
          const arma::uword j = block[a];
          prior_prec[a] = pos[j] < 0 ? 0.0 : block_prior_precision(pr, cur[a], st.tau);
        }
        for (arma::uword a = 0; a < k; ++a) {
          lin[a] = lin0[a];
          for (arma::uword c = a; c < k; ++c) Q[a * k + c] = prec * Gq[a * k + c];
          Q[a * k + a] += prior_prec[a];
        }
        draw_scaled_gaussian(Q, lin, sc, inv, block);
        for (arma::uword a = 0; a < k; ++a) cur[a] = lin[a] * sc[a];
      }
      for (arma::uword a = 0; a < k; ++a) {
        const arma::uword j = block[a];
        const double delta = cur[a] - old[a];
        b[j] = cur[a];
        if (delta != 0.0) axpy(r, pr.X.colptr(j), -delta, n);
      }
    }
  }
}

// The penalized coefficients outside the scale set (the large ones) drawn
// again, each by a slice draw on its conditional under the logistic
// likelihood itself, the Polya-Gamma weights integrated out. Given the
// weights a large coefficient of separable or nearly separable data is held
// by the tiny weights of the rows it classifies well and moves a small part
// of its posterior spread per iteration. The slice's width depends on the
// data alone (a weight of 1/4 per trial, the largest mean of PG(1, z)), not
// on the current weights, which depend on the coefficient. The weights are
// drawn afresh from the moved state at the start of the next iteration. The
// cost is O(n) per evaluation for a few coefficients.
template <typename Term>
void collapsed_large(SamplerState& st, const Problem& pr) {
  const arma::uword n = pr.X.n_rows, m = pr.pen_idx.n_elem;
  if (st.scale_set.n_elem == 0 || st.scale_set.n_elem == m) return;
  std::vector<char> in_set(m, 0);
  for (arma::uword t = 0; t < st.scale_set.n_elem; ++t) in_set[st.scale_set[t]] = 1;
  std::vector<double> eta(n);
  double* b = st.beta_cur.memptr();
  for (arma::uword k = 0; k < m; ++k) {
    if (in_set[k]) continue;
    const arma::uword j = pr.pen_idx[k];
    const double* xj = pr.X.colptr(j);
    double info = 0.0;
    for (arma::uword i = 0; i < n; ++i) {
      eta[i] = st.intercept + st.xb[i] + pr.offset[i];
      info += 0.25 * pr.trials[i] * xj[i] * xj[i];
    }
    const double b0 = b[j];
    auto logf = [&](double v) {
      const double c = v - b0;
      double ll = 0.0;
      for (arma::uword i = 0; i < n; ++i) {
        ll += logistic_log_lik(pr.y[i], pr.trials[i], eta[i] + c * xj[i]);
      }
      const double f = ll + Term::term(v / st.tau) - 0.5 * pr.slab_prec * v * v;
      return std::isnan(f) ? R_NegInf : f;
    };
    const double x = slice_draw(b0, logf(b0), 1.0 / std::sqrt(info + pr.slab_prec), logf,
                                &st.shrink_count, &st.slice_caps);
    if (x != b0) axpy(st.xb.memptr(), xj, x - b0, n);
    b[j] = x;
  }
}

// The logistic likelihood's pieces at one linear predictor: log1p(exp(eta))
// and the probability, from one exp and one log1p.
inline void logistic_parts(double eta, double& log1pexp, double& prob) {
  const double e = std::exp(-std::abs(eta));
  log1pexp = (eta > 0 ? eta : 0.0) + std::log1p(e);
  prob = eta > 0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
}

// The Newton move's block never grows past this. Its acceptance falls and
// its cost grows with the block's size k (H is O(n k^2), twice): on
// (1000, 100) designs with k large ones the min ESS per CPU second of the
// large coefficients was 2.9x that of the run without the move at k = 6
// (acceptance 0.74), 1.4x at k = 16 (0.41), 0.6x at k = 30 (0.13).
const arma::uword newton_cap = 20;

// One point of the Newton move: the log target, the Cholesky factor L of the
// information H = X_B' diag(m p (1 - p)) X_B + diag(prior precisions)
// (lower, column-major), and the proposal's mean x + H^-1 g.
struct NewtonPoint {
  double log_target = R_NegInf;
  double log_det_half = 0.0;  // sum log L_aa
  std::vector<double> L, mean;
};

// Fills `pt` at the block's values x and linear predictor eta; pen[a] is
// the position among the penalized coefficients (-1: not penalized), for
// the shrinkage term log_prior(k, beta_k) of a stateless prior (built-in or
// prior terms). False when the target is not finite there or H is not
// positive definite.
template <typename LogPrior>
bool newton_point(const Problem& pr, const std::vector<const double*>& cols,
                  const std::vector<double>& pprec, const std::vector<long>& pen,
                  LogPrior& log_prior, const double* x, const double* eta,
                  std::vector<double>& wt, NewtonPoint& pt) {
  const arma::uword n = pr.X.n_rows, k = cols.size();
  double ll = 0.0;
  std::vector<double> g(k, 0.0), resp(n);
  for (arma::uword i = 0; i < n; ++i) {
    double l1, prob;
    logistic_parts(eta[i], l1, prob);
    ll += pr.y[i] * eta[i] - pr.trials[i] * l1;
    resp[i] = pr.y[i] - pr.trials[i] * prob;
    wt[i] = pr.trials[i] * prob * (1.0 - prob);
  }
  for (arma::uword a = 0; a < k; ++a) {
    g[a] = (cols[a] ? dot_fixed(cols[a], resp.data(), n) : sum_fixed(resp.data(), n)) -
           pprec[a] * x[a];
    ll -= 0.5 * pprec[a] * x[a] * x[a];
    if (pen[a] >= 0) ll += log_prior(static_cast<arma::uword>(pen[a]), x[a]);
  }
  if (!R_FINITE(ll)) return false;
  pt.log_target = ll;
  // H, lower triangle; the intercept's column is ones.
  std::vector<double>& H = pt.L;
  H.assign(k * k, 0.0);
  std::vector<double> wx(n);
  for (arma::uword a = 0; a < k; ++a) {
    for (arma::uword i = 0; i < n; ++i) wx[i] = cols[a] ? wt[i] * cols[a][i] : wt[i];
    for (arma::uword c = a; c < k; ++c) {
      H[a * k + c] = cols[c] ? dot_fixed(wx.data(), cols[c], n) : sum_fixed(wx.data(), n);
    }
    H[a * k + a] += pprec[a];
  }
  // In-place Cholesky: column a of L holds L[c, a] at H[a * k + c], c >= a.
  pt.log_det_half = 0.0;
  for (arma::uword a = 0; a < k; ++a) {
    double d = H[a * k + a];
    for (arma::uword t = 0; t < a; ++t) d -= H[t * k + a] * H[t * k + a];
    if (!(d > 0.0) || !R_FINITE(d)) return false;
    const double l = std::sqrt(d);
    H[a * k + a] = l;
    pt.log_det_half += std::log(l);
    for (arma::uword c = a + 1; c < k; ++c) {
      double v = H[a * k + c];
      for (arma::uword t = 0; t < a; ++t) v -= H[t * k + c] * H[t * k + a];
      H[a * k + c] = v / l;
    }
  }
  // mean = x + L^-T L^-1 g.
  pt.mean.assign(k, 0.0);
  for (arma::uword a = 0; a < k; ++a) {
    double v = g[a];
    for (arma::uword t = 0; t < a; ++t) v -= H[t * k + a] * pt.mean[t];
    pt.mean[a] = v / H[a * k + a];
  }
  for (arma::uword a = k; a-- > 0;) {
    double v = pt.mean[a];
    for (arma::uword c = a + 1; c < k; ++c) v -= H[a * k + c] * pt.mean[c];
    pt.mean[a] = v / H[a * k + a];
  }
  for (arma::uword a = 0; a < k; ++a) pt.mean[a] += x[a];
  return true;
}

// log q(y | point) up to the constant: log det(L) - ||L'(y - mean)||^2 / 2.
inline double newton_log_q(const NewtonPoint& pt, const double* y, arma::uword k) {
  double ss = 0.0;
  for (arma::uword a = 0; a < k; ++a) {
    double v = 0.0;
    for (arma::uword c = a; c < k; ++c) v += pt.L[a * k + c] * (y[c] - pt.mean[c]);
    ss += v * v;
  }
  return pt.log_det_half - 0.5 * ss;
}

// One Metropolis-Hastings step of the Newton move on the block `cols`
// (nullptr: the intercept's column of ones, which comes first), `idx`
// their columns, `pprec` their Gaussian prior precisions and `pen` their
// positions among the penalized coefficients (-1: no shrinkage term).
template <typename LogPrior>
void newton_step(SamplerState& st, const Problem& pr, const std::vector<const double*>& cols,
                 const std::vector<long>& idx, const std::vector<double>& pprec,
                 const std::vector<long>& pen, LogPrior& log_prior) {
  const arma::uword n = pr.X.n_rows;
  const arma::uword k = cols.size();
  double* b = st.beta_cur.memptr();
  std::vector<double> x(k), y(k), eta(n), eta1(n), wt(n);
  x[0] = st.intercept;
  for (arma::uword a = 1; a < k; ++a) x[a] = b[idx[a]];
  for (arma::uword i = 0; i < n; ++i) eta[i] = st.intercept + st.xb[i] + pr.offset[i];
  NewtonPoint here, there;
  if (!newton_point(pr, cols, pprec, pen, log_prior, x.data(), eta.data(), wt, here)) return;
  // y = mean + L^-T z.
  std::vector<double> z(k);
  for (arma::uword a = 0; a < k; ++a) z[a] = norm_rand();
  for (arma::uword a = k; a-- > 0;) {
    double v = z[a];
    for (arma::uword c = a + 1; c < k; ++c) v -= here.L[a * k + c] * y[c];
    y[a] = v / here.L[a * k + a];
  }
  double zz = 0.0;
  for (arma::uword a = 0; a < k; ++a) {
    y[a] += here.mean[a];
    zz += z[a] * z[a];
  }
  const double log_q_fwd = here.log_det_half - 0.5 * zz;
  for (arma::uword i = 0; i < n; ++i) eta1[i] = eta[i] + (y[0] - x[0]);
  for (arma::uword a = 1; a < k; ++a) axpy(eta1.data(), cols[a], y[a] - x[a], n);
  const double u = unif_rand();
  ++st.newton_proposals;
  if (!newton_point(pr, cols, pprec, pen, log_prior, y.data(), eta1.data(), wt, there)) return;
  const double log_ratio = there.log_target - here.log_target +
                           newton_log_q(there, x.data(), k) - log_q_fwd;
  if (!(std::log(u) < log_ratio)) return;
  ++st.newton_accepted;
  st.intercept = y[0];
  for (arma::uword a = 1; a < k; ++a) {
    if (y[a] != x[a]) axpy(st.xb.memptr(), cols[a], y[a] - x[a], n);
    b[idx[a]] = y[a];
  }
}

// A Metropolis-Hastings move of the block B = {the intercept, the penalized
// coefficients outside the scale set (the large ones), the unpenalized ones}
// on the logistic likelihood itself, the Polya-Gamma weights integrated
// out, given the rest (the small coefficients, tau). Given the weights the
// large coefficients move only a small part of their spread per iteration:
// the weights are drawn from the coefficients and pin them back. The
// proposal is the Laplace approximation at the current point,
// N(x + H^-1 g, H^-1), with g the gradient of the log target and H the
// logistic information plus the Gaussian prior precisions (the shrinkage
// term is left out of both, so H stays positive definite); the ratio uses
// the reverse proposal built at the proposed point, so the move is exact
// for any such choice, and with the scale set fixed after the burn-in it is
// a fixed kernel. Its cost is two passes over the rows (n exp and log1p
// each) and O(n k^2) for H, against the sweep's O(np) and the n PG draws.
// What it gives (bench/families.R, 3 seeds, medians, 4 chains of 2000):
// iid logistic (1000, 100) min bulk ESS 1018 -> 2183, tail 1715 -> 2863,
// CPU 3.2 -> 4.4 s, 27.6x -> 41.9x bayesreg's min ESS per CPU second
// (block of 8, acceptance 0.62); (5000, 20) min bulk ESS per CPU second
// 158 -> 290 (block of 3-4, acceptance 0.94). The exact slice draws on the
// same likelihood (collapsed_large) cost 5-6x the time per iteration at
// (1000, 100).
template <typename LogPrior>
void newton_move(SamplerState& st, const Problem& pr, LogPrior& log_prior) {
  const arma::uword p = static_cast<arma::uword>(pr.p), m = pr.pen_idx.n_elem;
  // The large ones are those the scale move left out. Before its set is
  // chosen (iteration 0), or under another update of tau, the set is empty
  // and there is no block to move; so too in the rare run where every
  // penalized coefficient is large (the set is never empty by choice).
  if (m > 0 && st.scale_set.n_elem == 0) return;
  const std::vector<long>& pos = pr.pen_pos;
  std::vector<char> in_set(m, 0);
  for (arma::uword t = 0; t < st.scale_set.n_elem; ++t) in_set[st.scale_set[t]] = 1;
  std::vector<const double*> cols{nullptr};
  std::vector<long> idx{-1};
  std::vector<double> pprec{pr.intercept_prec};
  std::vector<long> pen{-1};
  for (arma::uword j = 0; j < p; ++j) {
    if (pos[j] >= 0 && in_set[static_cast<arma::uword>(pos[j])]) continue;
    cols.push_back(pr.X.colptr(j));
    idx.push_back(static_cast<long>(j));
    pprec.push_back(pos[j] >= 0 ? pr.slab_prec : 0.0);
    pen.push_back(pos[j]);
  }
  if (cols.size() > newton_cap) return;
  newton_step(st, pr, cols, idx, pprec, pen, log_prior);
  // The working residual follows from the weights drawn next.
}

// No shrinkage term: the moves given the local variances have Gaussian
// priors only.
struct NoShrinkTerm {
  double operator()(arma::uword, double) const { return 0.0; }
};

// The Newton move of the intercept with every coefficient, given the local
// variances, where p + 1 <= newton_cap: the local variances psi are drawn
// given beta, as the blocked draw does, and (a, beta) makes one Newton step
// on the logistic likelihood given
// them, whose prior is then Gaussian (precisions 1 / (tau^2 psi) + 1 / c^2,
// the intercept's, 0 unpenalized) and enters H, so the proposal is close
// to the target and the step accepts often. psi is drawn afresh at each
// move and then forgotten, so the move leaves the posterior of
// (a, beta, tau) invariant. Why: on nearly separable data (MASS::biopsy,
// integer scores 1-10) the intercept on the data's scale and the common
// size of the coefficients are held by the Polya-Gamma weights, which are
// drawn from them: given the weights even a joint draw of everything moves
// them a small part of their spread per iteration.
void block_newton_move(SamplerState& st, const Problem& pr) {
  // Larger problems are left alone: a step per block of the blocked draw
  // (blocks of up to 10 columns) halved the minimum ESS per second on an
  // AR(0.9) logistic design at (500, 100), twice the time for no gain.
  if (pr.p + 1 > static_cast<int>(newton_cap)) return;
  const std::vector<long>& pos = pr.pen_pos;
  const double* b = st.beta_cur.memptr();
  NoShrinkTerm none;
  std::vector<const double*> cols{nullptr};
  std::vector<long> idx{-1}, pen(static_cast<size_t>(pr.p) + 1, -1);
  std::vector<double> pprec{pr.intercept_prec};
  for (arma::uword j = 0; j < static_cast<arma::uword>(pr.p); ++j) {
    cols.push_back(pr.X.colptr(j));
    idx.push_back(static_cast<long>(j));
    pprec.push_back(pos[j] < 0 ? 0.0 : block_prior_precision(pr, b[j], st.tau));
  }
  newton_step(st, pr, cols, idx, pprec, pen, none);
}

// The scale move of the linear predictor: (a, beta) -> (c a, c beta), a
// slice draw on log c of the posterior along that ray times the Jacobian
// c^d (d the coefficients scaled, those not exactly 0), on the logistic
// likelihood itself, the weights integrated out (as for any group move,
// Liu and Sabatti 2000). On nearly separable data the slowest direction of
// the posterior is the common size of the linear predictor, the boundary
// eta = 0 kept (the intercept on the data's scale, about -10 with integer
// scores 1-10 in MASS::biopsy): given the weights every draw moves it a
// small part of its spread. The slice's width is fixed: the spread of
// log c is a tenth or less where this matters. O(n) per evaluation.
template <typename Term>
void eta_scale_move(SamplerState& st, const Problem& pr) {
  const arma::uword n = pr.X.n_rows, p = static_cast<arma::uword>(pr.p);
  const std::vector<long>& pos = pr.pen_pos;
  double* b = st.beta_cur.memptr();
  std::vector<double> lin(n);
  for (arma::uword i = 0; i < n; ++i) lin[i] = st.intercept + st.xb[i];
  int d = st.intercept != 0.0 ? 1 : 0;
  for (arma::uword j = 0; j < p; ++j) d += b[j] != 0.0;
  const double a = st.intercept;
  auto logf = [&](double u) {
    const double c = std::exp(u);
    double f = d * u - 0.5 * pr.intercept_prec * c * c * a * a;
    for (arma::uword i = 0; i < n; ++i) {
      f += logistic_log_lik(pr.y[i], pr.trials[i], c * lin[i] + pr.offset[i]);
    }
    for (arma::uword j = 0; j < p; ++j) {
      if (pos[j] < 0 || b[j] == 0.0) continue;
      const double v = c * b[j];
      f += Term::term(v / st.tau) - 0.5 * pr.slab_prec * v * v;
    }
    return std::isnan(f) ? R_NegInf : f;
  };
  const double u = slice_draw(0.0, logf(0.0), 0.25, logf, &st.shrink_count, &st.slice_caps);
  if (u == 0.0) return;
  const double c = std::exp(u);
  st.intercept *= c;
  for (arma::uword j = 0; j < p; ++j) b[j] *= c;
  for (arma::uword i = 0; i < n; ++i) st.xb[i] *= c;
}

}  // namespace

void update_family(SamplerState& st, const Problem& pr) {
  const arma::uword p = static_cast<arma::uword>(pr.p), n = pr.X.n_rows;
  // The shape too: with no columns (an intercept-only model) an unset state
  // has p elements already.
  if (st.beta_cur.n_elem != p || st.beta_cur.n_cols != 1) st.beta_cur = pr.beta_hat + st.beta_dev;
  if (st.wts.n_elem != n) {
    st.wts.set_size(n);
    st.resid.set_size(n);
    // The student's working response is the response itself.
    st.work_y = pr.family == family_student ? arma::vec(pr.y - pr.offset) : arma::vec(n);
  }
  if (st.iter % refresh_every == 0 || st.xb.n_elem != n) refresh_xb(st, pr);
  // Before the weights: the move integrates them out, so they must be drawn
  // afresh from the state it leaves, before anything given them (the sweep,
  // the scale move of tau) runs. After the sweep, the scale move would use
  // weights drawn for coefficients that have since moved.
  // Not with a prior function: its joint term is not one per coefficient.
  if (pr.family == family_binomial && pr.newton && pr.user_prior_function.isNull()) {
    if (!Rf_isNull(pr.prior_terms)) {
      UserTerms lp(st, pr, st.tau);
      newton_move(st, pr, lp);
    } else {
      with_prior_term(pr.prior_type, [&](auto term) {
        BuiltinTerm<decltype(term)> lp{st.tau};
        newton_move(st, pr, lp);
      });
    }
  }
  if (pr.family == family_binomial && pr.block_newton && pr.user_prior_function.isNull() &&
      Rf_isNull(pr.prior_terms)) {
    block_newton_move(st, pr);
  }
  if (pr.family == family_binomial && pr.eta_scale && pr.user_prior_function.isNull() &&
      Rf_isNull(pr.prior_terms)) {
    with_prior_term(pr.prior_type, [&](auto term) { eta_scale_move<decltype(term)>(st, pr); });
  }
  draw_weights(st, pr);
  const double prec = pr.family == family_student ? 1.0 / (st.sigma_std * st.sigma_std) : 1.0;
  draw_intercept(st, pr, prec);
  const bool joint = pr.family == family_binomial && pr.joint_intercept;
  if (pr.beta_method == beta_blocked) {
    // A built-in prior (the run refuses the others); a sweep first if asked.
    st.shrink_count = 0;
    if (pr.blocks.sweep) {
      with_prior_term(pr.prior_type, [&](auto term) {
        BuiltinTerm<decltype(term)> lp{st.tau};
        weighted_sweep(st, pr, lp, prec, joint);
      });
    }
    // The intercept stays out of the blocks: in each of them it cost 10-25 %
    // of the time per call (most blocks are single columns) for no gain on
    // MASS::biopsy, Pima.tr or an AR(0.9) design, where the Newton move
    // above or nothing was needed.
    weighted_blocks(st, pr, prec);
  } else if (!Rf_isNull(pr.prior_terms)) {
    UserTerms lp(st, pr, st.tau);
    weighted_sweep(st, pr, lp, prec, joint);
  } else if (pr.user_prior_function.isNull()) {
    with_prior_term(pr.prior_type, [&](auto term) {
      BuiltinTerm<decltype(term)> lp{st.tau};
      weighted_sweep(st, pr, lp, prec, joint);
    });
  } else {
    UserJoint lp{st, pr, st.beta_cur.elem(pr.pen_idx)};
    weighted_sweep(st, pr, lp, prec, joint);
  }
  // X beta back from the residual the sweep kept: O(n), not O(np).
  st.xb = st.work_y - st.intercept - st.resid;
  if (pr.family == family_binomial && pr.collapsed && pr.user_prior_function.isNull() &&
      Rf_isNull(pr.prior_terms)) {
    with_prior_term(pr.prior_type, [&](auto term) { collapsed_large<decltype(term)>(st, pr); });
  }
  st.beta_dev = st.beta_cur - pr.beta_hat;
  if (pr.family == family_student) {
    double rss = 0.0;
    const double* w = st.wts.memptr();
    const double* r = st.resid.memptr();
    for (arma::uword i = 0; i < n; ++i) rss += w[i] * r[i] * r[i];
    st.noise_precision = rgamma_draw(0.5 * (pr.noise_df + pr.nu0), 2.0 / (rss + pr.s0));
  } else {
    st.noise_precision = 1.0;
  }
}

}  // namespace quorvel_impl
