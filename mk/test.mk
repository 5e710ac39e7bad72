# The tests: ctest in $(BUILD) (the C++ test host, one entry per GoogleTest
# case, and the Lua scripts under both interpreters), the sanitizer and
# clang builds, and the other hosts of the module (cmake/TolvaneHosts.cmake).
# What CI runs, and in which order, is mk/ci.mk.
## BUILD_ASAN  the build folder of make test-asan
BUILD_ASAN ?= build-asan
## BUILD_CLANG  the build folder of make test-clang
BUILD_CLANG ?= build-clang
# The test host links liblua5.1 and GoogleTest; the exports and version
# checks read the module with nm, readelf and strings (binutils); a Lua test
# meets lua-cjson's null; the stack tests' thread host links LuaJIT, and the
# manual's save-file host zlib.
TEST_HOST_DEPS = $(BUILD_DEPS) libgtest-dev
TEST_DEPS = $(TEST_HOST_DEPS) lua5.1 luajit libluajit-5.1-dev binutils lua-cjson zlib1g-dev

.PHONY: test test-big test-asan test-clang check-help

# ctest in folder $(1) with options $(2): a short line per test, the output
# of a failed one, then a summary with the reasons of the skipped ones
# (scripts/ctest-run.sh).
define ctest_run
	sh scripts/ctest-run.sh $(1) $(2) -j $(JOBS)
endef

# cmake --build of folder $(1) without its progress lines, which run wider
# than a terminal: what is left is what the compiler and the linker said.
# The build's status stands. $(2): the jobs, when not $(JOBS).
define quiet_build
	@echo "cmake --build $(1) -j $(or $(2),$(JOBS))"
	@{ status=0; cmake --build $(1) -j $(or $(2),$(JOBS)) -- --no-print-directory 2>&1 || status=$$?; \
	   echo $$status >$(1)/build.status; } | grep -v '^\[ *[0-9]*%\] ' || :; exit $$(cat $(1)/build.status)
endef

# Builds programs of cmake/TolvaneHosts.cmake in $(BUILD), configured again
# first so that a Lua library installed since is found. $(1): the targets.
define build_hosts
	cmake -S . -B $(BUILD) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target $(1) -- --no-print-directory
endef

# Configured each time: the test host goes on in a folder that `make build`
# configured without it, and interpreters installed since are found. A
# source of the test host takes up to 300 MB to compile (GoogleTest's
# macros at -O2 -g): measured from a clean folder, the build peaked at
# 2.1 GB with 8 jobs or more and 1.5 GB with 6, the tests after it at
# 0.35 GB, so make test builds with 6 jobs at most.
## TEST_BUILD_JOBS  parallel compiles of the build of make test and test-big (JOBS, but at most 6: each takes up to 300 MB)
TEST_BUILD_JOBS ?= $(shell j=$(JOBS); [ "$$j" -gt 6 ] 2>/dev/null && j=6; echo $$j)
define test_build
	@$(ENSURE_DEPS) $(TEST_DEPS)
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_TESTS=ON >/dev/null
	$(call quiet_build,$(BUILD),$(TEST_BUILD_JOBS))
endef

# Every test but the cases that need gigabytes (ctest label big,
# TOLVANE_BIG_TESTS in CMakeLists.txt), which make test-big runs.
test: ## build with the C++ test host and run every test (ctest) but those that need gigabytes
	$(test_build)
	$(call ctest_run,$(BUILD),-LE '^big$$')

# A case of make test-big skips itself, saying why, where the memory it needs
# is not free: the 4 GiB string case takes 9 GiB free to run and 13 GiB for
# its round trip.
test-big: ## the cases that need gigabytes of memory (up to 13 GiB free), left out of make test (CI)
	$(test_build)
	$(call ctest_run,$(BUILD),-L '^big$$')

# The C++ test host under AddressSanitizer (with leak detection) and
# UndefinedBehaviorSanitizer, then the sanitized Tolvane.so of the same
# folder under lua5.1 and luajit: every Lua test script, the doc tests and
# the re-entrancy tests (ctest labels lua, docs, stack), each with GCC's
# libasan preloaded, LeakSanitizer on and UBSan halting; ctest gets that
# environment from cmake/TolvaneSanitize.cmake.
test-asan: ## the C++ test host, then every Lua test under lua5.1 and luajit, under ASan, LSan and UBSan
	@$(ENSURE_DEPS) $(TEST_DEPS)
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_TESTS=ON -DTOLVANE_SANITIZE=ON >/dev/null
	$(call quiet_build,$(BUILD_ASAN))
	ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 $(BUILD_ASAN)/tolvane_tests
	$(call ctest_run,$(BUILD_ASAN),-L '^(lua|docs|stack)$$')

