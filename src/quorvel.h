// Shared state and declarations of the quorvel sampler.
#ifndef QUORVEL_H
#define QUORVEL_H

// Armadillo reports its errors and its svd warning on R's console (standard
// output, through Rprintf), so they must be configured before it is included.
#define ARMA_CERR_STREAM Rcpp::Rcout
#define ARMA_PRINT_EXCEPTIONS
#define ARMA_WARN_LEVEL 3
#define ARMA_DONT_USE_OPENMP

#include <RcppArmadillo.h>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel_impl {

const double two_pi = 6.283185307179586;

// The blocked update's plan: two partitions of the columns into blocks of
// correlated columns (used alternately), the passes over them per iteration,
// and whether a coordinate sweep precedes them.
struct BlockPlan {
  std::vector<std::vector<arma::uword>> part[2];
  int passes = 4;
  bool sweep = false;
  // The families: draws of each block given the rest per pass (family.cpp).
  int repeats = 1;
};

// Read-only products of the set-up, shared by the three updates.
struct Problem {
  int n;
  int p;
  double sdy;
  arma::mat sdx;           // 1 x p
  arma::mat YtY;           // 1 x 1
  arma::mat YtX;           // 1 x p
  arma::mat XtX;           // p x p
  arma::uvec pen_idx;
  std::vector<long> pen_pos;  // each column's position in pen_idx, -1 if unpenalized
  arma::vec ones;          // p ones
  arma::mat xtx_inv_root;  // p x p
  arma::vec beta_hat;
  int prior_type;
  Rcpp::Nullable<Rcpp::Function> user_prior_function;
  // A user prior given term by term (user_prior_terms.h): the R function
  // fun(u, tau), or R_NilValue. The control list of the run keeps it alive.
  SEXP prior_terms = R_NilValue;
  double s0;
  double nu0;
  // Degrees of freedom of the noise law: n when the intercept is held at the
  // centre of the data or sampled (the student family), n - 1 when it is
  // integrated out (the R function's Gaussian run).
  double noise_df = 0.0;
  // Standard deviation of the half-normal prior of tau.
  double tau_scale = 1.0;
  // A NaN log prior counts as minus infinity (and is counted in nan_prior);
  // the coefficient update then caps its bracket shrinks, which could
  // otherwise go on forever.
  bool nan_prior_as_minus_inf = false;
  // The built-in horseshoe's log term in its overflow-free form.
  bool stable_horseshoe = false;
  // Coefficient update, a BetaMethod: elliptical slice, coordinate-wise slice, or both.
  int beta_method = 0;
  // The coordinate update's residual form, for p much larger than n: the
  // standardized design X (n x p) and response y, with X'X never formed.
  bool resid_form = false;
  arma::mat X;
  arma::vec y;
  arma::vec xtx_diag;      // (X'X)_jj
  BlockPlan blocks;        // the blocked update only
  // The response's family (a Family), always in the residual form when not
  // Gaussian (family.cpp). y holds the successes for the binomial family.
  int family = 0;
  double df = 0.0;          // student: degrees of freedom of the noise
  arma::vec trials;         // binomial: m_i
  arma::vec kappa;          // binomial: s_i - m_i / 2
  arma::vec offset;         // on the linear predictor, zeros when not given
  arma::vec obs_weights;    // student: precision weights, ones when not given
  // The intercept's normal prior: 1 / sd^2 (0: flat).
  double intercept_prec = 0.0;
  // The slab exp(-beta^2 / (2 c^2)) on every penalized coefficient:
  // c (Inf: none) and 1 / c^2 (0: none).
  double slab_scale = R_PosInf;
  double slab_prec = 0.0;
  // Binomial runs on separable data: the scale move and the penalized
  // coefficients outside its set drawn on the logistic likelihood, the
  // Polya-Gamma weights integrated out (update_tau_slice.cpp, family.cpp).
  bool collapsed = false;
  // The scale set's threshold on mean |beta| / tau for such runs
  // (update_tau_slice.cpp): control$collapsed_threshold.
  double collapsed_threshold = 3.0;
  // Binomial runs elsewhere: the Newton move of the intercept, the large and
  // the unpenalized coefficients on the logistic likelihood (family.cpp);
  // control$newton, by default on with the coordinate sweep and off with the
  // collapsed draws (problem.cpp).
  bool newton = true;
  // Binomial runs: the intercept drawn jointly with each coefficient of the
  // sweep (family.cpp);
  // control$joint_intercept, on by default.
  bool joint_intercept = true;
  // Binomial runs with a built-in prior: the Newton move of each block with
  // the intercept given the local variances (family.cpp);
  // control$block_newton, on by default.
  bool block_newton = true;
  // Binomial runs with a built-in prior: the scale move of the linear
  // predictor (family.cpp); control$eta_scale, on by default.
  bool eta_scale = true;
};

