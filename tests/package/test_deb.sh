#!/bin/sh
# The Debian packages of debian/: `dpkg-buildpackage -us -uc -b` in a clean
# copy of the tree (its tests run as part of the build), what each package
# holds, then, as root, the packages installed as a user installs them: both
# interpreters load the module with require "Tolvane" from their default
# cpath, tolvane-inspect runs, and the outside hosts build against the
# system by find_package and by pkg-config (tests/package/test_hosts.sh).
# The packages are removed again afterwards, unless they were installed
# before the run.
#
#   test_deb.sh BUILD_DIR [install|no-install]
#
# no-install, or a run that is not root, builds and checks the packages and
# installs nothing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:?usage: test_deb.sh BUILD_DIR [install|no-install]}
install=${2:-install}
version=$(sed -n 's/^#define TOLVANE_VERSION "\(.*\)"$/\1/p' "$root/include/tolvane.h")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# dpkg-buildpackage writes its packages beside the source: the copy lies in
# the build folder, so that they land there and the tree stays clean.
rm -rf "$out"
mkdir -p "$out/src"
out=$(cd "$out" && pwd)
tar -C "$root" --anchored --exclude='./build*' --exclude=./.git -cf - . | tar -C "$out/src" -xf -
echo "== dpkg-buildpackage -us -uc -b in $out/src (log: $out/build.log)"
if ! (cd "$out/src" && dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1); then
  tail -n 60 "$out/build.log"
  echo "FAIL dpkg-buildpackage"
  exit 1
fi
grep -E '^[0-9]+% tests passed' "$out/build.log" || :

# What each package must hold, and what it depends on.
module_deb="$out/lua-tolvane_${version}_$arch.deb"
dev_deb="$out/lua-tolvane-dev_${version}_$arch.deb"
check_holds() {  # package file, then the paths it must hold
  deb=$1
  shift
  [ -f "$deb" ] || { fail "no $(basename "$deb")"; return; }
  listing=$(dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|')
  for path in "$@"; do
    echo "$listing" | grep -qxF "$path" || fail "$(basename "$deb") holds no $path"
  done
  echo "ok: $(basename "$deb") holds $*; depends on $(dpkg-deb -f "$deb" Depends)"
}
check_holds "$module_deb" "/usr/lib/$multiarch/lua/5.1/Tolvane.so" /usr/bin/tolvane-inspect \
  /usr/share/lua/5.1/tolvane_format.lua
check_holds "$dev_deb" /usr/include/tolvane.h "/usr/lib/$multiarch/libtolvane.a" \
  "/usr/lib/$multiarch/pkgconfig/tolvane.pc" "/usr/lib/$multiarch/cmake/Tolvane/TolvaneConfig.cmake" \
  "/usr/lib/$multiarch/cmake/Tolvane/TolvaneConfigVersion.cmake"
# The module as the build made it: luaopen_Tolvane alone, no Lua library.
if [ -f "$module_deb" ]; then
  rm -rf "$out/unpacked" && dpkg-deb -x "$module_deb" "$out/unpacked"
  sh "$root/scripts/check-exports.sh" "$out/unpacked/usr/lib/$multiarch/lua/5.1/Tolvane.so" || fail "the packaged module's exports"
fi

if [ "$install" = no-install ] || [ "$(id -u)" -ne 0 ]; then
  [ "$install" = no-install ] || echo "note: not root: the packages are built in $out, not installed"
  [ "$failures" -eq 0 ] || { echo "test_deb: $failures failures"; exit 1; }
  echo "test_deb: the packages build and hold what they should (not installed)"
  exit 0
fi

# Installed with apt-get, which takes what they depend on from Debian.
had=""
for pkg in lua-tolvane lua-tolvane-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' && had="$had $pkg"
done
cleanup() {
  [ -n "$had" ] || apt-get purge -y -qq lua-tolvane lua-tolvane-dev >/dev/null 2>&1 || :
}
trap cleanup EXIT INT TERM
echo "== apt-get install of the two packages"
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$module_deb" "$dev_deb" \
     >"$out/install.log" 2>&1; then
  cat "$out/install.log"
  echo "FAIL apt-get install"
  exit 1
fi

# require "Tolvane" as a user's script does: the interpreter's own cpath,
# and the first entry that has a Tolvane.so must be the package's.
for interp in lua5.1 luajit; do
  if said=$(cd /tmp && env -u LUA_CPATH -u LUA_PATH $interp -e '
      local T = require "Tolvane"
      local chain = T.pack(1, "two", {3})
      local a, b, c = T.unpack(chain)
      assert(a == 1 and b == "two" and c[1] == 3, "a round trip")
      assert(T.mar_decode(T.mar_encode({x = 1})).x == 1, "a marshal round trip")
      for template in package.cpath:gmatch("[^;]+") do
        local path = template:gsub("%?", "Tolvane")
        local f = io.open(path, "rb")
        if f then f:close() io.write(path) break end
      end' 2>&1); then
    if [ "$said" = "/usr/lib/$multiarch/lua/5.1/Tolvane.so" ]; then
      echo "ok: $interp loads require \"Tolvane\" from $said"
    else
      fail "$interp loads the module from $said, which comes before the package's on its cpath"
    fi
  else
    fail "require \"Tolvane\" under $interp: $said"
  fi
done
printf '\216\001\001' > "$out/true.mar"
if said=$(cd /tmp && env -u LUA_PATH tolvane-inspect "$out/true.mar" 2>&1) && echo "$said" | grep -q 'boolean true'; then
  echo "ok: tolvane-inspect lists a file"
else
  fail "tolvane-inspect: $said"
fi
said=$(tolvane-inspect --version 2>&1 || :)
[ "$said" = "tolvane-inspect $version" ] && echo "ok: $said" || fail "tolvane-inspect --version says '$said'"
JOBS=${JOBS:-2} sh "$here/test_hosts.sh" "$out/hosts" system || failures=$((failures + 1))

[ "$failures" -eq 0 ] || { echo "test_deb: $failures failures"; exit 1; }
echo "test_deb: the packages build, install, and serve both interpreters and outside hosts"
