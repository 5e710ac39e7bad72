#!/bin/sh
# Runs the module under OpenResty's LuaJIT branch (Debian's luajit2): the Lua
# test scripts as ctest runs them, marshal strings with functions traded with
# Debian's LuaJIT and with PUC Lua 5.1, and the threads host linked with the
# branch's libluajit under ThreadSanitizer.
#
#   sh scripts/luajit2-test.sh BUILD_DIR MODULE_DIR [JOBS] [THREADS] [ROUNDS]
#
# MODULE_DIR holds the Tolvane.so of `make build`. The branch's packages
# conflict with Debian's luajit, so they are downloaded with a private apt
# state inside BUILD_DIR (scripts/apt-fetch) and unpacked there with
# dpkg-deb: nothing is installed, and the host's dpkg and apt lists are not
# touched.
set -eu

build=${1:?build directory}
module_dir=${2:?folder of Tolvane.so}
jobs=${3:-2}
threads=${4:-8}
rounds=${5:-60}

src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build"
build=$(cd "$build" && pwd)
module_dir=$(cd "$module_dir" && pwd)
root="$build/luajit2"
step() { echo "== luajit2: $*"; }

if [ ! -f "$root/.unpacked" ]; then
  step "OpenResty's LuaJIT from Debian"
  apt_dir="$build/apt"
  rm -rf "$root"
  mkdir -p "$root"
  sh "$src/scripts/apt-fetch" "$apt_dir" download luajit2 libluajit2-5.1-2 libluajit2-5.1-dev
  for deb in "$apt_dir/debs"/*.deb; do dpkg-deb -x "$deb" "$root"; done
  touch "$root/.unpacked"
fi

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
libdir="$root/usr/lib/$multiarch"
luajit2="$root/usr/bin/luajit"
run2() { LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$luajit2" "$@"; }

# The interpreter must be the branch, with the branch's library.
run2 -e 'assert(pcall(require, "table.isempty"), "not OpenResty'"'"'s LuaJIT")
         io.write(jit.version, " (OpenResty)\n")'

step "Lua tests"
failed=""
for script in "$src"/tests/lua/test_*.lua; do
  name=$(basename "$script" .lua)
  if (cd "$src/tests/lua" &&
      LUA_CPATH="$module_dir/?.so" LUA_PATH="$src/tests/lua/?.lua;$src/tests/support/?.lua;;" TOLVANE_INSPECTOR_DIR="$module_dir/tools" run2 "$script" >"$build/$name.log" 2>&1); then
    echo "ok   $name: $(tail -n 1 "$build/$name.log")"
  else
    echo "FAIL $name"; tail -n 30 "$build/$name.log"; failed="$failed $name"
  fi
done
[ -z "$failed" ] || { echo "failed:$failed"; exit 1; }

step "functions in marshal strings, between interpreters"
entries="$src/tests/threads/function_entries.lua"
out="$build/function-entries"
mkdir -p "$out"
export LUA_CPATH="$module_dir/?.so" LUA_PATH="$src/tests/support/?.lua"
luajit "$entries" write "$out/luajit.bin"
run2 "$entries" write "$out/luajit2.bin"
lua5.1 "$entries" write "$out/lua5.1.bin"
# reader, writer, the outcome: the two LuaJITs read each other's functions,
# PUC Lua 5.1 and LuaJIT refuse each other's.
while read -r reader writer outcome; do
  printf '%-8s reads %-8s ' "$reader" "$writer:"
  case "$reader" in
    luajit2) run2 "$entries" read "$out/$writer.bin" "$outcome" ;;
    *) "$reader" "$entries" read "$out/$writer.bin" "$outcome" ;;
  esac
done <<EOF
luajit2 luajit2 read
luajit2 luajit read
luajit luajit2 read
luajit2 lua5.1 refused
lua5.1 luajit2 refused
EOF
unset LUA_CPATH LUA_PATH

step "threads host linked with the branch's libluajit, under ThreadSanitizer"
# The tree's own build, in a folder of its own, with the branch as its LuaJIT
# (cmake/TolvaneHosts.cmake): only the host is built.
cmake -S "$src" -B "$build/threads" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVANE_TESTS=OFF -DTOLVANE_HOST_EXAMPLE=OFF \
  -DLUAJIT_INCLUDE_DIR="$root/usr/include/luajit-2.1" \
  -DLUAJIT_LIBRARY="$libdir/libluajit-5.1.so" >/dev/null
cmake --build "$build/threads" -j "$jobs" --target tolvane_threads_luajit -- --no-print-directory >/dev/null
LD_LIBRARY_PATH="$libdir" TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" \
  "$build/threads/tolvane_threads_luajit" "$src/tests/threads/worker.lua" "$build/threads/dump.txt" \
  "$threads" "$rounds" --openresty
