#!/bin/sh
# `cmake --install` of a configured build dir puts Tolvane.so where each
# interpreter's default package.cpath looks: staged with DESTDIR under the
# default prefix, and installed under a prefix of its own.
#   test_install.sh BUILD_DIR
set -eu
build=${1:?usage: test_install.sh BUILD_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# The directory a `cmake --install` with no options uses, from the cache.
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
moddir=$(sed -n 's/^TOLVANE_LUA_CMODULE_DIR:PATH=//p' "$build/CMakeCache.txt")
echo "install prefix $prefix, module dir $moddir"

DESTDIR="$work/stage" cmake --install "$build" >/dev/null
installed="$work/stage$prefix/$moddir/Tolvane.so"
[ -f "$installed" ] || fail "no Tolvane.so at $installed"
# The header for hosts, beside the system's own.
header="$work/stage$prefix/include/tolvane.h"
if [ -f "$header" ] && grep -q '^#define TOLVANE_VERSION "' "$header"; then
  echo "ok: tolvane.h installed in $prefix/include"
else
  fail "no tolvane.h at $header"
fi

# Every template of the interpreter's default cpath, moved under the stage:
# one of them must find the module.
for interp in lua5.1 luajit; do
  if out=$(cd "$work" && env -u LUA_CPATH STAGE="$work/stage" $interp -e '
      local stage = os.getenv("STAGE")
      local found
      for template in package.cpath:gmatch("[^;]+") do
        if template:sub(1, 1) == "/" then
          local path = stage .. template:gsub("%?", "Tolvane")
          local f = io.open(path, "rb")
          if f then f:close() found = found or template end
        end
      end
      assert(found, "no default cpath entry finds the staged module")
      package.cpath = stage .. found
      local T = require "Tolvane"
      assert(type(T.pack) == "function")
      io.write(found)' 2>&1); then
    echo "ok: $interp finds it through its default cpath entry $out"
  else
    fail "$interp: $out"
  fi
done

# The inspector as a command, finding its table where package.path looks:
# the staged share/lua/5.1 stands for the default path's /usr/local one.
inspector="$work/stage$prefix/bin/tolvane-inspect"
printf '\216\001\001' > "$work/true.mar"
if [ -x "$inspector" ] &&
   out=$(LUA_PATH="$work/stage$prefix/share/lua/5.1/?.lua" "$inspector" "$work/true.mar" 2>&1) &&
   echo "$out" | grep -q 'boolean true'; then
  echo "ok: tolvane-inspect installed in $prefix/bin and runs"
else
  fail "tolvane-inspect at $inspector: ${out:-not there}"
fi

# A prefix of one's own: the module lands in PREFIX/lib/lua/5.1 by default.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for interp in lua5.1 luajit; do
  if out=$(cd "$work" && LUA_CPATH="$work/prefix/$moddir/?.so" $interp -e '
      local T = require "Tolvane" io.write(type(T.mar_encode))' 2>&1) && [ "$out" = function ]; then
    echo "ok: $interp loads it from the prefix"
  else
    fail "$interp from the prefix: $out"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "test_install: $failures failures"
  exit 1
fi
echo "test_install: cmake --install puts Tolvane.so on the interpreters' default cpath"
