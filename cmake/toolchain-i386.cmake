# Cross build for i386: little-endian and 32-bit, run directly on an x86-64
# machine (its 32-bit C and C++ run-time libraries come from libc6-i386 and
# lib32stdc++6). scripts/cross-test.sh adds the target's Lua 5.1 and
# GoogleTest, built or unpacked into the build folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Where Debian's packages for the target keep Lua's library and multiarch
# header, for cmake/TolvaneLua.cmake under TOLVANE_LUA_ROOT.
set(TOLVANE_LUA_MULTIARCH i386-linux-gnu)
