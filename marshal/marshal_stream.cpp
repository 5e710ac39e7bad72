// The marshal family's one raise.
#include "marshal_stream.hpp"

#include <cstdarg>

#include "../common/raise.hpp"

// The held buffer sits in its holder userdata, whose __gc would free it
// later; freeing it now gives the memory back at once, and the emptied
// record leaves the __gc nothing to do.
void mar_raise(lua_State *L, MarshalBuffer *held, const char *format, ...) {
    if (held != nullptr) mar_buffer_free(held);
    va_list args;
    va_start(args, format);
    tlv::push_message(L, 1, format, args);
    va_end(args);
    lua_error(L);
    __builtin_unreachable();
}

void mar_raise_caught(lua_State *L, MarshalBuffer *held, int status) {
    if (held != nullptr) mar_buffer_free(held);
    tlv::reraise(L, status);
}
