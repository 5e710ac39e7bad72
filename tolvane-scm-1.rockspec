-- Builds Tolvane.so from this source tree with CMake: `luarocks make` in the
-- tree's root (add --tree DIR for a local tree). Needs only the Lua 5.1
-- headers: the module takes its Lua symbols from the interpreter that loads it.
rockspec_format = "3.0"
package = "tolvane"
version = "scm-1"

source = {
   url = "git+file://.",
}

description = {
   summary = "Binary serializer for embedded Lua 5.1 and LuaJIT",
   detailed = [[
Tolvane is one C++ extension module with two streams: the block stream
(pack, append, unpack, serialize, deserialize, dump) keeps values in a chain
of native 128-byte blocks and hands the host a flat buffer; the marshal
stream (mar_encode, mar_decode, mar_clone) writes a whole object graph,
with cycles, shared parts, Lua functions and __persist hooks, into a string.
]],
   license = "MIT",
   labels = { "serialization", "embedding" },
}

dependencies = {
   "lua >= 5.1, < 5.2",
}

build = {
   type = "cmake",
   variables = {
      CMAKE_BUILD_TYPE = "Release",
      CMAKE_INSTALL_PREFIX = "$(PREFIX)",
      LUA_INCLUDE_DIR = "$(LUA_INCDIR)",
      -- LuaRocks deploys what lands in the rock's lib dir into the tree.
      TOLVANE_LUA_CMODULE_DIR = "$(LIBDIR)",
      -- The inspector: a command of the tree, its table a Lua module of it.
      TOLVANE_BIN_DIR = "$(BINDIR)",
      TOLVANE_LUA_DIR = "$(LUADIR)",
      -- Only the module and the inspector: no test host, no example program,
      -- no static library, and no package files (LuaRocks would deploy those
      -- of the rock's lib folder as Lua modules).
      TOLVANE_TESTS = "OFF",
      TOLVANE_HOST_EXAMPLE = "OFF",
      TOLVANE_STATIC = "OFF",
      TOLVANE_PACKAGE_FILES = "OFF",
   },
}
