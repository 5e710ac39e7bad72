#!/bin/sh
# The layers of the tree, as docs/architecture.md draws them: common/
# includes no family and not the entry; neither family includes the other or
# the entry. Prints each include that breaks a rule.
#   sh scripts/check-layers.sh SOURCE_ROOT
set -eu
root=$1
failed=0
# The quoted includes of the files of folder $1 that name folder $2.
breaks() {
  grep -Hn "^#include \"\(\.\./\)*$2/" "$root/$1"/*.cpp "$root/$1"/*.hpp 2>/dev/null || true
}
for rule in "common blockstream" "common marshal" "common module" \
            "blockstream marshal" "blockstream module" "marshal blockstream" "marshal module"; do
  set -- $rule
  found=$(breaks "$1" "$2")
  if [ -n "$found" ]; then
    echo "FAIL $1/ includes $2/:"
    echo "$found" | sed "s|^$root/||"
    failed=1
  fi
done
[ $failed -eq 0 ] && echo "layers: common below both families, the entry above them, no family includes the other"
exit $failed
