# The module under an API-check PUC Lua 5.1 (scripts/apicheck-test.sh):
# Debian's lua5.1 source built in $(BUILD_APICHECK) with LUA_USE_APICHECK,
# so that a push past the room a C function was granted aborts, plus a check
# of ours for lua_pushfstring and lua_pushvfstring (luaL_where, luaL_error);
# a self-test that the checks fire; then every Lua test script, the doc tests
# and the re-entrancy tests under it, and each fuzz target once over its seed
# corpus, linked with its static liblua (the corpus of fuzz-smoke or fuzz in
# $(BUILD_FUZZ)/corpus too, when there is one: CI runs it after fuzz-smoke,
# mk/ci.mk). The source comes with a private apt state inside the build
# folder; nothing is installed.
## BUILD_APICHECK  the build folder of make test-apicheck
BUILD_APICHECK ?= build-apicheck
# gcc builds Lua and the self-test; the fuzz targets need clang and
# libFuzzer; Debian's lua5.1 is the self-test's unchecked side.
APICHECK_DEPS = $(BUILD_DEPS) $(FUZZ_DEPS) lua5.1 patch xz-utils

.PHONY: test-apicheck

test-apicheck: build ## the Lua tests and the fuzz corpora under a PUC Lua 5.1 built with LUA_USE_APICHECK (CI)
	@$(ENSURE_DEPS) $(APICHECK_DEPS)
	sh scripts/apicheck-test.sh $(BUILD_APICHECK) $(BUILD) $(JOBS) $(BUILD_FUZZ)/corpus

