# Re-entrant encodes and decodes on small C stacks (tests/stack/), every
# case in child processes of each interpreter, on stacks of 256 KiB, 1 MiB
# and 2 MiB: deep values nested a few hundred times, and small values
# nested 20000 times. Label: stack.
# (One line each: scripts/apicheck-test.sh reads both lists.)
set(TOLVANE_STACK_CASES encode_hooks clone_hooks mixed_hooks decode_closures unpack_gc unpack_long_gc deserialize_gc encode_chain clone_chain decode_chain)
set(TOLVANE_STACK_KIBS 256 1024 2048)
foreach(interp LUA51_EXECUTABLE LUAJIT_EXECUTABLE)
  if(${interp})
    get_filename_component(interp_name ${${interp}} NAME)
    foreach(case ${TOLVANE_STACK_CASES})
      foreach(kib ${TOLVANE_STACK_KIBS})
        add_test(NAME stack/${interp_name}/${case}/${kib}k
                 COMMAND ${${interp}} ${CMAKE_CURRENT_LIST_DIR}/test_reentrancy.lua ${case} ${kib})
        set_tests_properties(stack/${interp_name}/${case}/${kib}k PROPERTIES LABELS stack
          ENVIRONMENT "LUA_CPATH=$<TARGET_FILE_DIR:Tolvane>/?.so;LUA_PATH=${TOLVANE_SUPPORT_LUA_PATH}")
        tolvane_sanitize_lua_test(stack/${interp_name}/${case}/${kib}k ${interp_name})
      endforeach()
    endforeach()
  endif()
endforeach()
