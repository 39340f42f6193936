#!/usr/bin/env bash
# Runs one GoogleTest suite of the Windows build under Wine as one CTest test
# (every start of Wine costs a second or more, so a suite is one process, not
# one per case). Its whole output is passed on. A run in which no case failed
# but some were skipped ends with status 77, which the test's SKIP_RETURN_CODE
# shows as "Skipped" (as a skipped case is on Linux), and the skipped cases
# are listed last with their reasons above them in the output; a failure
# stays a failure, whatever was skipped.
#
#   gtest_wine.sh WINE_RUN SUITE_EXE [ARGUMENTS...]
set -uo pipefail
output="$(mktemp)"
trap 'rm -f "$output"' EXIT
"$@" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || exit "$status"
# gtest's own line per skipped case: "[  SKIPPED ] Suite.Case (N ms)".
skipped="$(tr -d '\r' <"$output" | grep -E '^\[  SKIPPED \] [^ ]+ \(' || true)"
if [ -n "$skipped" ]; then
  echo
  echo "Skipped under Wine (the other cases passed):"
  echo "$skipped"
  exit 77
fi
