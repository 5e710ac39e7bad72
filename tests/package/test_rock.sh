#!/bin/sh
# Builds and installs the rock with `luarocks make` into a temporary tree, once
# configured for PUC Lua 5.1 (the development rockspec, scm-1) and once for
# LuaJIT (the release's, which `luarocks show` must name by its version),
# from a clean copy of the source, with no network (inside a network
# namespace of its own where the machine allows one); then loads each
# installed module from its tree with require "Tolvane" under both
# interpreters. The tree's Lua folders hold the module and the inspector's
# table alone; the inspector runs and gives the release; the header is
# where the manual says (the rock's folder, `luarocks show --rock-dir`).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
version=$(sed -n 's/^#define TOLVANE_VERSION "\(.*\)"$/\1/p' "$root/include/tolvane.h")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

offline=""
if unshare -n true 2>/dev/null; then
  offline="unshare -n"
else
  echo "note: no network namespace here; building without one"
fi

# Each rock is built from its own copy: no build directory of the tree leaks in.
copy_source() {
  mkdir -p "$1"
  tar -C "$root" --anchored --exclude='./build*' --exclude=./.git -cf - . | tar -C "$1" -xf -
}

failures=0
for interp in lua5.1 luajit; do
  case $interp in
    lua5.1) incdir=/usr/include/lua5.1 rockspec=tolvane-scm-1.rockspec ;;
    luajit) incdir=/usr/include/luajit-2.1 rockspec=tolvane-$version-1.rockspec ;;
  esac
  # A config of its own: the interpreter and its headers; no user config.
  config="$work/config-$interp.lua"
  cat >"$config" <<EOF
lua_interpreter = "$interp"
variables = {
   LUA_DIR = "/usr",
   LUA_BINDIR = "/usr/bin",
   LUA_INCDIR = "$incdir",
}
EOF
  src="$work/src-$interp"
  tree="$work/tree-$interp"
  copy_source "$src"
  echo "== luarocks make for $interp into a temporary tree"
  if ! (cd "$src" && HOME="$work" LUAROCKS_CONFIG="$config" \
        $offline luarocks --lua-version=5.1 make --tree "$tree" "$rockspec" >"$work/make-$interp.log" 2>&1); then
    cat "$work/make-$interp.log"
    echo "FAIL luarocks make for $interp"
    failures=$((failures + 1))
    continue
  fi
  grep -F "LUA_INCLUDE_DIR" "$src/build.luarocks/CMakeCache.txt" | grep -qF "$incdir" || {
    echo "FAIL the $interp rock was not built with $incdir"
    failures=$((failures + 1))
  }
  HOME="$work" LUAROCKS_CONFIG="$config" luarocks --lua-version=5.1 --tree "$tree" list --porcelain | grep -q '^tolvane' || {
    echo "FAIL luarocks does not list tolvane in the $interp tree"
    failures=$((failures + 1))
  }
  # The inspector, a command of the tree that finds its table in the tree.
  printf '\216\001\001' > "$work/true.mar"
  if out=$(HOME="$work" LUAROCKS_CONFIG="$config" "$tree/bin/tolvane-inspect" "$work/true.mar" 2>&1) &&
     echo "$out" | grep -q 'boolean true'; then
    echo "ok: the $interp rock's tolvane-inspect runs"
  else
    echo "FAIL the $interp rock's tolvane-inspect: $out"
    failures=$((failures + 1))
  fi
  said=$(HOME="$work" LUAROCKS_CONFIG="$config" "$tree/bin/tolvane-inspect" --version 2>&1 || :)
  if [ "$said" = "tolvane-inspect $version" ]; then
    echo "ok: the $interp rock's tolvane-inspect --version says $said"
  else
    echo "FAIL the $interp rock's tolvane-inspect --version says '$said'"
    failures=$((failures + 1))
  fi
  # LuaRocks deploys whatever lies in the rock's lib and lua folders as Lua
  # modules: nothing but these two files may.
  deployed=$(cd "$tree" && find lib/lua share/lua -type f | sort | tr '\n' ' ')
  if [ "$deployed" = "lib/lua/5.1/Tolvane.so share/lua/5.1/tolvane_format.lua " ]; then
    echo "ok: the $interp rock deploys $deployed"
  else
    echo "FAIL the $interp rock deploys $deployed"
    failures=$((failures + 1))
  fi
  # The header stays in the rock's own folder, which luarocks names; a host
  # compiles with it from there.
  rockdir=$(HOME="$work" LUAROCKS_CONFIG="$config" luarocks --lua-version=5.1 --tree "$tree" show --rock-dir tolvane)
  printf '#include <stdio.h>\n#include <tolvane.h>\nint main(void) { puts(TOLVANE_VERSION); return 0; }\n' > "$work/version.c"
  if cc -std=c99 -Wall -Werror -I"$rockdir/include" -o "$work/version-$interp" "$work/version.c" 2>"$work/cc.log" &&
     [ "$("$work/version-$interp")" = "$version" ]; then
    echo "ok: the $interp rock's header compiles from \$(luarocks show --rock-dir tolvane)/include"
  else
    cat "$work/cc.log"
    echo "FAIL the $interp rock's header: not in $rockdir/include"
    failures=$((failures + 1))
  fi
  # The version a user learns from luarocks: the rockspec's.
  shown=$(HOME="$work" LUAROCKS_CONFIG="$config" luarocks --lua-version=5.1 --tree "$tree" show --mversion tolvane)
  expected=${rockspec#tolvane-}
  expected=${expected%.rockspec}
  if [ "$shown" = "$expected" ]; then
    echo "ok: luarocks show gives version $shown for the $interp rock"
  else
    echo "FAIL luarocks show gives version '$shown' for the $interp rock, not $expected"
    failures=$((failures + 1))
  fi
  # The module comes from the tree alone: nothing else is on the search path.
  for runner in lua5.1 luajit; do
    if out=$(cd "$work" && LUA_CPATH="$tree/lib/lua/5.1/?.so" LUA_PATH="" $runner -e '
        local T = require "Tolvane"
        local n = 0
        for _, f in pairs(T) do assert(type(f) == "function") n = n + 1 end
        assert(n == 9, "nine functions expected, got " .. n)
        local chain = T.pack(1, "two", {3})
        local flat, length = T.serialize(chain)
        assert(length == 14, "a 14-byte stream expected")
        local a, b, c = T.unpack(chain)
        assert(a == 1 and b == "two" and c[1] == 3, "unpack gives the values back")
        io.write("loaded, ", n, " functions")' 2>&1); then
      echo "ok: the $interp rock loads under $runner: $out"
    else
      echo "FAIL the $interp rock under $runner: $out"
      failures=$((failures + 1))
    fi
  done
done

if [ "$failures" -ne 0 ]; then
  echo "test_rock: $failures failures"
  exit 1
fi
echo "test_rock: both rocks installed offline and load under both interpreters"
