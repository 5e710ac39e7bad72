// The thread's C stack as every library function sees it on entry. Hooks and
// rebuilding functions re-enter the module, and LuaJIT sets no limit on
// nested C calls: each function refuses to go deeper once the stack is
// nearly used up, with the error PUC Lua gives at its own limit.
#pragma once

#include <cstddef>

#include "lua.hpp"

#define TLV_MSG_C_STACK "C stack overflow"

namespace tlv {

// Every library function is a closure over the message, so that the last
// refusal can raise it without allocating (see refuse_c_stack).
constexpr int C_STACK_MESSAGE_UPVALUE = 1;

enum CStackRoom : int {
    C_STACK_ROOM = 0,  // room for a call, or a stack that is not the thread's
    C_STACK_LOW = 1,   // too little for a call
    C_STACK_SPENT = 2, // too little even to build a message
};

// The room a call must find on a stack of `stack_bytes`: a quarter of it,
// but never less than one level of the deepest wrap a script puts between
// two calls, nor more than the most any level takes. Below half of it a
// call is C_STACK_SPENT.
size_t c_stack_margin(size_t stack_bytes);

// How much of the running thread's stack is left; C_STACK_ROOM where the
// bounds are unknown, and on a stack that is not the thread's own (a host's
// fiber).
CStackRoom c_stack_room();

// The refusal of a call for `room` (not C_STACK_ROOM), out of line so that
// the entry that checks keeps a small frame. See c_stack.cpp.
[[noreturn]] void refuse_c_stack(lua_State *L, CStackRoom room);

// Refuses the call when the stack is nearly used up, first thing, while
// nothing is held. Every library function checks in a frame of its own and
// only then calls the function that does the work, whose frame may be large
// (the marshal encoder's record is 4.7 KB): a refusal must find the room the
// check measured.
inline void check_c_stack(lua_State *L) {
    CStackRoom room = c_stack_room();
    if (__builtin_expect(room != C_STACK_ROOM, 0)) refuse_c_stack(L, room);
}

}  // namespace tlv
