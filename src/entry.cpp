// The .Call routines: argument conversion, random-number scope, errors.
//
// Written by hand rather than generated, so that the routines are exported
// under their plain names (R finds them without a registration table) and the
// arguments are converted in a fixed order, from the last to the first.
#include <cmath>
#include <unistd.h>
#include "quorvel.h"

using quorvel_impl::TauControl;
using quorvel_impl::unwind_safe;

namespace {

// Flags are truncated toward zero to unsigned integers; values with no such
// integer (NA, NaN, negative, 2^32 and beyond) are refused instead of being
// converted with undefined behaviour.
arma::Col<unsigned int> as_flags(SEXP penalize) {
  const arma::vec v = Rcpp::as<arma::vec>(penalize);
  arma::Col<unsigned int> out(v.n_elem);
  for (arma::uword i = 0; i < v.n_elem; ++i) {
    const double t = std::trunc(v[i]);
    if (std::isnan(v[i]) || t < 0 || t > 4294967295.0) {
      Rcpp::stop("`penalize` entry %d is %s; use 0/1 flags or logical values.",
                 static_cast<double>(i) + 1,
                 ISNA(v[i]) ? "NA" : (std::isnan(v[i]) ? "NaN" : tfm::format("%g", v[i])));
    }
    out[i] = static_cast<unsigned int>(t);
  }
  return out;
}

// R's own coercion of the types the conversions accept to double storage,
// made here so that a warning of the coercion that R turns into an exit (an
// error under options(warn = 2), an exiting handler) leaves no native copy
// behind: the conversions below then find double storage and copy it. Other
// types are left to the conversions and their errors.
SEXP double_storage(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case CPLXSXP:
    case RAWSXP:
      return Rf_coerceVector(x, REALSXP);
    default:
      return x;
  }
}

// A matrix argument is coerced only once it is known to be a matrix, so that
// "not a matrix" keeps its precedence over the coercion's warnings.
SEXP matrix_double_storage(SEXP x) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  return (!Rf_isNull(dim) && Rf_length(dim) == 2) ? double_storage(x) : x;
}

struct Arguments {
  bool verbose;
  double tau;
  int thin, burn, nsamps;
  double nu0, s0, sigma_init;
  Rcpp::Nullable<Rcpp::Function> user_prior_function;
  int prior_type;
  arma::Col<unsigned int> penalize;
  arma::vec beta_dev, beta_hat;
  arma::mat X, Y;
};

// Converts the fifteen arguments from the last to the first: when several are
// bad, the error is that of the highest-numbered one.
void convert(Arguments& a, SEXP Y, SEXP X, SEXP beta_hat, SEXP beta_dev, SEXP penalize,
             SEXP prior_type, SEXP user_prior_function, SEXP sigma_init, SEXP s0, SEXP nu0,
             SEXP nsamps, SEXP burn, SEXP thin, SEXP tau, SEXP verbose) {
  a.verbose = Rcpp::as<bool>(verbose);
  a.tau = Rcpp::as<double>(tau);
  a.thin = Rcpp::as<int>(thin);
  a.burn = Rcpp::as<int>(burn);
  a.nsamps = Rcpp::as<int>(nsamps);
  a.nu0 = Rcpp::as<double>(nu0);
  a.s0 = Rcpp::as<double>(s0);
  a.sigma_init = Rcpp::as<double>(sigma_init);
  a.user_prior_function = Rcpp::Nullable<Rcpp::Function>(user_prior_function);
  a.prior_type = Rcpp::as<int>(prior_type);
  a.penalize = as_flags(Rcpp::RObject(double_storage(penalize)));
  a.beta_dev = Rcpp::as<arma::vec>(Rcpp::RObject(double_storage(beta_dev)));
  a.beta_hat = Rcpp::as<arma::vec>(Rcpp::RObject(double_storage(beta_hat)));
  a.X = Rcpp::as<arma::mat>(Rcpp::RObject(matrix_double_storage(X)));
  a.Y = Rcpp::as<arma::mat>(Rcpp::RObject(matrix_double_storage(Y)));
}

double physical_memory_bytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) return static_cast<double>(pages) * static_cast<double>(page);
#endif
  return 0.0;  // unknown: no check
}