// In the order of family_names.
enum Family { family_gaussian = 0, family_binomial = 1, family_student = 2 };

// Which global-scale update the driver runs, and what it reports back.
enum TauMethod { tau_independence = 0, tau_random_walk = 1, tau_slice_scale = 2 };
// beta_mixed: a coordinate sweep, then an elliptical slice move of the whole
// vector, which crosses the ridges of correlated columns that one coordinate
// at a time follows only slowly.
// beta_blocked: Gibbs draws of blocks of correlated coefficients given local
// variances (update_beta_block.cpp).
enum BetaMethod { beta_elliptical = 0, beta_coordinate = 1, beta_mixed = 2, beta_blocked = 3 };

struct TauControl {
  int method = tau_independence;
  double step = NA_REAL;    // random-walk step on log tau; NA: 2.4 / sqrt(max(m, 1))
  double target = 0.44;     // acceptance rate the burn-in adaptation aims at
  // set and filled in by the run
  int burn = 0;             // the random walk adapts while the iteration is in the burn-in
  double log_step = 0.0;
  int proposals = 0;        // global-scale proposals made after the burn-in
  int accepted = 0;         // of which accepted
  // The slice + scale update (method 2): the log of the joint scale move's
  // slice width on log s (its start in the burn-in, then three times the mean
  // move over the burn-in's second half, summed here); scale_target is unused.
  double scale_log_step = 0.0;
  double scale_target = 0.3;
  double scale_move_sum = 0.0;
  int scale_move_count = 0;
  // The same for the binomial family's second move on separable data, of
  // every penalized coefficient with tau; it starts at the first's width.
  double whole_log_step = -0.6931471805599453;  // log(0.5)
  double whole_move_sum = 0.0;
  int whole_move_count = 0;
  // Width of the slice on log tau: 1 in the burn-in, then three times the
  // mean size of its moves over the second half of the burn-in.
  double slice_width = 1.0;
  double move_sum = 0.0;
  int move_count = 0;
};

struct SamplerState {
  arma::vec beta_dev;
  arma::mat beta_prop;
  int shrink_count = 0;
  arma::vec z;
  // The elliptical slice's auxiliary draw (the ellipse's second axis), not an
  // effective sample size.
  arma::mat ess_aux;
  arma::mat beta_cur;
  double noise_precision = 0.0;
  double sigma_std = 0.0;
  double tau = 0.0;
  double gamma_shape = 1.0;
  double gamma_scale = 1.0;
  int adapt_count = 0;
  arma::vec tau_grid;
  arma::vec tau_weights;
  int iter = 0;
  int kept = 0;
  int shrink_capped = 0;  // coefficient updates that hit the shrink cap
  int nan_prior = 0;      // prior evaluations that gave NaN (counted when taken as -Inf)
  // Coordinate update: g = X'X beta (cross-product form) or the residual
  // y - X beta (residual form), kept up to date column by column and
  // recomputed exactly at a fixed interval.
  arma::vec g;
  arma::vec resid;
  int slice_caps = 0;      // slice draws that hit the cap on their loops
  // Joint scale move: the penalized coefficients it scales with tau (chosen
  // in the burn-in, then fixed), and the sums of |beta_j| / tau that choose them.
  arma::uvec scale_set;
  arma::vec u_sum;
  int u_count = 0;
  int scale_proposals = 0; // after the burn-in
  int scale_accepted = 0;
  int newton_proposals = 0; // the binomial Newton move (family.cpp)
  int newton_accepted = 0;
  // Non-Gaussian families (family.cpp): the intercept, X beta, the working
  // response minus the offset, the weights of the last draw; resid then holds
  // the working residual (working response - offset - intercept - X beta).
  double intercept = 0.0;
  arma::vec xb;
  arma::vec work_y;
  arma::vec wts;
};

