// quorvel's non-Gaussian families on the standardized scale (predictors
// centred and scaled, no intercept column): logistic regression on
// successes s_i of m_i trials, or Student-t errors with fixed df on the
// standardized response. eta = alpha + X beta + offset.
//
//   family 1: s_i ~ Binomial(m_i, logistic(eta_i))
//   family 2: y_i ~ t_df(eta_i, sigma / sqrt(w_i)) (w precision weights),
//             Gamma(nu0/2, rate s0/2) on 1/sigma^2
//             (the improper 1/precision when both are 0)
//
// alpha ~ N(0, intercept_scale) (flat when flat_intercept = 1), tau ~
// N+(0, tau_scale), and on each penalized coefficient the shrinkage prior
// g(beta/tau)/tau, times the slab exp(-beta^2/(2 c^2)) / Z(tau/c) when
// has_slab = 1, with Z(r) = E_g[exp(-(r u)^2/2)] (so that beta | tau stays a
// proper density and tau keeps its own prior):
//   1 horseshoe-type: u | k ~ Cauchy(0, k), k ~ U(0, sqrt 2),
//     Z(r) = 2^(-1/2) int_0^sqrt(2) erfcx(x r / sqrt 2) dx (Gauss-Legendre
//     nodes and weights on (0, sqrt 2) come as data);
//   2 Laplace exp(-|u|)/2, Z(r) = sqrt(2 pi)/(2 r) erfcx(1/(r sqrt 2));
//   3 normal N(0, 1), Z(r) = 1/sqrt(1 + r^2);
//   4 Cauchy, Z(r) = erfcx(r / sqrt 2).
//
// The horseshoe-type prior is the scale mixture with k = sqrt(2) q and
// u = k cot(phi), q ~ U(0, 1), phi ~ U(0, pi) (cot(phi) is standard Cauchy),
// which has no spike or neck for HMC to stall in (see shrinkage.stan); the
// Cauchy is u = tan(psi), psi ~ U(-pi/2, pi/2); the Laplace and the normal
// are non-centred (u drawn from its standard law, beta = tau u), which keeps
// the funnel between tau and small coefficients out of HMC's way. likelihood = 0 samples the prior alone, to check the
// normalizer: tau's marginal must then be N+(0, tau_scale) exactly.
functions {
  // exp(z^2) erfc(z) for z >= 0, by its asymptotic series where erfc
  // underflows.
  real erfcx_pos(real z) {
    if (z < 20) return exp(square(z)) * erfc(z);
    {
      real z2 = square(z);
      return (1 - 1 / (2 * z2) + 3 / (4 * square(z2)) - 15 / (8 * z2 * square(z2)))
             / (z * sqrt(pi()));
    }
  }
  real log_slab_norm(int prior, real r, vector gx, vector gw) {
    if (prior == 1) {
      real s = 0;
      for (k in 1:num_elements(gx)) s += gw[k] * erfcx_pos(gx[k] * r / sqrt2());
      return log(s) - 0.5 * log2();
    } else if (prior == 2) {
      return 0.5 * log(2 * pi()) - log(2 * r) + log(erfcx_pos(1 / (r * sqrt2())));
    } else if (prior == 3) {
      return -0.5 * log1p(square(r));
    }
    return log(erfcx_pos(r / sqrt2()));
  }
}
data {
  int<lower=1> n;
  int<lower=1> p;
  matrix[n, p] X;
  int<lower=1, upper=2> family;
  int<lower=0> s[family == 1 ? n : 0];
  int<lower=1> trials[family == 1 ? n : 0];
  vector[family == 2 ? n : 0] y;
  vector<lower=0>[family == 2 ? n : 0] w;
  real<lower=0> df;
  vector[n] offset;
  int<lower=0, upper=p> m;
  int<lower=1, upper=p> pen[m];
  int<lower=1, upper=4> prior;
  int<lower=0, upper=1> has_slab;
  real<lower=0> slab_scale;
  int<lower=0, upper=1> flat_intercept;
  real<lower=0> intercept_scale;
  real<lower=0> tau_scale;
  real<lower=0> s0;
  real<lower=0> nu0;
  int<lower=0, upper=1> likelihood;
  int<lower=1> K;
  vector[K] gx;
  vector[K] gw;
}
transformed data {
  int m_hs = prior == 1 ? m : 0;
  int m_c = prior == 4 ? m : 0;
  int n_sigma = family == 2 ? 1 : 0;
}
parameters {
  real alpha;
  vector[p] beta_free;   // penalized entries: unused (1, 4), u (2, 3)
  real<lower=0> prec[n_sigma];
  real<lower=0> tau;
  vector<lower=0, upper=1>[m_hs] q;
  vector<lower=0, upper=pi()>[m_hs] phi;
  vector<lower=-pi() / 2, upper=pi() / 2>[m_c] psi;
}
transformed parameters {
  vector[p] beta = beta_free;
  for (k in 1:m_hs) beta[pen[k]] = tau * sqrt2() * q[k] * cos(phi[k]) / sin(phi[k]);
  for (k in 1:m_c) beta[pen[k]] = tau * tan(psi[k]);
  if (prior == 2 || prior == 3) {
    for (k in 1:m) beta[pen[k]] = tau * beta_free[pen[k]];
  }
}
model {
  if (likelihood == 1) {
    vector[n] eta = alpha + X * beta + offset;
    if (family == 1) {
      s ~ binomial_logit(trials, eta);
    } else {
      y ~ student_t(df, eta, inv_sqrt(prec[1]) ./ sqrt(w));
    }
  }
  if (family == 2) {
    if (s0 == 0 && nu0 == 0) {
      target += -log(prec[1]);
    } else {
      prec[1] ~ gamma(nu0 / 2, s0 / 2);
    }
  }
  if (flat_intercept == 0) alpha ~ normal(0, intercept_scale);
  tau ~ normal(0, tau_scale);
  if (prior == 2) {
    beta_free[pen] ~ double_exponential(0, 1);
  } else {
    // q, phi and psi are uniform on their bounds; the unused entries of
    // beta_free get a proper law (with prior 3 they are u itself).
    beta_free[pen] ~ std_normal();
  }
  if (has_slab == 1 && m > 0) {
    target += -dot_self(beta[pen]) / (2 * square(slab_scale))
              - m * log_slab_norm(prior, tau / slab_scale, gx, gw);
  }
}
generated quantities {
  real sigma = family == 2 ? inv_sqrt(prec[1]) : 1;
}