// Refuses, before any work, a run whose stores and set-up could not fit in
// the machine's memory. Without it such a run is not refused by the allocator
// (memory is promised lazily) and the system kills R while the stores are
// being zeroed. Estimate: the (p + 3) x nsamps stores exist about three times
// (stores, transposed copy, R result), the set-up holds about seven p x p
// matrices and four copies of the design and of the response. The run lengths
// are checked first, so the driver's errors for them keep their precedence.
void check_memory(const Arguments& a) {
  quorvel_impl::check_run_lengths(a.nsamps, a.burn, a.thin);
  const double avail = physical_memory_bytes();
  if (avail <= 0) return;
  const double p = a.X.n_cols;
  const double n = a.X.n_rows;
  const double ns = a.nsamps;
  // The response counts too: its per-column statistics are formed before its
  // shape is checked, and a 0-row response can have any number of columns.
  const double y_cells = 4.0 * a.Y.n_elem + 3.0 * a.Y.n_cols;
  const double need = 8.0 * (3.0 * (p + 3.0) * ns + 7.0 * p * p + 4.0 * n * p + y_cells);
  if (need > avail) {
    const double gb = 1024.0 * 1024.0 * 1024.0;
    Rcpp::stop("The run needs about %.1f GB of memory, more than the %.1f GB of this "
               "machine, for nsamps = %d draws of p = %.0f coefficients, the p x p "
               "cross-products and copies of the %.0f x %.0f `X` and the %.0f x %.0f `Y`; "
               "lower `nsamps` or use fewer columns.",
               need / gb, avail / gb, a.nsamps, p, n, p, static_cast<double>(a.Y.n_rows),
               static_cast<double>(a.Y.n_cols));
  }
}

Rcpp::List run(Arguments& a, TauControl* ctl) {
  check_memory(a);
  return quorvel_impl::quorvel(a.Y, a.X, a.beta_hat, a.beta_dev, a.penalize, a.prior_type,
                               a.user_prior_function, a.sigma_init, a.s0, a.nu0, a.nsamps,
                               a.burn, a.thin, a.tau, a.verbose, ctl);
}

enum Outcome { outcome_ok, outcome_interrupt, outcome_condition, outcome_longjump };

// Runs body inside the random-number scope and hands back an R error only
// after every native object of the call is destroyed and the scope is left,
// because raising it leaves the routine without unwinding the C++ stack.
template <typename Body>
SEXP guarded(Body body) {
  static SEXP stop_sym = Rf_install("stop");
  Outcome outcome = outcome_ok;
  SEXP condition = R_NilValue;
  int nprot = 0;
  Rcpp::RObject result;
  try {
    Rcpp::RNGScope scope;
    result = body();
  } catch (Rcpp::internal::InterruptedException&) {
    outcome = outcome_interrupt;
  } catch (Rcpp::LongjumpException& ex) {
    outcome = outcome_longjump;
    condition = ex.token;
  } catch (std::exception& ex) {
    outcome = outcome_condition;
    condition = PROTECT(exception_to_r_condition(ex));
    ++nprot;
  } catch (...) {
    outcome = outcome_condition;
    condition = PROTECT(string_to_try_error("c++ exception (unknown reason)"));
    ++nprot;
  }
  switch (outcome) {
    case outcome_ok:
      break;
    case outcome_interrupt:
      Rf_onintr();
      break;
    case outcome_condition: {
      SEXP expr = PROTECT(Rf_lang2(stop_sym, condition));
      ++nprot;
      Rf_eval(expr, R_GlobalEnv);
      break;
    }
    case outcome_longjump:
      Rcpp::internal::resumeJump(condition);
      break;
  }
  UNPROTECT(nprot);
  return result;
}

}  // namespace

extern "C" SEXP quorvel_quorvel(SEXP Y, SEXP X, SEXP beta_hat, SEXP beta_dev, SEXP penalize,
                                SEXP prior_type, SEXP user_prior_function, SEXP sigma_init,
                                SEXP s0, SEXP nu0, SEXP nsamps, SEXP burn, SEXP thin,
                                SEXP tau, SEXP verbose) {
  return guarded([&]() -> SEXP {
    Arguments a;
    unwind_safe([&]() {
      convert(a, Y, X, beta_hat, beta_dev, penalize, prior_type, user_prior_function,
              sigma_init, s0, nu0, nsamps, burn, thin, tau, verbose);
    });
    return run(a, nullptr);
  });
}

