# Cross build for s390x: big-endian and 64-bit, run under qemu-user.
# Debian's cross compiler and its sysroot; scripts/cross-test.sh adds the
# target's Lua 5.1 and GoogleTest, built or unpacked into the build folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Lets ctest and try_run start target programs too.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/s390x-linux-gnu)
# Where Debian's packages for the target keep Lua's library and multiarch
# header, for cmake/TolvaneLua.cmake under TOLVANE_LUA_ROOT.
set(TOLVANE_LUA_MULTIARCH s390x-linux-gnu)
