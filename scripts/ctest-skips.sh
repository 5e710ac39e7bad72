#!/bin/sh
# Says why each test of the last ctest run in BUILD_DIR was skipped. ctest's
# plain output names a skipped test but not the reason its program gave
# (GTEST_SKIP's message); its log keeps that.
#
#   sh scripts/ctest-skips.sh BUILD_DIR
set -eu
log="${1:?build directory}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0; why = ""; reading = 0; next }
  /: Skipped$/ { reading = 1; next }
  reading && /^\[  SKIPPED \]/ { reading = 0; next }
  reading { why = why (why == "" ? "" : " ") $0; next }
  /^Skip regular expression found in output/ {
    if (!seen++) print "Why the skipped tests did not run:"
    print "  " name
    print "    " (why == "" ? "(no reason given)" : why)
  }
' "$log"
