# Long-running and resource-limit checks, with hosts of their own
# (cmake/TolvaneHosts.cmake):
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
## SOAK_SECONDS  how long make soak runs under each interpreter
SOAK_SECONDS ?= 180
## SOAK_SMOKE_SECONDS  how long make soak-smoke and soak-leak-check run
SOAK_SMOKE_SECONDS ?= 10
SOAK_ENV = LUA_CPATH="$(CURDIR)/$(BUILD)/?.so;;"
# The hosts link each interpreter's library; the soak runs both
# interpreters' Tolvane.so through require.
SOAK_DEPS = $(BUILD_DEPS) libluajit-5.1-dev lua5.1 luajit
# The host of interpreter $$lua, in a shell loop: tolvane_soak_lua51 or
# tolvane_soak_luajit of $(BUILD).
SOAK_HOST = $(BUILD)/tolvane_soak_$$(echo $$lua | tr -d .)

.PHONY: stack-per-level soak-hosts soak soak-docs soak-smoke soak-leak-check \
        allocator-sweep-build test-lua-allocator test-lua-allocator-luajit

# tests/soak/lua_host.cpp against each interpreter's library; it loads the
# built Tolvane.so through require, as an application does.
soak-hosts: build ## the soak host, built against each interpreter
	@$(ENSURE_DEPS) $(SOAK_DEPS)
	$(call build_hosts,tolvane_soak_lua51 tolvane_soak_luajit)
	@mkdir -p $(SOAK_BUILD)

stack-per-level: soak-hosts ## measure the C stack each function takes per level of the value
	@: > $(SOAK_BUILD)/stack-per-level.md; for lua in $(INTERPRETERS); do \
	  $(SOAK_ENV) $(SOAK_HOST) tests/stack/stack_per_level.lua >> $(SOAK_BUILD)/stack-per-level.md || exit 1; \
	  echo >> $(SOAK_BUILD)/stack-per-level.md; \
	done; cat $(SOAK_BUILD)/stack-per-level.md

# Both interpreters at once, each in its own process; dump's output is
# dropped. $(1): seconds.
define soak_run
	@for lua in $(INTERPRETERS); do \
	  ( $(SOAK_ENV) $(SOAK_HOST) tests/soak/soak.lua seconds=$(1) \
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
	  ( $(SOAK_ENV) $(SOAK_HOST) tests/soak/soak.lua seconds=$(SOAK_SMOKE_SECONDS) \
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

# The sweep hosts, tolvane_sweep_lua51 and tolvane_sweep_luajit of $(BUILD):
# the module's sources built in (their C heap counted), under ASan, LSan and
# UBSan, once for both.
ALLOC_BUILD = $(BUILD)/allocator
ALLOC_ENV = ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1
# Even steps between the set-up's need and the work's, and per function.
## ALLOC_STEPS  the steps of the allocator sweeps (make test-lua-allocator)
ALLOC_STEPS ?= 100
## ALLOC_RECORDS  the records of the allocator sweeps' workload
ALLOC_RECORDS ?= 8000

allocator-sweep-build: build ## the Lua allocator sweep hosts, under ASan, LSan and UBSan
	@$(ENSURE_DEPS) $(SOAK_DEPS)
	$(call build_hosts,tolvane_sweep_lua51 tolvane_sweep_luajit)

# Builds the sweep host of $(1) (lua51 or luajit) and runs it, its report
# in sweep-$(2).md ($(2): the interpreter); the sweep's own status decides
# (a pipe into tee would hide it).
define alloc_sweep
	@$(ENSURE_DEPS) $(SOAK_DEPS)
	$(call build_hosts,tolvane_sweep_$(1))
	@mkdir -p $(ALLOC_BUILD)
	@$(ALLOC_ENV) $(BUILD)/tolvane_sweep_$(1) $(ALLOC_STEPS) $(ALLOC_RECORDS) > $(ALLOC_BUILD)/sweep-$(2).md 2>&1; \
	status=$$?; cat $(ALLOC_BUILD)/sweep-$(2).md; exit $$status
endef

test-lua-allocator: build ## a PUC Lua state whose allocator refuses past N bytes, N swept (CI)
	$(call alloc_sweep,lua51,lua5.1)

test-lua-allocator-luajit: build ## the same sweep in a LuaJIT state (CI)
	$(call alloc_sweep,luajit,luajit)
