// What the parts of the marshal family share: its one raise, which every
// error of the encoder, the decoder and the clone goes through. (The
// decoder's refusals of a malformed string reach it through their own
// funnel, mar_read_error in marshal_decoder.hpp.)
#pragma once

#include "lua.hpp"
#include "marshal_buffer.hpp"

// The one way the marshal family raises: frees the heap block of the buffer
// the call holds (the encoding being written, or the one mar_clone decodes;
// NULL when there is none), then raises the formatted message with the
// caller's position in front, as luaL_error would from the library function.
[[noreturn]] void mar_raise(lua_State *L, MarshalBuffer *held, const char *format, ...);
// The same for an error that a protected step (a chunk load) left on the
// stack top: it goes on with its own message and, where the interpreter
// allows, its status.
[[noreturn]] void mar_raise_caught(lua_State *L, MarshalBuffer *held, int status);
