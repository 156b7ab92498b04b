// The codes that cross from R, written once: the names of the built-in
// priors and of the updates, in code order, and the independence update's
// grid. The control list of quorvel_run passes these names, and
// quorvel_constants() hands the same tables to R.
#include "quorvel.h"

namespace quorvel_impl {

// Prior codes start at 1 (the native routine's numbering).
const std::vector<std::string> prior_names = {"horseshoe", "laplace", "normal", "cauchy"};
// In the order of BetaMethod and TauMethod.
const std::vector<std::string> beta_update_names = {"elliptical", "coordinate", "mixed",
                                                     "blocked"};
const std::vector<std::string> tau_update_names = {"independence", "random_walk", "slice"};
// In the order of Family.
const std::vector<std::string> family_names = {"gaussian", "binomial", "student"};

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += k + 1 == names.size() ? " or " : ", ";
    out += "\"" + names[k] + "\"";
  }
  return out;
}

}  // namespace

int code_of(const std::vector<std::string>& names, SEXP value, const char* element) {
  if (TYPEOF(value) == STRSXP && XLENGTH(value) == 1 && STRING_ELT(value, 0) != NA_STRING) {
    const std::string s = CHAR(STRING_ELT(value, 0));
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (s == names[k]) return static_cast<int>(k);
    }
    throw control_error(tfm::format("`control$%s` is \"%s\"; use %s.", element, s,
                                    quoted_list(names)));
  }
  throw control_error(tfm::format("`control$%s` must be one string: %s.", element,
                                  quoted_list(names)));
}

Rcpp::List constants() {
  return Rcpp::List::create(
      Rcpp::Named("priors") = Rcpp::wrap(prior_names),
      Rcpp::Named("beta_updates") = Rcpp::wrap(beta_update_names),
      Rcpp::Named("tau_updates") = Rcpp::wrap(tau_update_names),
      Rcpp::Named("families") = Rcpp::wrap(family_names),
      Rcpp::Named("tau_grid") = Rcpp::NumericVector::create(tau_grid_point(1),
                                                            tau_grid_point(tau_grid_size)),
      Rcpp::Named("block_threshold") = block_threshold);
}

}  // namespace quorvel_impl
