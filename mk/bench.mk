# The benchmark: Tolvane against its peers and against the floor (bench/).
#   make bench            the full run (a few minutes): docs/bench-lua5.1.md,
#                         docs/bench-luajit.md, docs/bench.png and the
#                         tables of the README's Performance section
#   make bench-smoke      every codec once on tiny workloads (CI runs it)
#   make bench-callgrind  only the instruction counts under callgrind (stable
#                         ratios for comparing two versions of Tolvane)
#   make bench-marshal-depth  the marshal encoder's cost per value, shallow
#                         against deep
BENCH_BUILD ?= build-bench
BENCH_OUT = $(BENCH_BUILD)/out
BENCH_ROUNDS ?= 15
# The interpreters, the peers, iso-codes' JSON documents, and valgrind (its
# client-request header too).
BENCH_DEPS = $(BUILD_DEPS) $(INTERPRETERS) lua-cjson lua-mpack lua-messagepack lua-penlight iso-codes valgrind
# The other real documents the timed and counted runs read (pymatgen alone
# brings some 70 packages, so bench-smoke, which CI runs, goes without them:
# a document that is not there is left out of a run).
BENCH_DOCUMENT_DEPS = node-mdn-browser-compat-data python3-botocore python3-pymatgen
BENCH_ENV = LUA_CPATH="$(CURDIR)/$(BENCH_BUILD)/?.so;$(CURDIR)/$(BENCH_BUILD)/floor/?.so;;" \
            LUA_PATH="$(CURDIR)/bench/?.lua;;"

.PHONY: bench bench-build bench-smoke bench-callgrind bench-marshal-depth

# Tolvane.so as users get it (RelWithDebInfo, no test host) and the floor
# (bench_floor.so and heapcount.so in $(BENCH_BUILD)/floor, targets of
# cmake/TolvaneHosts.cmake).
bench-build: ## build Tolvane.so as users get it, and the benchmark's native floor
	@$(ENSURE_DEPS) $(BENCH_DEPS)
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_TESTS=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target Tolvane bench_floor heapcount -- --no-print-directory
	@mkdir -p $(BENCH_OUT)

bench-smoke: bench-build ## every codec once on tiny workloads (CI runs it)
	@for lua in $(INTERPRETERS); do \
	  $(BENCH_ENV) $$lua bench/run.lua mode=smoke || exit 1; \
	done

# One pass of every operation at a tenth of the workload size, each between
# callgrind client requests; the ratios of instruction counts do not depend
# on the machine's load.
define BENCH_CALLGRIND
	@for lua in $(INTERPRETERS); do \
	  rm -rf $(BENCH_OUT)/cg-$$lua && mkdir -p $(BENCH_OUT)/cg-$$lua; \
	  echo "== callgrind under $$lua"; \
	  $(BENCH_ENV) valgrind --tool=callgrind --collect-atstart=yes \
	    --callgrind-out-file=$(BENCH_OUT)/cg-$$lua/callgrind.out.%p \
	    $$lua bench/run.lua mode=callgrind scale=0.1 dir=$(BENCH_OUT)/cg-$$lua 2>$(BENCH_OUT)/cg-$$lua/valgrind.log || \
	    { tail -20 $(BENCH_OUT)/cg-$$lua/valgrind.log; exit 1; }; \
	  $(BENCH_ENV) lua5.1 bench/run.lua mode=cgreport dir=$(BENCH_OUT)/cg-$$lua interpreter=$$lua \
	    out=$(BENCH_OUT)/callgrind-$$lua.tsv || exit 1; \
	done
endef

define BENCH_REPORT
	$(BENCH_ENV) lua5.1 bench/report.lua dir=$(BENCH_OUT) docs=docs interpreters="$(INTERPRETERS)"
	gnuplot -e "dir='$(BENCH_OUT)'; out='docs/bench.png'" bench/chart.gp
	lua5.1 bench/readme_tables.lua README.md docs
	@echo "wrote docs/bench-lua5.1.md docs/bench-luajit.md docs/bench.png and the README's tables"
