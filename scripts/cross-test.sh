#!/bin/sh
# Builds the module and the C++ test host for another target and runs the C++
# tests there: s390x (big-endian, 64-bit) under qemu-user, i386 (32-bit)
# directly. The cross compilers and qemu come from `make cross-deps`.
#
#   sh scripts/cross-test.sh s390x|i386 BUILD_DIR [JOBS] [gtest options...]
#
# The target's Lua 5.1 comes from Debian's own packages for that architecture,
# downloaded with a private apt state inside BUILD_DIR (scripts/apt-fetch) and
# unpacked there with dpkg-deb: nothing is installed, and the host's dpkg and
# apt lists are not touched. GoogleTest is built for the target from Debian's googletest sources.
set -eu

target=${1:?target: s390x or i386}
build=${2:?build directory}
jobs=${3:-2}
shift $(( $# < 3 ? $# : 3 ))

case "$target" in
  s390x) debarch=s390x; run="qemu-s390x -L /usr/s390x-linux-gnu" ;;
  i386)  debarch=i386;  run="" ;;
  *) echo "unknown target $target (s390x or i386)" >&2; exit 2 ;;
esac

src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build"
build=$(cd "$build" && pwd)
toolchain="$src/cmake/toolchain-$target.cmake"
lua="$build/lua"
gtest="$build/gtest"
gtest_src=/usr/src/googletest

step() { echo "== cross $target: $*"; }

if [ ! -f "$lua/.unpacked" ]; then
  step "Lua 5.1 for $debarch from Debian"
  apt_dir="$build/apt"
  rm -rf "$lua"
  mkdir -p "$lua"
  sh "$src/scripts/apt-fetch" "$apt_dir" arch="$debarch" download "liblua5.1-0:$debarch" "liblua5.1-0-dev:$debarch"
  for deb in "$apt_dir/debs"/*.deb; do dpkg-deb -x "$deb" "$lua"; done
  touch "$lua/.unpacked"
fi

if [ ! -f "$gtest/.installed" ]; then
  step "GoogleTest from $gtest_src"
  rm -rf "$gtest" "$build/gtest-build"
  cmake -S "$gtest_src" -B "$build/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
  cmake --build "$build/gtest-build" -j "$jobs" -- --no-print-directory >/dev/null
  cmake --install "$build/gtest-build" >/dev/null
  touch "$gtest/.installed"
fi

step "module and C++ test host"
# cmake/TolvaneLua.cmake finds the unpacked Lua under TOLVANE_LUA_ROOT, in
# the folders of the multiarch name that the toolchain file gives.
cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVANE_LUA_ROOT="$lua" -DTOLVANE_TESTS=ON \
  -DGTest_DIR="$gtest/lib/cmake/GTest" -DTOLVANE_HOST_EXAMPLE=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target Tolvane tolvane_tests -- --no-print-directory

step "C++ tests${run:+ under $run}"
# shellcheck disable=SC2086
$run "$build/tolvane_tests" "$@"
