# Re-entrant encodes and decodes on small C stacks (tests/stack/), every
# case in child processes of each interpreter: deep values nested a few
# hundred times, small values nested 20000 times through hooks, rebuilding
# functions, finalizers and the wraps a script puts between calls, and error
# handlers that call the module. Each runs on main threads limited by ulimit
# to 256 KiB, 1 MiB and 2 MiB, and on threads of the smallest stack the
# manual promises (32 KiB) and of 64, 128 and 256 KiB, started by
# tests/stack/thread_host.cpp. Label: stack.
# (One line each: scripts/apicheck-test.sh reads the first two lists.)
set(TOLVANE_STACK_CASES encode_hooks clone_hooks mixed_hooks decode_closures unpack_gc unpack_long_gc deserialize_gc encode_chain clone_chain decode_chain pcall_encode_chain pcall_clone_chain xpcall_encode_chain xpcall_clone_chain gsub_encode_chain gsub_clone_chain sort_encode_chain sort_clone_chain coroutine_encode_chain coroutine_clone_chain handler_raising_hook handler_hook_without_function handler_bad_string handler_bad_value)
set(TOLVANE_STACK_KIBS 256 1024 2048)
set(TOLVANE_STACK_THREAD_KIBS 32 64 128 256)

# A case on a stack of `kib`: ulimit's, or with a thread host (ARGN), a
# thread's.
function(tolvane_stack_test name interp case kib)
  add_test(NAME ${name} COMMAND ${interp} ${CMAKE_CURRENT_LIST_DIR}/test_reentrancy.lua ${case} ${kib} ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS stack
    ENVIRONMENT "LUA_CPATH=$<TARGET_FILE_DIR:Tolvane>/?.so;LUA_PATH=${TOLVANE_SUPPORT_LUA_PATH}")
endfunction()

foreach(interp LUA51_EXECUTABLE LUAJIT_EXECUTABLE)
  if(${interp})
    get_filename_component(interp_name ${${interp}} NAME)
    foreach(case ${TOLVANE_STACK_CASES})
      foreach(kib ${TOLVANE_STACK_KIBS})
        tolvane_stack_test(stack/${interp_name}/${case}/${kib}k ${${interp}} ${case} ${kib})
        tolvane_sanitize_lua_test(stack/${interp_name}/${case}/${kib}k ${interp_name})
      endforeach()
    endforeach()
  endif()
endforeach()

# The thread host, linked once with each Lua and exporting its API to the
# Tolvane.so it loads. Not in a sanitized build, whose frames are several
# times larger than the ones the promise is made for, nor in a cross build.
if(NOT TOLVANE_TESTS OR TOLVANE_SANITIZE OR CMAKE_CROSSCOMPILING)
  return()
endif()
find_package(Threads REQUIRED)
find_path(LUAJIT_INCLUDE_DIR luajit.h PATH_SUFFIXES luajit-2.1)
find_library(LUAJIT_LIBRARY NAMES luajit-5.1)
# Each flavour: its interpreter, headers and library.
set(stack_lua51 "${LUA51_EXECUTABLE}" "${LUA_INCLUDE_DIR}" "${LUA_LIBRARY}")
set(stack_luajit "${LUAJIT_EXECUTABLE}" "${LUAJIT_INCLUDE_DIR}" "${LUAJIT_LIBRARY}")
foreach(flavour lua51 luajit)
  list(GET stack_${flavour} 0 interp)
  list(GET stack_${flavour} 1 include_dirs)
  list(GET stack_${flavour} 2 library)
  if(NOT interp OR NOT include_dirs OR NOT library)
    message(STATUS "no ${flavour} interpreter and library (Debian: liblua5.1-0-dev, libluajit-5.1-dev): "
                   "no stack rows on its threads")
    continue()
  endif()
  set(target tolvane_stack_thread_${flavour})
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/thread_host.cpp)
  # The flavour's lua.h before the PUC headers of any other target.
  target_include_directories(${target} BEFORE PRIVATE ${include_dirs})
  target_compile_options(${target} PRIVATE ${TOLVANE_WARNINGS})
  target_link_libraries(${target} PRIVATE ${library} Threads::Threads ${CMAKE_DL_LIBS} m)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  get_filename_component(interp_name ${interp} NAME)
  foreach(case ${TOLVANE_STACK_CASES})
    foreach(kib ${TOLVANE_STACK_THREAD_KIBS})
      tolvane_stack_test(stack/${interp_name}/thread/${case}/${kib}k ${interp} ${case} ${kib} $<TARGET_FILE:${target}>)
    endforeach()
  endforeach()
endforeach()
