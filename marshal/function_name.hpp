// The name of a C function for the encoder's refusal of it.
#pragma once

#include <cstddef>

#include "lua.hpp"

// Room for a name like "string.format"; a longer one is cut.
constexpr size_t MAR_FUNCTION_NAME_BYTES = 128;

// Writes into `name` what scripts call the function at `index`: "print",
// "math.floor", as a field of a table of package.loaded (a global first,
// then the shortest), or "?" when it is in none of them. The name is the
// caller's own copy, so that it needs nothing of the Lua stack when the
// message is raised. Leaves the stack as it found it.
void mar_c_function_name(lua_State *L, int index, char *name, size_t size);
