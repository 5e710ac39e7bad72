#!/bin/sh
# The cases that make test leaves out for their gigabytes (the label big,
# TOLVANE_BIG_TESTS in CMakeLists.txt) are still cases of the test host: a
# case renamed or moved would otherwise lose the label and come back into
# make test with its gigabytes.
#   check-big-tests.sh TEST_HOST cpp/Suite.Case...
set -eu
host=${1:?usage: check-big-tests.sh TEST_HOST cpp/Suite.Case...}
shift
# --gtest_list_tests: "Suite." lines, then "  Case" lines (a parameter's
# comment after them).
cases=$("$host" --gtest_list_tests | awk '/^[^ ]/ { suite = $1; next } { print "cpp/" suite $1 }')
missing=0
for name in "$@"; do
  if echo "$cases" | grep -qxF "$name"; then
    echo "ok: $name is a case of $(basename "$host"), labelled big"
  else
    echo "FAIL no case $name in $(basename "$host"): give TOLVANE_BIG_TESTS in CMakeLists.txt its new name"
    missing=$((missing + 1))
  fi
done
[ "$missing" -eq 0 ]
