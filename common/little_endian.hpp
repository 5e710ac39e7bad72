// Little-endian field helpers shared by both stream families. Every multi-byte
// field is assembled byte by byte so the bytes are the same on any machine.
#pragma once

#include <cstdint>
#include <cstring>

namespace tlv {

inline void le_store_u16(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline void le_store_u32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline void le_store_u64(unsigned char *p, uint64_t v) {
    le_store_u32(p, static_cast<uint32_t>(v));
    le_store_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline uint32_t le_load_u16(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

inline uint32_t le_load_u32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t le_load_u64(const unsigned char *p) {
    return static_cast<uint64_t>(le_load_u32(p)) |
           (static_cast<uint64_t>(le_load_u32(p + 4)) << 32);
}

// Doubles travel as the IEEE 754 bit pattern, taken through a 64-bit integer
// so that the byte order of the machine never shows.
static_assert(sizeof(double) == 8, "IEEE 754 double expected");

inline void le_store_double(unsigned char *p, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    le_store_u64(p, bits);
}

inline double le_load_double(const unsigned char *p) {
    uint64_t bits = le_load_u64(p);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

}  // namespace tlv
