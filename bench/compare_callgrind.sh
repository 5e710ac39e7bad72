#!/bin/sh
# Compares the instruction counts of two builds of Tolvane.so under callgrind.
usage() {
  cat <<'EOF'
Usage: bench/compare_callgrind.sh OLD.so [NEW.so]

Runs the bench's callgrind mode (every workload at SCALE, default 0.1) once
with OLD.so and once with NEW.so (default: build-bench/Tolvane.so, rebuilt by
make bench-build), under each interpreter of INTERPRETERS (default
"lua5.1 luajit"), and prints new/old per workload, codec and op from the raw
instruction totals of Tolvane's own labels (block, flat, marshal, mar_clone),
not from ratios to the floor; and the same with the C library's own
instructions left out of both counts ("w/o libc"). The C library's part
(malloc's bookkeeping, realloc's copies) depends on where the heap happens to
place each block, which the history of the process decides more than the
code; a row worse in the total alone is that. Where the module copies bytes
itself that it used to hand to memcpy, or the other way round, only the
total compares like with like. Each op is counted after a full collection and
after glibc has merged the chunks that collection freed (the bench's
callgrind mode), so that the op is not charged for the garbage of the one
before.

Both copies are run in turn from one folder, with the same arguments and
environment, so that both processes lay out memory alike: the counts depend
on the layout. LuaJIT seeds its string hash per process; fixed_seed.so
(preloaded) gives it the same seed in every run, so that its counts, like
lua5.1's, are the same from run to run.

This compares instructions only. The byte check is bench/output_digest.lua:
run it with each build first on LUA_CPATH and diff the two outputs; the same
lines mean the same bytes in both streams.
EOF
}
set -eu
case "${1:-}" in
  ""|-h|--help) usage; [ -n "${1:-}" ]; exit $? ;;
esac
old_so=$1
new_so=${2:-}
[ -f "$old_so" ] || { echo "no such file: $old_so" >&2; exit 1; }

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${BENCH_BUILD:-build-bench}
# The floor module, valgrind and the peers; and the new Tolvane.so if none
# is given.
make --no-print-directory -s bench-build BENCH_BUILD="$build" >/dev/null
new_so=${new_so:-$build/Tolvane.so}
[ -f "$new_so" ] || { echo "no such file: $new_so" >&2; exit 1; }

work=$build/out/compare
rm -rf "$work"
mkdir -p "$work/old" "$work/new" "$work/lib"
cp "$old_so" "$work/old/Tolvane.so"
cp "$new_so" "$work/new/Tolvane.so"

# Without address randomization where setarch can turn it off.
norandom=""
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom="setarch $(uname -m) -R"; fi

for lua in ${INTERPRETERS:-lua5.1 luajit}; do
  for side in old new; do
    # Each build runs from the same path, with the same arguments and
    # environment, so that nothing but the module differs between the runs:
    # even a differing folder name would change string hashes, and with them
    # the interpreter's tables and the counts by a few in ten thousand.
    cp "$work/$side/Tolvane.so" "$work/lib/Tolvane.so"
    run=$work/run-$lua
    rm -rf "$run" && mkdir -p "$run"
    LUA_CPATH="$root/$work/lib/?.so;$root/$build/floor/?.so;;" LUA_PATH="$root/bench/?.lua;;" \
      LD_PRELOAD="$root/$build/floor/fixed_seed.so" $norandom valgrind --tool=callgrind --collect-atstart=yes --callgrind-out-file="$run/callgrind.out.%p" \
      "$lua" bench/run.lua mode=callgrind scale="${SCALE:-0.1}" dir="$run" 2>"$run/valgrind.log" ||
      { tail -20 "$run/valgrind.log"; exit 1; }
    mv "$run" "$work/cg-$side-$lua"
  done
  echo "== $lua: new/old instructions ($new_so over $old_so)"
  LUA_CPATH="$root/$build/?.so;$root/$build/floor/?.so;;" LUA_PATH="$root/bench/?.lua;;" \
    lua5.1 bench/run.lua mode=cgcompare old="$work/cg-old-$lua" new="$work/cg-new-$lua"
done
