// Global scale update: a slice step on log tau given the coefficients, then a
// joint scale move of tau and the coefficients that the prior determines.
//
// The scale move maps (beta_S, tau) to (s beta_S, s tau) for a fixed set S of
// penalized coefficients, with log s drawn by a slice draw. It keeps
// u = beta / tau on S, so the prior terms of S cancel and only the
// likelihood, tau's prior, the other penalized terms and the Jacobian
// s^(|S| + 1) enter its target, and a slab's terms, which do not cancel. It
// moves tau along the ridge where tau and the small coefficients shrink
// together, which one-at-a-time updates cross only slowly.
#include <vector>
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
// The set is chosen again this often during the burn-in, and finally at its end.
const int set_every = 25;

void choose_set(SamplerState& st, const Problem& pr) {
  const arma::uword m = pr.pen_idx.n_elem;
  std::vector<arma::uword> keep;
  keep.reserve(m);
  for (arma::uword k = 0; k < m; ++k) {
    const double u = st.u_count > 0 ? st.u_sum[k] / st.u_count
                                    : std::abs(st.beta_cur[pr.pen_idx[k]]) / st.tau;
    if (u < set_threshold) keep.push_back(k);
  }
  st.scale_set = arma::uvec(keep);
}

// One step of the joint scale move: a slice draw of log s from its exact
// conditional along the ray (beta_S, tau) -> (s beta_S, s tau), which moves
// about twice as far per step as a Metropolis step of tuned size did (tau's
// ESS per draw 1.6-2.4x at (2000, 400) and (100, 500)) for the same O(p |S|)
// product. Returns whether the state moved.
bool scale_move(SamplerState& st, const Problem& pr, TauControl& ctl, bool burning,
                int this_iter) {
  const arma::uword nset = st.scale_set.n_elem;
  if (nset == 0) return false;
  double* b = st.beta_cur.memptr();

  // Which coefficients (by column) and which penalized ones are in S.
  const arma::uword m = pr.pen_idx.n_elem;
  std::vector<char> in_set(m, 0), in_set_col(static_cast<arma::uword>(pr.p), 0);
  for (arma::uword t = 0; t < nset; ++t) {
    in_set[st.scale_set[t]] = 1;
    in_set_col[pr.pen_idx[st.scale_set[t]]] = 1;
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
      const arma::uword j = pr.pen_idx[st.scale_set[t]];
      bs += b[j] * (pr.YtX[j] - st.g[j]);
      bv += b[j] * v[j];
    }
    lin = bs;
    quad = bv;
  }

  const double ts2 = pr.tau_scale * pr.tau_scale;
  const bool builtin = pr.user_prior_function.isNull() && Rf_isNull(pr.prior_terms);
  // The slab's terms do not cancel: those of S grow by s^2, and log Z moves with tau.
  const bool slab = builtin && pr.slab_prec > 0.0;
  double set_ss = 0.0, log_mass_cur = 0.0;
  if (slab) {
    for (arma::uword t = 0; t < nset; ++t) {
      const double bj = b[pr.pen_idx[st.scale_set[t]]];
      set_ss += bj * bj;
    }
    log_mass_cur = log_slab_mass(pr.prior_type, st.tau / pr.slab_scale);
  }
  auto log_ratio_at = [&](double ls) {
    const double s = std::exp(ls);
    const double c = s - 1.0;
    const double drss = -2.0 * c * lin + c * c * quad;
    const double tau_new = s * st.tau;
    double dprior;
    if (builtin) {
      // Built-in priors: the terms of S cancel, the others change with tau,
      // and each of the m log scales grows by log s.
      double acc = 0.0;
      with_prior_term(pr.prior_type, [&](auto term) {
        using Term = decltype(term);
        for (arma::uword k = 0; k < m; ++k) {
          if (in_set[k]) continue;
          const double bk = b[pr.pen_idx[k]];
          acc += Term::term(bk / tau_new) - Term::term(bk / st.tau);
        }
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
      for (arma::uword t = 0; t < nset; ++t) pen_new[st.scale_set[t]] *= s;
      dprior = prior_eval(st, pr, pen_new, tau_new) - prior_eval(st, pr, pen_cur, st.tau);
    }
    return -0.5 * st.noise_precision * drss + dprior -
           0.5 * (tau_new * tau_new - st.tau * st.tau) / ts2 +
           static_cast<double>(nset + 1) * ls;
  };

  auto logf = [&](double x) {
    const double f = log_ratio_at(x);
    return std::isnan(f) ? R_NegInf : f;
  };
  int shrinks = 0;
  const double ls = slice_draw(0.0, 0.0, std::exp(ctl.scale_log_step), logf, &shrinks,
                               &st.slice_caps);
  const bool accept = ls != 0.0;
  // The width: its start in the burn-in, then three times the mean size of
  // the moves over the second half of the burn-in.
  if (burning && 2 * this_iter > ctl.burn) {
    ctl.scale_move_sum += std::abs(ls);
    ++ctl.scale_move_count;
  }
  if (this_iter == ctl.burn + 1 && ctl.scale_move_count > 0 && ctl.scale_move_sum > 0) {
    ctl.scale_log_step =
        std::log(std::min(std::max(3.0 * ctl.scale_move_sum / ctl.scale_move_count, 1e-4), 10.0));
  }
  if (accept) {
    const double s = std::exp(ls);
    const double c = s - 1.0;
    for (arma::uword t = 0; t < nset; ++t) b[pr.pen_idx[st.scale_set[t]]] *= s;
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
  return accept;
}

}  // namespace

bool update_tau_slice(SamplerState& st, const Problem& pr, TauControl& ctl) {
  const arma::mat beta_pen = st.beta_cur.elem(pr.pen_idx);
  const double ts2 = pr.tau_scale * pr.tau_scale;
  // Target of eta = log tau: the log prior of the penalized coefficients at
  // scale tau, tau's half-normal log density and the Jacobian eta.
  auto logf = [&](double eta) {
    const double t = std::exp(eta);
    const double f = prior_eval(st, pr, beta_pen, t) - 0.5 * t * t / ts2 + eta;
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
  const bool accepted = scale_move(st, pr, ctl, burning, this_iter);
  if (!burning) {
    ++st.scale_proposals;
    if (accepted) ++st.scale_accepted;
  }
  return accepted;
}

}  // namespace quorvel_impl
