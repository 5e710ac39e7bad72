// The block stream family's one raise and the release of what a call
// holds, below the encoder and the decoder that raise through them.
#include "block_stream.hpp"

#include <cstdarg>

#include "../common/heap.hpp"
#include "../common/raise.hpp"

void blk_call_release(BlockCall *call) {
    if (call->writer != nullptr) blk_chain_free(call->writer);
    if (call->reader != nullptr) blk_reader_release(call->reader);
    if (call->scratch != nullptr) {
        tlv::heap_free(call->scratch);
        call->scratch = nullptr;
        call->scratch_size = 0;
    }
}

void blk_raise(lua_State *L, BlockCall *call, const char *format, ...) {
    blk_call_release(call);
    std::va_list args;
    va_start(args, format);
    tlv::push_message(L, call->caller_level, format, args);
    va_end(args);
    lua_error(L);
    __builtin_unreachable();
}
