# Tolvane.so in $(BUILD), and the demos that use it. Building needs only a
# compiler, CMake and the Lua 5.1 headers (the module takes its Lua symbols
# from the interpreter); $(BUILD) is configured without the C++ test host,
# which `make test` turns on.
BUILD_DEPS = g++ cmake make liblua5.1-0-dev
DEMO_DEPS = lua5.1 luajit
DEMO_HOST = $(BUILD)/examples/host/tolvane_host

.PHONY: deps build demo demo-host clean

deps: ## install what building Tolvane.so needs (Debian packages)
	@$(ENSURE_DEPS) $(BUILD_DEPS)

# Configured once: later builds re-run CMake by themselves when a CMakeLists
# changes, and `make test` turns the test host on in the same folder.
$(BUILD)/CMakeCache.txt:
	@$(ENSURE_DEPS) $(BUILD_DEPS)
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_TESTS=OFF >/dev/null

build: deps $(BUILD)/CMakeCache.txt ## build Tolvane.so (and the host example) into build/, or BUILD=dir
	cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

# The build of the demos: its output goes to a log, shown only on failure,
# and one line says whether anything was rebuilt.
define demo_build
	@$(ENSURE_DEPS) $(BUILD_DEPS) $(DEMO_DEPS)
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory >$(BUILD)/build.log 2>&1 || \
	  { cat $(BUILD)/build.log; exit 1; }
	@if grep -q 'Linking' $(BUILD)/build.log; then echo "== rebuilt $(BUILD) (log in $(BUILD)/build.log)"; fi
endef

demo: $(BUILD)/CMakeCache.txt ## run examples/demo.lua under both interpreters, then the C++ host example
	$(demo_build)
	@for lua in $(INTERPRETERS); do \
	  echo "== examples/demo.lua under $$lua"; \
	  $(LUA_ENV) $$lua examples/demo.lua || exit 1; \
	done
	@echo "== examples/host: a C++ host moving values between Lua states"
	@$(DEMO_HOST)

# Block stream bytes between two Lua states, a marshal string through a file
# into a third.
demo-host: $(BUILD)/CMakeCache.txt ## run only the C++ host example of examples/host
	$(demo_build)
	@$(DEMO_HOST)

clean: ## remove every build folder (build*)
	rm -rf build*
