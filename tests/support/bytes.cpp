/*
 * Turns values into the byte layouts the tests exchange with the module, and back. Words are put
 * together with shifts, so the result does not depend on the machine's byte order. A stream starts
 * with a 4-byte length word that counts itself; it is either cut into linked blocks or kept in one
 * flat buffer. Memory handed out comes from a CHeap and must go back through the same one.
 */
#include "tests/support/bytes.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tlvsupport {

namespace {
void *c_allocate(size_t n) { return std::malloc(n); }
void c_release(void *p) { std::free(p); }
}  // namespace

const CHeap c_library_heap = {c_allocate, c_release};

// Digits pair up across whatever is skipped, so "0 a" gives the one byte 0x0a. A last digit
// without a partner adds no byte.
Bytes from_hex(const std::string &hex) {
    Bytes out;
    int nibbles = 0;
    unsigned value = 0;
    for (char c : hex) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else continue;
        value = value * 16 + static_cast<unsigned>(d);
        if (++nibbles == 2) {
            out.push_back(static_cast<uint8_t>(value));
            nibbles = 0;
            value = 0;
        }
    }
    return out;
}

std::string to_hex(const Bytes &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

uint32_t le_u16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

uint32_t le_u32(const uint8_t *p) {
    // Each byte is widened before its shift: a uint8_t promotes to int, and 0x80 << 24 does not
    // fit a signed 32-bit int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void put_le_u16(uint8_t *p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

void put_le_u32(uint8_t *p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

Bytes le_double(double value) {
    static_assert(sizeof(double) == sizeof(uint64_t), "IEEE 754 double expected");
    uint64_t bits;
    // memcpy reads the bit pattern without breaking the aliasing rules, as a cast pointer would.
    std::memcpy(&bits, &value, sizeof bits);
    Bytes out(8);
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
    return out;
}

bool read_file(const std::string &path, std::string *out) {
    FILE *f = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened leaves *out as it was; a read error further on leaves the part
    // read so far.
    if (f == nullptr) return false;
    out->clear();
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->append(chunk, n);
    // fread returns 0 at the end of the file and on an error alike. Only ferror tells them apart,
    // and it must be asked before fclose.
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

BlockNode *chain_from_bytes(const uint8_t *stream, size_t size, const CHeap &heap) {
    BlockNode *head = nullptr;
    // Points at the place where the next node belongs: first head, then the `next` of the last
    // node. The first block thus needs no special case.
    BlockNode **link = &head;
    size_t done = 0;
    // An empty stream still makes one block, as the encoder's first.
    do {
        auto *node = static_cast<BlockNode *>(heap.allocate(sizeof(BlockNode)));
        if (node == nullptr) {
            // Every linked node already has a null or valid `next`, so the partial chain can be
            // walked and freed.
            free_chain(head, heap);
            return nullptr;
        }
        node->next = nullptr;
        size_t take = size - done < BLK_PAYLOAD_BYTES ? size - done : BLK_PAYLOAD_BYTES;
        // An empty stream may come with a null pointer, which memcpy must not be given.
        if (take > 0) std::memcpy(node->payload, stream + done, take);
        done += take;
        *link = node;
        link = &node->next;
    } while (done < size);
    return head;
}

Bytes chain_bytes(const BlockNode *head) {
    // The length comes from the first block, so head must not be null. A chain that ends before
    // that length yields just the bytes it has.
    uint32_t length = le_u32(head->payload);
    Bytes out;
    const BlockNode *node = head;
    for (uint32_t done = 0; done < length && node != nullptr; done += BLK_PAYLOAD_BYTES) {
        uint32_t take = length - done < BLK_PAYLOAD_BYTES ? length - done : BLK_PAYLOAD_BYTES;
        out.insert(out.end(), node->payload, node->payload + take);
        node = node->next;
    }
    return out;
}

size_t chain_block_count(const BlockNode *head) {
    size_t k = 0;
    for (const BlockNode *node = head; node != nullptr; node = node->next) ++k;
    return k;
}

void free_chain(BlockNode *head, const CHeap &heap) {
    while (head != nullptr) {
        // Read before the release, since the node is gone afterwards.
        BlockNode *next = head->next;
        heap.release(head);
        head = next;
    }
}

unsigned char *flat_from_values(const uint8_t *values, size_t size, const CHeap &heap) {
    auto *flat = static_cast<unsigned char *>(heap.allocate(size + 4));
    if (flat == nullptr) return nullptr;
    // The stored length includes the word itself, which is what flat_bytes relies on when it
    // copies `length` bytes from the start.
    put_le_u32(flat, static_cast<uint32_t>(size + 4));
    if (size > 0) std::memcpy(flat + 4, values, size);
    return flat;
}

Bytes flat_bytes(const unsigned char *flat) {
    uint32_t length = le_u32(flat);
    return Bytes(flat, flat + length);
}

Bytes with_length_word(const Bytes &values) {
    Bytes out(values.size() + 4);
    put_le_u32(out.data(), static_cast<uint32_t>(out.size()));
    std::copy(values.begin(), values.end(), out.begin() + 4);
    return out;
}

}  // namespace tlvsupport
