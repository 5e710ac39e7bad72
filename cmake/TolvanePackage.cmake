# The install rules of the tree, `cmake --install` (and `make install`):
#
#   <TOLVANE_LUA_CMODULE_DIR>/Tolvane.so     the module
#   <includedir>/tolvane.h                   the header for hosts
#   <libdir>/libtolvane.a                    the static library (TOLVANE_STATIC)
#   <libdir>/cmake/Tolvane/                  TolvaneConfig.cmake, its version file and the
#                                            targets: find_package(Tolvane CONFIG) gives
#                                            Tolvane::static, Tolvane::headers, Tolvane::module
#                                            (TOLVANE_PACKAGE_FILES)
#   <libdir>/pkgconfig/tolvane.pc            pkg-config (TOLVANE_PACKAGE_FILES and TOLVANE_STATIC)
#   <TOLVANE_BIN_DIR>/tolvane-inspect        the inspector, and its table in
#   <TOLVANE_LUA_DIR>/tolvane_format.lua
#
# The version of the package files is the project's, read from the header.
# tolvane.pc and the installed inspector name folders, and `cmake --install
# --prefix P` picks the prefix only when it runs: both are written then
# (cmake/tolvane_install_time.cmake), the rest is the usual export.
include_guard(GLOBAL)
include(CMakePackageConfigHelpers)

set(TOLVANE_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Tolvane")

set(tolvane_exported Tolvane tolvane_headers)
if(TOLVANE_STATIC)
  list(APPEND tolvane_exported tolvane_static)
endif()
install(TARGETS ${tolvane_exported} EXPORT TolvaneTargets
        LIBRARY DESTINATION ${TOLVANE_LUA_CMODULE_DIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/include/tolvane.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TOLVANE_PACKAGE_FILES)
  install(EXPORT TolvaneTargets NAMESPACE Tolvane:: FILE TolvaneTargets.cmake
          DESTINATION ${TOLVANE_CMAKE_PACKAGE_DIR})
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TolvaneConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/package/TolvaneConfig.cmake
    INSTALL_DESTINATION ${TOLVANE_CMAKE_PACKAGE_DIR})
  # 1.x for a host that asks for 1.0: a new major release is one that breaks.
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/package/TolvaneConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/TolvaneConfig.cmake
                ${CMAKE_CURRENT_BINARY_DIR}/package/TolvaneConfigVersion.cmake
          DESTINATION ${TOLVANE_CMAKE_PACKAGE_DIR})
endif()

# The files that name install folders, written at install time.
set(tolvane_install_time "")
foreach(var TOLVANE_LUA_CMODULE_DIR TOLVANE_BIN_DIR TOLVANE_LUA_DIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR
            TOLVANE_STATIC TOLVANE_PACKAGE_FILES PROJECT_VERSION)
  string(APPEND tolvane_install_time "set(TOLVANE_AT_${var} [==[${${var}}]==])\n")
endforeach()
string(APPEND tolvane_install_time
  "set(TOLVANE_AT_STAGING [==[${CMAKE_CURRENT_BINARY_DIR}/package/install-time]==])\n"
  "set(TOLVANE_AT_PC_TEMPLATE [==[${CMAKE_CURRENT_LIST_DIR}/tolvane.pc.in]==])\n"
  "set(TOLVANE_AT_INSPECTOR [==[${CMAKE_CURRENT_SOURCE_DIR}/tools/tolvane-inspect.lua]==])\n"
  "set(TOLVANE_AT_DL_LIBS [==[${CMAKE_DL_LIBS}]==])\n")
if(TARGET tolvane_inspector)
  string(APPEND tolvane_install_time "set(TOLVANE_AT_WITH_INSPECTOR ON)\n")
  install(FILES ${TOLVANE_INSPECTOR_DIR}/tolvane_format.lua DESTINATION ${TOLVANE_LUA_DIR})
endif()
string(APPEND tolvane_install_time "include([==[${CMAKE_CURRENT_LIST_DIR}/tolvane_install_time.cmake]==])\n")
install(CODE "${tolvane_install_time}")
