# Tolvane's make targets; `make help` lists every one. The README's two
# commands, `make demo` and `make test`, install what is missing on a Debian
# machine, build, and run. Each concern has its fragment in mk/, included in
# the order of their names: build.mk (the module and the demos),
# test.mk (make test and the other test builds; make test-list prints what
# make test runs), soak.mk (the soak runs and the allocator sweeps), bench.mk,
# fuzz.mk, cross.mk, lua-apicheck.mk, package.mk (make install, the rock, the
# install test, the Debian packages); ci.mk lists what `make ci` runs, in
# order.
# A rule line's "## " comment is its line in the help; so is a line
# "## NAME  text" right above a variable that people set on the command line
# (make TARGET NAME=value).
## BUILD  the build folder of make build, demo, test, test-big and install
BUILD ?= build
## JOBS  parallel jobs of every build, test and fuzz run (default: the cores, nproc)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Passed on to every make below this one, cmake --build's and those the
# scripts start included: no "Entering directory" lines.
MAKEFLAGS += --no-print-directory

INTERPRETERS = lua5.1 luajit
LUA_ENV = LUA_CPATH="$(CURDIR)/$(BUILD)/?.so;;"
# Installs the Debian packages named after it that are missing, once it has
# said which, how many apt-get brings and their size (scripts/ensure-deps).
## INSTALL_DEPS  how a target installs the Debian packages it misses: ask (waits 10 s on a terminal), yes, or no (installs nothing)
INSTALL_DEPS ?= ask
ENSURE_DEPS = INSTALL_DEPS=$(INSTALL_DEPS) DEPS_FOR="make $@" sh scripts/ensure-deps

.DEFAULT_GOAL := build
MAKE_FRAGMENTS = $(sort $(wildcard mk/*.mk))
include $(MAKE_FRAGMENTS)

.PHONY: help

# The variables of the help, and each one's value now, for awk.
HELP_VARIABLES = $(shell sed -n 's/^\#\# \([A-Z][A-Z0-9_]*\)  .*/\1/p' Makefile $(MAKE_FRAGMENTS))
HELP_VALUES = $(foreach v,$(HELP_VARIABLES),HELP_VALUE_$(v)='$(subst ','\'',$($(v)))')

help: ## every target with what it does, then the variables people set
	@awk -F ':.*## ' '/^[A-Za-z0-9_.-]+:.*## / { \
	    if (FILENAME != file) { file = FILENAME; printf "%s%s\n", (seen++ ? "\n" : ""), file } \
	    printf "  %-20s %s\n", $$1, $$2 }' Makefile $(MAKE_FRAGMENTS)
	@echo
	@echo "Variables (make TARGET NAME=value):"
	@env $(HELP_VALUES) awk '/^## [A-Z][A-Z0-9_]*  / { \
	    name = $$2; text = substr($$0, length(name) + 6); value = ENVIRON["HELP_VALUE_" name]; \
	    printf "  %-20s %s; now %s\n", name, text, value == "" ? "empty" : value }' \
	    Makefile $(MAKE_FRAGMENTS)
