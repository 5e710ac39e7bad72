// Every wire fact of the block stream, in one place: the type byte and its
// accessors, the number widths, the string and count limits, the line codes
// of the stream error, the depth limits with the messages they feed, and the
// stack slots a call holds. The encoder, the decoder and the inspector's
// table (tools/tolvane_format.lua) name these facts and nothing else.
#pragma once

#include <cstdint>

// The chain: blocks of this many payload bytes, and the longest stream that
// the signed 32-bit length word (and the writer's total) can count.
constexpr int BLK_PAYLOAD_BYTES = 128;
constexpr int32_t BLK_STREAM_MAX = INT32_MAX;
constexpr int BLK_LENGTH_WORD_BYTES = 4;

// The type byte: type code in bits 0 to 2, parameter in bits 3 to 7.
constexpr int BLK_TYPE_BITS = 3;
constexpr int BLK_TYPE_MASK = (1 << BLK_TYPE_BITS) - 1;
constexpr int BLK_PARAMETER_MAX = 31;

constexpr int BLK_NIL = 0;
constexpr int BLK_BOOLEAN = 1;
constexpr int BLK_NUMBER = 2;
constexpr int BLK_USERDATA = 3;
constexpr int BLK_SHORT_STRING = 4;
constexpr int BLK_LONG_STRING = 5;
constexpr int BLK_TABLE = 6;
// Never written; the decoder skips it at the top level and refuses it inside
// a table.
constexpr int BLK_TYPE_NONE = 7;

constexpr int blk_type_code(int type_byte) { return type_byte & BLK_TYPE_MASK; }
constexpr int blk_parameter(int type_byte) { return type_byte >> BLK_TYPE_BITS; }
constexpr unsigned char blk_type_byte(int type, int parameter) {
    return static_cast<unsigned char>(type | (parameter << BLK_TYPE_BITS));
}

// Number widths: the parameter of BLK_NUMBER is its payload's byte count.
constexpr int BLK_NUM_ZERO = 0;
constexpr int BLK_NUM_BYTE = 1;
constexpr int BLK_NUM_WORD = 2;
constexpr int BLK_NUM_DWORD = 4;
constexpr int BLK_NUM_REAL = 8;
constexpr int32_t BLK_NUM_BYTE_MAX = 255;
constexpr int32_t BLK_NUM_WORD_MAX = 65535;

// A light userdata is an address field of this many bytes.
constexpr int BLK_USERDATA_BYTES = 4;

// Strings: up to this length the parameter is the length; longer ones carry
// a length field of BLK_LONG_WIDTH_WORD or BLK_LONG_WIDTH_DWORD bytes.
constexpr int BLK_SHORT_STRING_MAX = 31;
constexpr int BLK_LONG_WIDTH_WORD = 2;
constexpr int BLK_LONG_WIDTH_DWORD = 4;
constexpr uint32_t BLK_LONG_WORD_MAX = 65535;

// Tables: an array count below BLK_COUNT_FOLLOWS is the parameter; from it
// on, the count follows as a number value. A nil key ends the hash part.
constexpr int BLK_COUNT_FOLLOWS = 31;
// Counts that follow are truncated toward zero to signed 32 bits; outside
// that range (and NaN) they are refused with BLK_LINE_COUNT.
constexpr double BLK_COUNT_LOWEST = -2147483648.0;
constexpr double BLK_COUNT_BEYOND = 2147483648.0;

// Line codes of "Invalid serialize stream %d (line:%d)": the fixed ones of
// the format's checks, then the two that are this decoder's own.
constexpr int BLK_LINE_NUM_BYTE = 447;        // width 1: the byte is missing
constexpr int BLK_LINE_NUM_WORD = 454;        // width 2: fewer than 2 bytes
constexpr int BLK_LINE_NUM_DWORD = 461;       // width 4: fewer than 4 bytes
constexpr int BLK_LINE_NUM_REAL = 468;        // width 8: fewer than 8 bytes
constexpr int BLK_LINE_NUM_WIDTH = 472;       // a width other than 0, 1, 2, 4, 8
constexpr int BLK_LINE_USERDATA = 482;        // fewer than 4 bytes of address
constexpr int BLK_LINE_COUNT = 506;           // the count after 0xFE: missing or not a number
constexpr int BLK_LINE_LONG_WORD = 550;       // fewer than 2 bytes of length
constexpr int BLK_LINE_LONG_WIDTH = 555;      // a long string's width other than 2, 4
constexpr int BLK_LINE_LONG_DWORD = 559;      // fewer than 4 bytes of length
constexpr int BLK_LINE_STRING_BYTES = 565;    // a string's bytes fewer than its length
constexpr int BLK_LINE_TABLE_ENDS = 577;      // no type byte left inside a table
constexpr int BLK_LINE_NO_VALUE_IN_TABLE = 583;  // type code 7 inside a table
#define BLK_MSG_STREAM "Invalid serialize stream %d (line:%d)"

// Depth: pack and append write tables nested up to BLK_DEPTH_LIMIT levels
// below the top (33 in all); the decoder reads up to BLK_DECODE_DEPTH_LIMIT.
constexpr int BLK_DEPTH_LIMIT = 32;
constexpr int BLK_DECODE_DEPTH_LIMIT = 64;
#define BLK_MSG_ENCODE_DEPTH "serialize can't pack too depth table"
#define BLK_MSG_DECODE_DEPTH "serialize stream nested too deep (limit is %d levels)"
