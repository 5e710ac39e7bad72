# Install-time half of cmake/TolvanePackage.cmake, run by `cmake --install`
# once CMAKE_INSTALL_PREFIX is the prefix it installs to (--prefix
# included): writes tolvane.pc and the inspector with the folders of this
# install, then installs them (file(INSTALL) adds DESTDIR and records them
# in install_manifest.txt). The TOLVANE_AT_* variables come from
# TolvanePackage.cmake.

# A folder of the install: an absolute one as it stands, a relative one
# under `base`. For the install itself the base is the prefix; for
# tolvane.pc it is the text ${prefix}, so that pkg-config's
# --define-variable=prefix=... moves every folder under it.
function(tolvane_dir_under out base dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${base}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

file(MAKE_DIRECTORY "${TOLVANE_AT_STAGING}")
tolvane_dir_under(tolvane_libdir "${CMAKE_INSTALL_PREFIX}" "${TOLVANE_AT_CMAKE_INSTALL_LIBDIR}")

if(TOLVANE_AT_TOLVANE_STATIC AND TOLVANE_AT_TOLVANE_PACKAGE_FILES)
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  tolvane_dir_under(libdir "\${prefix}" "${TOLVANE_AT_CMAKE_INSTALL_LIBDIR}")
  tolvane_dir_under(includedir "\${prefix}" "${TOLVANE_AT_CMAKE_INSTALL_INCLUDEDIR}")
  tolvane_dir_under(cmoddir "\${prefix}" "${TOLVANE_AT_TOLVANE_LUA_CMODULE_DIR}")
  tolvane_dir_under(lmoddir "\${prefix}" "${TOLVANE_AT_TOLVANE_LUA_DIR}")
  set(version "${TOLVANE_AT_PROJECT_VERSION}")
  # What the archive needs of the system beyond the C library itself, on
  # a glibc older than 2.34: dlsym and pthread_getattr_np.
  set(libs_private "-lpthread")
  foreach(lib ${TOLVANE_AT_DL_LIBS})
    string(PREPEND libs_private "-l${lib} ")
  endforeach()
  configure_file("${TOLVANE_AT_PC_TEMPLATE}" "${TOLVANE_AT_STAGING}/tolvane.pc" @ONLY)
  file(INSTALL DESTINATION "${tolvane_libdir}/pkgconfig" TYPE FILE FILES "${TOLVANE_AT_STAGING}/tolvane.pc")
endif()

if(TOLVANE_AT_WITH_INSPECTOR)
  tolvane_dir_under(bin "${CMAKE_INSTALL_PREFIX}" "${TOLVANE_AT_TOLVANE_BIN_DIR}")
  tolvane_dir_under(lua "${CMAKE_INSTALL_PREFIX}" "${TOLVANE_AT_TOLVANE_LUA_DIR}")
  file(RELATIVE_PATH relative "${bin}" "${lua}")
  file(READ "${TOLVANE_AT_INSPECTOR}" text)
  set(marker "local INSTALLED_FORMAT_DIRS = {}")
  string(FIND "${text}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${TOLVANE_AT_INSPECTOR} has no line \"${marker}\" to write the install's folders into")
  endif()
  string(REPLACE "${marker}" "local INSTALLED_FORMAT_DIRS = {[==[${relative}]==], [==[${lua}]==]}" text "${text}")
  file(WRITE "${TOLVANE_AT_STAGING}/tolvane-inspect" "${text}")
  file(INSTALL DESTINATION "${bin}" TYPE PROGRAM FILES "${TOLVANE_AT_STAGING}/tolvane-inspect")
endif()
