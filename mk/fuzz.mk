# The fuzz targets of fuzz/ (libFuzzer, AddressSanitizer, UndefinedBehavior-
# Sanitizer, built with clang as a project of its own).
#   make fuzz-smoke   every target for FUZZ_SMOKE_SECONDS (CI runs it)
#   make fuzz         every target for FUZZ_SECONDS, keeping the corpus
# Each fuzz/fuzz_<name>.cpp is a target; its corpus is $(BUILD_FUZZ)/corpus/<name>,
# seeded by make_seeds and by fuzz/seeds/<name>/ when that exists. Findings
# land in $(BUILD_FUZZ)/artifacts/.
## BUILD_FUZZ  the build folder of the fuzz targets, their corpus and findings
BUILD_FUZZ ?= build-fuzz
## FUZZ_SMOKE_SECONDS  how long make fuzz-smoke runs each fuzz target
FUZZ_SMOKE_SECONDS ?= 60
## FUZZ_SECONDS  how long make fuzz runs each fuzz target
FUZZ_SECONDS ?= 900
FUZZ_DEPS = clang libclang-rt-dev liblua5.1-0-dev cmake make
FUZZ_TARGETS = $(basename $(notdir $(wildcard fuzz/fuzz_*.cpp)))
FUZZ_FLAGS = -max_len=4096 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1

.PHONY: fuzz fuzz-build fuzz-smoke

fuzz-build: ## build the fuzz targets of fuzz/ (clang, libFuzzer, sanitizers)
	@$(ENSURE_DEPS) $(FUZZ_DEPS)
	cmake -S fuzz -B $(BUILD_FUZZ) -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	cmake --build $(BUILD_FUZZ) -j $(JOBS) -- --no-print-directory

# Runs every target for $(1) seconds, up to $(JOBS) at once (a fuzzer keeps
# one core busy), and prints each one's outcome in turn; a finding shows the
# end of its log and fails the run.
define fuzz_run
	@mkdir -p $(BUILD_FUZZ)/artifacts
	@running=0; for t in $(FUZZ_TARGETS); do \
	  name=$${t#fuzz_}; corpus=$(BUILD_FUZZ)/corpus/$$name; log=$(BUILD_FUZZ)/$$name.log; \
	  mkdir -p $$corpus && $(BUILD_FUZZ)/make_seeds $$name $$corpus || exit 1; \
	  extra=""; [ -d fuzz/seeds/$$name ] && extra=fuzz/seeds/$$name; \
	  ( $(BUILD_FUZZ)/$$t $(FUZZ_FLAGS) -max_total_time=$(1) \
	      -artifact_prefix=$(BUILD_FUZZ)/artifacts/$$name- $$corpus $$extra >$$log 2>&1; \
	    echo $$? > $(BUILD_FUZZ)/$$name.status ) & \
	  running=$$((running + 1)); \
	  if [ $$running -ge $(JOBS) ]; then wait; running=0; fi; \
	done; wait
	@status=0; for t in $(FUZZ_TARGETS); do \
	  name=$${t#fuzz_}; log=$(BUILD_FUZZ)/$$name.log; \
	  echo "== $$t for $(1) s"; \
	  if [ "$$(cat $(BUILD_FUZZ)/$$name.status)" = 0 ]; then \
	    grep -E '^(Done|stat::number_of_executed_units)' $$log; \
	  else \
	    tail -n 60 $$log; echo "$$t: finding, see $$log and $(BUILD_FUZZ)/artifacts/"; status=1; \
	  fi; \
	done; exit $$status
endef

fuzz-smoke: fuzz-build ## every fuzz target for FUZZ_SMOKE_SECONDS (CI runs it)
	$(call fuzz_run,$(FUZZ_SMOKE_SECONDS))

fuzz: fuzz-build ## every fuzz target for FUZZ_SECONDS, keeping the corpus
	$(call fuzz_run,$(FUZZ_SECONDS))
