#!/bin/sh
# include/tolvane.h in the dialects hosts compile it in: C89 (Lua 5.1's
# own), C99, C11, and C++98, C++11 and C++17, each with -Wall -Wextra
# -pedantic -Werror, under every compiler given (gcc and g++ by default).
# Each build of tests/header/header_check.c runs, checking the helpers.
#   sh scripts/check-header.sh SOURCE_ROOT WORK_DIR [C_COMPILER CXX_COMPILER]...
set -eu
root=$1
work=$2
shift 2
[ $# -gt 0 ] || set -- cc c++
mkdir -p "$work"
failed=0
while [ $# -ge 2 ]; do
  cc=$1
  cxx=$2
  shift 2
  for dialect in c89 ansi c99 c11 c++98 c++11 c++17; do
    case $dialect in
      c89|c99|c11) compiler=$cc; flags="-std=$dialect -x c" ;;
      ansi) compiler=$cc; flags="-ansi -x c" ;;
      *) compiler=$cxx; flags="-std=$dialect -x c++" ;;
    esac
    exe="$work/header-$(basename "$compiler")-$dialect"
    if ! "$compiler" $flags -Wall -Wextra -pedantic -Werror -I"$root/include" \
         "$root/tests/header/header_check.c" -o "$exe"; then
      echo "FAIL tolvane.h does not compile with $compiler $flags"
      failed=1
    elif ! "$exe"; then
      echo "FAIL tolvane.h's helpers with $compiler $flags"
      failed=1
    else
      echo "ok   $compiler $flags"
    fi
  done
done
exit $failed
