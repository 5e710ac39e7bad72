// Marshal stream decoder and deep copy: mar_decode and mar_clone.
#include "../module/functions.hpp"
#include "marshal_buffer.hpp"

int mar_decode(lua_State *L) { return luaL_error(L, "mar_decode is not implemented yet"); }

int mar_clone(lua_State *L) { return luaL_error(L, "mar_clone is not implemented yet"); }
