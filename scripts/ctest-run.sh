#!/bin/sh
# Runs ctest in BUILD_DIR, one short line per test: ctest pads every name to
# the longest one, which makes lines wider than a terminal. The output of a
# test that fails is shown in full. A summary closes the run: how many
# passed, failed and were skipped, the failed tests, each skipped test with
# its reason (GTEST_SKIP's message, which ctest's plain output leaves out),
# and each case that a passing test skipped inside it (a line
# "skip <what>: <why>" of its output, as tests/lua/harness.lua prints).
# ctest's exit status is the script's.
#
#   sh scripts/ctest-run.sh BUILD_DIR [CTEST_OPTION...]
set -eu
dir=${1:?build directory}
shift
cd "$dir"
status=$(mktemp)
trap 'rm -f "$status"' EXIT INT TERM
{ code=0; ctest --output-on-failure --no-label-summary "$@" 2>&1 || code=$?; echo "$code" >"$status"; } | awk -v dir="$dir" '
  function flush_reason() {
    if (name != "" && verdict == "skipped") reason[name] = why == "" ? first_skip : why
    if (name != "" && inner != "") { inside[name] = inner; inside_order[++insides] = name }
  }
  # ctest: "12/405 Test  #7: NAME ....   Passed    0.01 sec"
  /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / {
    line = $0
    sub(/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: /, "", line)
    test = line
    sub(/ .*/, "", test)
    outcome = substr(line, length(test) + 1)
    sub(/^ *\.* *\**/, "", outcome)
    sub(/ +[0-9.]+ sec$/, "", outcome)
    if (outcome == "Passed") {
      print "ok   " test
      passed++
    } else if (outcome == "Skipped") {
      print "skip " test
      skipped[++skips] = test
    } else {
      print "FAIL " test " (" outcome ")"
      failed[++fails] = test " (" outcome ")"
    }
    next
  }
  /^ +Start +[0-9]+: / { next }
  # ctest lists the tests that did not pass once more; the summary does.
  /^The following tests (did not run|FAILED):$/ { listing = 1; next }
  listing && /^\t/ { next }
  { listing = 0; print }
  END {
    logfile = "Testing/Temporary/LastTest.log"
    while ((getline l < logfile) > 0) {
      if (l ~ /^[0-9]+\/[0-9]+ Test: /) {
        flush_reason()
        name = l
        sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
        verdict = ""; why = ""; first_skip = ""; inner = ""; reading = 0; in_output = 0
      } else if (l == "Output:") {
        in_output = 1
      } else if (l == "<end of output>") {
        in_output = 0
      } else if (l ~ /^Skip regular expression found in output/) {
        verdict = "skipped"
      } else if (in_output) {
        if (l ~ /: Skipped$/) { reading = 1; continue }
        if (reading && l ~ /^\[  SKIPPED \]/) { reading = 0; continue }
        if (reading) { why = why (why == "" ? "" : " ") l; continue }
        if (l ~ /^skip /) {
          s = substr(l, 6)
          if (first_skip == "") first_skip = s
          inner = inner "\n    " s
        }
      }
    }
    flush_reason()
    print "== ctest in " dir ": " passed + 0 " passed, " fails + 0 " failed, " skips + 0 " skipped"
    for (i = 1; i <= fails; i++) print "failed  " failed[i]
    for (i = 1; i <= skips; i++) {
      t = skipped[i]
      print "skipped " t "\n    " (reason[t] == "" ? "(no reason given)" : reason[t])
      delete inside[t]
    }
    for (i = 1; i <= insides; i++) {
      t = inside_order[i]
      if (t in inside) print "skipped inside " t ":" inside[t]
    }
  }
'
exit "$(cat "$status")"
