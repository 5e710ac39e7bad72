# Packaging and installation: the LuaRocks rock and `cmake --install`, each
# loaded by both interpreters from where it landed.
# luarocks builds both rocks; LuaJIT's headers serve the LuaJIT one.
PACKAGE_DEPS = $(BUILD_DEPS) $(INTERPRETERS) luarocks libluajit-5.1-dev

.PHONY: test-rock test-install lint-rock

# Installs the rock offline into temporary trees, for lua5.1 and for luajit,
# and loads it from there under both interpreters.
test-rock: lint-rock ## the rock built offline with luarocks, for lua5.1 and luajit, and loaded
	sh tests/package/test_rock.sh

lint-rock: ## luarocks lint of the rockspec
	@$(ENSURE_DEPS) $(PACKAGE_DEPS)
	luarocks lint tolvane-scm-1.rockspec
	for rock in tolvane-[0-9]*.rockspec; do luarocks lint $$rock || exit 1; done

# `cmake --install` lands where the interpreters' default cpath looks.
test-install: build ## cmake --install, and both interpreters find the module there
	@$(ENSURE_DEPS) $(INTERPRETERS)
	sh tests/package/test_install.sh $(BUILD)

