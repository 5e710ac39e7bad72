// The nine library functions, each defined by the stream family it belongs to.
#pragma once

#include "lua.hpp"

int blk_pack(lua_State *L);
// unpack is registered as a closure over its private inner function.
int blk_unpack(lua_State *L);
int blk_unpack_inner(lua_State *L);
int blk_append(lua_State *L);
int blk_serialize(lua_State *L);
int blk_deserialize(lua_State *L);
int blk_dump(lua_State *L);
int mar_encode(lua_State *L);
int mar_decode(lua_State *L);
int mar_clone(lua_State *L);
