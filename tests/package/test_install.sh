#!/bin/sh
# What `cmake --install` (and `make install`) gives a user, tried as a user
# would, with no LUA_PATH or LUA_CPATH of the tree:
#   1. staged with DESTDIR under the default prefix: each interpreter's
#      default package.cpath finds the module, the header and the package
#      files are there, and the staged inspector runs;
#   2. under a prefix of its own: both interpreters load the module from it;
#      the inspector starts from any working directory, through PATH, through
#      a link from another folder and once the whole prefix is moved, and
#      prints the release; install_manifest.txt lists every file installed;
#   3. outside hosts built against that prefix, by find_package and by
#      pkg-config, one loading the module and one linking it in
#      (tests/package/test_hosts.sh);
#   4. the same CMake project with the tree added by add_subdirectory and by
#      FetchContent of a source archive: the same target names.
#   test_install.sh BUILD_DIR
set -eu
build=$(cd "${1:?usage: test_install.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
version=$(sed -n 's/^#define TOLVANE_VERSION "\(.*\)"$/\1/p' "$root/include/tolvane.h")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# The folders a `cmake --install` with no options uses, from the cache.
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cache CMAKE_INSTALL_PREFIX)
moddir=$(cache TOLVANE_LUA_CMODULE_DIR)
libdir=$(cache CMAKE_INSTALL_LIBDIR)
echo "install prefix $prefix, module dir $moddir, library dir $libdir"

# The inspector's table must come from where the install put it: package.path
# holds only a folder without it, so that no table installed elsewhere on
# the machine (/usr/local/share/lua/5.1, say) can answer instead.
printf '\216\001\001' > "$work/true.mar"
mkdir -p "$work/elsewhere"
inspect_ok() {  # what, the command's words...
  what=$1
  shift
  if said=$(cd "$work/elsewhere" && LUA_PATH="$work/elsewhere/?.lua" "$@" "$work/true.mar" 2>&1) &&
     echo "$said" | grep -q 'boolean true'; then
    echo "ok: tolvane-inspect $what"
  else
    fail "tolvane-inspect $what: ${said:-no output}"
  fi
}

echo "== staged with DESTDIR under $prefix"
DESTDIR="$work/stage" cmake --install "$build" >/dev/null
stage="$work/stage$prefix"
[ -f "$stage/$moddir/Tolvane.so" ] || fail "no Tolvane.so at $stage/$moddir"
for file in include/tolvane.h "$libdir/libtolvane.a" "$libdir/pkgconfig/tolvane.pc" \
            "$libdir/cmake/Tolvane/TolvaneConfig.cmake" "$libdir/cmake/Tolvane/TolvaneConfigVersion.cmake"; do
  if [ -f "$stage/$file" ]; then echo "ok: $prefix/$file"; else fail "no $prefix/$file"; fi
done
grep -q '^#define TOLVANE_VERSION "' "$stage/include/tolvane.h" || fail "the staged tolvane.h has no TOLVANE_VERSION"
# The pkg-config file names the real prefix, not the stage.
grep -qx "prefix=$prefix" "$stage/$libdir/pkgconfig/tolvane.pc" || fail "tolvane.pc: $(grep '^prefix=' "$stage/$libdir/pkgconfig/tolvane.pc")"

# Every template of the interpreter's default cpath, moved under the stage:
# one of them must find the module.
for interp in lua5.1 luajit; do
  if said=$(cd "$work" && env -u LUA_CPATH STAGE="$work/stage" $interp -e '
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
    echo "ok: $interp finds it through its default cpath entry $said"
  else
    fail "$interp: $said"
  fi
done
# Staged, the folder the install wrote in is not there yet: the one relative
# to the script finds the table.
inspect_ok "staged, from its own folder" "$stage/bin/tolvane-inspect"

echo "== under a prefix of its own"
own="$work/prefix"
cmake --install "$build" --prefix "$own" >/dev/null
for interp in lua5.1 luajit; do
  if said=$(cd "$work" && LUA_CPATH="$own/$moddir/?.so" $interp -e '
      local T = require "Tolvane" io.write(type(T.mar_encode))' 2>&1) && [ "$said" = function ]; then
    echo "ok: $interp loads it from the prefix"
  else
    fail "$interp from the prefix: $said"
  fi
done
inspect_ok "by its path" "$own/bin/tolvane-inspect"
inspect_ok "through PATH" env PATH="$own/bin:$PATH" tolvane-inspect
mkdir -p "$work/links"
ln -s "$own/bin/tolvane-inspect" "$work/links/tolvane-inspect"
inspect_ok "through a link from another folder" "$work/links/tolvane-inspect"
for interp in lua5.1 luajit; do
  inspect_ok "under $interp" $interp "$own/bin/tolvane-inspect"
done
said=$(cd "$work/elsewhere" && LUA_PATH="$work/elsewhere/?.lua" "$own/bin/tolvane-inspect" --version 2>&1) || :
[ "$said" = "tolvane-inspect $version" ] && echo "ok: tolvane-inspect --version says $said" ||
  fail "tolvane-inspect --version says '$said', tolvane.h $version"
# A copy in another folder finds the table by the prefix's absolute folder,
# written into it too; once the prefix is gone it finds none (below).
cp "$own/bin/tolvane-inspect" "$work/elsewhere/alone"
inspect_ok "copied to another folder" "$work/elsewhere/alone"
# Every file under the prefix is in the manifest, so that it can be removed.
find "$own" -type f | sort > "$work/found"
sort "$build/install_manifest.txt" > "$work/listed"
if cmp -s "$work/found" "$work/listed"; then
  echo "ok: install_manifest.txt lists the $(wc -l < "$work/found") files installed"
else
  fail "install_manifest.txt and the files installed differ: $(diff "$work/listed" "$work/found" | tr '\n' ' ')"
fi

echo "== outside hosts against the prefix"
JOBS=${JOBS:-2} sh "$here/test_hosts.sh" "$work/hosts" prefix "$own" || failures=$((failures + 1))

# The prefix moved as a whole: the inspector finds its table relative to
# itself; the absolute folder written into it is gone.
mv "$own" "$work/moved"
inspect_ok "once its prefix is moved" "$work/moved/bin/tolvane-inspect"
if said=$(cd "$work" && LUA_PATH="$work/elsewhere/?.lua" "$work/elsewhere/alone" "$work/true.mar" 2>&1); then
  fail "a copy with no table anywhere it looks listed the file: $said"
elif echo "$said" | grep -q 'tolvane_format.lua is neither'; then
  echo "ok: a copy with no table anywhere it looks says so"
else
  fail "a copy with no table anywhere it looks: $said"
fi

echo "== the tree added to a project"
JOBS=${JOBS:-2} sh "$here/test_hosts.sh" "$work/hosts" subdirectory "$root" || failures=$((failures + 1))
# A source archive as a release would ship it: the tree without its build
# folders and its history.
tar -C "$root" --anchored --exclude='./build*' --exclude=./.git -czf "$work/tolvane-$version.tar.gz" .
JOBS=${JOBS:-2} sh "$here/test_hosts.sh" "$work/hosts" fetchcontent "$work/tolvane-$version.tar.gz" ||
  failures=$((failures + 1))

if [ "$failures" -ne 0 ]; then
  echo "test_install: $failures failures"
  exit 1
fi
echo "test_install: the install, its package files and its inspector serve the interpreters and outside hosts"
