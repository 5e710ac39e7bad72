// The block stream family as Lua sees it: the six library functions (their
// arguments, the call into the encoder, decoder or chain code, the results)
// and the family's one raise.
#include <cstdarg>
#include <cstdio>

#include "../module/functions.hpp"
#include "../module/heap.hpp"
#include "../module/light_userdata.hpp"
#include "../module/reraise.hpp"
#include "block_chain.hpp"
#include "block_format.hpp"
#include "block_stream.hpp"

void blk_call_release(BlkCall *call) {
    if (call->writer != nullptr) blk_chain_free(call->writer);
    if (call->reader != nullptr) blk_reader_release(call->reader);
    if (call->scratch != nullptr) {
        tlv::heap_free(call->scratch);
        call->scratch = nullptr;
        call->scratch_size = 0;
    }
}

void blk_raise(lua_State *L, BlkCall *call, const char *format, ...) {
    blk_call_release(call);
    luaL_where(L, call->caller_level);
    std::va_list args;
    va_start(args, format);
    lua_pushvfstring(L, format, args);
    va_end(args);
    lua_concat(L, 2);
    lua_error(L);
    __builtin_unreachable();
}

int blk_pack(lua_State *L) {
    lua_pushlightuserdata(L, blk_encode_values(L, nullptr, BLK_PACK_FIRST_VALUE));
    return 1;
}

// Argument 1 that is no userdata starts a new chain and is not encoded.
int blk_append(lua_State *L) {
    auto *head = static_cast<BlockNode *>(lua_touserdata(L, BLK_ARG_HANDLE));
    lua_pushlightuserdata(L, blk_encode_values(L, head, BLK_APPEND_FIRST_VALUE));
    return 1;
}

int blk_serialize(lua_State *L) {
    BlkCall call = blk_call(BLK_CALLER_LEVEL);
    auto *head = static_cast<const BlockNode *>(lua_touserdata(L, BLK_ARG_HANDLE));
    if (head == nullptr) blk_raise(L, &call, BLK_MSG_NO_CHAIN);
    int32_t length;
    unsigned char *flat = blk_chain_flatten(head, &length);
    if (flat == nullptr) blk_raise(L, &call, BLK_MSG_NO_FLAT, static_cast<int>(length));
    int status = tlv::prepare_address(L, flat, head);
    if (status != 0) {
        tlv::heap_free(flat);
        tlv::reraise(L, status);
    }
    lua_pushlightuserdata(L, flat);
    lua_pushinteger(L, length);
    return 2;
}

int blk_dump(lua_State *L) {
    BlkCall call = blk_call(BLK_CALLER_LEVEL);
    auto *head = static_cast<const BlockNode *>(lua_touserdata(L, BLK_ARG_HANDLE));
    if (head == nullptr) blk_raise(L, &call, BLK_MSG_NO_CHAIN);
    blk_chain_print(head, stdout);
    return 0;
}

namespace {

// unpack decodes under a protected call of itself. Before that call nothing
// may allocate, or a memory error would lose the chain, so the inner call is
// told apart without a new object: the running function is at hand, the
// decoder's address goes as two numbers, and the marker is the chain's own
// address plus one, a light userdata that no Lua code can make and that lies
// in the memory of the handle it came with (see module/light_userdata.hpp).
void *blk_unpack_marker(const BlockNode *head) {
    return const_cast<char *>(reinterpret_cast<const char *>(head) + 1);
}

bool blk_is_inner_call(lua_State *L) {
    if (lua_gettop(L) != BLK_INNER_ARGS || lua_type(L, BLK_INNER_MARKER) != LUA_TLIGHTUSERDATA ||
        lua_type(L, BLK_INNER_RECORD_HIGH) != LUA_TNUMBER)
        return false;
    // Chains are blocks from malloc: one plus an aligned address is odd.
    return (reinterpret_cast<uintptr_t>(lua_touserdata(L, BLK_INNER_MARKER)) & 1) != 0;
}

}  // namespace

int blk_unpack(lua_State *L) {
    if (blk_is_inner_call(L)) {
        auto high = static_cast<uint64_t>(lua_tonumber(L, BLK_INNER_RECORD_HIGH));
        auto low = static_cast<uint64_t>(lua_tonumber(L, BLK_INNER_RECORD_LOW));
        auto *d = reinterpret_cast<BlockDecoder *>(static_cast<uintptr_t>(high << 32 | low));
        lua_settop(L, 0);
        return blk_decode_all(L, d);
    }
    auto *head = static_cast<BlockNode *>(lua_touserdata(L, BLK_ARG_HANDLE));
    if (head == nullptr) {
        BlkCall call = blk_call(BLK_CALLER_LEVEL);
        blk_raise(L, &call, BLK_MSG_UNPACK_ARG);
    }
    lua_settop(L, 0);
    BlockDecoder d;
    blk_decoder_open_chain(&d, head, BLK_INNER_CALLER_LEVEL);
    // Errors the runtime raises by itself (a NaN key, memory exhausted) come
    // back here, so the rest of the chain is freed before they go on, with
    // the status they came with.
    lua_Debug running;
    lua_getstack(L, 0, &running);
    lua_getinfo(L, "f", &running);
    auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&d));
    lua_pushnumber(L, static_cast<lua_Number>(address >> 32));
    lua_pushnumber(L, static_cast<lua_Number>(address & 0xFFFFFFFFu));
    lua_pushlightuserdata(L, blk_unpack_marker(head));
    int status = lua_pcall(L, BLK_INNER_ARGS, LUA_MULTRET, 0);
    blk_decoder_release(&d);
    if (status != 0) tlv::reraise(L, status);
    return lua_gettop(L);
}

// A flat buffer is only read and the decoder holds nothing of its own in
// flat mode, so an error can leave at once.
int blk_deserialize(lua_State *L) {
    auto *flat = static_cast<const unsigned char *>(lua_touserdata(L, BLK_ARG_HANDLE));
    if (flat == nullptr) {
        BlkCall call = blk_call(BLK_CALLER_LEVEL);
        blk_raise(L, &call, BLK_MSG_DESERIALIZE_ARG);
    }
    lua_settop(L, 0);
    BlockDecoder d;
    blk_decoder_open_flat(&d, flat, BLK_CALLER_LEVEL);
    return blk_decode_all(L, &d);
}
