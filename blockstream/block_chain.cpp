// Block chain cursors, and the flat copy and printout of a whole chain that
// serialize and dump hand out.
#include "block_chain.hpp"

#include <cstddef>

#include "../common/heap.hpp"
#include "../common/little_endian.hpp"

// Stream bytes are written into linked blocks and taken out again, in place where one block holds
// them. A writer reserves the length word as the first stream bytes, appends at the last block and
// stores the real total only in blk_writer_finish, which must run before a reader,
// blk_chain_flatten or blk_chain_print trusts that word. A chain reader owns its blocks and frees
// them as it moves on, while the gather, flatten and print walks leave the chain intact.
static_assert(offsetof(BlockNode, payload) == sizeof(BlockNode *),
              "BlockNode is a link followed by the payload");

BlockNode *blk_node_new() {
    auto *node = static_cast<BlockNode *>(tlv::heap_malloc(sizeof(BlockNode)));
    // The null link ends every walk over the chain, so it is set before the block can be linked;
    // the payload stays unset.
    if (node != nullptr) node->next = nullptr;
    return node;
}

uint32_t blk_length_word(const unsigned char *first4) { return tlv::le_load_u32(first4); }

// The payload bytes of the block that follows `before` stream bytes: all
// of them, or what is left of the longest stream.
static int32_t blk_writer_limit(int32_t before) {
    return BLK_STREAM_MAX - before < BLK_PAYLOAD_BYTES ? BLK_STREAM_MAX - before : BLK_PAYLOAD_BYTES;
}

bool blk_writer_open(BlockWriter *w, BlockNode *head) {
    w->status = tlv::WRITE_OK;
    if (head == nullptr) {
        BlockNode *node = blk_node_new();
        w->head = node;
        w->current = node;
        w->before = 0;
        w->offset = 0;
        w->limit = blk_writer_limit(0);
        if (node == nullptr) {
            w->status = tlv::WRITE_NO_MEMORY;
            return false;
        }
        // Reserve the length word; it is filled in by blk_writer_finish.
        static const unsigned char zero[BLK_LENGTH_WORD_BYTES] = {};
        return blk_writer_put(w, zero, BLK_LENGTH_WORD_BYTES);
    }
    w->head = head;
    auto total = static_cast<int32_t>(blk_length_word(head->payload));
    int32_t before = 0;
    BlockNode *node = head;
    while (node->next != nullptr) {
        node = node->next;
        before += BLK_PAYLOAD_BYTES;
    }
    w->current = node;
    w->before = before;
    w->offset = total - before;
    w->limit = blk_writer_limit(before);
    return true;
}

// Links a new block behind the current one, which is full, and writes on in
// it.
static bool blk_writer_next_block(BlockWriter *w) {
    BlockNode *node = blk_node_new();
    if (node == nullptr) {
        w->status = tlv::WRITE_NO_MEMORY;
        return false;
    }
    w->current->next = node;
    w->current = node;
    // Must precede the reset of offset, or the bytes of the block being left would drop out of the
    // total.
    w->before += w->offset;
    w->offset = 0;
    w->limit = blk_writer_limit(w->before);
    return true;
}

bool blk_writer_put_slow(BlockWriter *w, const unsigned char *src, int32_t n) {
    if (n > BLK_STREAM_MAX - blk_writer_total(w)) {
        w->status = tlv::WRITE_TOO_LONG;
        return false;
    }
    int32_t fit = w->limit - w->offset;
    if (n > fit) {
        std::memcpy(w->current->payload + w->offset, src, static_cast<size_t>(fit));
        src += fit;
        n -= fit;
        w->offset = w->limit;
        if (!blk_writer_next_block(w)) return false;
        // Within the longest stream, a write goes on past a block only when
        // that block takes all 128 bytes.
        while (n > w->limit) {
            std::memcpy(w->current->payload, src, BLK_PAYLOAD_BYTES);
            src += BLK_PAYLOAD_BYTES;
            n -= BLK_PAYLOAD_BYTES;
            w->offset = BLK_PAYLOAD_BYTES;
            if (!blk_writer_next_block(w)) return false;
        }
    }
    std::memcpy(w->current->payload + w->offset, src, static_cast<size_t>(n));
    w->offset += n;
    return true;
}

BlockNode *blk_writer_finish(BlockWriter *w) {
    // The total is taken before the cursor is rewound. Appending afterwards needs blk_writer_open
    // again, since offset 0 is where the length word lies.
    tlv::le_store_u32(w->head->payload, static_cast<uint32_t>(blk_writer_total(w)));
    w->current = w->head;
    w->before = 0;
    w->offset = 0;
    w->limit = blk_writer_limit(0);
    return w->head;
}

void blk_chain_release(BlockNode *node) {
    while (node != nullptr) {
        // The link is read before the free, which ends the node's life.
        BlockNode *next = node->next;
        tlv::heap_free(node);
        node = next;
    }
}

void blk_chain_free(BlockWriter *w) {
    blk_chain_release(w->head);
    w->head = nullptr;
    w->current = nullptr;
    w->before = 0;
    w->offset = 0;
    w->limit = 0;
}

