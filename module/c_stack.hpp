// The thread's C stack as every library function sees it on entry. Hooks and
// rebuilding functions re-enter the module, and LuaJIT sets no limit on
// nested C calls: each function refuses to go deeper once the stack is
// nearly used up, with the error PUC Lua gives at its own limit.
#pragma once

#include "lua.hpp"

#define TLV_MSG_C_STACK "C stack overflow"

namespace tlv {

// Every library function is a closure over the message, so that the last
// refusal can raise it without allocating (see check_c_stack).
constexpr int C_STACK_MESSAGE_UPVALUE = 1;

enum CStackRoom : int {
    C_STACK_ROOM = 0,  // room for a call, or a stack that is not the thread's
    C_STACK_LOW = 1,   // too little for a call
    C_STACK_SPENT = 2, // too little even to build a message
};

// How much of the running thread's stack is left; C_STACK_ROOM where the
// bounds are unknown, and on a stack that is not the thread's own (a host's
// fiber).
CStackRoom c_stack_room();

// The refusal of a call for `room` (not C_STACK_ROOM): luaL_error's, with
// the caller's position. Building that message allocates, which may run a
// finalizer, which may call the module again from deeper still: that call,
// once even the message no longer fits, raises the one made in advance, as
// PUC Lua gives up on the message of an error in error handling.
[[noreturn]] inline void refuse_c_stack(lua_State *L, CStackRoom room) {
    if (room == C_STACK_LOW) luaL_error(L, TLV_MSG_C_STACK);
    lua_pushvalue(L, lua_upvalueindex(C_STACK_MESSAGE_UPVALUE));
    lua_error(L);
    __builtin_unreachable();
}

// Refuses the call when the stack is nearly used up, first thing, while
// nothing is held.
inline void check_c_stack(lua_State *L) {
    CStackRoom room = c_stack_room();
    if (__builtin_expect(room != C_STACK_ROOM, 0)) refuse_c_stack(L, room);
}

}  // namespace tlv
