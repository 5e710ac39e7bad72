# The Lua-level tests (labels lua, docs, stack) of a TOLVANE_SANITIZE build:
# the interpreters are Debian's, not instrumented, so each test gets the ASan
# runtime preloaded (the sanitized Tolvane.so needs it first in the process),
# leak detection on and UBSan halting; `make test-asan` runs them.
#
#   tolvane_sanitize_lua_test(<test> <interpreter name> [FLAT_BUFFERS_KEPT])
#       adds that environment to the test. FLAT_BUFFERS_KEPT: the test, or
#       the examples it runs, leave serialize's flat buffers allocated (no
#       Lua function frees one: the host owns them), so LeakSanitizer is
#       told about exactly that allocation site (tests/sanitize/lsan-flat-buffers.supp).
#       Under lua5.1 every test is such a test: PUC Lua has no way to call
#       free. Under luajit the Lua tests free their buffers through the FFI
#       and run with no suppression at all.
#
# The runtime is GCC's shared libasan (gcc -print-file-name=libasan.so);
# clang links its runtime into executables only, so a clang build gets no
# such environment and its Lua tests are not sanitizer runs.
include_guard(GLOBAL)

set(TOLVANE_SANITIZE_LUA_ENV "")
if(TOLVANE_SANITIZE)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE TOLVANE_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${TOLVANE_ASAN_RUNTIME}" OR NOT EXISTS "${TOLVANE_ASAN_RUNTIME}")
      message(FATAL_ERROR "TOLVANE_SANITIZE: ${CMAKE_CXX_COMPILER} does not know where libasan.so is")
    endif()
    # exitcode=66: a report ends a process with a status of its own, so that
    # a test that accepts a child's exit 1 (a Lua error) still sees it.
    # detect_leaks=1: LeakSanitizer at exit. The interpreters' own heaps are
    # no leak: lua5.1 allocates through malloc and closes its state at the
    # end of a script; LuaJIT allocates from mmap (LeakSanitizer does not
    # scan that), so the test harness closes the state at os.exit
    # (os.exit(code, true)) and nothing is left that only LuaJIT's heap
    # points to. print_suppressions=0: a suppressed flat buffer prints
    # nothing that a test comparing output would see.
    # allocator_may_return_null=1: a memory error is raised under PUC Lua by
    # asking for a block no allocator can give, which ASan would otherwise
    # abort on (the allocator then answers NULL, as the C library's does).
    # UBSan: the build has -fno-sanitize-recover=undefined already;
    # halt_on_error says the same for the runtime.
    # The re-entrancy tests run on their own small stacks here too: ASan's
    # redzones make frames larger, and the module's C stack check must still
    # refuse before the stack runs out.
    set(TOLVANE_SANITIZE_LUA_ENV
      "LD_PRELOAD=${TOLVANE_ASAN_RUNTIME}"
      "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:exitcode=66:allocator_may_return_null=1"
      "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
  else()
    message(WARNING "TOLVANE_SANITIZE with ${CMAKE_CXX_COMPILER_ID}: the Lua tests get no sanitizer "
                    "runtime to preload (only GCC's shared libasan is set up); use g++ for make test-asan")
  endif()
endif()

set(TOLVANE_LSAN_FLAT_BUFFERS "${CMAKE_CURRENT_LIST_DIR}/../tests/sanitize/lsan-flat-buffers.supp")
get_filename_component(TOLVANE_LSAN_FLAT_BUFFERS "${TOLVANE_LSAN_FLAT_BUFFERS}" ABSOLUTE)

function(tolvane_sanitize_lua_test test interpreter)
  if(NOT TOLVANE_SANITIZE_LUA_ENV)
    return()
  endif()
  set(env ${TOLVANE_SANITIZE_LUA_ENV})
  if(interpreter STREQUAL "lua5.1" OR "FLAT_BUFFERS_KEPT" IN_LIST ARGN)
    list(APPEND env "LSAN_OPTIONS=suppressions=${TOLVANE_LSAN_FLAT_BUFFERS}:print_suppressions=0")
  else()
    list(APPEND env "LSAN_OPTIONS=print_suppressions=0")
  endif()
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${env})
endfunction()
