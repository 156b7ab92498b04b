// The table of the .Call routines R may call, each under its own symbol
// name, so that .Call("quorvel_quorvel", ..., PACKAGE = "quorvel") and the R
// code's calls by name find the same routines as before; the symbols stay
// exported, unmangled, for code that looks them up in the library itself.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

extern "C" {
SEXP quorvel_quorvel(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                     SEXP, SEXP, SEXP);
SEXP quorvel_run(SEXP, SEXP);
SEXP quorvel_stats(SEXP, SEXP, SEXP);
SEXP quorvel_moments(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP quorvel_constants();
SEXP quorvel_log_prior(SEXP, SEXP, SEXP);
SEXP quorvel_diagnostics(SEXP, SEXP, SEXP, SEXP);
SEXP quorvel_pool_summaries(SEXP, SEXP);
SEXP quorvel_frozen_columns(SEXP, SEXP);
SEXP quorvel_alloc_matrix(SEXP, SEXP);
SEXP quorvel_ess(SEXP);
SEXP quorvel_local_variance(SEXP, SEXP);
SEXP quorvel_block_plan(SEXP, SEXP);
SEXP quorvel_rpg(SEXP, SEXP, SEXP);
SEXP quorvel_slab_log_mass(SEXP, SEXP);
}

namespace {

#define QUORVEL_CALL(name, n) {#name, reinterpret_cast<DL_FUNC>(&name), n}

const R_CallMethodDef call_routines[] = {
  QUORVEL_CALL(quorvel_quorvel, 15),
  QUORVEL_CALL(quorvel_run, 2),
  QUORVEL_CALL(quorvel_stats, 3),
  QUORVEL_CALL(quorvel_moments, 5),
  QUORVEL_CALL(quorvel_constants, 0),
  QUORVEL_CALL(quorvel_log_prior, 3),
  QUORVEL_CALL(quorvel_diagnostics, 4),
  QUORVEL_CALL(quorvel_pool_summaries, 2),
  QUORVEL_CALL(quorvel_frozen_columns, 2),
  QUORVEL_CALL(quorvel_alloc_matrix, 2),
  QUORVEL_CALL(quorvel_ess, 1),
  QUORVEL_CALL(quorvel_local_variance, 2),
  QUORVEL_CALL(quorvel_block_plan, 2),
  QUORVEL_CALL(quorvel_rpg, 3),
  QUORVEL_CALL(quorvel_slab_log_mass, 2),
  {NULL, NULL, 0}
};

#undef QUORVEL_CALL

}  // namespace

// R calls this when it loads the library. With dynamic lookup off, only the
// routines of the table can be called by name.
extern "C" void R_init_quorvel(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
