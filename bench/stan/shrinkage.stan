// The quorvel posterior on the standardized scale: Gaussian likelihood with
// an intercept alpha, Gamma(nu0/2, rate s0/2) on the noise precision
// (1/precision when both are 0), the shrinkage prior with global scale tau
// on the penalized coefficients, flat on the others and on alpha, and a
// half-normal on tau. alpha is sampled, not fixed at the centre of the data,
// so that its spread can be compared with quorvel's intercept.
//
// With u = beta / tau, the priors (each a density of u, divided by tau):
//   1 the closed-form horseshoe approximation log(1 + 2/u^2) / (2 sqrt(2) pi),
//   2 Laplace exp(-|u|) / 2,
//   3 normal N(0, 1),
//   4 Cauchy 1 / (pi (1 + u^2)),
//   5 Student t with 3 degrees of freedom (the prior function that
//     bench/stan-validation.R gives quorvel).
//
// The horseshoe's spike at u = 0 stalls HMC, and so do the necks of its
// scale-mixture forms (u | c ~ Cauchy(0, c) with c ~ U(0, sqrt 2), or a
// normal mixture), where u and its local scale shrink together. Written
// without a spike or a neck:
//   u = sqrt(2) * q * cot(phi),  q ~ U(0, 1),  phi ~ U(0, pi).
// cot(phi) is a standard Cauchy draw, so u | q ~ Cauchy(0, sqrt(2) q), and
// the integral over c = sqrt(2) q in (0, sqrt 2) of c / (pi (u^2 + c^2)) / sqrt(2)
// is log(1 + 2/u^2) / (2 sqrt(2) pi): the closed form, exactly.
// (q, phi) has a uniform density on a rectangle; bench/stan-validation.R
// checks the marginal numerically. The Cauchy is u = tan(psi) with psi
// uniform on (-pi/2, pi/2); the normal and t are non-centred, u drawn from
// the standard law and beta = tau u, which keeps the funnel between tau and
// small coefficients out of HMC's way. The Laplace stays centred.
data {
  int<lower=1> n;
  int<lower=1> p;
  matrix[n, p] X;
  vector[n] y;
  int<lower=0, upper=p> m;
  int<lower=1, upper=p> pen[m];
  int<lower=1, upper=5> prior;
  real<lower=0> s0;
  real<lower=0> nu0;
}
transformed data {
  int m_hs = prior == 1 ? m : 0;
  int m_c = prior == 4 ? m : 0;
}
parameters {
  real alpha;            // flat prior
  vector[p] beta_free;   // penalized entries: unused (1, 4), beta (2), u (3, 5)
  real<lower=0> prec;
  real<lower=0> tau;
  vector<lower=0, upper=1>[m_hs] q;
  vector<lower=0, upper=pi()>[m_hs] phi;
  vector<lower=-pi() / 2, upper=pi() / 2>[m_c] psi;
}
transformed parameters {
  real sigma = inv_sqrt(prec);
  vector[p] beta = beta_free;
  for (k in 1:m_hs) beta[pen[k]] = tau * sqrt2() * q[k] * cos(phi[k]) / sin(phi[k]);
  for (k in 1:m_c) beta[pen[k]] = tau * tan(psi[k]);
  if (prior == 3 || prior == 5) {
    for (k in 1:m) beta[pen[k]] = tau * beta_free[pen[k]];
  }
}
model {
  y ~ normal(alpha + X * beta, sigma);
  if (s0 == 0 && nu0 == 0) {
    target += -log(prec);
  } else {
    prec ~ gamma(nu0 / 2, s0 / 2);
  }
  tau ~ normal(0, 1);
  if (prior == 1 || prior == 4 || prior == 3) {
    // q, phi and psi are uniform on their bounds: nothing to add. The unused
    // entries of beta_free get a proper law so the posterior stays proper;
    // with prior 3 they are u itself.
    beta_free[pen] ~ std_normal();
  } else if (prior == 2) {
    beta_free[pen] ~ double_exponential(0, tau);
  } else {
    beta_free[pen] ~ student_t(3, 0, 1);
  }
}
