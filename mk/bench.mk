# The benchmark: Tolvane against its peers and against the floor (bench/).
#   make bench            the full run (about 15 minutes, see the manual's
#                         Benchmarks for how it scales); prints its summary and
#                         leaves its results in $(BENCH_OUT) and its report
#                         (bench-lua5.1.md, bench-luajit.md, bench.png) in
#                         $(BENCH_REPORT_DIR); writes no tracked file
#   make bench-docs       make bench, then its report into docs/bench-*.md,
#                         docs/bench.png and the README's bench block
#   make bench-docs-last  the same from the last make bench, without a run
#   make bench-smoke      every codec once on tiny workloads, a miniature of
#                         the whole run, the README's bench block against
#                         docs/bench-*.md, and the scaling report's arithmetic
#                         (CI runs it)
#   make bench-callgrind  only the instruction counts under callgrind (stable
#                         ratios for comparing two versions of Tolvane),
#                         printed and added to the report in $(BENCH_REPORT_DIR)
#   make bench-marshal-depth  the marshal encoder's cost per value, shallow
#                         against deep
## BENCH_BUILD  the build folder of make bench, bench-smoke and bench-callgrind
BENCH_BUILD ?= build-bench
BENCH_OUT = $(BENCH_BUILD)/out
BENCH_REPORT_DIR = $(BENCH_OUT)/report
## BENCH_ROUNDS  timed rounds of make bench (about 46 seconds each for both interpreters)
BENCH_ROUNDS ?= 15
# The interpreters, the peers, iso-codes' JSON documents, and valgrind (its
# client-request header too).
BENCH_DEPS = $(BUILD_DEPS) $(INTERPRETERS) lua-cjson lua-mpack lua-messagepack lua-penlight iso-codes valgrind
# The other real documents the timed and counted runs read. A document that
# is not there is left out of a run: `make bench BENCH_DOCUMENT_DEPS=` runs
# without them, and bench-smoke, which CI runs, never installs them.
## BENCH_DOCUMENT_DEPS  the packages of the three JSON documents that make bench installs; empty runs without them
BENCH_DOCUMENT_DEPS ?= node-mdn-browser-compat-data python3-botocore python3-pymatgen
BENCH_ENV = LUA_CPATH="$(CURDIR)/$(BENCH_BUILD)/?.so;$(CURDIR)/$(BENCH_BUILD)/floor/?.so;;" \
            LUA_PATH="$(CURDIR)/bench/?.lua;;"

.PHONY: bench bench-build bench-smoke bench-callgrind bench-marshal-depth bench-docs bench-docs-last

# Tolvane.so as users get it (RelWithDebInfo, no test host) and the floor
# (bench_floor.so, heapcount.so and fixed_seed.so in $(BENCH_BUILD)/floor, targets of
# cmake/TolvaneHosts.cmake).
bench-build: ## build Tolvane.so as users get it, and the benchmark's native floor
	@$(ENSURE_DEPS) $(BENCH_DEPS)
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_TESTS=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target Tolvane bench_floor heapcount fixed_seed -- --no-print-directory
	@mkdir -p $(BENCH_OUT)

# Says what the documents give and how to run without them before they are
# installed; ensure-deps then says what they cost and, on a terminal, waits.
# Measured on Debian bookworm with the rest of the bench's packages in
# place, the three bring 82 packages, 76 MB to download and 570 MB on disk,
# python3-pymatgen 72 of them (69 MB and 460 MB).
define BENCH_DOCUMENTS
	@missing=$$(sh scripts/ensure-deps --missing $(BENCH_DOCUMENT_DEPS)); \
	if [ -n "$$missing" ]; then \
	  echo "== the bench's JSON documents need:$$missing"; \
	  echo "   python3-pymatgen alone brings some 70 packages. Without them the run leaves out the"; \
	  echo "   json_mdn (node-mdn-browser-compat-data), json_ec2 (python3-botocore) and json_aflow"; \
	  echo "   (python3-pymatgen) workloads. To run without them: make $@ BENCH_DOCUMENT_DEPS="; \
	  $(ENSURE_DEPS) $$missing; \
	fi
endef

