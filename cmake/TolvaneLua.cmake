# Finds Lua 5.1 for every project of the tree (the module, the test host, the
# fuzz targets, the cross builds).
#
# Results:
#   LUA_INCLUDE_DIR     the folder of lua.h (cache; set it to skip the search)
#   LUA_INCLUDE_DIRS    LUA_INCLUDE_DIR plus the multiarch folder that Debian's
#                       luaconf.h includes from, when that is not a default one
#   LUA_LIBRARY         liblua5.1, or LUA_LIBRARY-NOTFOUND (cache)
#   Tolvane::LuaHeaders an interface target with the include folders
#   tolvane_require_lua_library()  stops the configure when LUA_LIBRARY is
#                       missing: call it where a program links Lua
#   tolvane_find_luajit()  for hosts that link LuaJIT too: LUAJIT_INCLUDE_DIR
#                       and LUAJIT_LIBRARY (cache; set both to use another
#                       LuaJIT, such as OpenResty's branch unpacked into a
#                       build folder), required
#
# Hints, for a Lua that is not the host's own (scripts/cross-test.sh unpacks
# the target's Debian packages into its build folder):
#   TOLVANE_LUA_ROOT       the root of the unpacked packages (holds usr/)
#   TOLVANE_LUA_MULTIARCH  the target's multiarch name, e.g. s390x-linux-gnu
#                          (the toolchain files set it)
# The module itself never links liblua: its Lua symbols come from the host.
include_guard(GLOBAL)

set(TOLVANE_LUA_ROOT "" CACHE PATH "Root of a Lua 5.1 to build against instead of the system's (holds usr/)")
if(NOT TOLVANE_LUA_MULTIARCH)
  set(TOLVANE_LUA_MULTIARCH "${CMAKE_LIBRARY_ARCHITECTURE}")
endif()

if(TOLVANE_LUA_ROOT)
  # An unpacked root lies outside a cross toolchain's sysroot: search it as is,
  # before the root-path re-mapping of the ordinary search.
  find_path(LUA_INCLUDE_DIR lua.h PATHS "${TOLVANE_LUA_ROOT}/usr/include/lua5.1"
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_library(LUA_LIBRARY NAMES lua5.1 PATHS "${TOLVANE_LUA_ROOT}/usr/lib/${TOLVANE_LUA_MULTIARCH}"
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
endif()
find_path(LUA_INCLUDE_DIR lua.h PATH_SUFFIXES lua5.1 HINTS /usr/include/lua5.1)
find_library(LUA_LIBRARY NAMES lua5.1 liblua5.1.so)
if(NOT LUA_INCLUDE_DIR)
  message(FATAL_ERROR "Lua 5.1 headers not found (Debian: liblua5.1-0-dev); "
                      "set LUA_INCLUDE_DIR to the folder of lua.h")
endif()

# Debian's luaconf.h includes lua5.1-deb-multiarch.h from the multiarch
# folder: a default include folder of the host compiler, but not of a cross
# compiler reading an unpacked package.
set(LUA_INCLUDE_DIRS ${LUA_INCLUDE_DIR})
if(TOLVANE_LUA_ROOT AND TOLVANE_LUA_MULTIARCH
   AND EXISTS "${TOLVANE_LUA_ROOT}/usr/include/${TOLVANE_LUA_MULTIARCH}/lua5.1-deb-multiarch.h")
  list(APPEND LUA_INCLUDE_DIRS "${TOLVANE_LUA_ROOT}/usr/include/${TOLVANE_LUA_MULTIARCH}")
endif()

if(NOT TARGET Tolvane::LuaHeaders)
  add_library(Tolvane::LuaHeaders INTERFACE IMPORTED)
  set_target_properties(Tolvane::LuaHeaders PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${LUA_INCLUDE_DIRS}")
endif()

function(tolvane_require_lua_library why)
  if(NOT LUA_LIBRARY)
    message(FATAL_ERROR "liblua5.1 not found, needed by ${why} (Debian: liblua5.1-0-dev); "
                        "set LUA_LIBRARY, or TOLVANE_LUA_ROOT for an unpacked Lua")
  endif()
endfunction()

macro(tolvane_find_luajit)
  find_path(LUAJIT_INCLUDE_DIR luajit.h PATH_SUFFIXES luajit-2.1)
  find_library(LUAJIT_LIBRARY NAMES luajit-5.1)
  if(NOT LUAJIT_INCLUDE_DIR OR NOT LUAJIT_LIBRARY)
    message(FATAL_ERROR "LuaJIT 2.1 not found (Debian: libluajit-5.1-dev); "
                        "set LUAJIT_INCLUDE_DIR and LUAJIT_LIBRARY")
  endif()
endmacro()
