// Univariate slice sampling with stepping out and shrinkage (Neal 2003).
#ifndef QUORVEL_SLICE_H
#define QUORVEL_SLICE_H

#include "quorvel.h"

namespace quorvel_impl {

// Limits of the two loops. Stepping out by at most max_steps widths is part
// of the method and leaves the target invariant. The shrinkage loop ends in a
// few steps on ordinary targets; next to the horseshoe's pole it may have to
// shrink from the initial width down to a point a few hundred binary orders
// below it (each shrink takes off about one factor e on average), and the cap
// lies beyond that. It is reached only when the level cannot be reached at
// all, and then only stops a run from hanging; it is counted.
const int slice_max_steps = 32;
const int slice_max_shrinks = 2000;

// One slice draw from the density exp(logf) starting at x0, where
// logf(x0) = f0, with initial width w. logf must return -Inf, never NaN,
// outside the support. Adds the shrinks to *shrinks and returns x0 unchanged
// (and increments *caps) when the level is not finite or the cap is hit.
template <typename F>
double slice_draw(double x0, double f0, double w, F&& logf, int* shrinks, int* caps) {
  const double level = f0 + std::log(runif_draw(0.0, 1.0));
  if (!R_FINITE(level) || !(w > 0) || !R_FINITE(w)) {
    ++*caps;
    return x0;
  }
  double lo = x0 - w * runif_draw(0.0, 1.0);
  double hi = lo + w;
  int left = static_cast<int>(std::floor(slice_max_steps * runif_draw(0.0, 1.0)));
  int right = slice_max_steps - 1 - left;
  while (left > 0 && logf(lo) > level) {
    lo -= w;
    --left;
  }
  while (right > 0 && logf(hi) > level) {
    hi += w;
    --right;
  }
  for (int k = 0; k < slice_max_shrinks; ++k) {
    const double x1 = runif_draw(lo, hi);
    if (logf(x1) > level) return x1;
    if (x1 < x0) {
      lo = x1;
    } else {
      hi = x1;
    }
    ++*shrinks;
  }
  ++*caps;
  return x0;
}

}  // namespace quorvel_impl

#endif
