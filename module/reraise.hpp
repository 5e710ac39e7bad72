// Raising again an error that an inner protected call caught, with the
// status it came with, as far as the interpreter lets a C function do so.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

#include "lua.hpp"

namespace tlv {

// LuaJIT exports luaJIT_setmode and PUC Lua does not; one build of the module
// loads into both, so the host is asked when it matters.
inline bool host_is_luajit() { return dlsym(RTLD_DEFAULT, "luaJIT_setmode") != nullptr; }

// The error object on the stack top goes on with `status`. lua_error always
// raises LUA_ERRRUN, so a memory error is raised anew: under PUC Lua a
// userdata no allocator can give raises LUA_ERRMEM with the interpreter's
// own "not enough memory". LuaJIT refuses such a request with a run-time
// error instead, so there the error keeps its message and becomes a run-time
// error (the manual says so).
[[noreturn]] inline void reraise(lua_State *L, int status) {
    if (status == LUA_ERRMEM && !host_is_luajit()) {
        lua_settop(L, -2);
        lua_newuserdata(L, SIZE_MAX / 2);
    }
    lua_error(L);
    __builtin_unreachable();
}

}  // namespace tlv
