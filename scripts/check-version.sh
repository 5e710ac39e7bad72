#!/bin/sh
# One release number everywhere a user may look for it: the header's
# TOLVANE_VERSION (where it is written), the CMake project (read from the
# header), the release rockspec, the top entries of CHANGELOG.md and of
# debian/changelog, the string the built module carries, and what the
# inspector's --version says.
#   check-version.sh SOURCE_DIR PROJECT_VERSION MODULE.so [LUA INSPECTOR]
set -eu
src=${1:?source dir}
project=${2:?project version}
module=${3:?module}
version=$(sed -n 's/^#define TOLVANE_VERSION "\(.*\)"$/\1/p' "$src/include/tolvane.h")
failures=0
check() {  # what found
  if [ "$2" = "$version" ]; then
    echo "ok: $1 says $version"
  else
    echo "FAIL $1 says '$2', the header $version"
    failures=$((failures + 1))
  fi
}
[ -n "$version" ] || { echo "FAIL no TOLVANE_VERSION in include/tolvane.h"; exit 1; }
parts=$(sed -n 's/^#define TOLVANE_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' "$src/include/tolvane.h" | paste -sd.)
check "TOLVANE_VERSION_MAJOR.MINOR.PATCH" "$parts"
check "the CMake project" "$project"
rock=$(sed -n 's/^version = "\(.*\)-[0-9]*"$/\1/p' "$src/tolvane-$version-1.rockspec" 2>/dev/null || true)
check "tolvane-$version-1.rockspec" "$rock"
changelog=$(sed -n 's/^## \([0-9][0-9.]*\)$/\1/p' "$src/CHANGELOG.md" | head -n 1)
check "the top entry of CHANGELOG.md" "$changelog"
# A packaging revision (1.0.0-2) is the same release.
debian=$(sed -n '1s/^tolvane (\([0-9][0-9.]*\)\(-[0-9.]*\)\{0,1\}) .*/\1/p' "$src/debian/changelog")
check "the top entry of debian/changelog" "$debian"
binary=$(strings "$module" | sed -n 's/^Tolvane \([0-9][0-9.]*\)$/\1/p' | head -n 1)
check "the string in $(basename "$module")" "$binary"
if [ $# -ge 5 ]; then
  said=$("$4" "$5" --version 2>&1 || :)
  check "tolvane-inspect --version" "${said#tolvane-inspect }"
fi
[ "$failures" -eq 0 ] || exit 1
