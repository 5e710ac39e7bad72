// The block stream decoder's record, which unpack and deserialize hold in
// their frames, and its entry points.
#pragma once

#include <cstdint>

#include "lua.hpp"
#include "block_chain.hpp"
#include "block_format.hpp"
#include "block_stream.hpp"

// Keys repeat: real data names a few keys thousands of times. Inside a
// top-level table the decoder keeps the last short key string of each of a
// few hash classes in stack slots of the call, and pushes a key that matches
// one byte for byte with lua_pushvalue, where lua_pushlstring would hash it
// and look it up again. A cached key's bytes are copied into its entry (they
// outlive the block they were read from), where they are compared a word at
// a time without a call.
constexpr int BLK_KEY_CACHE_BITS = 5;
constexpr int BLK_KEY_CACHE_SLOTS = 1 << BLK_KEY_CACHE_BITS;
// The longest short key rounded up to whole 8-byte words.
constexpr int BLK_CACHED_KEY_BYTES = (BLK_SHORT_STRING_MAX + 8) / 8 * 8;

struct BlockCachedKey {
    uint32_t length;  // 0 for an empty entry: no cached key is empty
    // The key's bytes; those past length are the stream's or zero, never unwritten.
    unsigned char bytes[BLK_CACHED_KEY_BYTES];
};

// The decoder reads through a window: the next stream bytes that lie in one
// piece (the rest of a flat buffer, or of the current block), taken with one
// bounds test each. The reader itself is brought up to date only when the
// window runs out and when the decoder is released; an error counts the
// bytes left from the window.
struct BlockDecoder {
    BlockReader reader;
    const unsigned char *base;  // where the window began: reader's position
    const unsigned char *cursor;  // the next unread byte
    const unsigned char *end;   // one past the window
    BlockCall call;               // holds the reader and the scratch area
    bool word_refused;          // the length word is above the longest stream
    int key_slots;              // the first cache slot, or 0 when there is no cache
    uint8_t look_failures;      // flat: counts ahead in a row that found a table among the pairs
    uint8_t look_skipped;       // flat: gathered tables not counted since
    BlockCachedKey keys[BLK_KEY_CACHE_SLOTS];
};

// unpack copies a chain of up to this many stream bytes, length word
// included, into its frame and frees it before a byte is decoded: an error
// raised while the copy is decoded then has nothing left to free, and the
// chain needs no protected call, whose cost weighs most on small chains.
// Larger chains are read in place, freed block by block, under the protected
// call.
constexpr uint32_t BLK_UNPACK_COPY_BYTES = 4 * BLK_PAYLOAD_BYTES;

// Opens the decoder on a chain (which it consumes) or on a flat buffer.
void blk_decoder_open_chain(BlockDecoder *d, BlockNode *head, int caller_level);
void blk_decoder_open_flat(BlockDecoder *d, const unsigned char *flat, int caller_level);
// Decodes every top-level value onto a cleared stack and returns their count;
// a refused length word is the stream error before any byte is read.
int blk_decode_all(lua_State *L, BlockDecoder *d);
// Frees what the decoder still holds: the rest of a chain, the scratch area.
void blk_decoder_release(BlockDecoder *d);