// Takes the coefficients of each kept draw in place of Stores::beta.
struct DrawSink {
  virtual void keep(const arma::vec& beta, int k) = 0;
  virtual ~DrawSink() {}
};

// Kept draws of a run, on the standardized scale until back-transformed.
struct Stores {
  arma::mat beta;  // p x nsamps, empty when `sink` takes the coefficients
  arma::vec sigma, vglobal, loops;
  arma::vec intercept;  // non-Gaussian families only
  arma::vec mu_sum;     // binomial: the sum over kept draws of each row's probability
  DrawSink* sink = nullptr;
};

// Reports a run's progress: called at the start of every iteration.
struct Progress {
  virtual void tick(const SamplerState& st) = 0;
  virtual ~Progress() {}
};

// Draws with exactly the values and the rules of Rcpp::runif(1, lo, hi)[0]
// and Rcpp::rgamma(1, shape, scale)[0], without allocating an R vector per draw.
// Both rely on the random-number scope that the entry point holds open.
inline double runif_draw(double lo, double hi) {
  if (!R_FINITE(lo) || !R_FINITE(hi) || hi < lo) return R_NaN;
  if (lo == hi) return lo;
  double u;
  do {
    u = unif_rand();
  } while (u <= 0 || u >= 1);
  return lo + (hi - lo) * u;
}

inline double rgamma_draw(double shape, double scale) {
  if (!R_FINITE(shape) || !R_FINITE(scale) || shape < 0.0 || scale <= 0.0) {
    if (scale == 0.) return 0.;
    return R_NaN;
  }
  if (shape == 0.) return 0.;
  return Rf_rgamma(shape, scale);
}

// Rcpp turns an object of a non-numeric type into a number by throwing
// not_compatible in a release build, but by aborting the whole process when
// NDEBUG is not defined (a debug build, as a development load compiles one).
// checked_as<T>() makes the same checks first, in the order Rcpp makes them
// (the length of a scalar, the dimensions of a matrix), and throws the
// release build's error.
inline void refuse_non_numeric(SEXP x, int target) {
  switch (TYPEOF(x)) {
    case REALSXP:
    case INTSXP:
    case LGLSXP:
    case CPLXSXP:
    case RAWSXP:
      return;
    default:
      throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                                 Rf_type2char(TYPEOF(x)), Rf_type2char(target));
  }
}

template <typename T> struct scalar_sexptype;
template <> struct scalar_sexptype<double> { static const int value = REALSXP; };
template <> struct scalar_sexptype<int> { static const int value = INTSXP; };
template <> struct scalar_sexptype<bool> { static const int value = LGLSXP; };

template <typename T>
T checked_as(SEXP x) {
  if (Rf_length(x) == 1) refuse_non_numeric(x, scalar_sexptype<T>::value);
  return Rcpp::as<T>(x);
}
template <>
inline arma::vec checked_as<arma::vec>(SEXP x) {
  refuse_non_numeric(x, REALSXP);
  return Rcpp::as<arma::vec>(x);
}
template <>
inline arma::mat checked_as<arma::mat>(SEXP x) {
  if (Rf_isMatrix(x)) refuse_non_numeric(x, REALSXP);
  return Rcpp::as<arma::mat>(x);
}

// Runs f with R's non-local exits (an R error or a warning that a handler
// turns into an exit, raised while f calls into R) turned into a C++
// exception, so that the native objects of the run are destroyed and the
// random-number scope is left before R goes on with the exit.
template <typename F>
void unwind_safe(F f) {
  std::exception_ptr err;
  std::function<SEXP(void)> body = [&]() -> SEXP {
    try {
      f();
    } catch (...) {
      err = std::current_exception();
    }
    return R_NilValue;
  };
  Rcpp::unwindProtect(body);
  if (err) std::rethrow_exception(err);
}

// Transposes in place; an empty matrix (no rows, no columns or no kept draws)
// only swaps its dimensions, since Armadillo's in-place transpose binds
// references to the null memory of an empty matrix.
inline void transpose_in_place(arma::mat& m) {
  if (m.is_empty()) {
    m.set_size(m.n_cols, m.n_rows);
  } else {
    arma::inplace_trans(m);
  }
}

