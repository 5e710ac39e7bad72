#!/bin/sh
# The module under an API-check PUC Lua 5.1: Debian's lua5.1 source built
# with LUA_USE_APICHECK (luai_apicheck is an assert, so a push past the room
# a C function was granted aborts) and two patches of ours on top:
# tests/apicheck/lapi-pushfstring-check.patch (lua_pushfstring and
# lua_pushvfstring, and so luaL_where and luaL_error, check their slot too)
# and tests/apicheck/lbaselib-pcall-room.patch (Lua's own pcall and xpcall
# make room for their status instead of pushing it past a call's many
# results, which the check would take for the caller's fault).
#
#   sh scripts/apicheck-test.sh BUILD_DIR MODULE_DIR [JOBS] [FUZZ_CORPUS_ROOT]
#
# MODULE_DIR holds the Tolvane.so of `make build` (built against Debian's
# headers: the ABI is the same). Steps, each reported on one line:
#   1. the source package lua5.1, downloaded with a private apt state inside
#      BUILD_DIR (scripts/apt-fetch: its own sources.list with one deb-src
#      line, lists, cache and an empty dpkg status: the host's apt
#      configuration is not touched),
#      unpacked with Debian's patches but the one for its libtool Makefiles
#      (the objects are compiled here directly), then our two;
#   2. BUILD_DIR/lua/bin/lua (symbols exported, -Wl,-E, so that Tolvane.so
#      loads into it) and BUILD_DIR/lua/liblua.a with its headers, for C hosts;
#   3. the self-test (tests/apicheck/apicheck_selftest.c): each check must
#      abort the API-check interpreter and pass under Debian's lua5.1;
#   4. every Lua test script, the doc tests and the re-entrancy tests under
#      the API-check interpreter;
#   5. the fuzz targets built against liblua.a (clang, libFuzzer, ASan, UBSan)
#      and run once over every input of their seed corpus: make_seeds, then
#      fuzz/seeds/<name>/ and FUZZ_CORPUS_ROOT/<name> (build-fuzz/corpus)
#      where they exist.
# Every step runs; the status is 1 when any failed, with the failures listed
# at the end (logs in BUILD_DIR/logs).
set -eu

build=${1:?build directory}
module_dir=${2:?folder of Tolvane.so}
jobs=${3:-2}
corpus_root=${4:-}