endef

# Times, growth, the depth check, the memory of unpack, then the instruction
# counts; about four minutes in all.
bench: bench-build ## the full benchmark (minutes): docs/bench-*.md, docs/bench.png, the README tables
	@$(ENSURE_DEPS) gnuplot-nox $(BENCH_DOCUMENT_DEPS)
	@for lua in $(INTERPRETERS); do \
	  echo "== bench under $$lua"; \
	  $(BENCH_ENV) $$lua bench/run.lua mode=time rounds=$(BENCH_ROUNDS) \
	    out=$(BENCH_OUT)/time-$$lua.tsv notes=$(BENCH_OUT)/notes-$$lua.txt documents=$(BENCH_OUT)/documents-$$lua.tsv || exit 1; \
	  $(BENCH_ENV) $$lua bench/run.lua mode=growth out=$(BENCH_OUT)/growth-$$lua.tsv || exit 1; \
	  $(BENCH_ENV) $$lua bench/marshal_depth.lua > $(BENCH_OUT)/depth-$$lua.txt || exit 1; \
	done
	@# The heap counter sees the Lua heap only where Lua allocates with malloc.
	LD_PRELOAD=$(CURDIR)/$(BENCH_BUILD)/floor/heapcount.so $(BENCH_ENV) \
	  lua5.1 bench/run.lua mode=memory out=$(BENCH_OUT)/memory-lua5.1.tsv
	$(BENCH_CALLGRIND)
	$(BENCH_REPORT)

# The instruction counts alone, with the docs remade from the last times.
bench-callgrind: bench-build ## only the callgrind instruction counts, with the docs remade
	@$(ENSURE_DEPS) gnuplot-nox $(BENCH_DOCUMENT_DEPS)
	$(BENCH_CALLGRIND)
	@if [ -f $(BENCH_OUT)/time-lua5.1.tsv ]; then :; else echo "no times yet: run make bench"; exit 1; fi
	$(BENCH_REPORT)


# The marshal encoder's cost per value for the same values nested 1 and 200
# tables deep (bench/marshal_depth.lua), under both interpreters. It fails
# when the ratio passes max_ratio: near 1 when every byte is copied once, 3 to
# 5 when each body is copied once more at every level. A benchmark, not a
# test: timings on a shared machine do not belong in CI.
MARSHAL_DEPTH_ARGS ?= max_ratio=2.5

bench-marshal-depth: build ## the marshal encoder's cost per value, 1 against 200 levels deep
	@$(ENSURE_DEPS) $(INTERPRETERS)
	@for lua in $(INTERPRETERS); do \
	  $(LUA_ENV) $$lua bench/marshal_depth.lua $(MARSHAL_DEPTH_ARGS) || exit 1; \
	done

# Messages per second handed between Lua states at 1 to nproc threads,
# through chains and flat buffers (bench/scaling/, the programs
# tolvane_scaling_lua51 and tolvane_scaling_luajit of $(BUILD)):
# docs/scaling.md and docs/scaling.png.
SCALING_OUT = $(BUILD)/scaling
.PHONY: bench-scaling

# A benchmark, not a test (a few minutes): the rates depend on the machine
# and its load. SCALING_ARGS may set threads="1 2 4", repeats=, record=,
# document= (messages per thread).
SCALING_ARGS ?=
bench-scaling: build ## messages per second between states on 1 to nproc threads: docs/scaling.md
	@$(ENSURE_DEPS) $(THREADS_DEPS) lua5.1 gnuplot-nox linux-perf
	$(call build_hosts,tolvane_scaling_lua51 tolvane_scaling_luajit)
	@mkdir -p $(SCALING_OUT)
	LUA_CPATH="$(CURDIR)/$(BUILD)/?.so;;" lua5.1 bench/scaling_report.lua bin=$(BUILD) \
	  out=$(SCALING_OUT) docs=docs $(SCALING_ARGS)
	gnuplot -e "dir='$(SCALING_OUT)'; out='docs/scaling.png'" bench/scaling.gp
