// What the parts of the block stream family share: the record of one call
// and the family's one raise.
#pragma once

#include <cstdint>

#include "lua.hpp"
#include "block_chain.hpp"
#include "block_format.hpp"

// One call of the family: what it holds that an error must release, and the
// stack level of the Lua caller whose position its errors carry.
struct BlockCall {
    BlockWriter *writer;     // pack, append: the chain being written
    BlockReader *reader;     // unpack, deserialize: the rest of a chain
    unsigned char *scratch;  // unpack: the heap area for strings crossing blocks
    uint32_t scratch_size;
    int caller_level;        // BLK_CALLER_LEVEL, or BLK_INNER_CALLER_LEVEL
};

inline BlockCall blk_call(int caller_level) { return BlockCall{nullptr, nullptr, nullptr, 0, caller_level}; }

// Frees what the record holds; may run more than once. A flat buffer is
// never touched.
void blk_call_release(BlockCall *call);

// Every error of the family: releases what the record holds, then raises the
// formatted message (lua_pushfstring's formats) with the caller's position in
// front, as luaL_error gives it from the function itself.
[[noreturn]] void blk_raise(lua_State *L, BlockCall *call, const char *format, ...);
