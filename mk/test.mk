# The tests: ctest in $(BUILD) (the C++ test host, one entry per GoogleTest
# case, and the Lua scripts under both interpreters), the sanitizer and
# clang builds, and `make ci`, which CI runs (.ci/run).
BUILD_ASAN ?= build-asan
BUILD_CLANG ?= build-clang
# The test host links liblua5.1 and GoogleTest; the exports and version
# checks read the module with nm, readelf and strings (binutils); a Lua test
# meets lua-cjson's null.
TEST_HOST_DEPS = $(BUILD_DEPS) libgtest-dev
TEST_DEPS = $(TEST_HOST_DEPS) lua5.1 luajit binutils lua-cjson

.PHONY: test test-asan test-clang check-help ci

# Configured each time: the test host goes on in a folder that `make build`
# configured without it, and interpreters installed since are found.
test: ## build with the C++ test host and run every test (ctest)
	@$(ENSURE_DEPS) $(TEST_DEPS)
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_TESTS=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The C++ test host under AddressSanitizer (with leak detection) and
# UndefinedBehaviorSanitizer, then the sanitized Tolvane.so of the same
# folder under lua5.1 and luajit: every Lua test script, the doc tests and
# the re-entrancy tests (ctest labels lua, docs, stack), each with GCC's
# libasan preloaded, LeakSanitizer on and UBSan halting; ctest gets that
# environment from cmake/TolvaneSanitize.cmake.
test-asan: ## the C++ test host, then every Lua test under lua5.1 and luajit, under ASan, LSan and UBSan
	@$(ENSURE_DEPS) $(TEST_DEPS)
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_TESTS=ON -DTOLVANE_SANITIZE=ON >/dev/null
	cmake --build $(BUILD_ASAN) -j $(JOBS) -- --no-print-directory
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(BUILD_ASAN)/tolvane_tests
	cd $(BUILD_ASAN) && ctest -L '^(lua|docs|stack)$$' --output-on-failure -j $(JOBS)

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


# Long-running and resource-limit checks:
#   make test-stack        the re-entrancy tests of tests/stack/ (ctest label
#                          stack): nested hooks, rebuild closures and
#                          finalizers in child processes on C stacks of
#                          256 KiB, 1 MiB and 2 MiB
#   make test-stack-room   the same with no stack limit: what they give when
#                          the process has room
#   make stack-per-level   the C stack each function takes per level of the
#                          value (a measurement)
#   make soak              all nine functions in a loop for SOAK_SECONDS under
#                          each interpreter; the Lua heap and the RSS must stay
#                          flat; its report in $(SOAK_BUILD)
#   make soak-docs         make soak, then its report into docs/soak.md and
#                          docs/soak.png
#   make soak-smoke        the same for SOAK_SMOKE_SECONDS (CI runs it)
#   make soak-leak-check   the smoke run with a deliberate leak per round: the
#                          check must fail it (CI runs it)
#   make test-lua-allocator  a PUC Lua 5.1 state whose allocator refuses past
#                          N live bytes, N swept across the whole range, under
#                          ASan, LSan and UBSan (CI runs it)
#   make test-lua-allocator-luajit  the same sweep in a LuaJIT state (CI runs
#                          it)
SOAK_BUILD = $(BUILD)/soak
SOAK_SECONDS ?= 180
SOAK_SMOKE_SECONDS ?= 10
SOAK_CXXFLAGS = -std=c++17 -O2 -g -Wall -Wextra -I$(CURDIR)
SOAK_ENV = LUA_CPATH="$(CURDIR)/$(BUILD)/?.so;;"
# The hosts link each interpreter's library, found with pkg-config; the soak
# runs both interpreters' Tolvane.so through require.
SOAK_DEPS = $(BUILD_DEPS) pkg-config libluajit-5.1-dev lua5.1 luajit

