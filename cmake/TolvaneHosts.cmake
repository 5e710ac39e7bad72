# The other programs of the tree that embed Lua to test or measure the
# module, with their make rules (mk/test.mk, mk/bench.mk): each is built
# only when a rule asks for it by name, never by a plain build. Each program
# is linked once with PUC Lua 5.1 (_lua51) and once with LuaJIT (_luajit,
# when LuaJIT is found); what they compile of the module and of
# tests/support is compiled once for both.
#   tolvane_soak_*        the soak run and the stack measurement; they load
#                         the shipped Tolvane.so through require
#   tolvane_sweep_*       the Lua allocator sweep: the module compiled in
#                         (its C heap counted), under ASan, LSan and UBSan
#   tolvane_threads_*     the threads host: the module compiled in, under
#                         TOLVANE_THREADS_SANITIZER (ThreadSanitizer)
#   tolvane_scaling_*     the scaling benchmark: the module as it ships
#   bench_floor, heapcount, fixed_seed  the benchmark's C parts, in <build>/floor
# A sanitized or cross build of the tree has none of them.
include_guard(GLOBAL)

if(TOLVANE_SANITIZE OR CMAKE_CROSSCOMPILING)
  return()
endif()

find_package(Threads QUIET)
# Quietly: without LuaJIT only the _lua51 programs exist. LUAJIT_INCLUDE_DIR
# and LUAJIT_LIBRARY may name another LuaJIT, such as OpenResty's branch
# unpacked into a build folder (scripts/luajit2-test.sh).
find_path(LUAJIT_INCLUDE_DIR luajit.h PATH_SUFFIXES luajit-2.1)
find_library(LUAJIT_LIBRARY NAMES luajit-5.1)

set(TOLVANE_HOST_FLAVOURS)
if(LUA_LIBRARY)
  list(APPEND TOLVANE_HOST_FLAVOURS lua51)
  set(TOLVANE_HOST_lua51_INCLUDE ${LUA_INCLUDE_DIRS})
  set(TOLVANE_HOST_lua51_LIBRARY ${LUA_LIBRARY})
endif()
if(LUAJIT_INCLUDE_DIR AND LUAJIT_LIBRARY)
  list(APPEND TOLVANE_HOST_FLAVOURS luajit)
  set(TOLVANE_HOST_luajit_INCLUDE ${LUAJIT_INCLUDE_DIR})
  set(TOLVANE_HOST_luajit_LIBRARY ${LUAJIT_LIBRARY})
endif()

# The module's sources as one object library: `definitions` and `options`
# (a sanitizer's) on top of what Tolvane.so is compiled with.
function(tolvane_module_objects name definitions options)
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${TOLVANE_SOURCES})
  target_link_libraries(${name} PRIVATE Tolvane::LuaHeaders)
  target_compile_definitions(${name} PRIVATE ${definitions})
  target_compile_options(${name} PRIVATE ${TOLVANE_WARNINGS} ${TOLVANE_MODULE_FLAGS} ${options})
endfunction()

# <program>_<flavour> for every flavour: `source` compiled with that Lua's
# headers, linked with that Lua and `libraries`.
function(tolvane_host program source)
  cmake_parse_arguments(ARG "" "" "LIBRARIES;OPTIONS" ${ARGN})
  foreach(flavour ${TOLVANE_HOST_FLAVOURS})
    set(target ${program}_${flavour})
    add_executable(${target} EXCLUDE_FROM_ALL ${source})
    # The flavour's lua.h comes before the PUC headers that the support
    # library's interface carries.
    target_include_directories(${target} BEFORE PRIVATE ${TOLVANE_HOST_${flavour}_INCLUDE})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${TOLVANE_WARNINGS} ${ARG_OPTIONS})
    target_link_options(${target} PRIVATE ${ARG_OPTIONS})
    target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} ${TOLVANE_HOST_${flavour}_LIBRARY} ${CMAKE_DL_LIBS} m)
  endforeach()
