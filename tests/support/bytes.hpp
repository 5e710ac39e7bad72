// Bytes for the test hosts: hex text, little-endian words written byte by
// byte, whole files, and the two layouts a host hands to the module (a chain
// of blocks, a flat buffer). Plain functions that raise nothing: a host may
// call them from a Lua C function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "blockstream/block_chain.hpp"

namespace tlvsupport {

using Bytes = std::vector<uint8_t>;

// The bytes of hex text; anything that is not a hex digit is skipped.
Bytes from_hex(const std::string &hex);
// "0a 01 ff": lower case, one blank between bytes.
std::string to_hex(const Bytes &bytes);

// Little-endian fields, byte by byte, written apart from the module's own
// helpers so that a test checks the module's bytes against another writer.
uint32_t le_u16(const uint8_t *p);
uint32_t le_u32(const uint8_t *p);
void put_le_u16(uint8_t *p, uint32_t value);
void put_le_u32(uint8_t *p, uint32_t value);
// The 8 bytes both streams write for a number: its IEEE 754 pattern, least
// significant byte first.
Bytes le_double(double value);

// The whole of a file, in binary; false when it cannot be read.
bool read_file(const std::string &path, std::string *out);

// How a host allocates what it hands to the module, and frees what comes
// back: the C library's malloc and free unless the host counts them.
struct CHeap {
    void *(*allocate)(size_t n);
    void (*release)(void *p);
};
extern const CHeap c_library_heap;

// `stream` (length word included) laid out block by block, as the encoder
// leaves a chain, or null (nothing left allocated) when the heap refuses.
BlockNode *chain_from_bytes(const uint8_t *stream, size_t size, const CHeap &heap = c_library_heap);
// The stream bytes of a chain, length word included, as far as the length
// word says.
Bytes chain_bytes(const BlockNode *head);
size_t chain_block_count(const BlockNode *head);
void free_chain(BlockNode *head, const CHeap &heap = c_library_heap);

// A flat buffer: `size` value bytes behind a length word (null when the heap
// refuses).
unsigned char *flat_from_values(const uint8_t *values, size_t size, const CHeap &heap = c_library_heap);
// The bytes of a flat buffer, as far as its length word says.
Bytes flat_bytes(const unsigned char *flat);
// A whole stream from value bytes: the length word is put in front.
Bytes with_length_word(const Bytes &values);

}  // namespace tlvsupport
