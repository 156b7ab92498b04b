#!/usr/bin/env bash
# Builds the source tarball and runs R CMD check --as-cran on it, outside the
# checkout. Fails when the check reports an ERROR or a WARNING; NOTEs are
# listed (README.md explains the ones that remain).
#
#   bash tools/check.sh [OUTDIR]
#
# Without LaTeX the PDF manual is skipped (--no-manual). The incoming checks
# that ask CRAN's servers, and the clock check that asks a time server, are
# off: there is no network to them here. Suggested packages that are missing
# (duckdb, which tools/deps.R does not install) do not stop the check; the
# tests and examples that use them are skipped. --as-cran also checks for
# orphaned dependencies, which for a suggested package that is not installed
# reads CRAN's package database from the web area; without network an empty
# local one (R_CRAN_WEB) stands in for it, so no dependency is reported
# orphaned.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-$(mktemp -d "${TMPDIR:-/tmp}/quorvel-check.XXXXXX")}
mkdir -p "$out"
cd "$out" || exit 2

rm -f quorvel_*.tar.gz
build_opts=()
check_opts=(--as-cran)
if ! command -v pdflatex >/dev/null 2>&1; then
  build_opts+=(--no-manual)
  check_opts+=(--no-manual)
fi
echo "check: R CMD build ${build_opts[*]:-}"
if ! R CMD build ${build_opts[@]+"${build_opts[@]}"} "$root" > build.log 2>&1; then
  cat build.log
  echo "check: R CMD build failed" >&2
  exit 1
fi
tarball=$(ls quorvel_*.tar.gz)
mkdir -p cran-web/web/packages
Rscript -e 'saveRDS(data.frame(Package = character(), Maintainer = character()), "cran-web/web/packages/packages.rds")'
echo "check: R CMD check ${check_opts[*]} $tarball"
_R_CHECK_CRAN_INCOMING_=false \
_R_CHECK_CRAN_INCOMING_REMOTE_=false \
_R_CHECK_FUTURE_FILE_TIMESTAMPS_=false \
_R_CHECK_SYSTEM_CLOCK_=false \
_R_CHECK_FORCE_SUGGESTS_=false \
R_CRAN_WEB="file://$out/cran-web" \
  R CMD check "${check_opts[@]}" "$tarball" > check.log 2>&1
status=$?
# The check's own summary: every line flagged ERROR, WARNING or NOTE, with
# the detail that follows it.
grep -nE -A8 "\.\.\. (ERROR|WARNING|NOTE)$" check.log
tail -n 4 check.log
errors=$(grep -cE "\.\.\. ERROR$" check.log)
warnings=$(grep -cE "\.\.\. WARNING$" check.log)
notes=$(grep -cE "\.\.\. NOTE$" check.log)
echo "check: $errors errors, $warnings warnings, $notes notes (log: $out/check.log)"
if [ "$status" -ne 0 ] || [ "$errors" -gt 0 ] || [ "$warnings" -gt 0 ]; then
  exit 1
fi
