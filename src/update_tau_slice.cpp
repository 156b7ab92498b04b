// Global scale update: a slice step on log tau given the coefficients, then a
// joint scale move of tau and the coefficients that the prior determines.
//
// The scale move maps (beta_S, tau) to (s beta_S, s tau) for a fixed set S of
// penalized coefficients, with log s drawn by a slice draw. It keeps
// u = beta / tau on S, so the prior terms of S cancel and only the
// likelihood (for the gaussian family with the noise precision integrated
// out, which is then drawn again given the moved coefficients), tau's prior,
// the other penalized terms and the Jacobian s^(|S| + 1) enter its target,
// and a slab's terms, which do not cancel. It moves tau along the ridge
// where tau and the small coefficients shrink together, which
// one-at-a-time updates cross only slowly.
#include <algorithm>
#include <cmath>
#include <vector>
#include "kernels.h"
#include "prior_terms.h"
#include "slab.h"
#include "slice.h"

namespace quorvel_impl {

namespace {

// X'X_{.,S} b_S (or X_S b_S) for the scale set S, as what the coordinate
// state already holds minus the complement R: g - X'X_{.,R} b_R with
// g = X'X beta (or (y - resid) - X_R b_R, since resid = y - X beta). S holds
// most penalized coefficients (the small ones), so this is O(p |R|), not
// O(p |S|). The columns of R are taken in ascending order, so the result
// does not depend on the BLAS.
arma::vec set_columns_times_beta(const SamplerState& st, const Problem& pr, const double* b,
                                 const std::vector<char>& in_set_col) {
  const arma::mat& M = pr.resid_form ? pr.X : pr.XtX;
  // A non-Gaussian family keeps X beta itself.
  arma::vec v = pr.family != family_gaussian ? st.xb
                : pr.resid_form              ? arma::vec(pr.y - st.resid)
                                             : st.g;
  double* vp = v.memptr();
  const arma::uword rows = M.n_rows;
  for (arma::uword j = 0; j < M.n_cols; ++j) {
    if (in_set_col[j] || b[j] == 0.0) continue;
    const double* mj = M.colptr(j);
    const double bj = b[j];
    for (arma::uword i = 0; i < rows; ++i) vp[i] -= mj[i] * bj;
  }
  return v;
}

// A penalized coefficient joins the scale set when its mean |beta_j| / tau over
// the second half of the burn-in is below this.
const double set_threshold = 10.0;
// The same for a binomial fit on separable data, whose coefficients outside
// the set take the draws on the logistic likelihood (collapsed_large() in
// family.cpp). There the coefficients of middling size (|beta| / tau of 3
// to 10, about 30 of a (200, 1000) design's 1000) mixed slowest once tau
// was held fixed, at bulk ESS 250-300 of 8000 draws, under the augmented
// draws alone; outside the set they take the collapsed ones, and the scale
// set left is the near-zero coefficients, whose rescaling the likelihood
// resists less. That is the default of control$collapsed_threshold; R
// passes the gaussian threshold for data only nearly separable at n > p
// (glm.fit()'s fitted probabilities at 0 or 1), where n is larger and each
// collapsed draw costs more: on an imbalanced (1000, 100) design, 5 % ones,
// the threshold of 3 gave 0.75 times the min ESS per second of 10.
// The set is chosen again this often during the burn-in, and finally at its end.
const int set_every = 25;

void choose_set(SamplerState& st, const Problem& pr) {
  const arma::uword m = pr.pen_idx.n_elem;
  const double thr =
      pr.family == family_binomial && pr.collapsed ? pr.collapsed_threshold : set_threshold;
  std::vector<arma::uword> keep;
  keep.reserve(m);
  for (arma::uword k = 0; k < m; ++k) {
    const double u = st.u_count > 0 ? st.u_sum[k] / st.u_count
                                    : std::abs(st.beta_cur[pr.pen_idx[k]]) / st.tau;
    if (u < thr) keep.push_back(k);
  }
  st.scale_set = arma::uvec(keep);
}

// One step of the joint scale move: a slice draw of log s from its exact
// conditional along the ray (beta_S, tau) -> (s beta_S, s tau), which moves
// about twice as far per step as a Metropolis step of tuned size did (tau's
// ESS per draw 1.6-2.4x at (2000, 400) and (100, 500)) for one product over
// the complement of S. Drawing log s with the noise precision integrated out
// and then the precision given the moved state is a blocked Gibbs step of
// the pair; over three seeds at (200, 2000) and (500, 20000) it gave tau's
// tail ESS 1.0-1.4 times that of the move at a fixed precision, its bulk ESS
// about the same. Returns whether the state moved.
// The set and the width's state are arguments: the binomial family on
// separable data makes a second move on all penalized coefficients.
bool scale_move(SamplerState& st, const Problem& pr, const arma::uvec& set, double& log_step,
                double& move_sum, int& move_count, int burn, bool burning, int this_iter) {
  const arma::uword nset = set.n_elem;
  if (nset == 0) return false;
  double* b = st.beta_cur.memptr();

  // Which coefficients (by column) and which penalized ones are in S.
  const arma::uword m = pr.pen_idx.n_elem;
  std::vector<char> in_set(m, 0), in_set_col(static_cast<arma::uword>(pr.p), 0);
  for (arma::uword t = 0; t < nset; ++t) {
    in_set[set[t]] = 1;
    in_set_col[pr.pen_idx[set[t]]] = 1;
  }

  // Change of the residual sum of squares when beta_S becomes s beta_S:
  // -2c b_S'(X'y - X'X beta)_S + c^2 b_S'X'X_SS b_S with c = s - 1, from
  // v = X'X_{.,S} b_S (cross-product form) or q = X_S b_S (residual form).
  arma::vec v = set_columns_times_beta(st, pr, b, in_set_col);
  double lin, quad;
  if (pr.family != family_gaussian) {
    // The same change in the weighted sum of squares of the working residual.
    const arma::uword n = pr.X.n_rows;
    double rq = 0.0, qq = 0.0;
    for (arma::uword i = 0; i < n; ++i) {
      const double wv = st.wts[i] * v[i];
      rq += st.resid[i] * wv;
      qq += v[i] * wv;
    }
    lin = rq;
    quad = qq;
  } else if (pr.resid_form) {
    const arma::uword n = pr.X.n_rows;
    double rq = 0.0, qq = 0.0;
    for (arma::uword i = 0; i < n; ++i) {
      rq += st.resid[i] * v[i];
      qq += v[i] * v[i];
    }
    lin = rq;
    quad = qq;
  } else {
    double bs = 0.0, bv = 0.0;
    for (arma::uword t = 0; t < nset; ++t) {
      const arma::uword j = pr.pen_idx[set[t]];
      bs += b[j] * (pr.YtX[j] - st.g[j]);
      bv += b[j] * v[j];
    }
    lin = bs;
    quad = bv;
  }

  // The likelihood along the ray with the noise precision integrated out:
  // (rss + s0)^(-(df + nu0) / 2). Where the data can be fitted closely (p
  // near or above n) the noise scale and the size of the coefficients trade
  // off, and a move at a fixed noise scale is held back by it; the precision
  // is drawn again from its conditional law after the move.
  // The other families keep their noise (binomial: none; student: drawn
  // with its weights in update_family()) fixed through the move.
  const bool gaussian = pr.family == family_gaussian;
  double rss0 = 0.0;
  if (gaussian && pr.resid_form) {
    rss0 = dot_fixed(st.resid.memptr(), st.resid.memptr(), st.resid.n_elem);
  } else if (gaussian) {
    const arma::uword p = static_cast<arma::uword>(pr.p);
    rss0 = (arma::as_scalar(pr.YtY) - 2.0 * dot_fixed(b, pr.YtX.memptr(), p)) +
           dot_fixed(b, st.g.memptr(), p);
  }
  const double rate0 = rss0 + pr.s0;
  const double shape = 0.5 * (pr.noise_df + pr.nu0);

  const double ts2 = pr.tau_scale * pr.tau_scale;
  const bool builtin = pr.user_prior_function.isNull() && Rf_isNull(pr.prior_terms);
  // The slab's terms do not cancel: those of S grow by s^2, and log Z moves with tau.
  const bool slab = builtin && pr.slab_prec > 0.0;
  double set_ss = 0.0, log_mass_cur = 0.0;
  if (slab) {
    for (arma::uword t = 0; t < nset; ++t) {
      const double bj = b[pr.pen_idx[set[t]]];
      set_ss += bj * bj;
    }
    log_mass_cur = log_slab_mass(pr.prior_type, st.tau / pr.slab_scale);
  }
  // On separable data a binomial fit's move targets the logistic likelihood
  // itself, the Polya-Gamma weights integrated out: the tiny weights of the
  // well-classified rows pin the augmented likelihood's ray far tighter (on
  // a separable (200, 1000) design tau's bulk ESS went from 25 and 8 to 47
  // and 30 on two seeds). The weights are drawn afresh from the moved state
  // at the start of the next iteration, so the move leaves the posterior of
  // (a, beta, tau) invariant.
  const bool logistic = pr.family == family_binomial && pr.collapsed;
  std::vector<double> eta0;
  double ll0 = 0.0;
  if (logistic) {
    const arma::uword n = pr.X.n_rows;
    eta0.resize(n);
    for (arma::uword i = 0; i < n; ++i) {
      eta0[i] = st.intercept + st.xb[i] + pr.offset[i];
      ll0 += logistic_log_lik(pr.y[i], pr.trials[i], eta0[i]);
    }
  }
  // The penalized coefficients outside S, whose terms are all that change:
  // each evaluation is O(m - |S|), not O(m).
  std::vector<double> rest;
  if (builtin) {
    rest.reserve(m - nset);
    for (arma::uword k = 0; k < m; ++k) {
      if (!in_set[k]) rest.push_back(b[pr.pen_idx[k]]);
    }
  }
  auto log_ratio_at = [&](double ls) {
    const double s = std::exp(ls);
    const double c = s - 1.0;
    double drss;
    if (logistic) {
      double ll = 0.0;
      for (arma::uword i = 0; i < eta0.size(); ++i) {
        ll += logistic_log_lik(pr.y[i], pr.trials[i], eta0[i] + c * v[i]);
      }
      // As -prec/2 times a change of the sum of squares, with prec = 1.
      drss = -2.0 * (ll - ll0);
    } else {
      drss = -2.0 * c * lin + c * c * quad;
    }
    const double tau_new = s * st.tau;
    double dprior;
    if (builtin) {
      // Built-in priors: the terms of S cancel, the others change with tau,
      // and each of the m log scales grows by log s.
      double acc = 0.0;
      with_prior_term(pr.prior_type, [&](auto term) {
        using Term = decltype(term);
        for (const double bk : rest) acc += Term::term(bk / tau_new) - Term::term(bk / st.tau);
      });
      dprior = acc - static_cast<double>(m) * ls;
      if (slab) {
        dprior -= 0.5 * (s * s - 1.0) * set_ss * pr.slab_prec +
                  static_cast<double>(m) *
                      (log_slab_mass(pr.prior_type, tau_new / pr.slab_scale) - log_mass_cur);
      }
      if (std::isnan(dprior)) dprior = R_NegInf;
    } else {
      // A user function, joint or term by term (whose terms need not cancel
      // on S: f(u, tau) may depend on tau beyond its scale): two full
      // evaluations.
      arma::mat pen_cur = st.beta_cur.elem(pr.pen_idx);
      arma::mat pen_new = pen_cur;
      for (arma::uword t = 0; t < nset; ++t) pen_new[set[t]] *= s;
      dprior = prior_eval(st, pr, pen_new, tau_new) - prior_eval(st, pr, pen_cur, st.tau);
    }
    const double dlik = gaussian ? -shape * std::log1p(drss / rate0)
                                 : -0.5 * st.noise_precision * drss;
    return dlik + dprior -
           0.5 * (tau_new * tau_new - st.tau * st.tau) / ts2 +
           static_cast<double>(nset + 1) * ls;
  };

  auto logf = [&](double x) {
    const double f = log_ratio_at(x);
    return std::isnan(f) ? R_NegInf : f;
  };
  int shrinks = 0;
  const double ls = slice_draw(0.0, 0.0, std::exp(log_step), logf, &shrinks, &st.slice_caps);
  const bool accept = ls != 0.0;
  // The width: its start in the burn-in, then three times the mean size of
  // the moves over the second half of the burn-in.
  if (burning && 2 * this_iter > burn) {
    move_sum += std::abs(ls);
    ++move_count;
  }
  if (this_iter == burn + 1 && move_count > 0 && move_sum > 0) {
    log_step = std::log(std::min(std::max(3.0 * move_sum / move_count, 1e-4), 10.0));
  }
  if (accept) {
    const double s = std::exp(ls);
    const double c = s - 1.0;
    for (arma::uword t = 0; t < nset; ++t) b[pr.pen_idx[set[t]]] *= s;
    st.tau = s * st.tau;
    if (pr.family != family_gaussian) {
      st.resid -= c * v;
      st.xb += c * v;
    } else if (pr.resid_form) {
      st.resid -= c * v;
    } else {
      st.g += c * v;
    }
    st.beta_dev = st.beta_cur - pr.beta_hat;
  }
  if (gaussian) update_sigma_coord(st, pr);
  return accept;
}

// The log prior of the m penalized coefficients at a common scale t, which
// the slice on log tau evaluates five to eight times per update: what does
// not depend on t is formed once. The Laplace and normal priors need one sum
// (of |b| or b^2), so an evaluation is O(1). The horseshoe-type term has no
// such statistic: it keeps one logarithm per coefficient (and one per eight
// for the outer ones, as horseshoe_log_sum), with 2 / b^2 formed once instead
// of a division per term. Other priors go through prior_eval. Terms that
// do not depend on t are left out.
class ScaleSum {
 public:
  ScaleSum(SamplerState& st, const Problem& pr, const arma::mat& beta_pen)
      : st_(st), pr_(pr), beta_pen_(beta_pen), m_(beta_pen.n_elem) {
    const bool builtin = pr.user_prior_function.isNull() && Rf_isNull(pr.prior_terms) &&
                         pr.nan_prior_as_minus_inf && pr.stable_horseshoe &&
                         beta_pen.n_cols <= 1;
    kind_ = builtin ? pr.prior_type : 0;
    const double* b = beta_pen.memptr();
    switch (kind_) {
      case 1:
        c_.resize(m_);
        for (arma::uword k = 0; k < m_; ++k) c_[k] = 2.0 / (b[k] * b[k]);
        break;
      case 2:
        for (arma::uword k = 0; k < m_; ++k) stat_ += std::abs(b[k]);
        break;
      case 3:
        for (arma::uword k = 0; k < m_; ++k) stat_ += b[k] * b[k];
        break;
      default:
        kind_ = 0;
    }
  }

