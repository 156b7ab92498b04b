#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# a private library and runs the whole test suite and a fuzz campaign against
# it. Passes only when the tests pass and the sanitizers report nothing.
#
#   bash tools/sanitize.sh [FUZZ_CALLS]      (default 1000 fuzz calls)
#   bash tools/sanitize.sh --valgrind        (the fuzz slice and the entry
#                                             tests under valgrind instead)
#
# R itself is not instrumented, so the ASan runtime is preloaded into R, and
# leak detection is off because R does not free everything at exit. The build
# happens in a copy of the checkout so that no instrumented object file is
# left in src/.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
fuzz_calls=${1:-1000}
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-sanitize.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ "${1:-}" = "--valgrind" ]; then
  command -v valgrind >/dev/null || { echo "sanitize: valgrind is not installed" >&2; exit 2; }
  mkdir -p "$work/lib"
  MAKEFLAGS="-j${SANITIZE_JOBS:-4}" R CMD INSTALL --preclean -l "$work/lib" . > "$work/build.log" 2>&1 ||
    { cat "$work/build.log"; exit 1; }
  R -d "valgrind --error-exitcode=3" --vanilla --slave -e "
    .libPaths(c('$work/lib', .libPaths()))
    res <- as.data.frame(testthat::test_dir('$root/tests/testthat', package = 'quorvel',
                         load_package = 'installed', filter = 'fuzz|entry',
                         reporter = 'summary', stop_on_failure = FALSE))
    quit(status = if (sum(res\$failed) + sum(res\$error) > 0) 1L else 0L)
  " > "$work/valgrind.log" 2>&1
  status=$?
  grep -E "ERROR SUMMARY|DONE" "$work/valgrind.log"
  if [ "$status" -ne 0 ] || ! grep -q "ERROR SUMMARY: 0 errors" "$work/valgrind.log"; then
    grep -nE -A15 "Invalid|uninitialised|Mismatched" "$work/valgrind.log" | head -200
    echo "sanitize: valgrind found errors or the tests failed (exit $status)" >&2
    exit 1
  fi
  echo "sanitize: valgrind clean"
  exit 0
fi

libasan=$(gcc -print-file-name=libasan.so)
if [ ! -e "$libasan" ]; then
  echo "sanitize: gcc's libasan.so was not found; install gcc with its sanitizer runtimes" >&2
  exit 2
fi

mkdir -p "$work/pkg" "$work/lib"
tar --exclude=.git --exclude='src/*.o' --exclude='src/*.so' --exclude='*.Rcheck' \
    --exclude='quorvel_*.tar.gz' -cf - . | tar -xf - -C "$work/pkg"

san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize=vptr"
cat > "$work/Makevars" <<EOF
CC = gcc $san
CXX = g++ $san
CXX11 = g++ $san
CXX14 = g++ $san
CXX17 = g++ $san
CFLAGS = -g -O1
CXXFLAGS = -g -O1
CXX11FLAGS = -g -O1
CXX14FLAGS = -g -O1
CXX17FLAGS = -g -O1
EOF

echo "sanitize: building with $san"
if ! R_MAKEVARS_USER="$work/Makevars" MAKEFLAGS="-j${SANITIZE_JOBS:-4}" \
    R CMD INSTALL --no-test-load --preclean -l "$work/lib" "$work/pkg" > "$work/build.log" 2>&1; then
  cat "$work/build.log"
  echo "sanitize: build failed" >&2
  exit 1
fi
if ! ldd "$work/lib/quorvel/libs/quorvel.so" | grep -q libasan; then
  echo "sanitize: the built library is not instrumented" >&2
  exit 1
fi

export LD_PRELOAD="$libasan"
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:print_summary=1:halt_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=0"
log="$work/run.log"

echo "sanitize: test suite"
Rscript -e "
  .libPaths(c('$work/lib', .libPaths()))
  res <- as.data.frame(testthat::test_dir('$root/tests/testthat', package = 'quorvel',
                       load_package = 'installed', reporter = 'summary',
                       stop_on_failure = FALSE))
  failed <- sum(res\$failed) + sum(res\$error)
  cat(sprintf('sanitized suite: %d passed, %d failed, %d skipped\n',
              sum(res\$passed), failed, sum(res\$skipped)))
  quit(status = if (failed > 0) 1L else 0L)
" > "$log" 2>&1
suite_status=$?

echo "sanitize: fuzz campaign of $fuzz_calls calls"
Rscript tools/fuzz.R --calls "$fuzz_calls" --seed 11 --lib "$work/lib" --out "$work/fuzz" \
  --timeout 1200 >> "$log" 2>&1
fuzz_status=$?
# The fuzz children write their stderr to a file of their own.
cat "$work/fuzz/child-stderr.txt" >> "$log" 2>/dev/null

grep -E "sanitized suite:|Fuzz campaign" "$log"
reports=$(grep -cE "runtime error|ERROR: AddressSanitizer" "$log")
if [ "$reports" -gt 0 ]; then
  grep -nE -A20 "runtime error|ERROR: AddressSanitizer" "$log" | head -200
fi
echo "sanitize: $reports sanitizer reports; suite exit $suite_status, fuzz exit $fuzz_status"
if [ "$reports" -gt 0 ] || [ "$suite_status" -ne 0 ] || [ "$fuzz_status" -ne 0 ]; then
  tail -60 "$log"
  exit 1
fi
echo "sanitize: clean"