// The same sampler with a choice of global-scale update: 0 the adaptive
// independence step of quorvel_quorvel, 1 a random walk on log tau whose step
// (NA: chosen from the number of penalized terms) adapts in the burn-in toward
// tau_target acceptance. Returns the same list plus "tau_accept", the
// acceptance rate after the burn-in, and "tau_step", the final step.
extern "C" SEXP quorvel_sample(SEXP Y, SEXP X, SEXP beta_hat, SEXP beta_dev, SEXP penalize,
                               SEXP prior_type, SEXP user_prior_function, SEXP sigma_init,
                               SEXP s0, SEXP nu0, SEXP nsamps, SEXP burn, SEXP thin, SEXP tau,
                               SEXP verbose, SEXP tau_method, SEXP tau_step, SEXP tau_target) {
  return guarded([&]() -> SEXP {
    TauControl ctl;
    unwind_safe([&]() {
      ctl.target = Rcpp::as<double>(tau_target);
      ctl.step = Rcpp::as<double>(tau_step);
      ctl.method = Rcpp::as<int>(tau_method);
    });
    if (ctl.method != quorvel_impl::tau_independence &&
        ctl.method != quorvel_impl::tau_random_walk) {
      Rcpp::stop("`tau_method` must be 0 (independence) or 1 (random walk), not %d.",
                 ctl.method);
    }
    if (!(ctl.target > 0 && ctl.target < 1)) {
      Rcpp::stop("`tau_target` must lie strictly between 0 and 1.");
    }
    if (!ISNAN(ctl.step) && !(R_FINITE(ctl.step) && ctl.step > 0)) {
      Rcpp::stop("`tau_step` must be NA (a step chosen from the number of penalized terms) "
                 "or a positive finite number.");
    }
    Arguments a;
    unwind_safe([&]() {
      convert(a, Y, X, beta_hat, beta_dev, penalize, prior_type, user_prior_function,
              sigma_init, s0, nu0, nsamps, burn, thin, tau, verbose);
    });
    Rcpp::List res = run(a, &ctl);
    const double rate = ctl.proposals > 0
                            ? static_cast<double>(ctl.accepted) / ctl.proposals
                            : NA_REAL;
    const double step = ctl.method == quorvel_impl::tau_random_walk ? std::exp(ctl.log_step)
                                                                    : NA_REAL;
    return Rcpp::List::create(Rcpp::Named("loops") = res["loops"],
                              Rcpp::Named("sigma") = res["sigma"],
                              Rcpp::Named("vglobal") = res["vglobal"],
                              Rcpp::Named("beta") = res["beta"],
                              Rcpp::Named("tau_accept") = rate,
                              Rcpp::Named("tau_step") = step);
  });
}

// The R function's run: sampling from standardized cross-products prepared in
// R, with the intercept integrated out; returns standardized draws ("beta",
// "sigma", "tau", "loops"), the global-scale acceptance and step, and
// "prior_nan", the number of prior evaluations that gave NaN.
extern "C" SEXP quorvel_run(SEXP data, SEXP control) {
  return guarded([&]() -> SEXP { return quorvel_impl::run_from_stats(data, control); });
}

// The regression's sufficient statistics on the standardized scale (see
// stats.cpp), for the R function's run.
extern "C" SEXP quorvel_stats(SEXP x, SEXP y, SEXP w) {
  return guarded([&]() -> SEXP { return quorvel_impl::cross_products(x, y, w); });
}

// The moments of one chunk of rows (see stats.cpp), for the statistics of
// data read in chunks.
extern "C" SEXP quorvel_moments(SEXP x, SEXP cols, SEXP y, SEXP w, SEXP shift) {
  return guarded([&]() -> SEXP { return quorvel_impl::chunk_moments(x, cols, y, w, shift); });
}

// Convergence diagnostics of every parameter of a fit (see diagnostics.cpp),
// and the effective sample size of already split chains.
extern "C" SEXP quorvel_diagnostics(SEXP draws, SEXP chains, SEXP threads, SEXP detail) {
  return guarded([&]() -> SEXP {
    return quorvel_impl::diagnostics(draws, Rcpp::as<int>(chains), Rcpp::as<int>(threads),
                                     Rcpp::as<bool>(detail));
  });
}

extern "C" SEXP quorvel_ess(SEXP x) {
  return guarded([&]() -> SEXP { return Rcpp::wrap(quorvel_impl::ess_of_chains(x)); });
}
