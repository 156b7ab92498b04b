// The .Call routines: argument conversion, random-number scope, errors.
//
// Written by hand rather than generated, so that the routines are exported
// under their plain names (R finds them without a registration table) and the
// arguments are converted in a fixed order, from the last to the first.
#include <climits>
#include <cmath>
#include "quorvel.h"
#include "slab.h"
#include "prior_terms.h"
#include "draws.h"

using quorvel_impl::unwind_safe;

namespace {

// Flags are truncated toward zero to unsigned integers; values with no such
// integer (NA, NaN, negative, 2^32 and beyond) are refused instead of being
// converted with undefined behaviour.
arma::Col<unsigned int> as_flags(SEXP penalize) {
  const arma::vec v = quorvel_impl::checked_as<arma::vec>(penalize);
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
  a.verbose = quorvel_impl::checked_as<bool>(verbose);
  a.tau = quorvel_impl::checked_as<double>(tau);
  a.thin = quorvel_impl::checked_as<int>(thin);
  a.burn = quorvel_impl::checked_as<int>(burn);
  a.nsamps = quorvel_impl::checked_as<int>(nsamps);
  a.nu0 = quorvel_impl::checked_as<double>(nu0);
  a.s0 = quorvel_impl::checked_as<double>(s0);
  a.sigma_init = quorvel_impl::checked_as<double>(sigma_init);
  a.user_prior_function = Rcpp::Nullable<Rcpp::Function>(user_prior_function);
  a.prior_type = quorvel_impl::checked_as<int>(prior_type);
  a.penalize = as_flags(Rcpp::RObject(double_storage(penalize)));
  a.beta_dev = quorvel_impl::checked_as<arma::vec>(Rcpp::RObject(double_storage(beta_dev)));
  a.beta_hat = quorvel_impl::checked_as<arma::vec>(Rcpp::RObject(double_storage(beta_hat)));
  a.X = quorvel_impl::checked_as<arma::mat>(Rcpp::RObject(matrix_double_storage(X)));
  a.Y = quorvel_impl::checked_as<arma::mat>(Rcpp::RObject(matrix_double_storage(Y)));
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
  const double avail = quorvel_impl::physical_memory_bytes();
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

Rcpp::List run(Arguments& a) {
  check_memory(a);
  return quorvel_impl::quorvel(a.Y, a.X, a.beta_hat, a.beta_dev, a.penalize, a.prior_type,
                               a.user_prior_function, a.sigma_init, a.s0, a.nu0, a.nsamps,
                               a.burn, a.thin, a.tau, a.verbose);
}

enum Outcome { outcome_ok, outcome_interrupt, outcome_condition, outcome_longjump };

// Runs body inside the random-number scope and turns what it throws into an R
// error (or interrupt, or the R exit it caught), raised only after every
// native object of the call is destroyed and the scope is left, because
// raising it leaves the routine without unwinding the C++ stack.
template <typename Body>
SEXP with_r_errors(Body body) {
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
  return with_r_errors([&]() -> SEXP {
    Arguments a;
    unwind_safe([&]() {
      convert(a, Y, X, beta_hat, beta_dev, penalize, prior_type, user_prior_function,
              sigma_init, s0, nu0, nsamps, burn, thin, tau, verbose);
    });
    return run(a);
  });
}

// The R function's run: sampling from standardized cross-products prepared in
// R, with the intercept integrated out; returns standardized draws ("beta",
// "sigma", "tau", and "shrinks", the bracket shrinks of each kept
// iteration), the global-scale acceptance and step, and "prior_nan", the
// number of prior evaluations that gave NaN.
extern "C" SEXP quorvel_run(SEXP data, SEXP control) {
  return with_r_errors([&]() -> SEXP { return quorvel_impl::run_from_stats(data, control); });
}

// The regression's sufficient statistics on the standardized scale (see
// stats.cpp), for the R function's run.
extern "C" SEXP quorvel_stats(SEXP x, SEXP y, SEXP w) {
  return with_r_errors([&]() -> SEXP { return quorvel_impl::cross_products(x, y, w); });
}

// The moments of one chunk of rows (see stats.cpp), for the statistics of
// data read in chunks.
extern "C" SEXP quorvel_moments(SEXP x, SEXP cols, SEXP y, SEXP w, SEXP shift) {
  return with_r_errors([&]() -> SEXP { return quorvel_impl::chunk_moments(x, cols, y, w, shift); });
}

// The names of the priors and of the updates in code order, and the range of
// the independence update's grid: what R needs to know of the codes.
extern "C" SEXP quorvel_constants() {
  return with_r_errors([&]() -> SEXP { return quorvel_impl::constants(); });
}

// The built-in log prior of the penalized standardized coefficients at each
// scale of `tau`, as the R function's run evaluates it, for choosing the start
// of tau: sum over j of the prior's term at beta_j / t, minus m log t.
extern "C" SEXP quorvel_log_prior(SEXP beta, SEXP tau, SEXP prior) {
  return with_r_errors([&]() -> SEXP {
    arma::vec b, t;
    int code = 0;
    unwind_safe([&]() {
      code = quorvel_impl::code_of(quorvel_impl::prior_names, prior, "prior") + 1;
      t = quorvel_impl::checked_as<arma::vec>(tau);
      b = quorvel_impl::checked_as<arma::vec>(beta);
    });
    Rcpp::NumericVector out(t.n_elem);
    for (arma::uword i = 0; i < t.n_elem; ++i) {
      double acc = 0.0;
      for (arma::uword j = 0; j < b.n_elem; ++j) {
        acc += quorvel_impl::prior_term(code, b[j] / t[i]);
      }
      out[i] = acc - static_cast<double>(b.n_elem) * std::log(t[i]);
    }
    return out;
  });
}

// Convergence diagnostics of every parameter of a fit (see diagnostics.cpp),
// and the effective sample size of already split chains.
extern "C" SEXP quorvel_diagnostics(SEXP draws, SEXP chains, SEXP threads, SEXP detail) {
  return with_r_errors([&]() -> SEXP {
    return quorvel_impl::diagnostics(draws, quorvel_impl::checked_as<int>(chains),
                                     quorvel_impl::checked_as<int>(threads),
                                     quorvel_impl::checked_as<bool>(detail));
  });
}

extern "C" SEXP quorvel_pool_summaries(SEXP chains, SEXP probs) {
  return with_r_errors([&]() -> SEXP { return quorvel_impl::pool_summaries(chains, probs); });
}

extern "C" SEXP quorvel_frozen_columns(SEXP draws, SEXP chains) {
  return with_r_errors([&]() -> SEXP {
    return quorvel_impl::frozen_columns(draws, quorvel_impl::checked_as<int>(chains));
  });
}

extern "C" SEXP quorvel_chain_tails(SEXP draws, SEXP chains, SEXP prob, SEXP second_half) {
  return with_r_errors([&]() -> SEXP {
    return quorvel_impl::chain_tails(draws, quorvel_impl::checked_as<int>(chains),
                                     quorvel_impl::checked_as<double>(prob),
                                     quorvel_impl::checked_as<bool>(second_half));
  });
}

extern "C" SEXP quorvel_alloc_matrix(SEXP nrow, SEXP ncol) {
  return with_r_errors([&]() -> SEXP {
    const int r = quorvel_impl::checked_as<int>(nrow), c = quorvel_impl::checked_as<int>(ncol);
    if (r < 0 || c < 0) Rcpp::stop("A matrix needs non-negative dimensions.");
    return Rcpp::NumericMatrix(Rcpp::no_init(r, c));
  });
}

extern "C" SEXP quorvel_write_draws(SEXP x, SEXP path) {
  return with_r_errors([&]() -> SEXP {
    quorvel_impl::write_values(x, Rcpp::as<std::string>(path).c_str());
    return R_NilValue;
  });
}

extern "C" SEXP quorvel_read_draws(SEXP dest, SEXP path, SEXP row0, SEXP nrow, SEXP ncol) {
  return with_r_errors([&]() -> SEXP {
    quorvel_impl::read_block(dest, Rcpp::as<std::string>(path).c_str(),
                             quorvel_impl::checked_as<int>(row0),
                             quorvel_impl::checked_as<int>(nrow),
                             quorvel_impl::checked_as<int>(ncol));
    return R_NilValue;
  });
}

extern "C" SEXP quorvel_ess(SEXP x) {
  return with_r_errors([&]() -> SEXP { return Rcpp::wrap(quorvel_impl::ess_of_chains(x)); });
}

// Hooks for the tests of the blocked update, which need its pieces alone: the
// draws of psi | u for a built-in prior type, and the two partitions the
// update would use for a cross-product matrix.
extern "C" SEXP quorvel_local_variance(SEXP prior_type, SEXP u) {
  return with_r_errors([&]() -> SEXP {
    const int type = quorvel_impl::checked_as<int>(prior_type);
    const arma::vec uu = quorvel_impl::checked_as<arma::vec>(u);
    Rcpp::NumericVector out(uu.n_elem);
    Rcpp::RNGScope scope;
    for (arma::uword i = 0; i < uu.n_elem; ++i) {
      out[i] = quorvel_impl::draw_local_variance(type, uu[i]);
    }
    return out;
  });
}

extern "C" SEXP quorvel_block_plan(SEXP XtX, SEXP cap) {
  return with_r_errors([&]() -> SEXP {
    quorvel_impl::BlockPlan plan;
    quorvel_impl::plan_blocks(plan, quorvel_impl::checked_as<arma::mat>(XtX),
                              quorvel_impl::checked_as<int>(cap));
    Rcpp::List out(2);
    for (int h = 0; h < 2; ++h) {
      Rcpp::List part(plan.part[h].size());
      for (size_t k = 0; k < plan.part[h].size(); ++k) {
        Rcpp::IntegerVector b(plan.part[h][k].size());
        for (size_t a = 0; a < plan.part[h][k].size(); ++a) {
          b[a] = static_cast<int>(plan.part[h][k][a]) + 1;
        }
        part[k] = b;
      }
      out[h] = part;
    }
    out.attr("passes") = quorvel_impl::block_passes_for(plan);
    return out;
  });
}

// Hooks for the tests and benchmarks of the non-Gaussian families: n draws
// of PG(b_i, z_i) (b and z recycled to n; each b a whole number of at least
// 1), and the slab's log Z(r) of a built-in prior at each r.
extern "C" SEXP quorvel_rpg(SEXP n, SEXP b, SEXP z) {
  return with_r_errors([&]() -> SEXP {
    int nn = 0;
    arma::vec bb, zz;
    unwind_safe([&]() {
      nn = quorvel_impl::checked_as<int>(n);
      bb = quorvel_impl::checked_as<arma::vec>(b);
      zz = quorvel_impl::checked_as<arma::vec>(z);
    });
    if (nn == NA_INTEGER || nn < 0) Rcpp::stop("`n` must be a count, not NA or negative.");
    if (nn > 0 && (bb.n_elem == 0 || zz.n_elem == 0)) {
      Rcpp::stop("`b` and `z` must have at least one value.");
    }
    for (arma::uword i = 0; i < bb.n_elem; ++i) {
      if (!(bb[i] >= 1 && bb[i] == std::floor(bb[i]) && bb[i] <= INT_MAX)) {
        Rcpp::stop("`b` must be whole numbers of at least 1; value %d is %g.",
                   static_cast<int>(i) + 1, bb[i]);
      }
    }
    Rcpp::NumericVector out(nn);
    for (int i = 0; i < nn; ++i) {
      out[i] = quorvel_impl::rpg(static_cast<int>(bb[i % bb.n_elem]), zz[i % zz.n_elem]);
    }
    return out;
  });
}

extern "C" SEXP quorvel_slab_log_mass(SEXP prior, SEXP r) {
  return with_r_errors([&]() -> SEXP {
    int code = 0;
    arma::vec rr;
    unwind_safe([&]() {
      code = quorvel_impl::code_of(quorvel_impl::prior_names, prior, "prior") + 1;
      rr = quorvel_impl::checked_as<arma::vec>(r);
    });
    Rcpp::NumericVector out(rr.n_elem);
    for (arma::uword i = 0; i < rr.n_elem; ++i) {
      out[i] = quorvel_impl::log_slab_mass(code, rr[i]);
    }
    return out;
  });
}
