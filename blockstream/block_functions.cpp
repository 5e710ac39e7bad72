// The block stream family as Lua sees it: the six library functions, their
// arguments, the call into the encoder, decoder or chain code, and their
// results.
#include <cstdio>

#include "../common/c_stack.hpp"
#include "block_functions.hpp"
#include "../common/heap.hpp"
#include "../common/raise.hpp"
#include "block_chain.hpp"
#include "block_decoder.hpp"
#include "block_encoder.hpp"
#include "block_format.hpp"
#include "block_stream.hpp"
#include "light_userdata.hpp"

namespace {

// The handle in argument 1, or NULL. Only a light userdata is a handle: a
// full userdata is an object of Lua's own, whose memory holds no chain.
inline void *blk_handle(lua_State *L) {
    return lua_type(L, BLK_ARG_HANDLE) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, BLK_ARG_HANDLE) : nullptr;
}

// A chain whose length word no writer leaves is refused before it is
// followed; it is not the call's to release.
inline void blk_check_chain_word(lua_State *L, BlockCall *call, const BlockNode *head) {
    if (!blk_chain_word_fits(blk_length_word(head->payload)))
        blk_raise(L, call, BLK_MSG_STREAM, 0, BLK_LINE_LENGTH_WORD);
}

// The chain handle in argument 1 of serialize and dump.
inline const BlockNode *blk_chain_arg(lua_State *L, BlockCall *call) {
    auto *head = static_cast<const BlockNode *>(blk_handle(L));
    if (head == nullptr) blk_raise(L, call, BLK_MSG_NO_CHAIN);
    blk_check_chain_word(L, call, head);
    return head;
}

}  // namespace

int blk_pack(lua_State *L) {
    tlv::check_c_stack(L);
    lua_pushlightuserdata(L, blk_encode_values(L, nullptr, BLK_PACK_FIRST_VALUE));
    return 1;
}

// Argument 1 that is not a handle starts a new chain and is not encoded.
int blk_append(lua_State *L) {
    tlv::check_c_stack(L);
    auto *head = static_cast<BlockNode *>(blk_handle(L));
    if (head != nullptr) {
        BlockCall call = blk_call(BLK_CALLER_LEVEL);
        blk_check_chain_word(L, &call, head);
    }
    lua_pushlightuserdata(L, blk_encode_values(L, head, BLK_APPEND_FIRST_VALUE));
    return 1;
}

int blk_serialize(lua_State *L) {
    tlv::check_c_stack(L);
    BlockCall call = blk_call(BLK_CALLER_LEVEL);
    const BlockNode *head = blk_chain_arg(L, &call);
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
    tlv::check_c_stack(L);
    BlockCall call = blk_call(BLK_CALLER_LEVEL);
    blk_chain_print(blk_chain_arg(L, &call), stdout);
    return 0;
}

// The decoding half of unpack, run under its protected call. It is kept as
// an upvalue of unpack and nowhere else, so no argument list can reach it;
// the decoder's address comes as its high and low 32 bits, two numbers,
// which cost no allocation to push.
int blk_unpack_inner(lua_State *L) {
    auto high = static_cast<uint64_t>(lua_tonumber(L, BLK_INNER_RECORD_HIGH));
    auto low = static_cast<uint64_t>(lua_tonumber(L, BLK_INNER_RECORD_LOW));
    auto *d = reinterpret_cast<BlockDecoder *>(static_cast<uintptr_t>(high << 32 | low));
    lua_settop(L, 0);
    return blk_decode_all(L, d);
}

namespace {

// Decodes the copy of a chain's stream, at most BLK_UNPACK_COPY_BYTES long,
// as a flat buffer is decoded: the same bytes give the same values and the
// same errors, with the caller's position at level 1. A word below 4 holds
// no values, as in place.
__attribute__((noinline)) int blk_unpack_copy(lua_State *L, BlockNode *head, uint32_t word) {
    unsigned char copy[BLK_UNPACK_COPY_BYTES];
    blk_chain_gather(head, copy, word < static_cast<uint32_t>(BLK_LENGTH_WORD_BYTES) ? BLK_LENGTH_WORD_BYTES : word);
    blk_chain_release(head);
    lua_settop(L, 0);
    BlockDecoder d;
    blk_decoder_open_flat(&d, copy, BLK_CALLER_LEVEL);
    return blk_decode_all(L, &d);
}

}  // namespace

namespace {

// Decodes a chain too long to copy in place, under a protected call. The
// decoder's record is in this frame, reserved only once unpack's check has
// passed.
__attribute__((noinline)) int blk_unpack_in_place(lua_State *L, BlockNode *head) {
    lua_settop(L, 0);
    BlockDecoder d;
    blk_decoder_open_chain(&d, head, BLK_INNER_CALLER_LEVEL);
    // Errors the runtime raises by itself (a NaN key, memory exhausted) come
    // back here, so the rest of the chain is freed before they go on, with
    // the status they came with. Nothing before the call allocates, or a
    // memory error would lose the chain.
    auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&d));
    lua_pushvalue(L, lua_upvalueindex(BLK_UNPACK_INNER_UPVALUE));
    lua_pushnumber(L, static_cast<lua_Number>(address >> 32));
    lua_pushnumber(L, static_cast<lua_Number>(address & 0xFFFFFFFFu));
    int status = lua_pcall(L, BLK_INNER_ARGS, LUA_MULTRET, 0);
    blk_decoder_release(&d);
    if (status != 0) tlv::reraise(L, status);
    return lua_gettop(L);
}

// A flat buffer is only read and the decoder holds nothing of its own in
// flat mode, so an error can leave at once.
__attribute__((noinline)) int blk_deserialize_work(lua_State *L, const unsigned char *flat) {
    lua_settop(L, 0);
    BlockDecoder d;
    blk_decoder_open_flat(&d, flat, BLK_CALLER_LEVEL);
    return blk_decode_all(L, &d);
}

}  // namespace

// unpack consumes its chain whatever the outcome, a refusal for the C
// stack included.
int blk_unpack(lua_State *L) {
    auto *head = static_cast<BlockNode *>(blk_handle(L));
    tlv::CStackRoom room = tlv::c_stack_room();
    if (__builtin_expect(room != tlv::C_STACK_ROOM, 0)) {
        if (head != nullptr) blk_chain_release(head);
        tlv::refuse_c_stack(L, room);
    }
    if (head == nullptr) {
        BlockCall call = blk_call(BLK_CALLER_LEVEL);
        blk_raise(L, &call, BLK_MSG_UNPACK_ARG);
    }
    uint32_t word = blk_length_word(head->payload);
    if (word <= BLK_UNPACK_COPY_BYTES) return blk_unpack_copy(L, head, word);
    return blk_unpack_in_place(L, head);
}

int blk_deserialize(lua_State *L) {
    tlv::check_c_stack(L);
    auto *flat = static_cast<const unsigned char *>(blk_handle(L));
    if (flat == nullptr) {
        BlockCall call = blk_call(BLK_CALLER_LEVEL);
        blk_raise(L, &call, BLK_MSG_DESERIALIZE_ARG);
    }
    return blk_deserialize_work(L, flat);
}