.PHONY: test-stack test-stack-room stack-per-level soak-hosts soak soak-docs soak-smoke soak-leak-check \
        allocator-sweep-build test-lua-allocator test-lua-allocator-luajit

test-stack: build ## the re-entrancy tests (nested hooks, closures, finalizers) on 256 KiB to 2 MiB C stacks
	cd $(BUILD) && ctest -L stack --output-on-failure -j $(JOBS)

test-stack-room: build ## the re-entrancy tests with no stack limit
	cd $(BUILD) && TOLVANE_STACK_KIB=unlimited ctest -L stack --output-on-failure -j $(JOBS)

# tests/soak/lua_host.cpp against each interpreter's library; it loads the
# built Tolvane.so through require, as an application does.
soak-hosts: build ## the soak host, built against each interpreter
	@$(ENSURE_DEPS) $(SOAK_DEPS)
	@mkdir -p $(SOAK_BUILD)
	$(CXX) $(SOAK_CXXFLAGS) $$(pkg-config --cflags lua5.1) tests/soak/lua_host.cpp \
	  -o $(SOAK_BUILD)/lua_host-lua5.1 $$(pkg-config --libs lua5.1) -Wl,-E
	$(CXX) $(SOAK_CXXFLAGS) $$(pkg-config --cflags luajit) tests/soak/lua_host.cpp \
	  -o $(SOAK_BUILD)/lua_host-luajit $$(pkg-config --libs luajit) -Wl,-E

stack-per-level: soak-hosts ## measure the C stack each function takes per level of the value
	@: > $(SOAK_BUILD)/stack-per-level.md; for lua in $(INTERPRETERS); do \
	  $(SOAK_ENV) $(SOAK_BUILD)/lua_host-$$lua tests/stack/stack_per_level.lua >> $(SOAK_BUILD)/stack-per-level.md || exit 1; \
	  echo >> $(SOAK_BUILD)/stack-per-level.md; \
	done; cat $(SOAK_BUILD)/stack-per-level.md

# Both interpreters at once, each in its own process; dump's output is
# dropped. $(1): seconds.
define soak_run
	@for lua in $(INTERPRETERS); do \
	  ( $(SOAK_ENV) $(SOAK_BUILD)/lua_host-$$lua tests/soak/soak.lua seconds=$(1) \
	      out=$(SOAK_BUILD)/soak-$$lua.tsv >/dev/null 2>$(SOAK_BUILD)/soak-$$lua.txt; \
	    echo $$? > $(SOAK_BUILD)/soak-$$lua.status ) & \
	done; wait
	@status=0; for lua in $(INTERPRETERS); do \
	  cat $(SOAK_BUILD)/soak-$$lua.txt; \
	  [ "$$(cat $(SOAK_BUILD)/soak-$$lua.status)" = 0 ] || status=1; \
	done; exit $$status
endef

soak-smoke: soak-hosts ## the soak run for SOAK_SMOKE_SECONDS (CI)
	$(call soak_run,$(SOAK_SMOKE_SECONDS))

# The flatness check must catch a real leak: one leaked chain of one block
# per round must show in the RSS, one leaked table per round in the Lua heap.
soak-leak-check: soak-hosts ## the soak check must catch a deliberate leak per round (CI)
	@for lua in $(INTERPRETERS); do for leak in block lua; do \
	  ( $(SOAK_ENV) $(SOAK_BUILD)/lua_host-$$lua tests/soak/soak.lua seconds=$(SOAK_SMOKE_SECONDS) \
	      leak=$$leak >/dev/null 2>$(SOAK_BUILD)/leak-$$leak-$$lua.txt ) & \
	done; done; wait
	@status=0; : > $(SOAK_BUILD)/leak-check.txt; \
	for lua in $(INTERPRETERS); do for leak in block lua; do \
	  f=$(SOAK_BUILD)/leak-$$leak-$$lua.txt; \
	  case $$leak in block) what=rss ;; lua) what="lua heap" ;; esac; \
	  if grep -q "^  $$what .*GROWING$$" $$f; then verdict="caught"; else verdict="NOT CAUGHT"; status=1; fi; \
	  echo "leak=$$leak under $$lua: $$verdict" >> $(SOAK_BUILD)/leak-check.txt; \
	  sed 's/^/    /' $$f >> $(SOAK_BUILD)/leak-check.txt; \
	done; done; cat $(SOAK_BUILD)/leak-check.txt; exit $$status

