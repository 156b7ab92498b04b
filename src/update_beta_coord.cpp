// Coefficient update: each coefficient in turn from its exact conditional,
// by a univariate slice draw, and the noise update from the state it keeps.
//
// Given the others, coefficient j's likelihood factor is N(m_j, sigma^2 / d_j)
// with d_j = (X'X)_jj and m_j = beta_j + (X'y - X'X beta)_j / d_j. Two forms
// of the state give (X'X beta)_j: g = X'X beta itself (cross-product form,
// O(p) per coordinate), or the residual r = y - X beta, from which
// (X'y - X'X beta)_j = x_j'r (residual form, O(n) per coordinate, for p much
// larger than n, where the p x p matrix is never formed).
#include <vector>
#include "kernels.h"
#include "prior_terms.h"
#include "sweep_terms.h"
#include "slab.h"
#include "slice.h"
#include "user_prior_terms.h"

namespace quorvel_impl {

namespace {

// Column updates accumulate rounding error, which the joint scale move
// multiplies; recomputing the state exactly this often keeps it negligible.
const int refresh_every = 16;


template <typename LogPrior>
void sweep(SamplerState& st, const Problem& pr, LogPrior& log_prior) {
  const arma::uword p = static_cast<arma::uword>(pr.p);
  const std::vector<long>& pos = pr.pen_pos;
  double* b = st.beta_cur.memptr();
  const double* xty = pr.YtX.memptr();
  const double prec = 1.0 / (st.sigma_std * st.sigma_std);
  const arma::uword n = pr.resid_form ? pr.X.n_rows : 0;
  st.shrink_count = 0;
  for (arma::uword j = 0; j < p; ++j) {
    const double d = pr.xtx_diag[j];
    const double score = pr.resid_form ? dot_fixed(pr.X.colptr(j), st.resid.memptr(), n)
                                       : xty[j] - st.g[j];
    const double mean = b[j] + score / d;
    const double lprec = prec * d;
    const double sd = 1.0 / std::sqrt(lprec);
    double x;
    if (pos[j] < 0) {
      x = mean + sd * norm_rand();
    } else {
      const arma::uword k = static_cast<arma::uword>(pos[j]);
      auto logf = [&](double v) {
        const double z = v - mean;
        const double f = -0.5 * lprec * z * z + log_prior(k, v);
        return std::isnan(f) ? R_NegInf : f;
      };
      x = slice_draw(b[j], logf(b[j]), sd, logf, &st.shrink_count, &st.slice_caps);
      log_prior.commit(k, x);
    }
    const double delta = x - b[j];
    if (delta != 0.0) {
      if (pr.resid_form) {
        axpy(st.resid.memptr(), pr.X.colptr(j), -delta, n);
      } else {
        axpy(st.g.memptr(), pr.XtX.colptr(j), delta, p);
      }
    }
    b[j] = x;
  }
}

}  // namespace

void refresh_coord(SamplerState& st, const Problem& pr) {
  const arma::uword p = static_cast<arma::uword>(pr.p);
  const double* b = st.beta_cur.memptr();
  if (pr.resid_form) {
    const arma::uword n = pr.X.n_rows;
    st.resid = pr.y;
    double* r = st.resid.memptr();
    for (arma::uword k = 0; k < p; ++k) {
      if (b[k] == 0.0) continue;
      const double* xk = pr.X.colptr(k);
      for (arma::uword i = 0; i < n; ++i) r[i] -= xk[i] * b[k];
    }
  } else {
    st.g.zeros(p);
    double* g = st.g.memptr();
    for (arma::uword k = 0; k < p; ++k) {
      if (b[k] == 0.0) continue;
      const double* ck = pr.XtX.colptr(k);
      for (arma::uword i = 0; i < p; ++i) g[i] += ck[i] * b[k];
    }
  }
}

void update_beta_coord(SamplerState& st, const Problem& pr) {
  const arma::uword p = static_cast<arma::uword>(pr.p);
  if (st.beta_cur.n_elem != p) st.beta_cur = pr.beta_hat + st.beta_dev;
  if (st.iter % refresh_every == 0 || (pr.resid_form ? st.resid.n_elem : st.g.n_elem) == 0) {
    refresh_coord(st, pr);
  }
  if (!Rf_isNull(pr.prior_terms)) {
    // A user prior given term by term: one call on a scalar per evaluation.
    UserTerms lp(st, pr, st.tau);
    sweep(st, pr, lp);
  } else if (pr.user_prior_function.isNull()) {
    // The prior chosen once for the sweep: each evaluation is an inline term.
    with_prior_term(pr.prior_type, [&](auto term) {
      if (pr.slab_prec > 0.0) {
        BuiltinSlabTerm<decltype(term)> lp{st.tau, 0.5 * pr.slab_prec};
        sweep(st, pr, lp);
      } else {
        BuiltinTerm<decltype(term)> lp{st.tau};
        sweep(st, pr, lp);
      }
    });
  } else {
    UserJoint lp{st, pr, st.beta_cur.elem(pr.pen_idx)};
    sweep(st, pr, lp);
  }
  st.beta_dev = st.beta_cur - pr.beta_hat;
}

void update_sigma_coord(SamplerState& st, const Problem& pr) {
  const arma::uword p = static_cast<arma::uword>(pr.p);
  double rss;
  if (pr.resid_form) {
    rss = dot_fixed(st.resid.memptr(), st.resid.memptr(), st.resid.n_elem);
  } else {
    const double* b = st.beta_cur.memptr();
    const double bxty = dot_fixed(b, pr.YtX.memptr(), p);
    const double bg = dot_fixed(b, st.g.memptr(), p);
    rss = (arma::as_scalar(pr.YtY) - 2.0 * bxty) + bg;
  }
  const double noise_scale = 2.0 / (rss + pr.s0);
  const double noise_shape = (pr.noise_df + pr.nu0) * 0.5;
  st.noise_precision = rgamma_draw(noise_shape, noise_scale);
}

}  // namespace quorvel_impl
