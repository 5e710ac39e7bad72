// The hash class of a short key string, for the decoders' per-call key
// caches: the first, middle and last bytes and the length, mixed so that the
// few keys of a document rarely share a class.
#pragma once

#include <cstdint>

namespace tlv {

// `length` is at least 1; the class is below 1 << bits.
inline uint32_t key_class(const unsigned char *p, uint32_t length, int bits) {
    uint32_t mixed = p[0] ^ (p[length - 1] << 2) ^ (p[length >> 1] << 4) ^ (length << 1);
    return (mixed * 0x9E3779B1u) >> (32 - bits);
}

}  // namespace tlv