// A refused control or data list of quorvel_run: R sees the condition class
// "quorvel_control_error" (the class name, as Rcpp reports C++ exceptions).
}  // namespace quorvel_impl
class quorvel_control_error : public std::invalid_argument {
 public:
  explicit quorvel_control_error(const std::string& what) : std::invalid_argument(what) {}
};
namespace quorvel_impl {
typedef quorvel_control_error control_error;

// settings.cpp: the names of the codes that cross from R, in code order
// (prior codes start at 1), the code of a name, and the tables for R.
extern const std::vector<std::string> prior_names;
extern const std::vector<std::string> beta_update_names;
extern const std::vector<std::string> tau_update_names;
extern const std::vector<std::string> family_names;
// The index of `value` (one string) in names, or a control_error naming
// control$<element> and the allowed names.
int code_of(const std::vector<std::string>& names, SEXP value, const char* element);
Rcpp::List constants();

// The independence update's grid of tau: tau_grid_point(k), k = 1..tau_grid_size.
const arma::uword tau_grid_size = 1000;
inline double tau_grid_point(arma::uword k) { return (static_cast<double>(k) / 100.0) * 0.01; }

// problem.cpp: the two fillings of a Problem. From the native routine's raw
// response and design (standardized here; Y and X are moved in), and from
// the R function's standardized statistics and its control list, whose run
// settings go to `run`.
void problem_from_data(Problem& pr, arma::mat Y, arma::mat X, const arma::vec& beta_hat,
                       const arma::Col<unsigned int>& penalize, int prior_type,
                       Rcpp::Nullable<Rcpp::Function> user_prior_function, double s0,
                       double nu0);
struct RunSettings {
  arma::vec beta_start;
  double sigma_start = 0.0, tau = 0.0;
  int nsamps = 0, burn = 0, thin = 1;
  bool progress = false;
  TauControl tau_control;
  int block_size = 10;  // the blocked update's largest block
  double intercept_start = 0.0;  // non-Gaussian families
};
void problem_from_stats(Problem& pr, RunSettings& run, SEXP data, SEXP control);

// scaling.cpp
arma::mat scaling(arma::mat X);

// priors.cpp
double log_horseshoe_approx_prior(arma::mat beta_pen, arma::vec scale);
double log_double_exp_prior(arma::mat beta_pen, arma::vec scale);
double log_normal_prior(arma::mat beta_pen, arma::vec scale);
double log_cauchy_prior(arma::mat beta_pen, arma::vec scale);
double betaprior(arma::mat beta_pen, arma::vec scale, int prior_type,
                 Rcpp::Nullable<Rcpp::Function> user_prior_function);
// betaprior of the m penalized coefficients beta_pen with every scale equal to t.
double prior_at(const Problem& pr, const arma::mat& beta_pen, double t);
// What the updates evaluate: prior_at, with the horseshoe in its stable form
// and NaN taken as minus infinity when the problem asks for them.
double prior_eval(SamplerState& st, const Problem& pr, const arma::mat& beta_pen, double t);

// The built-in log prior terms of one coefficient: prior_terms.h.

// update_beta_coord.cpp: one sweep of coordinate-wise slice draws, and the
// noise update from the state that the sweep keeps.
void update_beta_coord(SamplerState& st, const Problem& pr);
void update_sigma_coord(SamplerState& st, const Problem& pr);
// X'X beta (or y - X beta) recomputed exactly, by loops in a fixed order.
void refresh_coord(SamplerState& st, const Problem& pr);
// family.cpp: one iteration of the coefficients, the intercept and the
// noise of a non-Gaussian family (everything but tau).
void update_family(SamplerState& st, const Problem& pr);

// polya_gamma.cpp: a draw of PG(b, z) for a whole b >= 1, as a sum of b
// draws of PG(1, z), from R's generator (NaN for a non-finite z).
double rpg(int b, double z);

// update_tau_slice.cpp: a slice step on log tau, then the joint scale move;
// returns whether the scale move was accepted.
bool update_tau_slice(SamplerState& st, const Problem& pr, TauControl& ctl);

// update_beta_block.cpp: the blocked update (its state is the coordinate
// update's), its plan from X'X with blocks of at most cap columns, and one
// draw of a local variance psi | u of a built-in prior.
void update_beta_block(SamplerState& st, const Problem& pr);
// A column joins a block when its |correlation| with some member exceeds this.
const double block_threshold = 0.3;
// The plan's cap; cap <= 0 chooses it from X'X (update_beta_block.cpp) with
// these bounds: the ladder's first size, the coupling a plan may leave out,
// the largest block, and the largest p at which the choice is measured.
const arma::uword block_ladder_start = 10;
const double block_coupling_target = 2.0;
const arma::uword block_max_size = 200;
const arma::uword block_plan_max_p = 1000;
void plan_blocks(BlockPlan& plan, const arma::mat& XtX, int cap);
// The passes per iteration for a plan: fewer as its largest block grows.
int block_passes_for(const BlockPlan& plan);
double draw_local_variance(int prior_type, double u);
// A penalized coefficient's prior precision in a blocked draw, 1 / (tau^2 psi)
// plus the slab's, from a fresh local variance psi given beta / tau.
double block_prior_precision(const Problem& pr, double beta, double tau);
// One joint Gaussian draw of a block's coefficients from its conditional
// precision Q and linear term r (shared by the Gaussian and family blocks).
void draw_scaled_gaussian(double* Q, double* r, double* s, double* inv,
                          const std::vector<arma::uword>& block);

// update_beta.cpp, update_sigma.cpp, update_tau.cpp
void update_beta(SamplerState& st, const Problem& pr);
void update_sigma(SamplerState& st, const Problem& pr);
// Each global-scale update returns whether its proposal was accepted.
bool update_tau_independence(SamplerState& st, const Problem& pr);
bool update_tau_random_walk(SamplerState& st, const Problem& pr, TauControl& ctl);

// sampler.cpp
// Throws for run lengths the driver refuses: thin 0 or NA, a negative nsamps,
// iteration counts beyond the signed 32-bit counter.
void check_run_lengths(int nsamps, int burn, int thin);
// The machine's memory in bytes, 0 when unknown.
double physical_memory_bytes();
// Iterations a run of these lengths takes (valid lengths only).
double total_iterations(int nsamps, int burn, int thin);
// U diag(1 / sqrt(s)) from the singular value decomposition U diag(s) V' of X'X.
arma::mat xtx_inverse_root(const arma::mat& XtX);
Rcpp::List quorvel(arma::mat Y, arma::mat X, arma::vec beta_hat, arma::vec beta_dev,
                   arma::Col<unsigned int> penalize, int prior_type,
                   Rcpp::Nullable<Rcpp::Function> user_prior_function, double sigma_init,
                   double s0, double nu0, int nsamps, int burn, int thin, double tau,
                   bool verbose);
// Sets up the state and the tau control of a run from a prepared problem.
void start_state(SamplerState& st, const Problem& pr, TauControl& tc, const arma::vec& beta_dev,
                 double sigma_std, double tau, int burn);
// Runs iterations until nsamps states are kept, into standardized stores.
void run_chain(SamplerState& st, const Problem& pr, TauControl& tc, int nsamps, int burn,
               int thin, Stores& out, Progress* progress);

// run.cpp: the R function's run, from the lists data (XtX, Xty, yty, n,
// beta_hat on the standardized scale) and control (start and settings).
Rcpp::List run_from_stats(SEXP data, SEXP control);

// stats.cpp: n, the (weighted) means and standard deviations, and the
// standardized X'X, X'y and y'y of a double design, response and weights.
Rcpp::List cross_products(SEXP x, SEXP y, SEXP w);

// stats.cpp: the count, weight, shifted means, centred cross-products and
// ranges of one chunk of rows, for merging chunk by chunk.
Rcpp::List chunk_moments(SEXP x, SEXP cols, SEXP y, SEXP w, SEXP shift);

// diagnostics.cpp: R-hat, bulk and tail ESS and MCSE (with `detail` also the
// pieces behind them) of every column of the elements of the list `draws`,
// each holding `chains` chains one after another, on `threads` threads; and
// the ESS of a matrix of (already split) chains.
Rcpp::NumericMatrix diagnostics(SEXP draws, int chains, int threads, bool detail);
double ess_of_chains(SEXP x);
// The ESS of `chains` series of m values each, one after another, and the
// variance (within plus between) it is relative to.
double ess_series(const double* x, std::size_t m, std::size_t chains, double* var_plus);

}  // namespace quorvel_impl

#endif
