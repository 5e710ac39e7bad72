#!/bin/sh
# The manual's command for running its examples by hand, as a reader copies
# it from "How to read the examples", run in the tree's root against the
# module of BUILD_DIR (for "build/" in the command): it must pass.
#   by_hand.sh SOURCE_DIR BUILD_DIR
set -eu
src=${1:?usage: by_hand.sh SOURCE_DIR BUILD_DIR}
build=${2:?build directory}
command=$(awk '/^By hand, after `make build`/ { found = 1; next }
               found && /^    [^ ]/ { sub(/^    /, ""); print; exit }' "$src/docs/manual.md")
[ -n "$command" ] || { echo "FAIL no command under \"By hand, after \`make build\`\" in docs/manual.md"; exit 1; }
echo "the manual's command: $command"
case $command in
  *'"build/'*) ;;
  *) echo "FAIL the command names no build/ folder to point at $build"; exit 1 ;;
esac
command=$(printf '%s\n' "$command" | sed "s|\"build/|\"$build/|g")
cd "$src"
env -u LUA_PATH -u LUA_CPATH sh -c "$command"
