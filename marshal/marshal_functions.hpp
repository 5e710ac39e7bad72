// The marshal stream's three library functions, which the module's entry
// registers (module/tolvane.cpp).
#pragma once

#include "lua.hpp"

int mar_encode(lua_State *L);
int mar_decode(lua_State *L);
int mar_clone(lua_State *L);
// The __gc of the encoder's buffer holder: the entry makes the holder's
// metatable once and gives it to mar_encode and mar_clone as an upvalue
// (MAR_HOLDER_META_UPVALUE).
int mar_holder_gc(lua_State *L);