bench-smoke: bench-build ## every codec once on tiny workloads, a miniature of the whole run, the README's bench block, the scaling report's arithmetic (CI)
	@for lua in $(INTERPRETERS); do \
	  $(BENCH_ENV) $$lua bench/run.lua mode=smoke || exit 1; \
	done
	@# The pipeline of make bench on tiny workloads, so that a fault in the
	@# report or the summary shows here and not at the end of a long run.
	@rm -rf $(BENCH_OUT)/smoke && mkdir -p $(BENCH_OUT)/smoke/report
	@for lua in $(INTERPRETERS); do \
	  log=$(BENCH_OUT)/smoke/$$lua.log; \
	  $(BENCH_ENV) $$lua bench/run.lua mode=time rounds=1 scale=0.01 out=$(BENCH_OUT)/smoke/time-$$lua.tsv \
	    2>$$log || { cat $$log; exit 1; }; \
	  $(BENCH_ENV) $$lua bench/run.lua mode=messages rounds=1 scale=0.01 out=$(BENCH_OUT)/smoke/messages-$$lua.tsv \
	    sweep=$(BENCH_OUT)/smoke/sweep-$$lua.tsv interning=$(BENCH_OUT)/smoke/interning-$$lua.tsv 2>$$log || \
	    { cat $$log; exit 1; }; \
	done
	@$(BENCH_ENV) lua5.1 bench/report.lua dir=$(BENCH_OUT)/smoke docs=$(BENCH_OUT)/smoke/report interpreters="$(INTERPRETERS)"
	@$(BENCH_ENV) lua5.1 bench/summary.lua docs=$(BENCH_OUT)/smoke/report print > $(BENCH_OUT)/smoke/summary.md
	@echo "bench-smoke: the report and the summary of a miniature run are in $(BENCH_OUT)/smoke"
	@$(BENCH_ENV) lua5.1 bench/run.lua mode=cgcompare old=bench/testdata/cgcompare/old new=bench/testdata/cgcompare/new | \
	  diff -u bench/testdata/cgcompare/expected.txt - || { echo "bench-smoke: cgcompare's counts are off"; exit 1; }
	@lua5.1 bench/summary.lua docs=docs readme=README.md check
	@$(BENCH_ENV) lua5.1 bench/scaling_check.lua $(BENCH_OUT)/smoke/scaling

# One pass of every operation at a tenth of the workload size, each between
# callgrind client requests; the ratios of instruction counts do not depend
# on the machine's load, so the interpreters run at once. fixed_seed.so
# gives LuaJIT the same string hash seed in every run.
define BENCH_CALLGRIND
	@echo "== callgrind under $(INTERPRETERS), at once"
	@for lua in $(INTERPRETERS); do \
	  rm -rf $(BENCH_OUT)/cg-$$lua && mkdir -p $(BENCH_OUT)/cg-$$lua; \
	  ( $(BENCH_ENV) LD_PRELOAD=$(CURDIR)/$(BENCH_BUILD)/floor/fixed_seed.so valgrind --tool=callgrind --collect-atstart=yes \
	      --callgrind-out-file=$(BENCH_OUT)/cg-$$lua/callgrind.out.%p \
	      $$lua bench/run.lua mode=callgrind scale=0.1 dir=$(BENCH_OUT)/cg-$$lua 2>$(BENCH_OUT)/cg-$$lua/valgrind.log; \
	    echo $$? > $(BENCH_OUT)/cg-$$lua/status ) & \
	done; wait
	@for lua in $(INTERPRETERS); do \
	  [ "$$(cat $(BENCH_OUT)/cg-$$lua/status)" = 0 ] || { tail -20 $(BENCH_OUT)/cg-$$lua/valgrind.log; exit 1; }; \
	  $(BENCH_ENV) lua5.1 bench/run.lua mode=cgreport dir=$(BENCH_OUT)/cg-$$lua interpreter=$$lua \
	    out=$(BENCH_OUT)/callgrind-$$lua.tsv || exit 1; \
	done
endef

# The report of whatever $(BENCH_OUT) holds, in $(BENCH_REPORT_DIR); the
# chart where there are times.
define BENCH_REPORT
	@rm -rf $(BENCH_REPORT_DIR) && mkdir -p $(BENCH_REPORT_DIR)
	@$(BENCH_ENV) lua5.1 bench/report.lua dir=$(BENCH_OUT) docs=$(BENCH_REPORT_DIR) interpreters="$(INTERPRETERS)"
	@if [ -f $(BENCH_OUT)/chart-lua5.1-encode.dat ]; then \
	  gnuplot -e "dir='$(BENCH_OUT)'; out='$(BENCH_REPORT_DIR)/bench.png'" bench/chart.gp; fi
endef

