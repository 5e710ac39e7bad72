#!/bin/sh
# Builds the outside hosts of tests/package/hosts/ as a user's project would
# and runs them: module_host loads Tolvane.so through require, static_host
# links libtolvane.a in (with the C compiler, needing no C++ run-time).
#
#   test_hosts.sh WORK prefix P          find_package with CMAKE_PREFIX_PATH=P,
#                                        and make with P's tolvane.pc
#   test_hosts.sh WORK system            the same with nothing set: a system
#                                        install (the Debian packages)
#   test_hosts.sh WORK subdirectory SRC  the CMake project with the tree SRC
#                                        added by add_subdirectory
#   test_hosts.sh WORK fetchcontent TAR  ... by FetchContent of the archive TAR
#
# Exit status 1 when any host fails to build, fails, or is built other than
# it should be.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${1:?usage: test_hosts.sh WORK prefix P | system | subdirectory SRC | fetchcontent TAR}
via=${2:?how Tolvane is found}
what=${3:-}
jobs=${JOBS:-2}
version=$(sed -n 's/^#define TOLVANE_VERSION "\(.*\)"$/\1/p' "$root/include/tolvane.h")
mkdir -p "$work"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# Runs host $1 (a path), which must print its line with this release.
run_host() {
  if said=$(cd "$work" && env -u LUA_CPATH -u LUA_PATH "$1" 2>&1) && echo "$said" | grep -q "Tolvane $version "; then
    echo "ok: $said"
  else
    fail "$1: ${said:-no output}"
  fi
}

# A host that links the archive in needs neither Tolvane.so nor the C++
# run-time: it names neither among its libraries.
check_static() {
  needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  case "$needed" in
    "") fail "$1: readelf lists no library it needs" ;;
    *libstdc++*|*Tolvane*) fail "$1 needs $needed" ;;
    *) echo "ok: $(basename "$1") needs only $needed" ;;
  esac
}

cmake_hosts() {  # id, how, then the options of how Tolvane is found
  build="$work/cmake-$1"
  name=$2
  shift 2
  echo "== the CMake hosts, Tolvane by $name"
  if ! cmake -S "$here/hosts" -B "$build" -DTOLVANE_EXPECTED_VERSION="$version" "$@" >"$build.log" 2>&1 ||
     ! cmake --build "$build" -j "$jobs" >>"$build.log" 2>&1; then
    cat "$build.log"
    fail "the CMake hosts do not build with Tolvane by $name"
    return
  fi
  grep -E '^-- Tolvane ' "$build.log" || :
  for host in tolvane_module_host tolvane_module_host_cxx tolvane_static_host; do
    run_host "$build/$host"
  done
  check_static "$build/tolvane_static_host"
}

make_hosts() {  # id, whose tolvane.pc; PKG_CONFIG_PATH as the caller set it
  out="$work/make-$1"
  mkdir -p "$out"
  echo "== the make hosts, Tolvane by pkg-config ($2)"
  if ! make --no-print-directory -f "$here/hosts/Makefile" OUT="$out" >"$out.log" 2>&1; then
    cat "$out.log"
    fail "the make hosts do not build with $2's tolvane.pc"
    return
  fi
  echo "pkg-config: $(pkg-config --modversion tolvane), $(pkg-config --static --libs tolvane)"
  [ "$(pkg-config --modversion tolvane)" = "$version" ] || fail "tolvane.pc says $(pkg-config --modversion tolvane)"
  run_host "$out/module_host"
  run_host "$out/static_host"
  check_static "$out/static_host"
}

case $via in
  prefix)
    [ -d "$what" ] || { echo "no prefix $what"; exit 1; }
    cmake_hosts prefix "find_package from $what" -DTOLVANE_VIA=package -DCMAKE_PREFIX_PATH="$what"
    pc=$(find "$what" -name tolvane.pc | head -n 1)
    [ -n "$pc" ] || fail "no tolvane.pc under $what"
    PKG_CONFIG_PATH=$(dirname "${pc:-.}")
    export PKG_CONFIG_PATH
    make_hosts prefix "$what"
    ;;
  system)
    cmake_hosts system "find_package from the system" -DTOLVANE_VIA=package
    unset PKG_CONFIG_PATH
    make_hosts system "the system"
    ;;
  subdirectory)
    cmake_hosts subdirectory "add_subdirectory" -DTOLVANE_VIA=subdirectory -DTOLVANE_SOURCE_DIR="$what"
    ;;
  fetchcontent)
    cmake_hosts fetchcontent "FetchContent" -DTOLVANE_VIA=fetchcontent -DTOLVANE_SOURCE_ARCHIVE="$what"
    ;;
  *)
    echo "test_hosts.sh: '$via' is prefix, system, subdirectory or fetchcontent"
    exit 2
    ;;
esac
[ "$failures" -eq 0 ] || { echo "test_hosts ($via): $failures failures"; exit 1; }
echo "test_hosts ($via): every host built and ran"