src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build"
build=$(cd "$build" && pwd)
module_dir=$(cd "$module_dir" && pwd)
[ -f "$module_dir/Tolvane.so" ] || { echo "no Tolvane.so in $module_dir"; exit 1; }
case "$corpus_root" in ""|/*) ;; *) corpus_root="$src/$corpus_root" ;; esac
logs="$build/logs"
rm -rf "$logs"
mkdir -p "$logs"
step() { echo "== apicheck: $*"; }
failures=""
failed() { failures="$failures
  $*"; }
now() { date +%s; }

version=5.1.5
lua_src="$build/src/lua-$version"
lua_dir="$build/lua"
lua="$lua_dir/bin/lua"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)

# 1. The source package, downloaded once per build folder; unpacked and
# patched again, and Lua built again, whenever our patches or this script
# change.
apt_dir="$build/apt"
if [ ! -f "$apt_dir/source/.downloaded" ]; then
  step "lua5.1 source package from Debian"
  sh "$src/scripts/apt-fetch" "$apt_dir" deb-src source lua5.1=5.1.5-9
  touch "$apt_dir/source/.downloaded"
fi
ours=$(cat "$src"/tests/apicheck/*.patch "$0" | cksum)
stamp="$lua_dir/.built"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$ours" ]; then
  step "unpacking and patching lua $version"
  rm -rf "$build/src"
  mkdir -p "$build/src"
  tar -xzf "$apt_dir/source/lua5.1_$version.orig.tar.gz" -C "$build/src"
  tar -xJf "$apt_dir/source/lua5.1_$version-9.debian.tar.xz" -C "$build/src"
  # Debian's patches in their order, but 0001 (libtool Makefiles). 0002 (the
  # module paths) includes the header that debian/rules writes.
  printf '#define DEB_HOST_MULTIARCH "%s"\n' "$multiarch" > "$lua_src/src/lua5.1-deb-multiarch.h"
  for patch in $(cat "$build/src/debian/patches/series"); do
    case "$patch" in 0001-*) continue ;; esac
    patch -s -d "$lua_src" -p1 < "$build/src/debian/patches/$patch"
  done
  # Ours: the check of lua_pushfstring, and room for pcall's status.
  for patch in "$src"/tests/apicheck/*.patch; do patch -s -d "$lua_src" -p1 < "$patch"; done

  # 2. The interpreter and the library. -fPIC: the fuzz targets are PIE.
  step "building lua with LUA_USE_APICHECK"
  rm -rf "$lua_dir"
  mkdir -p "$lua_dir/obj" "$lua_dir/bin" "$lua_dir/include"
  # -w: the warnings of GCC 12 on Lua 5.1.5 are not ours to read.
  cflags="-O2 -g -fPIC -w -DLUA_USE_APICHECK -DLUA_USE_POSIX -DLUA_USE_DLOPEN"
  core=""
  for c in "$lua_src"/src/*.c; do
    case "$(basename "$c")" in lua.c|luac.c|print.c) ;; *) core="$core $c" ;; esac
  done
  # shellcheck disable=SC2086
  printf '%s\n' $core "$lua_src/src/lua.c" |
    xargs -P "$jobs" -I{} sh -c 'gcc '"$cflags"' -c "$1" -o "'"$lua_dir"'/obj/$(basename "$1" .c).o"' - {}
  objects=$(for c in $core; do echo "$lua_dir/obj/$(basename "$c" .c).o"; done)
  # shellcheck disable=SC2086
  ar rcs "$lua_dir/liblua.a" $objects
  # Every object, not the archive: the module needs API functions that lua.c
  # never calls, and -Wl,-E exports what is linked.
  # shellcheck disable=SC2086
  gcc -o "$lua" "$lua_dir/obj/lua.o" $objects -Wl,-E -ldl -lm
  for h in lua.h luaconf.h lualib.h lauxlib.h lua5.1-deb-multiarch.h; do cp "$lua_src/src/$h" "$lua_dir/include/"; done
  cp "$lua_src/etc/lua.hpp" "$lua_dir/include/"
  echo "$ours" > "$stamp"
fi
"$lua" -e 'assert(_VERSION == "Lua 5.1")'

# 3. The self-test: run each function in a child; "abort" when the child is
# killed by SIGABRT, else its exit status.
step "self-test: the checks abort the API-check lua, Debian's lua5.1 does not mind"
selftest="$build/selftest"
mkdir -p "$selftest"
gcc -O1 -g -Wall -shared -fPIC -I"$lua_dir/include" "$src/tests/apicheck/apicheck_selftest.c" \
  -o "$selftest/apicheck_selftest.so"
outcome() {  # interpreter function
  code="local m = require 'apicheck_selftest'
        local ok, err = pcall(function() return m.$2() end)
        if not ok and not tostring(err):find('raised past the room', 1, true) then error(err, 0) end"
  set +e
  LUA_CPATH="$selftest/?.so" "$1" -e "$code" >"$logs/selftest-$(basename "$1")-$2.log" 2>&1
  status=$?
  set -e
  if [ "$status" -eq 134 ] || [ "$status" -eq $((128 + 6)) ]; then echo abort; else echo "exit $status"; fi
}
debian_lua=$(command -v lua5.1 || true)
[ -n "$debian_lua" ] || { echo "Debian's lua5.1 is needed for the self-test"; exit 1; }
for row in "room_filled:exit 0" "pushfstring_last_slot:exit 0" "many_results:exit 0" \
           "pushnil_past:abort" "pushfstring_past:abort" "error_past:abort"; do
  name=${row%%:*}; want=${row#*:}
  got=$(outcome "$lua" "$name")
  got_debian=$(outcome "$debian_lua" "$name")
  if [ "$got" = "$want" ] && [ "$got_debian" = "exit 0" ]; then
    echo "ok   $name: API-check lua: $got; lua5.1: $got_debian"
  else
    echo "FAIL $name: API-check lua: $got (want $want); lua5.1: $got_debian (want exit 0)"
    failed "self-test $name"
  fi
done

# 4. The Lua tests, as ctest runs them, under the API-check interpreter.
# Each ends in a status; an API check that fails ends it with SIGABRT.
run_test() {  # name directory command...
  name=$1; dir=$2; shift 2
  log="$logs/$(echo "$name" | tr '/' '-').log"
  set +e
  (cd "$dir" && "$@") >"$log" 2>&1
  status=$?
  set -e
  if [ "$status" -eq 0 ]; then
    echo "ok   $name: $(tail -n 1 "$log")"
  else
    echo "FAIL $name (status $status, log $log)"
    grep -E "Assertion|Aborted|FAIL|error" "$log" | head -n 8 | sed 's/^/       /'
    failed "$name (status $status): $log"
  fi
}
start=$(now)
step "Lua tests under the API-check lua"
export LUA_CPATH="$module_dir/?.so" LUA_PATH="$src/tests/lua/?.lua;$src/tests/support/?.lua;;" TOLVANE_INSPECTOR_DIR="$module_dir/tools"
for script in "$src"/tests/lua/test_*.lua; do
  run_test "lua/$(basename "$script" .lua)" "$src/tests/lua" "$lua" "$script"
done
run_test "docs" "$src" "$lua" tests/docs/run_doc_tests.lua README.md docs/manual.md
for script in stripped_upvalues runner_selftest; do
  run_test "docs/$script" "$src" "$lua" "tests/docs/$script.lua"
done
cases=$(sed -n 's/^set(TOLVANE_STACK_CASES \(.*\))$/\1/p' "$src/tests/stack/stack_tests.cmake")
kibs=$(sed -n 's/^set(TOLVANE_STACK_KIBS \(.*\))$/\1/p' "$src/tests/stack/stack_tests.cmake")
[ -n "$cases" ] && [ -n "$kibs" ] || { echo "no re-entrancy cases found in tests/stack/stack_tests.cmake"; exit 1; }
for case in $cases; do
  for kib in $kibs; do
    run_test "stack/$case/${kib}k" "$src" "$lua" tests/stack/test_reentrancy.lua "$case" "$kib"
  done
done
unset LUA_CPATH LUA_PATH
echo "   Lua tests: $(($(now) - start)) s"

# 5. The fuzz targets against the API-check liblua, each input run once. A
# failing input stops the target's process: it is listed, and the run goes on
# from the next input.
start=$(now)
step "fuzz targets against the API-check liblua, once over their seed corpus"
fuzz="$build/fuzz"
cmake -S "$src/fuzz" -B "$fuzz" -DCMAKE_CXX_COMPILER=clang++ \
  -DLUA_INCLUDE_DIR="$lua_dir/include" -DLUA_LIBRARY="$lua_dir/liblua.a" >"$logs/fuzz-configure.log" 2>&1 ||
  { cat "$logs/fuzz-configure.log"; exit 1; }
cmake --build "$fuzz" -j "$jobs" -- --no-print-directory >"$logs/fuzz-build.log" 2>&1 || { tail -n 40 "$logs/fuzz-build.log"; exit 1; }
for target_src in "$src"/fuzz/fuzz_*.cpp; do
  target=$(basename "$target_src" .cpp)
  name=${target#fuzz_}
  seeds="$fuzz/seeds/$name"
  rm -rf "$seeds"
  mkdir -p "$seeds"
  "$fuzz/make_seeds" "$name" "$seeds"
  list="$fuzz/$name.inputs"
  find "$seeds" -type f | sort > "$list"
  [ -d "$src/fuzz/seeds/$name" ] && find "$src/fuzz/seeds/$name" -type f | sort >> "$list"
  [ -n "$corpus_root" ] && [ -d "$corpus_root/$name" ] && find "$corpus_root/$name" -type f | sort >> "$list"
  total=$(wc -l < "$list")
  bad=0
  done_inputs=0
  round=0
  while [ "$done_inputs" -lt "$total" ]; do
    round=$((round + 1))
    log="$logs/fuzz-$name-$round.log"
    set +e
    tail -n "+$((done_inputs + 1))" "$list" | head -n 2000 | tr '\n' '\0' |
      xargs -0 "$fuzz/$target" -runs=1 -rss_limit_mb=2048 -timeout=20 >"$log" 2>&1
    status=$?
    set -e
    ran=$(grep -c '^Running: ' "$log" || true)
    executed=$(grep -c '^Executed ' "$log" || true)
    if [ "$status" -ne 0 ] && [ "$ran" -gt 0 ] && [ "$executed" -eq "$ran" ]; then
      # Every input ran to its end: the report came at the process's end (a
      # leak), and names no one input of the round.
      bad=$((bad + 1))
      echo "FAIL $target: inputs $((done_inputs + 1)) to $((done_inputs + ran)) of $list, at exit (status $status, log $log)"
      grep -E "ERROR: |SUMMARY" "$log" | head -n 5 | sed 's/^/       /'
      failed "$target, at the end of round $round: $log"
      done_inputs=$((done_inputs + ran))
    elif [ "$status" -eq 0 ]; then
      done_inputs=$((done_inputs + ran))
      [ "$ran" -gt 0 ] || { echo "FAIL $target: ran no input (log $log)"; failed "$target ran no input"; break; }
    else
      input=$(grep '^Running: ' "$log" | tail -n 1 | sed 's/^Running: //')
      bad=$((bad + 1))
      echo "FAIL $target: $input (status $status, log $log)"
      grep -E "Assertion|ERROR: |SUMMARY|runtime error|fuzz: " "$log" | head -n 5 | sed 's/^/       /'
      failed "$target $input: $log"
      done_inputs=$((done_inputs + ran))
      [ "$ran" -gt 0 ] || break
    fi
  done
  echo "$( [ "$bad" -eq 0 ] && echo "ok  " || echo "FAIL") $target: $done_inputs of $total inputs run, $bad failed"
done
echo "   fuzz replay: $(($(now) - start)) s"

if [ -n "$failures" ]; then
  echo "== apicheck: failed:$failures"
  exit 1
fi
echo "== apicheck: every check passed"
