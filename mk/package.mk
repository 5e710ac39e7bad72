# Packaging and installation: `make install` (cmake --install), the LuaRocks
# rock, and the Debian packages, each loaded from where it landed.
# luarocks builds both rocks; LuaJIT's headers serve the LuaJIT one; a C compiler
# tries the rock's header.
PACKAGE_DEPS = $(BUILD_DEPS) $(INTERPRETERS) luarocks libluajit-5.1-dev gcc
# The outside hosts: a C compiler, pkg-config, and readelf to see what they
# link.
INSTALL_TEST_DEPS = $(BUILD_DEPS) $(INTERPRETERS) gcc pkg-config binutils
## PREFIX  where make install puts everything (the module in PREFIX/lib/lua/5.1); DESTDIR stages it
PREFIX ?= /usr/local

# dpkg-buildpackage with debhelper, the build dependencies of debian/control,
# and what trying the installed packages needs.
DEB_DEPS = dpkg-dev debhelper $(BUILD_DEPS) $(INTERPRETERS) zlib1g-dev $(INSTALL_TEST_DEPS)
## BUILD_DEB  the build folder of make test-deb: the copy of the tree it builds in, and the packages
BUILD_DEB ?= build-deb
## DEB_INSTALL  whether make test-deb installs the packages it builds to try them (as root): install or no-install
DEB_INSTALL ?= install

.PHONY: install test-rock test-install test-deb lint-rock

# What cmake --install puts where: the manual's Install.
install: build ## install the module, header, static library, package files and inspector under PREFIX
	cmake --install $(BUILD) --prefix $(PREFIX)

# Installs the rock offline into temporary trees, for lua5.1 and for luajit,
# and loads it from there under both interpreters.
test-rock: lint-rock ## the rock built offline with luarocks, for lua5.1 and luajit, and loaded
	sh tests/package/test_rock.sh

lint-rock: ## luarocks lint of the rockspec
	@$(ENSURE_DEPS) $(PACKAGE_DEPS)
	luarocks lint tolvane-scm-1.rockspec
	for rock in tolvane-[0-9]*.rockspec; do luarocks lint $$rock || exit 1; done

# cmake --install into temporary folders, as a user installs: the module on
# the interpreters' default cpath, the inspector from any prefix, outside
# hosts by find_package and by pkg-config, and the tree added to a project
# by add_subdirectory and FetchContent (tests/package/test_install.sh).
test-install: build ## cmake --install tried as users do: interpreters, inspector, outside hosts by find_package and pkg-config
	@$(ENSURE_DEPS) $(INSTALL_TEST_DEPS)
	JOBS=$(JOBS) sh tests/package/test_install.sh $(BUILD)


# The Debian packages of debian/ (lua-tolvane, lua-tolvane-dev), built in a
# copy of the tree in $(BUILD_DEB), which receives the .deb files; then
# installed system-wide to be tried as a user would, and removed again
# (tests/package/test_deb.sh). It says so first, and waits on a terminal.
test-deb: ## the Debian packages built with dpkg-buildpackage, installed, loaded by both interpreters and outside hosts, removed
	@$(ENSURE_DEPS) $(DEB_DEPS)
	@if [ "$(DEB_INSTALL)" = install ] && [ "$$(id -u)" -eq 0 ]; then \
	  echo "== make $@ installs the packages it builds, lua-tolvane and lua-tolvane-dev, system-wide with"; \
	  echo "   apt-get to try them, and removes them afterwards (unless they were installed before)."; \
	  echo "   make $@ DEB_INSTALL=no-install builds and checks them without installing."; \
	  if [ -t 0 ]; then echo "   Going on in 10 seconds (Ctrl-C stops)."; sleep 10; fi; \
	fi
	JOBS=$(JOBS) sh tests/package/test_deb.sh $(BUILD_DEB) $(DEB_INSTALL)
