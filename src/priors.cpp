// The log prior of the penalized coefficients: built-in densities or a user's R function.
#include "quorvel.h"

namespace quorvel_impl {

namespace {

// u_i = beta_i / scale_i; beta_pen may be a row, a column or empty.
arma::vec standardized(const arma::mat& beta_pen, const arma::vec& scale) {
  return arma::conv_to<arma::vec>::from(beta_pen) / scale;
}

}  // namespace

// The constants of the densities are left out; only differences of log priors
// at the same number of coefficients are ever used.
double log_horseshoe_approx_prior(arma::mat beta_pen, arma::vec scale) {
  arma::vec u = standardized(beta_pen, scale);
  // log(log(1 + 2/u^2)) on the rounded value of 1 + 2/u^2, not a log1p: this
  // fixes the value far in the tails (-Inf once 2/u^2 is below half an ulp).
  arma::vec t = arma::log(arma::log(2.0 / arma::pow(u, 2.0) + 1.0));
  double S = arma::accu(t);
  double L = arma::accu(arma::log(scale));
  return S - L;
}

double log_double_exp_prior(arma::mat beta_pen, arma::vec scale) {
  arma::vec u = standardized(beta_pen, scale);
  arma::vec t = -arma::abs(u);
  double S = arma::accu(t);
  double L = arma::accu(arma::log(scale));
  return S - L;
}

double log_normal_prior(arma::mat beta_pen, arma::vec scale) {
  arma::vec u = standardized(beta_pen, scale);
  arma::vec t = arma::pow(u, 2.0);
  double S = arma::accu(t);
  double L = arma::accu(arma::log(scale));
  return (S * -0.5) - L;
}

double log_cauchy_prior(arma::mat beta_pen, arma::vec scale) {
  arma::vec u = standardized(beta_pen, scale);
  arma::vec t = arma::log(arma::pow(u, 2.0) + 1.0);
  double S = arma::accu(t);
  double L = arma::accu(arma::log(scale));
  return (-S) - L;
}

double betaprior(arma::mat beta_pen, arma::vec scale, int prior_type,
                 Rcpp::Nullable<Rcpp::Function> user_prior_function) {
  if (user_prior_function.isNull()) {
    switch (prior_type) {
      case 1: return log_horseshoe_approx_prior(beta_pen, scale);
      case 2: return log_double_exp_prior(beta_pen, scale);
      case 3: return log_normal_prior(beta_pen, scale);
      case 4: return log_cauchy_prior(beta_pen, scale);
      default:
        Rprintf("Wrong input of prior types.\n");
        return 0.0;
    }
  }
  // Checked at every call: a wrong object surfaces at the first evaluation.
  Rcpp::Function fun(user_prior_function.get());
  Rcpp::Shield<SEXP> beta_r(Rcpp::wrap(beta_pen));
  Rcpp::Shield<SEXP> scale_r(Rcpp::wrap(scale));
  Rcpp::Shield<SEXP> call(Rf_lang3(fun, beta_r, scale_r));
  // The run's draws live in the generator state loaded at entry; R code reloads
  // .Random.seed before it draws, so hand the state over and take it back,
  // or the function would replay numbers the sampler has already used.
  PutRNGstate();
  Rcpp::Shield<SEXP> value(Rcpp::Rcpp_eval(call, R_GlobalEnv));
  GetRNGstate();
  return Rcpp::as<double>(value);
}

double prior_at(const Problem& pr, const arma::mat& beta_pen, double t) {
  arma::vec scale = pr.ones.elem(pr.pen_idx) * t;
  return betaprior(beta_pen, scale, pr.prior_type, pr.user_prior_function);
}

}  // namespace quorvel_impl
