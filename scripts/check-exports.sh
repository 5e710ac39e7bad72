#!/bin/sh
# The library must export exactly one dynamic symbol: luaopen_Tolvane.
set -eu
exports=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort -u)
if [ "$exports" != "luaopen_Tolvane" ]; then
  echo "unexpected dynamic exports of $1:"
  echo "$exports"
  exit 1
fi
# Lua symbols come from the host: the module must not link liblua itself.
if readelf -d "$1" | grep -q 'NEEDED.*lua'; then
  echo "$1 links a Lua library"
  exit 1
fi
echo "exports: luaopen_Tolvane only"
