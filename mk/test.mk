# The tests: ctest in $(BUILD) (the C++ test host, one entry per GoogleTest
# case, and the Lua scripts under both interpreters), the sanitizer and
# clang builds, and `make ci`, which CI runs (.ci/run).
BUILD_ASAN ?= build-asan
BUILD_CLANG ?= build-clang
# The test host links liblua5.1 and GoogleTest; the exports check reads the
# module with nm and readelf.
TEST_HOST_DEPS = $(BUILD_DEPS) libgtest-dev
TEST_DEPS = $(TEST_HOST_DEPS) lua5.1 luajit binutils

.PHONY: test test-asan test-clang check-help ci

# Configured each time: the test host goes on in a folder that `make build`
# configured without it, and interpreters installed since are found.
test: ## build with the C++ test host and run every test (ctest)
	@$(ENSURE_DEPS) $(TEST_DEPS)
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_TESTS=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The C++ test host under AddressSanitizer (with leak detection) and
# UndefinedBehaviorSanitizer.
test-asan: ## the C++ test host under AddressSanitizer and UndefinedBehaviorSanitizer
	@$(ENSURE_DEPS) $(TEST_HOST_DEPS)
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_TESTS=ON -DTOLVANE_SANITIZE=ON >/dev/null
	cmake --build $(BUILD_ASAN) -j $(JOBS) --target tolvane_tests -- --no-print-directory
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(BUILD_ASAN)/tolvane_tests

# Warnings stay clean under both compilers.
test-clang: ## a clang build with warnings as errors, and all its tests
	@$(ENSURE_DEPS) $(TEST_DEPS) clang
	cmake -S . -B $(BUILD_CLANG) -DCMAKE_CXX_COMPILER=clang++ -DTOLVANE_TESTS=ON -DTOLVANE_WERROR=ON >/dev/null
	cmake --build $(BUILD_CLANG) -j $(JOBS) -- --no-print-directory
	cd $(BUILD_CLANG) && ctest --output-on-failure -j $(JOBS)

check-help: ## check that every make target has its line in make help
	@sh scripts/check-make-help.sh

CI_TARGETS += check-help

# The README's test command first, then the rest.
ci: ## what CI runs: test, test-asan, test-clang, then the CI_TARGETS of mk/*.mk
	$(MAKE) test
	$(MAKE) test-asan
	$(MAKE) test-clang
	@for t in $(CI_TARGETS); do $(MAKE) $$t || exit 1; done

# Other hosts of the module:
#   make test-tsan      the threads host (tests/threads/): 8 threads, each with
#                       a Lua state of its own, trading chains, flat buffers and
#                       marshal strings, under ThreadSanitizer, linked once with
#                       PUC Lua 5.1 and once with LuaJIT
#   make test-luajit2   the Lua tests and the threads host under OpenResty's
#                       LuaJIT branch, unpacked from Debian's packages into the
#                       build folder, never installed
BUILD_THREADS ?= build-threads
BUILD_LUAJIT2 ?= build-luajit2
THREADS ?= 8
THREADS_ROUNDS ?= 60
THREADS_DEPS = g++ cmake make liblua5.1-0-dev libluajit-5.1-dev libtsan2
# A report stops the run with its own exit status. No suppressions: LuaJIT
# and liblua5.1 are not instrumented and raised no report of their own; the
# module's frames are never to be suppressed.
THREADS_TSAN_OPTIONS = halt_on_error=1 exitcode=66 second_deadlock_stack=1

.PHONY: test-tsan test-luajit2

test-tsan: ## the threads host under ThreadSanitizer: 8 Lua states trading chains, flat buffers and strings
	@$(ENSURE_DEPS) $(THREADS_DEPS)
	cmake -S tests/threads -B $(BUILD_THREADS) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD_THREADS) -j $(JOBS)
	@mkdir -p $(BUILD_THREADS)/out
	@for host in lua51 luajit; do \
	  TSAN_OPTIONS="$(THREADS_TSAN_OPTIONS)" $(BUILD_THREADS)/tolvane_threads_$$host tests/threads/worker.lua \
	    $(BUILD_THREADS)/out/dump-$$host.txt $(THREADS) $(THREADS_ROUNDS) || exit 1; \
	done

CI_TARGETS += test-tsan

# Needs the Tolvane.so of `make build` and both of Debian's interpreters, to
# trade marshal strings with.
test-luajit2: build ## the Lua tests and the threads host under OpenResty's LuaJIT, unpacked into the build folder
	@$(ENSURE_DEPS) $(THREADS_DEPS) lua5.1 luajit
	sh scripts/luajit2-test.sh $(BUILD_LUAJIT2) $(BUILD) $(JOBS) $(THREADS) $(THREADS_ROUNDS)

CI_TARGETS += test-luajit2

