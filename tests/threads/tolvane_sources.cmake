# TOLVANE_SOURCES, as absolute paths, read from the list that the root
# project builds the module from, so that a host built here compiles exactly
# the module's sources. TOLVANE_ROOT is the source tree's root.
get_filename_component(TOLVANE_ROOT "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)

set(TOLVANE_SOURCES)
file(GLOB _tolvane_cmake_files "${TOLVANE_ROOT}/CMakeLists.txt" "${TOLVANE_ROOT}/cmake/*.cmake")
foreach(_file ${_tolvane_cmake_files})
  file(READ "${_file}" _text)
  if(_text MATCHES "set\\(TOLVANE_SOURCES([^)]*)\\)")
    string(REGEX REPLACE "#[^\n]*" "" _list "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "[ \t\r\n]+" ";" _list "${_list}")
    foreach(_source ${_list})
      if(_source)
        list(APPEND TOLVANE_SOURCES "${TOLVANE_ROOT}/${_source}")
      endif()
    endforeach()
    break()
  endif()
endforeach()
if(NOT TOLVANE_SOURCES)
  message(FATAL_ERROR "no set(TOLVANE_SOURCES ...) found in ${TOLVANE_ROOT}")
endif()
