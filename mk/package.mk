# Packaging and host integration: the LuaRocks rock, `cmake --install`, and
# the C++ host example of examples/host.
PACKAGE_DEPS = luarocks

.PHONY: test-rock test-install demo-host

# Installs the rock offline into temporary trees, for lua5.1 and for luajit,
# and loads it from there under both interpreters.
test-rock: deps
	@sh scripts/ensure-deps $(PACKAGE_DEPS)
	sh tests/package/test_rock.sh

# `cmake --install` lands where the interpreters' default cpath looks.
test-install: build
	sh tests/package/test_install.sh $(BUILD)

# The host program: block stream bytes between two Lua states, a marshal
# string through a file into a third.
demo-host: build
	$(BUILD)/examples/host/tolvane_host

CI_TARGETS += test-rock test-install