  // NaN (a scale of 0 or infinity) where prior_eval would give minus
  // infinity; the slice's target takes NaN as such.
  double operator()(double t) const {
    if (kind_ == 0) return prior_eval(st_, pr_, beta_pen_, t);
    // A slab adds its normalization over tau (its Gaussian factor does not
    // depend on tau).
    const double mlt = static_cast<double>(m_) *
                       (std::log(t) + (pr_.slab_prec > 0.0
                                           ? log_slab_mass(pr_.prior_type, t / pr_.slab_scale)
                                           : 0.0));
    switch (kind_) {
      case 1: return horseshoe(t) - mlt;
      case 2: return -stat_ / t - mlt;
      default: return -0.5 * stat_ / (t * t) - mlt;
    }
  }

 private:
  // log(log(1 + x)) summed, x = t^2 c_k = 2 / u_k^2, in the three ranges of
  // horseshoe_log_term: log(2) - 2 log|u| where 2 / u^2 would overflow (or b
  // is 0), log1p where u^2 > 32, log(x + 1) between.
  double horseshoe(double t) const {
    const double t2 = t * t;
    const double* b = beta_pen_.memptr();
    return sum_log_blocked(m_, [&](arma::uword k) {
      const double x = t2 * c_[k];
      if (!(x <= 2e200)) return M_LN2 - 2.0 * std::log(std::abs(b[k]) / t);
      return x < 0.0625 ? std::log1p(x) : std::log(x + 1.0);
    });
  }