# Warnings stay clean under both compilers; the cases of make test-big run
# there, under g++.
test-clang: ## a clang build with warnings as errors, and its tests but those that need gigabytes
	@$(ENSURE_DEPS) $(TEST_DEPS) clang
	cmake -S . -B $(BUILD_CLANG) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTOLVANE_TESTS=ON -DTOLVANE_WERROR=ON >/dev/null
	$(call quiet_build,$(BUILD_CLANG))
	$(call ctest_run,$(BUILD_CLANG),-LE '^big$$')

# What `make test` runs, label by label (ctest's own list of the folder
# `make test` configures), and the tests without a label.
test-list: ## print what make test runs, by ctest label: every test's name
	@$(ENSURE_DEPS) $(TEST_DEPS)
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_TESTS=ON >/dev/null
	@cd $(BUILD) && for label in $$(ctest --print-labels | sed -n 's/^  //p'); do \
	  names=$$(ctest -N -L "^$$label$$" | sed -n 's/^ *Test *#[0-9]*: //p'); \
	  echo "== label $$label: $$(echo "$$names" | wc -l) tests$$([ "$$label" = big ] && echo ', in make test-big, not make test')"; \
	  echo "$$names" | sed 's/^/  /'; \
	done; \
	names=$$(ctest -N -LE '.' | sed -n 's/^ *Test *#[0-9]*: //p'); \
	echo "== no label: $$(echo "$$names" | wc -l) tests"; echo "$$names" | sed 's/^/  /'

check-help: ## check that every make target has its line in make help
	@sh scripts/check-make-help.sh

# Other hosts of the module:
#   make test-tsan      the threads host (tests/threads/): 8 threads, each with
#                       a Lua state of its own, trading chains, flat buffers and
#                       marshal strings, under ThreadSanitizer, linked once with
#                       PUC Lua 5.1 and once with LuaJIT
#   make test-luajit2   the Lua tests and the threads host under OpenResty's
#                       LuaJIT branch, unpacked from Debian's packages into the
#                       build folder, never installed
## BUILD_LUAJIT2  the build folder of make test-luajit2
BUILD_LUAJIT2 ?= build-luajit2
## THREADS  threads of make test-tsan and test-luajit2
THREADS ?= 8
## THREADS_ROUNDS  rounds each of those threads trades
THREADS_ROUNDS ?= 60
THREADS_DEPS = g++ cmake make liblua5.1-0-dev libluajit-5.1-dev libtsan2
# A report stops the run with its own exit status. No suppressions: LuaJIT
# and liblua5.1 are not instrumented and raised no report of their own; the
# module's frames are never to be suppressed.
THREADS_TSAN_OPTIONS = halt_on_error=1 exitcode=66 second_deadlock_stack=1

.PHONY: test-tsan test-luajit2

# The hosts are tolvane_threads_lua51 and tolvane_threads_luajit of $(BUILD).
test-tsan: build ## the threads host under ThreadSanitizer: 8 Lua states trading chains, flat buffers and strings
	@$(ENSURE_DEPS) $(THREADS_DEPS)
	$(call build_hosts,tolvane_threads_lua51 tolvane_threads_luajit)
	@mkdir -p $(BUILD)/threads
	@for host in lua51 luajit; do \
	  TSAN_OPTIONS="$(THREADS_TSAN_OPTIONS)" $(BUILD)/tolvane_threads_$$host tests/threads/worker.lua \
	    $(BUILD)/threads/dump-$$host.txt $(THREADS) $(THREADS_ROUNDS) || exit 1; \
	done

# Needs the Tolvane.so of `make build` and both of Debian's interpreters, to
# trade marshal strings with.
test-luajit2: build ## the Lua tests and the threads host under OpenResty's LuaJIT, unpacked into the build folder
	@$(ENSURE_DEPS) $(THREADS_DEPS) lua5.1 luajit
	sh scripts/luajit2-test.sh $(BUILD_LUAJIT2) $(BUILD) $(JOBS) $(THREADS) $(THREADS_ROUNDS)


# The re-entrancy checks:
#   make test-stack        the re-entrancy tests of tests/stack/ (ctest label
#                          stack): nested hooks, rebuild closures,
#                          finalizers, the wraps between them and error
#                          handlers, in child processes on main threads of
#                          256 KiB, 1 MiB and 2 MiB and threads of 32 to
#                          256 KiB
#   make test-stack-room   the same with no stack limit on the main thread:
#                          what they give when the process has room
# (The soak runs, the stack measurement and the allocator sweeps are in
# mk/soak.mk.)
.PHONY: test-stack test-stack-room

test-stack: build ## the re-entrancy tests (nested hooks, closures, finalizers, wraps, handlers) on 32 KiB to 2 MiB C stacks
	$(call ctest_run,$(BUILD),-L stack)

test-stack-room: build ## the re-entrancy tests with no stack limit on the main thread
	TOLVANE_STACK_KIB=unlimited $(call ctest_run,$(BUILD),-L stack)
