# Tolvane's make targets; `make help` lists every one. The README's two
# commands, `make demo` and `make test`, install what is missing on a Debian
# machine, build, and run. Each concern has its fragment in mk/ (build, test,
# bench, fuzz, cross, package); mk/ci.mk lists what `make ci` runs, in order.
# A rule line's "## " comment is its line in the help.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Passed on to every make below this one, cmake --build's and those the
# scripts start included: no "Entering directory" lines.
MAKEFLAGS += --no-print-directory

INTERPRETERS = lua5.1 luajit
LUA_ENV = LUA_CPATH="$(CURDIR)/$(BUILD)/?.so;;"
# Installs the Debian packages named after it that are missing.
ENSURE_DEPS = sh scripts/ensure-deps

.DEFAULT_GOAL := build
MAKE_FRAGMENTS = $(sort $(wildcard mk/*.mk))
include $(MAKE_FRAGMENTS)

.PHONY: help

help: ## every target with what it does
	@awk -F ':.*## ' '/^[A-Za-z0-9_.-]+:.*## / { \
	    if (FILENAME != file) { file = FILENAME; printf "%s%s\n", (seen++ ? "\n" : ""), file } \
	    printf "  %-20s %s\n", $$1, $$2 }' Makefile $(MAKE_FRAGMENTS)
