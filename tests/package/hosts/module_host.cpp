// The module host of module_host.c, compiled as C++: tolvane.h and the
// package's targets serve a C++ host the same way.
#include "module_host.c"
