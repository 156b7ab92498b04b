// Blocked Gibbs update of the coefficients given local variances.
//
// Each built-in prior of u = beta / tau is a normal scale mixture,
// u | psi ~ N(0, psi):
//   horseshoe-type log(1 + 2/u^2): u | c ~ Cauchy(0, c), c ~ U(0, sqrt 2), and
//     a Cauchy(0, c) is a normal with an inverse-gamma(1/2, c^2/2) variance;
//   Laplace exp(-|u|)/2: an exponential variance of rate 1/2;
//   normal: the variance 1;
//   Cauchy: an inverse-gamma(1/2, 1/2) variance.
// Given psi, a block B of coefficients has a Gaussian conditional with
// precision (X'X)_BB / sigma^2 + diag(1 / (tau^2 psi_B)) (0 for an
// unpenalized coefficient), drawn exactly. The local variances of a block are
// drawn exactly given its coefficients right before its draw and then
// forgotten: the pair of draws leaves p(beta | tau, sigma, y) invariant with
// psi integrated out, so the noise and tau updates see the model itself.
//
// Blocks are sets of columns correlated with each other, found once from
// X'X. Two partitions alternate, the second pairing the halves of
// neighbouring blocks of the first, so no correlated pair stays split at a
// fixed boundary.
#include <vector>
#include "quorvel.h"