  SamplerState& st_;
  const Problem& pr_;
  const arma::mat& beta_pen_;
  const arma::uword m_;
  int kind_ = 0;
  std::vector<double> c_;
  double stat_ = 0.0;
};

}  // namespace

bool update_tau_slice(SamplerState& st, const Problem& pr, TauControl& ctl) {
  const arma::mat beta_pen = st.beta_cur.elem(pr.pen_idx);
  const double ts2 = pr.tau_scale * pr.tau_scale;
  const ScaleSum log_prior(st, pr, beta_pen);
  // Target of eta = log tau: the log prior of the penalized coefficients at
  // scale tau, tau's half-normal log density and the Jacobian eta.
  auto logf = [&](double eta) {
    const double t = std::exp(eta);
    const double f = log_prior(t) - 0.5 * t * t / ts2 + eta;
    return std::isnan(f) ? R_NegInf : f;
  };
  const double eta0 = std::log(st.tau);
  int shrinks = 0;
  const double eta1 = slice_draw(eta0, logf(eta0), ctl.slice_width, logf, &shrinks, &st.slice_caps);
  st.tau = std::exp(eta1);

  // The driver counts the iteration after this update: st.iter + 1 is its number.
  const int this_iter = st.iter + 1;
  const bool burning = this_iter <= ctl.burn + 1;
  if (burning && 2 * this_iter > ctl.burn) {
    ctl.move_sum += std::abs(eta1 - eta0);
    ++ctl.move_count;
  }
  if (this_iter == ctl.burn + 1 && ctl.move_count > 0 && ctl.move_sum > 0) {
    ctl.slice_width = std::min(std::max(3.0 * ctl.move_sum / ctl.move_count, 1e-3), 10.0);
  }
  if (burning) {
    const arma::uword m = pr.pen_idx.n_elem;
    if (st.u_sum.n_elem != m) st.u_sum.zeros(m);
    if (2 * this_iter > ctl.burn) {
      for (arma::uword k = 0; k < m; ++k) st.u_sum[k] += std::abs(beta_pen[k]) / st.tau;
      ++st.u_count;
    }
    if (this_iter == ctl.burn + 1 || this_iter % set_every == 1 || st.scale_set.n_elem == 0) {
      choose_set(st, pr);
    }
  }
  const bool accepted = scale_move(st, pr, st.scale_set, ctl.scale_log_step, ctl.scale_move_sum,
                                   ctl.scale_move_count, ctl.burn, burning, this_iter);
  // On separable data the slow direction is the size of the whole vector:
  // tau, the small coefficients and the separating direction's large ones
  // grow and shrink together (log tau's correlation with the log sum of
  // squares of the large ones 0.85-0.94 on a (200, 1000) design), since
  // the likelihood keeps rising along the separating direction and only
  // the slab and tau's prior hold it. The move above keeps the large ones
  // fixed; this one scales them too, on the logistic likelihood. It is the
  // same exact move with another fixed set (all penalized coefficients), so
  // it too leaves the posterior invariant.
  const arma::uword m = pr.pen_idx.n_elem;
  if (pr.family == family_binomial && pr.collapsed && st.scale_set.n_elem > 0 &&
      st.scale_set.n_elem < m) {
    const arma::uvec all = arma::regspace<arma::uvec>(0, m - 1);
    scale_move(st, pr, all, ctl.whole_log_step, ctl.whole_move_sum, ctl.whole_move_count,
               ctl.burn, burning, this_iter);
  }
  if (!burning) {
    ++st.scale_proposals;
    if (accepted) ++st.scale_accepted;
  }
  return accepted;
}

}  // namespace quorvel_impl
