// The block chain: 128-byte blocks of stream bytes linked in order, the write
// cursor that appends to a chain, the read cursor that takes bytes out of a
// chain (freeing each block once passed) or out of a flat copy of it, and the
// flat copy and the printout of a whole chain. Plain C heap code, which
// never touches a Lua state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "../common/write_status.hpp"
#include "block_format.hpp"

struct BlockNode {
    BlockNode *next;
    unsigned char payload[BLK_PAYLOAD_BYTES];
};

// The writer tests one bound per write: `limit` is where the current block
// ends, or, in the block where the stream reaches BLK_STREAM_MAX, where the
// stream must end.
struct BlockWriter {
    BlockNode *head;
    BlockNode *current;  // always the last block of the chain
    int32_t offset;      // payload bytes used in current, 0 to limit
    int32_t limit;       // payload bytes current may take: 128, or fewer in the last block the stream can have
    int32_t before;      // stream bytes in the blocks before current, length word included
    int status;          // tlv::WriteStatus of the last failed write
};

// Stream bytes written, length word included.
inline int32_t blk_writer_total(const BlockWriter *w) { return w->before + w->offset; }

struct BlockReader {
    const unsigned char *flat;  // flat buffer, or NULL in chain mode
    BlockNode *current;         // chain mode: the block being read
    uint32_t left;              // stream bytes not yet read
    uint32_t offset;            // chain mode: position in current; flat: from the buffer start
};

BlockNode *blk_node_new();

// Starts a chain (head NULL) or reopens one for appending. False when the
// first block cannot be allocated.
bool blk_writer_open(BlockWriter *w, BlockNode *head);
bool blk_writer_put_slow(BlockWriter *w, const unsigned char *src, int32_t n);
BlockNode *blk_writer_finish(BlockWriter *w);
// Frees the block and every block after it.
void blk_chain_release(BlockNode *node);
void blk_chain_free(BlockWriter *w);

// Appends n >= 1 bytes. False on failure, with w->status saying why; the
// chain is then still whole and must be released with blk_chain_free.
inline bool blk_writer_put(BlockWriter *w, const void *src, int32_t n) {
    if (n <= w->limit - w->offset) {
        std::memcpy(w->current->payload + w->offset, src, static_cast<size_t>(n));
        w->offset += n;
        return true;
    }
    return blk_writer_put_slow(w, static_cast<const unsigned char *>(src), n);
}

// The fast path of blk_writer_put for a field built in place: when n >= 1 bytes
// fit in the current block (and in the stream's limit), takes them and
// returns where they go; else returns NULL, takes nothing, and the caller
// writes through blk_writer_put.
inline unsigned char *blk_writer_reserve(BlockWriter *w, int32_t n) {
    if (n > w->limit - w->offset) return nullptr;
    unsigned char *p = w->current->payload + w->offset;
    w->offset += n;
    return p;
}

// Open a reader behind the length word. False when the word is above
// BLK_STREAM_MAX: the reader then holds no bytes to read.
bool blk_reader_open_chain(BlockReader *r, BlockNode *head);
bool blk_reader_open_flat(BlockReader *r, const unsigned char *flat);
const unsigned char *blk_reader_take_slow(BlockReader *r, unsigned char *scratch, uint32_t n);
void blk_reader_release(BlockReader *r);

// Returns the n bytes, in place when they lie in one block or in a flat
// buffer, else gathered into scratch. NULL when fewer than n are left; then
// nothing is consumed. A returned pointer into a block is good until the next
// read or release.
inline const unsigned char *blk_reader_take(BlockReader *r, unsigned char *scratch, uint32_t n) {
    if (n > r->left) return nullptr;
    if (r->flat != nullptr) {
        const unsigned char *p = r->flat + r->offset;
        r->offset += n;
        r->left -= n;
        return p;
    }
    if (r->offset + n <= static_cast<uint32_t>(BLK_PAYLOAD_BYTES) && r->offset < static_cast<uint32_t>(BLK_PAYLOAD_BYTES)) {
        const unsigned char *p = r->current->payload + r->offset;
        r->offset += n;
        r->left -= n;
        return p;
    }
    return blk_reader_take_slow(r, scratch, n);
}

// The length word at the start of a chain's head block or of a flat buffer.
uint32_t blk_length_word(const unsigned char *first4);
// Whether a chain's length word is one that the writer leaves: the length
// word itself at least, BLK_STREAM_MAX at most.
inline bool blk_chain_word_fits(uint32_t word) {
    return word >= static_cast<uint32_t>(BLK_LENGTH_WORD_BYTES) && word <= static_cast<uint32_t>(BLK_STREAM_MAX);
}

// Copies the first n stream bytes of the chain (length word included), which
// must hold them, to `to`.
void blk_chain_gather(const BlockNode *head, unsigned char *to, uint32_t n);
// A flat copy of the whole chain (length word included) in one block of the
// module's heap, which then belongs to the host; *length is its size. NULL
// when the heap refuses the block, the chain being left as it is. The
// chain's length word must fit (blk_chain_word_fits).
unsigned char *blk_chain_flatten(const BlockNode *head, int32_t *length);
// Writes the line "Len = m" (m value bytes) and every value byte as two
// lowercase hex digits and a blank, then a newline.
void blk_chain_print(const BlockNode *head, std::FILE *out);
