#!/bin/sh
# Every target of the Makefile and of mk/*.mk has its line in `make help`:
# a "## " comment on its rule line. Variable assignments, special targets
# (.PHONY) and file targets ($(BUILD)/...) are not targets to list. Every
# variable meant to be set on the command line (assigned with ?=) has its
# line too: "## NAME  text" right above the assignment.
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

unexplained=$(awk '
  /^[A-Z][A-Z0-9_]* *\?=/ { name = $0; sub(/ *\?=.*/, "", name)
                            if (previous !~ "^## " name "  ") print FILENAME ": " name }
  /^## [A-Z][A-Z0-9_]*  / { name = $2; getline next_line
                            if (next_line !~ "^" name " *[:?+]?=") print FILENAME ": ## " name " stands above no assignment of it"
                            previous = next_line; next }
  { previous = $0 }' Makefile mk/*.mk)
if [ -n "$unexplained" ]; then
  echo "variables set with ?= without a \"## NAME  text\" line right above them:"
  echo "$unexplained"
  exit 1
fi
missing=""
for variable in $(sed -n 's/^## \([A-Z][A-Z0-9_]*\)  .*/\1/p' Makefile mk/*.mk); do
  echo "$help" | grep -q "^  $variable  *[^ ].*; now " || missing="$missing $variable"
done
if [ -n "$missing" ]; then
  echo "make help does not list the variables:$missing"
  exit 1
fi
echo "make help: every target and every variable set with ?= has its line"
