# The two commands of the README: `make demo` and `make test`. Each installs
# what is missing on a Debian machine, builds, and runs.
BUILD ?= build
BUILD_ASAN ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

DEPS = lua5.1 liblua5.1-0-dev luajit libluajit-5.1-dev cmake make g++ clang \
       libgtest-dev binutils pkg-config

INTERPRETERS = lua5.1 luajit
LUA_ENV = LUA_CPATH="$(CURDIR)/$(BUILD)/?.so;;"

.PHONY: all deps build demo test test-asan test-clang ci clean

all: build

# More targets come from mk/*.mk; a fragment adds to CI_TARGETS what CI runs.
CI_TARGETS =
-include mk/*.mk

deps:
	@sh scripts/ensure-deps $(DEPS)

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@for lua in $(INTERPRETERS); do \
	  echo "== examples/demo.lua under $$lua"; \
	  $(LUA_ENV) $$lua examples/demo.lua || exit 1; \
	done
	@echo "== examples/host: a C++ host moving values between Lua states"
	@$(MAKE) --no-print-directory demo-host

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The C++ test host under AddressSanitizer (with leak detection) and
# UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=ON >/dev/null
	cmake --build $(BUILD_ASAN) -j $(JOBS) --target tolvane_tests
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(BUILD_ASAN)/tolvane_tests

# Warnings stay clean under both compilers.
test-clang: deps
	cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++ -DTOLVANE_WERROR=ON >/dev/null
	cmake --build build-clang -j $(JOBS)
	cd build-clang && ctest --output-on-failure -j $(JOBS)

# What .ci/run runs: the README's test command first, then the rest.
ci:
	$(MAKE) test
	$(MAKE) test-asan
	$(MAKE) test-clang
	@for t in $(CI_TARGETS); do $(MAKE) $$t || exit 1; done

clean:
	rm -rf build*
