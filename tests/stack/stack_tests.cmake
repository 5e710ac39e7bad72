# Re-entrant encodes and decodes on a 1 MiB C stack (tests/stack/), every
# case in child processes of each interpreter. Label: stack.
set(TOLVANE_STACK_CASES encode_hooks clone_hooks mixed_hooks decode_closures unpack_gc deserialize_gc)
foreach(interp LUA51_EXECUTABLE LUAJIT_EXECUTABLE)
  if(${interp})
    get_filename_component(interp_name ${${interp}} NAME)
    foreach(case ${TOLVANE_STACK_CASES})
      add_test(NAME stack/${interp_name}/${case}
               COMMAND ${${interp}} ${CMAKE_CURRENT_LIST_DIR}/test_reentrancy.lua ${case})
      set_tests_properties(stack/${interp_name}/${case} PROPERTIES LABELS stack
        ENVIRONMENT "LUA_CPATH=$<TARGET_FILE_DIR:Tolvane>/?.so;;")
      tolvane_sanitize_lua_test(stack/${interp_name}/${case} ${interp_name})
    endforeach()
  endif()
endforeach()