endfunction()

if(NOT TOLVANE_HOST_FLAVOURS)
  message(STATUS "no Lua library found: no soak, sweep, threads or scaling host")
else()
  # The soak host exports the Lua API to the Tolvane.so it loads.
  tolvane_host(tolvane_soak tests/soak/lua_host.cpp LIBRARIES tolvane_test_support)
  foreach(flavour ${TOLVANE_HOST_FLAVOURS})
    set_target_properties(tolvane_soak_${flavour} PROPERTIES ENABLE_EXPORTS ON)
  endforeach()

  set(TOLVANE_ASAN -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                   -fno-sanitize-recover=undefined,float-cast-overflow)
  tolvane_module_objects(tolvane_module_asan TOLVANE_FAULT_INJECTION "${TOLVANE_ASAN}")
  tolvane_test_heap(tolvane_test_heap_asan OPTIONS ${TOLVANE_ASAN})
  tolvane_test_support(tolvane_test_support_asan OPTIONS ${TOLVANE_ASAN})
  tolvane_host(tolvane_sweep tests/allocator/lua_allocator_sweep.cpp
               LIBRARIES tolvane_module_asan tolvane_test_heap_asan tolvane_test_support_asan
               OPTIONS -fno-exceptions -fno-rtti)

  if(Threads_FOUND)
    set(TOLVANE_THREADS_SANITIZER thread CACHE STRING "Value of -fsanitize= for the threads host (empty for none)")
    set(threads_options)
    if(TOLVANE_THREADS_SANITIZER)
      set(threads_options -fsanitize=${TOLVANE_THREADS_SANITIZER} -fno-omit-frame-pointer)
    endif()
    tolvane_module_objects(tolvane_module_threads TOLVANE_FAULT_INJECTION "${threads_options}")
    tolvane_test_heap(tolvane_test_heap_threads OPTIONS ${threads_options})
    tolvane_test_support(tolvane_test_support_threads OPTIONS ${threads_options})
    tolvane_host(tolvane_threads tests/threads/threads_host.cpp
                 LIBRARIES tolvane_module_threads tolvane_test_heap_threads tolvane_test_support_threads
                 Threads::Threads)

    tolvane_module_objects(tolvane_module_shipped "" "")
    tolvane_host(tolvane_scaling bench/scaling/scaling.cpp
                 LIBRARIES tolvane_module_shipped tolvane_test_support Threads::Threads)
  endif()
endif()

# The benchmark's floor codecs, loaded next to Tolvane.so (and like it,
# taking their Lua symbols from the interpreter), and the heap counter
# preloaded for the memory measurement.
find_path(VALGRIND_INCLUDE_DIR valgrind/callgrind.h)
if(VALGRIND_INCLUDE_DIR)
  enable_language(C)
  add_library(bench_floor MODULE EXCLUDE_FROM_ALL bench/floor.c)
  target_include_directories(bench_floor PRIVATE ${LUA_INCLUDE_DIRS} ${VALGRIND_INCLUDE_DIR})
  target_compile_options(bench_floor PRIVATE -Wall -Wextra)
  target_link_libraries(bench_floor PRIVATE ${CMAKE_DL_LIBS})
  add_library(heapcount MODULE EXCLUDE_FROM_ALL bench/heapcount.c)
  target_compile_options(heapcount PRIVATE -Wall -Wextra)
  # Preloaded for the callgrind runs: LuaJIT's string hash seeded alike in
  # every process.
  add_library(fixed_seed MODULE EXCLUDE_FROM_ALL bench/fixed_seed.c)
  target_compile_options(fixed_seed PRIVATE -Wall -Wextra)
  target_link_libraries(fixed_seed PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(bench_floor heapcount fixed_seed PROPERTIES
    PREFIX "" C_STANDARD 11 LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/floor)
  set_target_properties(bench_floor PROPERTIES C_VISIBILITY_PRESET hidden)
endif()