soak: soak-hosts ## all nine functions in a loop for SOAK_SECONDS; heap and RSS must stay flat: report in build/soak
	@$(ENSURE_DEPS) gnuplot-nox
	$(call soak_run,$(SOAK_SECONDS))
	lua5.1 tests/soak/report.lua $(SOAK_BUILD) $(SOAK_BUILD)/soak.md $(INTERPRETERS)
	gnuplot -e "dir='$(SOAK_BUILD)'; out='$(SOAK_BUILD)/soak.png'" tests/soak/soak.gp
	@echo "wrote $(SOAK_BUILD)/soak.md and soak.png; make soak-docs puts them in docs/"

soak-docs: soak ## make soak, then its report into docs/soak.md and docs/soak.png
	cp $(SOAK_BUILD)/soak.md $(SOAK_BUILD)/soak.png docs/
	@echo "wrote docs/soak.md and docs/soak.png"

# The sweep host with the module's sources built in (their C heap counted),
# once per interpreter library.
ALLOC_BUILD = $(BUILD)/allocator
# The module's sources, from the one list that CMake builds them from.
ALLOC_SOURCES = $(shell sed -n '/^set(TOLVANE_SOURCES/,/^)/p' cmake/TolvaneSources.cmake | grep -v '[()]')
ALLOC_CXXFLAGS = -std=c++17 -O1 -g -Wall -Wextra -fno-exceptions -fno-rtti -DTOLVANE_FAULT_INJECTION \
                 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined \
                 -I$(CURDIR) $$(pkg-config --cflags lua5.1)
ALLOC_ENV = ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1
# Even steps between the set-up's need and the work's, and per function.
ALLOC_STEPS ?= 100
ALLOC_RECORDS ?= 8000

allocator-sweep-build: deps ## the Lua allocator sweep hosts, under ASan, LSan and UBSan
	@$(ENSURE_DEPS) $(SOAK_DEPS)
	@mkdir -p $(ALLOC_BUILD)
	$(CXX) $(ALLOC_CXXFLAGS) tests/allocator/lua_allocator_sweep.cpp $(ALLOC_SOURCES) \
	  -o $(ALLOC_BUILD)/sweep-lua5.1 $$(pkg-config --libs lua5.1) -ldl
	$(CXX) $(ALLOC_CXXFLAGS) tests/allocator/lua_allocator_sweep.cpp $(ALLOC_SOURCES) \
	  -o $(ALLOC_BUILD)/sweep-luajit $$(pkg-config --libs luajit) -ldl

# The sweep's own status decides (a pipe into tee would hide it).
define alloc_sweep
	@$(ALLOC_ENV) $(ALLOC_BUILD)/sweep-$(1) $(ALLOC_STEPS) $(ALLOC_RECORDS) > $(ALLOC_BUILD)/sweep-$(1).md 2>&1; \
	status=$$?; cat $(ALLOC_BUILD)/sweep-$(1).md; exit $$status
endef

test-lua-allocator: allocator-sweep-build ## a PUC Lua state whose allocator refuses past N bytes, N swept (CI)
	$(call alloc_sweep,lua5.1)

test-lua-allocator-luajit: allocator-sweep-build ## the same sweep in a LuaJIT state (CI)
	$(call alloc_sweep,luajit)

CI_TARGETS += soak-smoke soak-leak-check test-lua-allocator test-lua-allocator-luajit
