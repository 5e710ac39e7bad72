// Copies of the short strings that make up most keys and values, shared by
// both stream families.
#pragma once

#include <cstddef>
#include <cstring>

namespace tlv {

// Copies n bytes with a few fixed-width moves, which may overlap, in place of
// a call to memcpy when n is at most 32; longer runs go to memcpy.
inline void copy_short(unsigned char *to, const char *from, size_t n) {
    if (n > 32) {
        std::memcpy(to, from, n);
    } else if (n >= 16) {
        std::memcpy(to, from, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        to[0] = static_cast<unsigned char>(from[0]);
        to[n / 2] = static_cast<unsigned char>(from[n / 2]);
        to[n - 1] = static_cast<unsigned char>(from[n - 1]);
    }
}

}  // namespace tlv
