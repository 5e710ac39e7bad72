// How both stream families raise: their own messages as luaL_error would,
// and an error that an inner protected call caught, again, with the status
// it came with, as far as the interpreter lets a C function do so.
#pragma once

#include <dlfcn.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "lua.hpp"

namespace tlv {

// The raise pushes the position and the message before it joins them.
constexpr int RAISE_SLOTS = 2;

// Pushes the formatted message (lua_pushfstring's formats) with the
// position of the Lua function `level` calls up in front, as luaL_error
// gives it from a library function at level 1; lua_error then raises it.
// The frame may have used up its room: it is made first, or, where the
// interpreter refuses more (a frame at its limit of slots), the topmost
// values are dropped, as a raise leaves every value of the frame dead. So a
// string argument of the format must not be one that lives only there.
inline void push_message(lua_State *L, int level, const char *format, va_list args) {
    if (!lua_checkstack(L, RAISE_SLOTS)) lua_settop(L, -RAISE_SLOTS - 1);
    luaL_where(L, level);
    lua_pushvfstring(L, format, args);
    lua_concat(L, 2);
}

// LuaJIT exports luaJIT_setmode and PUC Lua does not; one build of the module
// loads into both, so the host is asked when it matters.
inline bool host_is_luajit() { return dlsym(RTLD_DEFAULT, "luaJIT_setmode") != nullptr; }

// A memory error as PUC Lua raises one: a userdata no allocator can give.
// The interpreter replaces the message with its own "not enough memory" and
// calls no error handler for it.
[[noreturn]] inline void raise_memory_error(lua_State *L) {
    lua_newuserdata(L, SIZE_MAX / 2);
    lua_error(L);  // an allocator that granted the request
    __builtin_unreachable();
}

// The error object on the stack top goes on with `status`. lua_error always
// raises LUA_ERRRUN, so a memory error is raised anew: under PUC Lua a
// userdata no allocator can give raises LUA_ERRMEM with the interpreter's
// own "not enough memory". LuaJIT refuses such a request with a run-time
// error instead, so there the error keeps its message and becomes a run-time
// error (the manual says so).
[[noreturn]] inline void reraise(lua_State *L, int status) {
    if (status == LUA_ERRMEM && !host_is_luajit()) {
        lua_settop(L, -2);
        raise_memory_error(L);
    }
    lua_error(L);
    __builtin_unreachable();
}

}  // namespace tlv
