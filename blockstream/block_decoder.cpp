// Block stream decoder: unpack and deserialize.
#include "../module/functions.hpp"
#include "block_chain.hpp"
#include "block_format.hpp"

int blk_unpack(lua_State *L) { return luaL_error(L, "unpack is not implemented yet"); }

int blk_deserialize(lua_State *L) { return luaL_error(L, "deserialize is not implemented yet"); }