namespace quorvel_impl {

namespace {

// Same rounding-error control as the coordinate update (the joint scale move
// multiplies the error in g).
const int refresh_every = 16;


// Bounds on a prior precision 1 / (tau^2 psi): a psi that underflowed (u
// within about 1e-150 of 0) would make it infinite, and the scaled Cholesky
// needs finite diagonals.
const double max_prior_precision = 1e300;

// y += a x, unrolled by four: the loop is most of a pass's arithmetic, and
// -O2 leaves it scalar. Each element gets the same single operation, so the
// result is that of the plain loop.
inline void axpy(double a, const double* x, double* y, arma::uword n) {
  arma::uword i = 0;
  for (; i + 3 < n; i += 4) {
    const double y0 = y[i] + a * x[i];
    const double y1 = y[i + 1] + a * x[i + 1];
    const double y2 = y[i + 2] + a * x[i + 2];
    const double y3 = y[i + 3] + a * x[i + 3];
    y[i] = y0;
    y[i + 1] = y1;
    y[i + 2] = y2;
    y[i + 3] = y3;
  }
  for (; i < n; ++i) y[i] += a * x[i];
}

}  // namespace

double block_prior_precision(const Problem& pr, double beta, double tau) {
  const double psi = draw_local_variance(pr.prior_type, beta / tau);
  // The slab adds its precision 1 / c^2 to the mixture's.
  const double pp = 1.0 / (tau * tau * psi) + pr.slab_prec;
  return pp < max_prior_precision ? pp : max_prior_precision;
}

double draw_local_variance(int prior_type, double u) {
  const double a = std::abs(u);
  switch (prior_type) {
    case 1: {
      // c^2 | u has density proportional to 1 / (u^2 + c^2) on (0, 2), by
      // inversion; then 1 / psi | c, u ~ Exp(rate (u^2 + c^2) / 2).
      const double a1 = std::max(a, 1e-150);
      const double u2 = a1 * a1;
      const double L = std::log1p(2.0 / u2);
      const double w = std::min(u2 * std::expm1(runif_draw(0.0, 1.0) * L), 2.0);
      return (u2 + w) / (2.0 * exp_rand());
    }
    case 2: {
      // 1 / psi | u is inverse Gaussian (mean 1 / |u|, shape 1), by Michael,
      // Schucany and Haas (1976), written for psi itself so that u = 0 (psi a
      // chi-square with 1 degree of freedom) needs no special case.
      const double z = norm_rand();
      const double y = z * z;
      const double psi = 0.5 * (2.0 * a + y + std::sqrt(y * y + 4.0 * a * y));
      if (runif_draw(0.0, 1.0) * (psi + a) <= psi) return psi;
      return a * a / psi;
    }
    case 3:
      return 1.0;
    case 4:
      return (1.0 + a * a) / (2.0 * exp_rand());
    default:
      Rcpp::stop("The blocked update has no local variances for prior type %d.", prior_type);
  }
}

namespace {

typedef std::vector<std::vector<arma::uword>> Partition;

// |correlation| of columns i and j from the cross-products.
inline double abs_corr(const arma::mat& XtX, const arma::vec& d, arma::uword i, arma::uword j) {
  return std::abs(XtX(i, j)) / std::sqrt(d[i] * d[j]);
}

// Greedy growth: the first column not yet placed starts a block, which takes
// the unplaced column most correlated with any member while that correlation
// exceeds the threshold and the block has fewer than cap members.
Partition grow_blocks(const arma::mat& XtX, const arma::vec& d, arma::uword cap) {
  const arma::uword p = XtX.n_cols;
  std::vector<char> placed(p, 0);
  std::vector<double> best(p, 0.0);
  Partition part;
  for (arma::uword seed = 0; seed < p; ++seed) {
    if (placed[seed]) continue;
    std::vector<arma::uword> block(1, seed);
    placed[seed] = 1;
    for (arma::uword c = 0; c < p; ++c) best[c] = placed[c] ? 0.0 : abs_corr(XtX, d, seed, c);
    while (block.size() < cap) {
      arma::uword arg = p;
      double top = block_threshold;
      for (arma::uword c = 0; c < p; ++c) {
        if (!placed[c] && best[c] > top) {
          top = best[c];
          arg = c;
        }
      }
      if (arg == p) break;
      block.push_back(arg);
      placed[arg] = 1;
      for (arma::uword c = 0; c < p; ++c) {
        if (!placed[c]) best[c] = std::max(best[c], abs_corr(XtX, d, arg, c));
      }
    }
    part.push_back(block);
  }
  return part;
}

// The second partition: each block of the first is cut in two (in its order
// of growth), and its second half joins the first half of the block it is
// most correlated with, if that correlation exceeds the threshold. A block
// whose halves found no partner stays whole.
Partition shifted_blocks(const arma::mat& XtX, const arma::vec& d, const Partition& first) {
  const size_t nb = first.size();
  std::vector<std::vector<arma::uword>> lo(nb), hi(nb);
  for (size_t k = 0; k < nb; ++k) {
    const size_t h = first[k].size() / 2;
    lo[k].assign(first[k].begin(), first[k].begin() + h);
    hi[k].assign(first[k].begin() + h, first[k].end());
  }
  std::vector<char> lo_taken(nb, 0), hi_taken(nb, 0);
  Partition part;
  for (size_t k = 0; k < nb; ++k) {
    if (lo[k].empty()) continue;  // a single column: no halves to pair
    size_t arg = nb;
    double top = block_threshold;
    for (size_t l = 0; l < nb; ++l) {
      if (l == k || lo_taken[l] || lo[l].empty()) continue;
      for (arma::uword i : hi[k]) {
        for (arma::uword j : lo[l]) {
          const double r = abs_corr(XtX, d, i, j);
          if (r > top) {
            top = r;
            arg = l;
          }
        }
      }
    }
    if (arg == nb) continue;
    std::vector<arma::uword> block = hi[k];
    block.insert(block.end(), lo[arg].begin(), lo[arg].end());
    part.push_back(block);
    hi_taken[k] = 1;
    lo_taken[arg] = 1;
  }
  for (size_t k = 0; k < nb; ++k) {
    if (!lo_taken[k] && !hi_taken[k]) {
      part.push_back(first[k]);
    } else {
      if (!lo_taken[k] && !lo[k].empty()) part.push_back(lo[k]);
      if (!hi_taken[k]) part.push_back(hi[k]);
    }
  }
  return part;
}

}  // namespace

namespace {

// The diagonal of A^-1 for a symmetric positive definite A (a correlation
// matrix), from its Cholesky factor; false when A is not numerically
// positive definite. Written out: arma::inv_sympd prints a warning when it
// fails, which here only means "aliased columns".
bool inverse_diagonal(arma::mat A, arma::vec& out) {
  const arma::uword k = A.n_rows;
  for (arma::uword j = 0; j < k; ++j) {
    double* cj = A.colptr(j);
    for (arma::uword c = 0; c < j; ++c) {
      const double* cc = A.colptr(c);
      const double f = cc[j];
      for (arma::uword i = j; i < k; ++i) cj[i] -= f * cc[i];
    }
    if (!(cj[j] > 1e-13)) return false;
    const double l = std::sqrt(cj[j]);
    for (arma::uword i = j; i < k; ++i) cj[i] /= l;
  }
  // (A^-1)_jj is the squared norm of column j of L^-1.
  out.set_size(k);
  std::vector<double> w(k);
  for (arma::uword j = 0; j < k; ++j) {
    w[j] = 1.0 / A(j, j);
    double sum = w[j] * w[j];
    for (arma::uword i = j + 1; i < k; ++i) {
      double v = 0.0;
      for (arma::uword m = j; m < i; ++m) v -= A(i, m) * w[m];
      w[i] = v / A(i, i);
      sum += w[i] * w[i];
    }
    out[j] = sum;
  }
  return true;
}

// The worst coupling a pair of partitions leaves between blocks: for column
// j, vif[j] (its variance inflation (R^-1)_jj given all columns) over its
// inflation (R_BB^-1)_jj given its own block B, the smaller over the two
// partitions, and the largest over columns. 1 when every column's
// collinearity lies within one of its blocks; a Gibbs step of a block mixes
// about as slowly as this ratio is large.
double left_coupling(const arma::mat& R, const arma::vec& vif, const Partition (&part)[2]) {
  const arma::uword p = R.n_cols;
  arma::vec best(p);
  best.fill(arma::datum::inf);
  for (int h = 0; h < 2; ++h) {
    for (const auto& block : part[h]) {
      const arma::uvec idx = arma::conv_to<arma::uvec>::from(block);
      arma::vec inv;
      // A block that cannot be inverted holds an aliased set: within it
      // the coupling is drawn jointly, so count it as none left out.
      const bool ok = inverse_diagonal(R.submat(idx, idx), inv);
      for (arma::uword a = 0; a < idx.n_elem; ++a) {
        const double v = ok ? vif[idx[a]] / inv[a] : 1.0;
        best[idx[a]] = std::min(best[idx[a]], v);
      }
    }
  }
  return best.max();
}

void plan_with_cap(BlockPlan& plan, const arma::mat& XtX, const arma::vec& d, arma::uword cap) {
  plan.part[0] = grow_blocks(XtX, d, cap);
  plan.part[1] = shifted_blocks(XtX, d, plan.part[0]);
}

}  // namespace

void plan_blocks(BlockPlan& plan, const arma::mat& XtX, int cap) {
  const arma::vec d = XtX.diag();
  const arma::uword p = XtX.n_cols;
  if (cap > 0 || p <= block_ladder_start) {
    plan_with_cap(plan, XtX, d, cap > 0 ? static_cast<arma::uword>(cap) : block_ladder_start);
    return;
  }
  // The cap from the design: the smallest on the ladder 10, 20, 40, ...
  // whose partitions leave no coupling above block_coupling_target, else
  // one block of all columns when p <= block_max_size (it leaves none), else
  // the ladder's best.
  arma::vec vif;
  bool have_vif = p <= block_plan_max_p;
  if (have_vif) {
    const arma::vec s = 1.0 / arma::sqrt(d);
    const arma::mat R = XtX % (s * s.t());
    have_vif = inverse_diagonal(R, vif);
    if (have_vif) {
      double best = arma::datum::inf;
      arma::uword best_cap = block_ladder_start;
      for (arma::uword c = block_ladder_start; c < std::min(p, block_max_size); c *= 2) {
        plan_with_cap(plan, XtX, d, c);
        const double left = left_coupling(R, vif, plan.part);
        if (left <= block_coupling_target) return;
        if (left < best) {
          best = left;
          best_cap = c;
        }
      }
      plan_with_cap(plan, XtX, d, p <= block_max_size ? p : best_cap);
      if (p <= block_max_size) {
        // Greedy growth keeps apart columns whose collinearity is not
        // pairwise (a share of a whole): the last rung is one block.
        std::vector<arma::uword> all(p);
        for (arma::uword j = 0; j < p; ++j) all[j] = j;
        if (left_coupling(R, vif, plan.part) > block_coupling_target) {
          plan.part[0] = Partition(1, all);
          plan.part[1] = plan.part[0];
        }
      }
      return;
    }
  }
  // Too large to measure, or singular: blocks of the ladder's first size.
  plan_with_cap(plan, XtX, d, block_ladder_start);
}

int block_passes_for(const BlockPlan& plan) {
  size_t k = 1;
  for (const auto& part : plan.part) {
    for (const auto& block : part) k = std::max(k, block.size());
  }
  // A pass of one block of k columns costs about k^3 / 3 flops. On
  // MASS::Boston's two-way design (blocks of 78 and 13 columns) 1, 2 and 3
  // passes drew the same min ESS per second, 250, 450 and 650 per 8,000
  // draws: 3 passes leave the default run no warning.
  return k <= 25 ? 4 : 3;
}

// The Gaussian draw of a block given its conditional precision Q (k x k,
// column-major, lower triangle read; overwritten by its scaled Cholesky
// factor) and linear term r: on return x_a = r[a] * s[a]. Scaling to a unit
// diagonal first keeps the factorization accurate when the prior precisions
// of the members differ by many orders of magnitude.
void draw_scaled_gaussian(double* Q, double* r, double* s, double* inv,
                          const std::vector<arma::uword>& block) {
  const arma::uword k = block.size();
  for (arma::uword a = 0; a < k; ++a) s[a] = 1.0 / std::sqrt(Q[a * k + a]);
  // Unit-diagonal scaling, then the Cholesky factor L (lower) in place.
  for (arma::uword a = 0; a < k; ++a) {
    r[a] *= s[a];
    for (arma::uword c = a; c < k; ++c) Q[a * k + c] *= s[a] * s[c];
  }
  // Column a of L from the earlier columns, one column at a time over the
  // contiguous column a (each element takes its terms in the order c = 0,
  // 1, ..., as a dot product would, but the elements' chains run side by
  // side: several times faster for blocks of tens of columns).
  for (arma::uword a = 0; a < k; ++a) {
    double* qa = Q + a * k;
    for (arma::uword c = 0; c < a; ++c) axpy(-Q[c * k + a], Q + c * k + a, qa + a, k - a);
    const double diag = qa[a];
    if (!(diag > 0.0)) {
      Rcpp::stop("The blocked update met a block whose conditional precision is not "
                 "positive definite (column %d); the unpenalized columns may be collinear.",
                 static_cast<int>(block[a]) + 1);
    }
    const double l = std::sqrt(diag);
    const double il = 1.0 / l;
    qa[a] = l;
    inv[a] = il;
    for (arma::uword e = a + 1; e < k; ++e) qa[e] *= il;
  }
  // L w = r, then L' v = w + z: v = Qs^-1 r + L'^-1 z has the scaled law.
  // The forward solve by columns of L, in the same order of terms.
  for (arma::uword a = 0; a < k; ++a) {
    r[a] *= inv[a];
    axpy(-r[a], Q + a * k + a + 1, r + a + 1, k - a - 1);
  }
  for (arma::uword a = 0; a < k; ++a) r[a] += norm_rand();
  for (arma::uword a = k; a-- > 0;) {
    double v = r[a];
    for (arma::uword c = a + 1; c < k; ++c) v -= Q[a * k + c] * r[c];
    r[a] = v * inv[a];
  }
}

namespace {

// One joint draw of the block's coefficients from their Gaussian conditional
// given the local variances; keeps g = X'X beta up to date.
void draw_block(SamplerState& st, const Problem& pr, const std::vector<arma::uword>& block,
                const std::vector<long>& pos, double noise_prec, std::vector<double>& work) {
  const arma::uword k = block.size();
  const arma::uword p = static_cast<arma::uword>(pr.p);
  work.resize(k * k + 5 * k);
  double* Q = work.data();      // k x k, column-major, lower triangle used
  double* s = Q + k * k;        // 1 / sqrt(Q_aa)
  double* r = s + k;            // scaled linear term, then the draw
  double* old = r + k;
  double* prior_prec = old + k;
  double* inv = prior_prec + k;  // 1 / L_aa
  double* b = st.beta_cur.memptr();
  for (arma::uword a = 0; a < k; ++a) {
    const arma::uword j = block[a];
    old[a] = b[j];
    prior_prec[a] = pos[j] < 0 ? 0.0 : block_prior_precision(pr, b[j], st.tau);
  }
  for (arma::uword a = 0; a < k; ++a) {
    const arma::uword ja = block[a];
    const double* col = pr.XtX.colptr(ja);
    double lin = pr.YtX[ja] - st.g[ja];
    for (arma::uword c = 0; c < k; ++c) lin += col[block[c]] * old[c];
    r[a] = lin * noise_prec;
    for (arma::uword c = a; c < k; ++c) Q[a * k + c] = col[block[c]] * noise_prec;
    Q[a * k + a] += prior_prec[a];
  }
  draw_scaled_gaussian(Q, r, s, inv, block);
  double* g = st.g.memptr();
  for (arma::uword a = 0; a < k; ++a) {
    const arma::uword j = block[a];
    const double x = r[a] * s[a];
    const double delta = x - old[a];
    b[j] = x;
    if (delta != 0.0) axpy(delta, pr.XtX.colptr(j), g, p);
  }
}

}  // namespace

void update_beta_block(SamplerState& st, const Problem& pr) {
  const arma::uword p = static_cast<arma::uword>(pr.p);
  if (pr.blocks.sweep) {
    update_beta_coord(st, pr);
  } else {
    if (st.beta_cur.n_elem != p) st.beta_cur = pr.beta_hat + st.beta_dev;
    if (st.iter % refresh_every == 0 || st.g.n_elem == 0) refresh_coord(st, pr);
    st.shrink_count = 0;
  }
  const std::vector<long>& pos = pr.pen_pos;
  const double noise_prec = 1.0 / (st.sigma_std * st.sigma_std);
  std::vector<double> work;
  for (int t = 0; t < pr.blocks.passes; ++t) {
    const Partition& part = pr.blocks.part[(st.iter * pr.blocks.passes + t) % 2];
    for (const auto& block : part) draw_block(st, pr, block, pos, noise_prec, work);
  }
  st.beta_dev = st.beta_cur - pr.beta_hat;
}

}  // namespace quorvel_impl
