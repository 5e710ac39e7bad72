# Other hosts of the module:
#   make test-tsan      the threads host (tests/threads/): 8 threads, each with
#                       a Lua state of its own, trading chains, flat buffers and
#                       marshal strings, under ThreadSanitizer, linked once with
#                       PUC Lua 5.1 and once with LuaJIT
#   make test-luajit2   the Lua tests and the threads host under OpenResty's
#                       LuaJIT branch, unpacked from Debian's packages into the
#                       build folder, never installed
#   make bench-scaling  messages per second between states at 1 to nproc
#                       threads: docs/scaling.md and docs/scaling.png
BUILD_THREADS ?= build-threads
BUILD_LUAJIT2 ?= build-luajit2
BUILD_SCALING ?= build-scaling
THREADS ?= 8
THREADS_ROUNDS ?= 60
THREADS_DEPS = g++ cmake make liblua5.1-0-dev libluajit-5.1-dev libtsan2
# A report stops the run with its own exit status. No suppressions: LuaJIT
# and liblua5.1 are not instrumented and raised no report of their own; the
# module's frames are never to be suppressed.
THREADS_TSAN_OPTIONS = halt_on_error=1 exitcode=66 second_deadlock_stack=1

.PHONY: test-tsan test-luajit2 bench-scaling

test-tsan:
	@sh scripts/ensure-deps $(THREADS_DEPS)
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
test-luajit2: build
	@sh scripts/ensure-deps $(THREADS_DEPS) lua5.1 luajit
	sh scripts/luajit2-test.sh $(BUILD_LUAJIT2) $(BUILD) $(JOBS) $(THREADS) $(THREADS_ROUNDS)

CI_TARGETS += test-luajit2

# A benchmark, not a test (a few minutes): the rates depend on the machine
# and its load. SCALING_ARGS may set threads="1 2 4", repeats=, record=,
# document= (messages per thread).
SCALING_ARGS ?=
bench-scaling: build
	@sh scripts/ensure-deps $(THREADS_DEPS) lua5.1 gnuplot-nox linux-perf
	cmake -S bench/scaling -B $(BUILD_SCALING) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD_SCALING) -j $(JOBS)
	@mkdir -p $(BUILD_SCALING)/out
	LUA_CPATH="$(CURDIR)/$(BUILD)/?.so;;" lua5.1 bench/scaling_report.lua bin=$(BUILD_SCALING) \
	  out=$(BUILD_SCALING)/out docs=docs $(SCALING_ARGS)
	gnuplot -e "dir='$(BUILD_SCALING)/out'; out='docs/scaling.png'" bench/scaling.gp