# Times, growth, the depth check and the small messages under each
# interpreter, the memory of unpack, then the instruction counts.
bench: bench-build ## the full benchmark (about 15 minutes; more cores do not shorten it): prints its summary, writes no tracked file
	$(BENCH_DOCUMENTS)
	@$(ENSURE_DEPS) gnuplot-nox
	@rm -f $(BENCH_OUT)/*.tsv $(BENCH_OUT)/*.txt $(BENCH_OUT)/*.dat
	@date +%s > $(BENCH_OUT)/started
	@for lua in $(INTERPRETERS); do \
	  echo "== bench under $$lua"; \
	  $(BENCH_ENV) $$lua bench/run.lua mode=time rounds=$(BENCH_ROUNDS) \
	    out=$(BENCH_OUT)/time-$$lua.tsv notes=$(BENCH_OUT)/notes-$$lua.txt documents=$(BENCH_OUT)/documents-$$lua.tsv || exit 1; \
	  $(BENCH_ENV) $$lua bench/run.lua mode=growth out=$(BENCH_OUT)/growth-$$lua.tsv || exit 1; \
	  $(BENCH_ENV) $$lua bench/marshal_depth.lua > $(BENCH_OUT)/depth-$$lua.txt || exit 1; \
	  $(BENCH_ENV) $$lua bench/run.lua mode=messages rounds=$(BENCH_ROUNDS) out=$(BENCH_OUT)/messages-$$lua.tsv \
	    sweep=$(BENCH_OUT)/sweep-$$lua.tsv interning=$(BENCH_OUT)/interning-$$lua.tsv || exit 1; \
	done
	@# The heap counter sees the Lua heap only where Lua allocates with malloc.
	@echo "== the memory of unpack under lua5.1"
	@LD_PRELOAD=$(CURDIR)/$(BENCH_BUILD)/floor/heapcount.so $(BENCH_ENV) \
	  lua5.1 bench/run.lua mode=memory out=$(BENCH_OUT)/memory-lua5.1.tsv
	$(BENCH_CALLGRIND)
	@echo "$$(( $$(date +%s) - $$(cat $(BENCH_OUT)/started) )) $$(nproc)" > $(BENCH_OUT)/run-time.txt
	$(BENCH_REPORT)
	@echo
	@lua5.1 bench/summary.lua docs=$(BENCH_REPORT_DIR) print
	@echo
	@read s c < $(BENCH_OUT)/run-time.txt; \
	  echo "This run took $$((s / 60)) min $$((s % 60)) s on $$c cores (the package installs left out)."
	@echo "The full results: $(BENCH_REPORT_DIR)/bench-lua5.1.md, bench-luajit.md and bench.png."
	@echo "make bench-docs-last puts them in docs/ and the README; nothing tracked was written."

# The report of the last make bench into the tracked files: it must hold
# every part of a full run.
define BENCH_WRITE_DOCS
	@for f in $(foreach lua,$(INTERPRETERS),time-$(lua).tsv messages-$(lua).tsv callgrind-$(lua).tsv) memory-lua5.1.tsv; do \
	  [ -f $(BENCH_OUT)/$$f ] || { echo "no $(BENCH_OUT)/$$f: make bench makes a full run"; exit 1; }; \
	done
	cp $(BENCH_REPORT_DIR)/bench-lua5.1.md $(BENCH_REPORT_DIR)/bench-luajit.md $(BENCH_REPORT_DIR)/bench.png docs/
	lua5.1 bench/summary.lua docs=docs readme=README.md
	@echo "wrote docs/bench-lua5.1.md, docs/bench-luajit.md, docs/bench.png and the README's bench block"
endef

bench-docs: bench ## make bench, then its results into docs/bench-*.md, docs/bench.png and the README's bench block
	$(BENCH_WRITE_DOCS)

bench-docs-last: ## the results of the last make bench into docs/ and the README, without running it again
	$(BENCH_WRITE_DOCS)

# The instruction counts alone, printed; the report in $(BENCH_REPORT_DIR)
# holds them with the times of the last make bench, where there are any.
bench-callgrind: bench-build ## only the callgrind instruction counts (about 2 minutes), printed; writes no tracked file
	$(BENCH_DOCUMENTS)
	@$(ENSURE_DEPS) gnuplot-nox
	$(BENCH_CALLGRIND)
	$(BENCH_REPORT)
	@echo
	@lua5.1 bench/summary.lua docs=$(BENCH_REPORT_DIR) section="Instruction counts"
	@echo "The report with them: $(BENCH_REPORT_DIR)/bench-lua5.1.md and bench-luajit.md."


# The marshal encoder's cost per value for the same values nested 1 and 200
# tables deep (bench/marshal_depth.lua), under both interpreters. It fails
# when the ratio passes max_ratio: near 1 when every byte is copied once, 3 to
# 5 when each body is copied once more at every level. A benchmark, not a
# test: timings on a shared machine do not belong in CI.
## MARSHAL_DEPTH_ARGS  the arguments of make bench-marshal-depth
MARSHAL_DEPTH_ARGS ?= max_ratio=2.5

bench-marshal-depth: build ## the marshal encoder's cost per value, 1 against 200 levels deep
	@$(ENSURE_DEPS) $(INTERPRETERS)
	@for lua in $(INTERPRETERS); do \
	  $(LUA_ENV) $$lua bench/marshal_depth.lua $(MARSHAL_DEPTH_ARGS) || exit 1; \
	done

# Messages per second handed between Lua states at 1 to nproc threads,
# through chains and flat buffers, with glibc's malloc and each allocator of
# SCALING_ALLOCATOR_DEPS preloaded, against a floor that hands the same
# blocks without Lua (bench/scaling/, the programs tolvane_scaling_lua51 and
# tolvane_scaling_luajit of $(BUILD)): the report in $(SCALING_REPORT_DIR),
# which bench-scaling-docs puts in docs/.
SCALING_OUT = $(BUILD)/scaling
SCALING_REPORT_DIR = $(SCALING_OUT)/docs
.PHONY: bench-scaling bench-scaling-docs

# What the run installs beyond what it builds with: the allocators it
# preloads (on Debian bookworm 3 packages, 0.4 MB to download, 1.4 MB on
# disk), gnuplot for the chart (4 packages, 1.1 MB, 3.4 MB) and perf for
# its table of where the time goes (linux-perf, which needs Perl and
# Python 3). A package left out leaves out its columns, its chart or its
# table.
## SCALING_ALLOCATOR_DEPS  the allocators bench-scaling preloads, one column each (empty: glibc alone)
SCALING_ALLOCATOR_DEPS ?= libjemalloc2 libmimalloc2.0 libtcmalloc-minimal4
## SCALING_TOOL_DEPS  gnuplot and perf for bench-scaling's chart and profile (empty: neither)
SCALING_TOOL_DEPS ?= gnuplot-nox linux-perf

define SCALING_EXTRAS
	@missing=$$(sh scripts/ensure-deps --missing $(SCALING_ALLOCATOR_DEPS) $(SCALING_TOOL_DEPS)); \
	if [ -n "$$missing" ]; then \
	  echo "== the scaling run installs beyond its build dependencies:$$missing"; \
	  echo "   the allocators it preloads (libjemalloc2, libmimalloc2.0, libtcmalloc-minimal4: 3 packages,"; \
	  echo "   0.4 MB to download, 1.4 MB on disk), gnuplot-nox for the chart (4 packages, 1.1 MB, 3.4 MB)"; \
	  echo "   and linux-perf for the profile (with Perl and Python 3 where they are missing). To run"; \
	  echo "   without them: make $@ SCALING_ALLOCATOR_DEPS= SCALING_TOOL_DEPS= (glibc alone, no chart, no perf)"; \
	  $(ENSURE_DEPS) $$missing; \
	fi
endef

# A benchmark, not a test (about 11 minutes on 15 cores): the rates depend
# on the machine and its load. SCALING_ARGS may set threads="1 2 4",
# repeats=, record=, document= (messages per thread). The report fills the
# markers of a copy of docs/scaling.md, whose text around them it keeps.
## SCALING_ARGS  the arguments of make bench-scaling: threads="1 2 4", repeats=, record=, document=
SCALING_ARGS ?=
bench-scaling: build ## messages per second between states on 1 to nproc threads, per allocator, against a floor; report in build/scaling/docs
	@$(ENSURE_DEPS) $(THREADS_DEPS) lua5.1
	$(SCALING_EXTRAS)
	$(call build_hosts,tolvane_scaling_lua51 tolvane_scaling_luajit)
	@mkdir -p $(SCALING_REPORT_DIR) && cp docs/scaling.md $(SCALING_REPORT_DIR)/scaling.md
	LUA_CPATH="$(CURDIR)/$(BUILD)/?.so;;" lua5.1 bench/scaling_report.lua bin=$(BUILD) \
	  out=$(SCALING_OUT) docs=$(SCALING_REPORT_DIR) allocators="$(SCALING_ALLOCATOR_DEPS)" $(SCALING_ARGS)
	@rm -f $(SCALING_REPORT_DIR)/scaling.png
	@if command -v gnuplot >/dev/null; then \
	  gnuplot -e "dir='$(SCALING_OUT)'; out='$(SCALING_REPORT_DIR)/scaling.png'" bench/scaling.gp; \
	else echo "no chart: gnuplot is not installed"; fi
	@echo "make bench-scaling-docs puts $(SCALING_REPORT_DIR)/scaling.md and scaling.png in docs/"

bench-scaling-docs: bench-scaling ## make bench-scaling, then its report into docs/scaling.md and docs/scaling.png
	@[ -f $(SCALING_REPORT_DIR)/scaling.png ] || { echo "no chart: docs/ takes the report with its chart"; exit 1; }
	cp $(SCALING_REPORT_DIR)/scaling.md $(SCALING_REPORT_DIR)/scaling.png docs/
	@echo "wrote docs/scaling.md and docs/scaling.png"
