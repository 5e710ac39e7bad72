#!/bin/sh
# Every target of the Makefile and of mk/*.mk has its line in `make help`:
# a "## " comment on its rule line. Variable assignments, special targets
# (.PHONY) and file targets ($(BUILD)/...) are not targets to list.
set -eu
cd "$(dirname "$0")/.."
undocumented=$(awk '/^[A-Za-z0-9_.-]+:/ && !/^\./ && !/^[^:]*:[:+?!]?=/ && !/## / {
    name = $0; sub(/:.*/, "", name); print FILENAME ": " name }' Makefile mk/*.mk)
if [ -n "$undocumented" ]; then
  echo "targets without a \"## \" line for make help:"
  echo "$undocumented"
  exit 1
fi
help=$(make --no-print-directory help)
missing=""
for target in $(awk -F: '/^[A-Za-z0-9_.-]+:.*## / { print $1 }' Makefile mk/*.mk); do
  echo "$help" | grep -q "^  $target " || missing="$missing $target"
done
if [ -n "$missing" ]; then
  echo "make help does not list:$missing"
  exit 1
fi
echo "make help: every target has its line"
