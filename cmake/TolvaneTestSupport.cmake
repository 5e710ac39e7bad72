# The test-support library of tests/support/, for every program of the tree
# that embeds Lua to test the module (the C++ test host, the soak, threads
# and allocator-sweep hosts, the scaling benchmark, the fuzz targets):
#
#   tolvane_test_support(<name> [OPTIONS <options>...])
#       a static library <name>: bytes.cpp (hex, little-endian words, files,
#       chains and flat buffers) and lua_host.cpp (LuaHost, the budget
#       allocator, the host functions) with tests/support/test_support.lua
#       compiled in.
#   tolvane_test_heap(<name> [OPTIONS <options>...])
#       test_heap.cpp alone: the module's C heap, for a program that compiles
#       the module with TOLVANE_FAULT_INJECTION.
#
# OPTIONS go to the library's compiler and to whatever links it (a
# sanitizer's flags, which must reach every object of a program). Needs
# TolvaneLua (Tolvane::LuaHeaders) and TolvaneEmbed included first.
include_guard(GLOBAL)

get_filename_component(TOLVANE_SUPPORT_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(TOLVANE_SUPPORT_LUA_HEADER "${CMAKE_BINARY_DIR}/generated/test_support_lua.hpp")

function(tolvane_support_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;OPTIONS" ${ARGN})
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${TOLVANE_SUPPORT_ROOT})
  target_link_libraries(${name} PUBLIC Tolvane::LuaHeaders)
  if(DEFINED TOLVANE_WARNINGS)
    target_compile_options(${name} PRIVATE ${TOLVANE_WARNINGS})
  else()
    target_compile_options(${name} PRIVATE -Wall -Wextra)
  endif()
  target_compile_options(${name} PUBLIC ${ARG_OPTIONS})
  target_link_options(${name} PUBLIC ${ARG_OPTIONS})
endfunction()

function(tolvane_test_support name)
  cmake_parse_arguments(ARG "" "" "OPTIONS" ${ARGN})
  # One generating command for every variant, behind one target, so that
  # parallel builds of two variants never write the header at once.
  if(NOT TARGET tolvane_test_support_lua)
    tolvane_embed_lua(${TOLVANE_SUPPORT_LUA_HEADER} tlvsupport::lua ${TOLVANE_SUPPORT_ROOT}/tests/support/test_support.lua)
    add_custom_target(tolvane_test_support_lua DEPENDS ${TOLVANE_SUPPORT_LUA_HEADER})
  endif()
  tolvane_support_library(${name} OPTIONS ${ARG_OPTIONS}
    SOURCES ${TOLVANE_SUPPORT_ROOT}/tests/support/bytes.cpp ${TOLVANE_SUPPORT_ROOT}/tests/support/lua_host.cpp)
  add_dependencies(${name} tolvane_test_support_lua)
  target_include_directories(${name} PRIVATE ${CMAKE_BINARY_DIR}/generated)
endfunction()

function(tolvane_test_heap name)
  cmake_parse_arguments(ARG "" "" "OPTIONS" ${ARGN})
  tolvane_support_library(${name} OPTIONS ${ARG_OPTIONS} SOURCES ${TOLVANE_SUPPORT_ROOT}/tests/support/test_heap.cpp)
endfunction()
