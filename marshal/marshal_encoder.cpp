// Marshal stream encoder: mar_encode.
#include "../module/functions.hpp"
#include "marshal_buffer.hpp"

int mar_encode(lua_State *L) { return luaL_error(L, "mar_encode is not implemented yet"); }
