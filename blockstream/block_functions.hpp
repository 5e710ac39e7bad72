// The block stream's six library functions, which the module's entry
// registers (module/tolvane.cpp).
#pragma once

#include "lua.hpp"

int blk_pack(lua_State *L);
int blk_append(lua_State *L);
int blk_serialize(lua_State *L);
int blk_dump(lua_State *L);
int blk_unpack(lua_State *L);
int blk_deserialize(lua_State *L);
// unpack's private decoding half: the entry makes it an upvalue of unpack
// (BLK_UNPACK_INNER_UPVALUE), where no script can call it.
int blk_unpack_inner(lua_State *L);
