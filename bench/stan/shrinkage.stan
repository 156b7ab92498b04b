// The quorvel posterior on the standardized scale: Gaussian likelihood with
// an intercept alpha, Gamma(nu0/2, rate s0/2) on the noise precision
// (1/precision when both are 0), the shrinkage prior with global scale tau
// on the penalized coefficients, flat on the others and on alpha, and a
// half-normal on tau. alpha is sampled, not fixed at the centre of the data,
// so that its spread can be compared with quorvel's intercept.
//
// prior 2 is the Laplace density exp(-|u|) / tau, u = beta / tau.
//
// prior 1 is the closed-form horseshoe approximation, density
// log(1 + 2/u^2) / (2 sqrt(2) pi tau). Its spike at u = 0 stalls HMC, and so
// do the necks of its scale-mixture forms (u | c ~ Cauchy(0, c) with
// c ~ U(0, sqrt 2), or a normal mixture), where u and its local scale shrink
// together. Written without a spike or a neck:
//   u = sqrt(2) * q * cot(phi),  q ~ U(0, 1),  phi ~ U(0, pi).
// cot(phi) is a standard Cauchy draw, so u | q ~ Cauchy(0, sqrt(2) q), and
// the integral over c = sqrt(2) q in (0, sqrt 2) of c / (pi (u^2 + c^2)) / sqrt(2)
// is log(1 + 2/u^2) / (2 sqrt(2) pi): the closed form, exactly.
// (q, phi) has a uniform density on a rectangle; bench/stan-validation.R
// checks the marginal numerically.
data {
  int<lower=1> n;
  int<lower=1> p;
  matrix[n, p] X;
  vector[n] y;
  int<lower=0, upper=p> m;
  int<lower=1, upper=p> pen[m];
  int<lower=1, upper=2> prior;
  real<lower=0> s0;
  real<lower=0> nu0;
}
transformed data {
  int m_hs = prior == 1 ? m : 0;
}
parameters {
  real alpha;            // flat prior
  vector[p] beta_free;   // the penalized entries are unused with prior 1
  real<lower=0> prec;
  real<lower=0> tau;
  vector<lower=0, upper=1>[m_hs] q;
  vector<lower=0, upper=pi()>[m_hs] phi;
}
transformed parameters {
  real sigma = inv_sqrt(prec);
  vector[p] beta = beta_free;
  for (k in 1:m_hs) beta[pen[k]] = tau * sqrt2() * q[k] * cos(phi[k]) / sin(phi[k]);
}
model {
  y ~ normal(alpha + X * beta, sigma);
  if (s0 == 0 && nu0 == 0) {
    target += -log(prec);
  } else {
    prec ~ gamma(nu0 / 2, s0 / 2);
  }
  tau ~ normal(0, 1);
  if (prior == 1) {
    // q and phi are uniform on their bounds: nothing to add. The unused
    // entries of beta_free get a proper law so the posterior stays proper.
    beta_free[pen] ~ std_normal();
  } else {
    beta_free[pen] ~ double_exponential(0, tau);
  }
}
