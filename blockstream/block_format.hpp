// The block stream value format: a type byte (type code in bits 0-2,
// parameter in bits 3-7) and its payload.
#pragma once

#include <cstdint>

constexpr int BLK_NIL = 0;
constexpr int BLK_BOOLEAN = 1;
constexpr int BLK_NUMBER = 2;
constexpr int BLK_USERDATA = 3;
constexpr int BLK_SHORT_STRING = 4;
constexpr int BLK_LONG_STRING = 5;
constexpr int BLK_TABLE = 6;

constexpr int BLK_NUM_ZERO = 0;
constexpr int BLK_NUM_BYTE = 1;
constexpr int BLK_NUM_WORD = 2;
constexpr int BLK_NUM_DWORD = 4;
constexpr int BLK_NUM_REAL = 8;

constexpr int BLK_COUNT_FOLLOWS = 31;
constexpr int BLK_DEPTH_LIMIT = 32;

constexpr unsigned char blk_type_byte(int type, int parameter) {
    return static_cast<unsigned char>(type | (parameter << 3));
}

// True when v is a whole number in the signed 32-bit range; the range is
// tested before the conversion so that no out-of-range value is converted.
inline bool blk_number_is_int32(double v, int32_t *out) {
    if (!(v >= -2147483648.0 && v <= 2147483647.0)) return false;
    int32_t i = static_cast<int32_t>(v);
    if (static_cast<double>(i) != v) return false;
    *out = i;
    return true;
}
