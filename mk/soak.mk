# Long-running and resource-limit checks:
#   make test-stack        the re-entrancy tests of tests/stack/ (ctest label
#                          stack): nested hooks, rebuild closures and
#                          finalizers in child processes on a 1 MiB C stack
#   make test-stack-room   the same with no stack limit: what they give when
#                          the process has room
#   make stack-per-level   the C stack each function takes per level of the
#                          value (a measurement)
#   make soak              all nine functions in a loop for SOAK_SECONDS under
#                          each interpreter; the Lua heap and the RSS must stay
#                          flat; rewrites docs/soak.md and docs/soak.png
#   make soak-smoke        the same for SOAK_SMOKE_SECONDS (CI runs it)
#   make soak-leak-check   the smoke run with a deliberate leak per round: the
#                          check must fail it (CI runs it)
#   make test-lua-allocator  a PUC Lua 5.1 state whose allocator refuses past
#                          N live bytes, N swept across the whole range, under
#                          ASan, LSan and UBSan (CI runs it)
#   make test-lua-allocator-luajit  the same sweep in a LuaJIT state (fails
#                          today: see docs/allocator-sweep.md)
SOAK_BUILD = $(BUILD)/soak
SOAK_SECONDS ?= 180
SOAK_SMOKE_SECONDS ?= 10
SOAK_CXXFLAGS = -std=c++17 -O2 -g -Wall -Wextra -I$(CURDIR)
SOAK_ENV = LUA_CPATH="$(CURDIR)/$(BUILD)/?.so;;"

.PHONY: test-stack test-stack-room stack-per-level soak-hosts soak soak-smoke soak-leak-check \
        allocator-sweep-build test-lua-allocator test-lua-allocator-luajit

test-stack: build
	cd $(BUILD) && ctest -L stack --output-on-failure -j $(JOBS)

test-stack-room: build
	cd $(BUILD) && TOLVANE_STACK_KIB=unlimited ctest -L stack --output-on-failure -j $(JOBS)

# tests/soak/lua_host.cpp against each interpreter's library; it loads the
# built Tolvane.so through require, as an application does.
soak-hosts: build
	@mkdir -p $(SOAK_BUILD)
	$(CXX) $(SOAK_CXXFLAGS) $$(pkg-config --cflags lua5.1) tests/soak/lua_host.cpp \
	  -o $(SOAK_BUILD)/lua_host-lua5.1 $$(pkg-config --libs lua5.1) -Wl,-E
	$(CXX) $(SOAK_CXXFLAGS) $$(pkg-config --cflags luajit) tests/soak/lua_host.cpp \
	  -o $(SOAK_BUILD)/lua_host-luajit $$(pkg-config --libs luajit) -Wl,-E

stack-per-level: soak-hosts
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

soak-smoke: soak-hosts
	$(call soak_run,$(SOAK_SMOKE_SECONDS))

# The flatness check must catch a real leak: one leaked chain of one block
# per round must show in the RSS, one leaked table per round in the Lua heap.
soak-leak-check: soak-hosts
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

soak: soak-hosts
	@sh scripts/ensure-deps gnuplot-nox
	$(call soak_run,$(SOAK_SECONDS))
	lua5.1 tests/soak/report.lua $(SOAK_BUILD) docs/soak.md $(INTERPRETERS)
	gnuplot -e "dir='$(SOAK_BUILD)'; out='docs/soak.png'" tests/soak/soak.gp
	@echo "wrote docs/soak.md and docs/soak.png"

# The sweep host with the module's sources built in (their C heap counted),
# once per interpreter library.
ALLOC_BUILD = $(BUILD)/allocator
ALLOC_SOURCES = module/tolvane.cpp blockstream/block_chain.cpp blockstream/block_encoder.cpp \
                blockstream/block_decoder.cpp marshal/marshal_encoder.cpp marshal/marshal_decoder.cpp
ALLOC_CXXFLAGS = -std=c++17 -O1 -g -Wall -Wextra -fno-exceptions -fno-rtti -DTOLVANE_FAULT_INJECTION \
                 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined \
                 -I$(CURDIR) $$(pkg-config --cflags lua5.1)
ALLOC_ENV = ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1
# Even steps between the set-up's need and the work's, and per function.
ALLOC_STEPS ?= 100
ALLOC_RECORDS ?= 8000

allocator-sweep-build: deps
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

test-lua-allocator: allocator-sweep-build
	$(call alloc_sweep,lua5.1)

test-lua-allocator-luajit: allocator-sweep-build
	$(call alloc_sweep,luajit)

CI_TARGETS += soak-smoke soak-leak-check test-lua-allocator