// The value bytes behind the word into *left; false, with none, for a word
// above the longest stream.
static bool blk_reader_value_bytes(uint32_t word, uint32_t *left) {
    *left = 0;
    if (word > static_cast<uint32_t>(BLK_STREAM_MAX)) return false;
    // A word smaller than its own size leaves no value bytes but is still accepted; a word of 10
    // leaves 6.
    if (word >= static_cast<uint32_t>(BLK_LENGTH_WORD_BYTES)) *left = word - BLK_LENGTH_WORD_BYTES;
    return true;
}

bool blk_reader_open_chain(BlockReader *r, BlockNode *head) {
    r->flat = nullptr;
    // Set even when the word is refused, so blk_reader_release can still free the chain.
    r->current = head;
    r->offset = BLK_LENGTH_WORD_BYTES;
    return blk_reader_value_bytes(blk_length_word(head->payload), &r->left);
}

bool blk_reader_open_flat(BlockReader *r, const unsigned char *flat) {
    r->flat = flat;
    r->current = nullptr;
    r->offset = BLK_LENGTH_WORD_BYTES;
    return blk_reader_value_bytes(blk_length_word(flat), &r->left);
}

// Frees the block read to its end and reads on in the next.
static void blk_reader_next_block(BlockReader *r) {
    BlockNode *next = r->current->next;
    tlv::heap_free(r->current);
    r->current = next;
    r->offset = 0;
}

const unsigned char *blk_reader_take_slow(BlockReader *r, unsigned char *scratch, uint32_t n) {
    // Only chain mode reaches here, with n <= left.
    if (r->offset == BLK_PAYLOAD_BYTES) blk_reader_next_block(r);
    if (r->offset + n <= BLK_PAYLOAD_BYTES) {
        const unsigned char *p = r->current->payload + r->offset;
        r->offset += n;
        r->left -= n;
        return p;
    }
    uint32_t first = BLK_PAYLOAD_BYTES - r->offset;
    std::memcpy(scratch, r->current->payload + r->offset, first);
    r->left -= first;
    n -= first;
    unsigned char *to = scratch + first;
    blk_reader_next_block(r);
    while (n >= BLK_PAYLOAD_BYTES) {
        std::memcpy(to, r->current->payload, BLK_PAYLOAD_BYTES);
        to += BLK_PAYLOAD_BYTES;
        r->left -= BLK_PAYLOAD_BYTES;
        n -= BLK_PAYLOAD_BYTES;
        blk_reader_next_block(r);
    }
    if (n > 0) std::memcpy(to, r->current->payload, n);
    r->left -= n;
    r->offset = n;
    return scratch;
}

void blk_reader_release(BlockReader *r) {
    // A flat buffer is not the reader's to free.
    if (r->flat != nullptr) return;
    blk_chain_release(r->current);
    r->current = nullptr;
    r->left = 0;
    r->offset = 0;
}

void blk_chain_gather(const BlockNode *head, unsigned char *to, uint32_t n) {
    const BlockNode *node = head;
    // Stops with 1 to 128 bytes to go for any n above 0, so a chain ending in a full block is not
    // followed past its last link.
    while (n > static_cast<uint32_t>(BLK_PAYLOAD_BYTES)) {
        std::memcpy(to, node->payload, BLK_PAYLOAD_BYTES);
        to += BLK_PAYLOAD_BYTES;
        n -= BLK_PAYLOAD_BYTES;
        node = node->next;
    }
    std::memcpy(to, node->payload, n);
}

unsigned char *blk_chain_flatten(const BlockNode *head, int32_t *length) {
    *length = static_cast<int32_t>(blk_length_word(head->payload));
    auto *flat = static_cast<unsigned char *>(tlv::heap_malloc(static_cast<size_t>(static_cast<uint32_t>(*length))));
    if (flat == nullptr) return nullptr;
    blk_chain_gather(head, flat, static_cast<uint32_t>(*length));
    tlv::le_store_u32(flat, static_cast<uint32_t>(*length));
    return flat;
}

void blk_chain_print(const BlockNode *head, std::FILE *out) {
    constexpr int head_values = BLK_PAYLOAD_BYTES - BLK_LENGTH_WORD_BYTES;
    int m = static_cast<int>(blk_length_word(head->payload)) - BLK_LENGTH_WORD_BYTES;
    std::fprintf(out, "Len = %d\n", m);
    int first = m < head_values ? m : head_values;
    for (int i = 0; i < first; ++i) std::fprintf(out, "%02x ", head->payload[BLK_LENGTH_WORD_BYTES + i]);
    const BlockNode *node = head;
    // The head block shares its space with the length word and holds 124 values. For m = 300 that
    // leaves r = 176: 128 from the second block, 48 from the third.
    for (int r = m - head_values; r > 0; r -= BLK_PAYLOAD_BYTES) {
        node = node->next;
        int count = r < BLK_PAYLOAD_BYTES ? r : BLK_PAYLOAD_BYTES;
        for (int i = 0; i < count; ++i) std::fprintf(out, "%02x ", node->payload[i]);
    }
    std::fprintf(out, "\n");
}
