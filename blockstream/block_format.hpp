// Every wire fact of the block stream, in one place: the type byte and its
// accessors, the number widths, the string and count limits, the line codes
// of the stream error, the depth limits with the messages they feed, the
// family's other messages, and the stack slots of each function. The
// encoder, the decoder and the inspector's table (tolvane_format.lua, which
// tools/tolvane_format.cpp writes into the build folder from these headers)
// take these facts from here; what only tunes the encoder or the decoder
// stands beside its code.
#pragma once

#include <cstdint>

// The chain: blocks of this many payload bytes, and the longest stream that
// the length word (and the writer's total) may count. The word is read as
// an unsigned 32-bit number: one above BLK_STREAM_MAX was never written by
// an encoder and is refused (BLK_LINE_LENGTH_WORD); below 4, a decoder reads
// no values.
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
// Whole numbers in this range take an integer width (the 4-byte one is
// signed); every other number is a double.
constexpr double BLK_NUM_INT_LOWEST = -2147483648.0;
constexpr double BLK_NUM_INT_HIGHEST = 2147483647.0;
// The widest field that follows a type byte: a double.
constexpr int BLK_FIELD_MAX = 1 + BLK_NUM_REAL;

// Strings: up to this length the parameter is the length; longer ones carry
// a length field of BLK_LONG_WIDTH_WORD or BLK_LONG_WIDTH_DWORD bytes.
constexpr int BLK_SHORT_STRING_MAX = 31;
constexpr int BLK_LONG_WIDTH_WORD = 2;
constexpr int BLK_LONG_WIDTH_DWORD = 4;
constexpr uint32_t BLK_LONG_WORD_MAX = 65535;
// A light userdata is its address in this many bytes.
constexpr int BLK_ADDRESS_BYTES = 4;

// Tables: an array count below BLK_COUNT_FOLLOWS is the parameter; from it
// on, the count follows as a number value. A nil key ends the hash part.
constexpr int BLK_COUNT_FOLLOWS = 31;
// Counts that follow are truncated toward zero to signed 32 bits; outside
// that range (and NaN) they are refused with BLK_LINE_COUNT.
constexpr double BLK_COUNT_LOWEST = -2147483648.0;
constexpr double BLK_COUNT_BEYOND = 2147483648.0;

// Line codes of "Invalid serialize stream %d (line:%d)": each names the one
// check of the decoder that malformed bytes failed. They are not line
// numbers of any file: they are message codes, frozen, which callers and the
// inspector match; a new check takes a new code, an old one never changes.
constexpr int BLK_LINE_NUM_BYTE = 447;        // width 1: the byte is missing
constexpr int BLK_LINE_NUM_WORD = 454;        // width 2: fewer than 2 bytes
constexpr int BLK_LINE_NUM_DWORD = 461;       // width 4: fewer than 4 bytes
constexpr int BLK_LINE_NUM_REAL = 468;        // width 8: fewer than 8 bytes
constexpr int BLK_LINE_NUM_WIDTH = 472;       // a width other than 0, 1, 2, 4, 8
constexpr int BLK_LINE_USERDATA = 482;        // fewer than 4 bytes of address
constexpr int BLK_LINE_COUNT = 506;           // the count after 0xFE: missing, not a number, out of range
constexpr int BLK_LINE_LONG_WORD = 550;       // fewer than 2 bytes of length
constexpr int BLK_LINE_LONG_WIDTH = 555;      // a long string's width other than 2, 4
constexpr int BLK_LINE_LONG_DWORD = 559;      // fewer than 4 bytes of length
constexpr int BLK_LINE_STRING_BYTES = 565;    // a string's bytes fewer than its length
constexpr int BLK_LINE_TABLE_ENDS = 577;      // no type byte left inside a table
constexpr int BLK_LINE_NO_VALUE_IN_TABLE = 583;  // type code 7 inside a table
constexpr int BLK_LINE_LENGTH_WORD = 589;     // a length word above BLK_STREAM_MAX (serialize, dump, append: or below 4)
#define BLK_MSG_STREAM "Invalid serialize stream %d (line:%d)"

// Depth: pack and append write tables nested up to BLK_DEPTH_LIMIT levels
// below the top (33 in all); the decoder reads up to BLK_DECODE_DEPTH_LIMIT.
constexpr int BLK_DEPTH_LIMIT = 32;
constexpr int BLK_DECODE_DEPTH_LIMIT = 64;
#define BLK_MSG_ENCODE_DEPTH "serialize can't pack too depth table"
#define BLK_MSG_DECODE_DEPTH "serialize stream nested too deep (limit is %d levels)"

// The other messages of the family, by function.
#define BLK_MSG_UNSUPPORTED "Unsupport type %s to serialize"
#define BLK_MSG_ADDRESS "light userdata address does not fit in 4 bytes"
#define BLK_MSG_TOO_LONG "serialize stream too long (limit is 2147483647 bytes)"
#define BLK_MSG_NO_BLOCK "not enough memory for a block"
#define BLK_MSG_ENCODE_STACK "stack overflow (cannot grow the Lua stack to serialize)"
#define BLK_MSG_NO_CHAIN "dump null pointer"
#define BLK_MSG_NO_FLAT "not enough memory for a flat buffer of %d bytes"
#define BLK_MSG_UNPACK_ARG "Need a block to unpack"
#define BLK_MSG_DESERIALIZE_ARG "deserialize null pointer"
#define BLK_MSG_DECODE_STACK "stack overflow (cannot grow the Lua stack to deserialize)"
#define BLK_MSG_NO_SCRATCH "not enough memory for a string of %d bytes"

// Stack slots, function by function. Every function but pack takes its
// handle, a chain or a flat buffer, as argument 1.
constexpr int BLK_ARG_HANDLE = 1;
constexpr int BLK_PACK_FIRST_VALUE = 1;
constexpr int BLK_APPEND_FIRST_VALUE = 2;
// unpack's upvalue behind the one every function has
// (tlv::C_STACK_MESSAGE_UPVALUE): its private inner function. The inner
// function's two arguments are the decoder's record, the high and low 32
// bits of its address as two numbers.
constexpr int BLK_UNPACK_INNER_UPVALUE = 2;
constexpr int BLK_INNER_ARGS = 2;
constexpr int BLK_INNER_RECORD_HIGH = 1;
constexpr int BLK_INNER_RECORD_LOW = 2;
//
// pack:
//   1 to n  the values (BLK_PACK_FIRST_VALUE on)
//   then    the encoder's walk: a key and a value for each open frame
//           (BLK_ENCODE_STACK, block_encoder.cpp, makes room for them up
//           front); the chain's handle once every value is written
//
// append:
//   1       the chain (BLK_ARG_HANDLE), or any other value for a new one
//   2 to n  the values (BLK_APPEND_FIRST_VALUE on); then as pack
//
// serialize, dump:
//   1       the chain; serialize pushes the flat buffer and its length
//
// deserialize:
//   1       the flat buffer; the stack is then cleared
//   1 on    the top-level values, pushed in order. While a top-level table
//           is read, above the values before it: the key cache's
//           BLK_KEY_CACHE_SLOTS slots (block_decoder.hpp), when the table
//           has a cache; then its frames, outermost first: a gathered
//           frame's values, or a frame filled in place's table and the key
//           waiting for its value. The finished table is the next value, in
//           the first cache slot when there is a cache, whose other slots
//           are dropped.
//
// unpack:
//   1       the chain; the stack is then cleared. A chain of at most
//           BLK_UNPACK_COPY_BYTES is copied, freed and decoded as
//           deserialize decodes. For a longer one:
//   1       the inner function (upvalue BLK_UNPACK_INNER_UPVALUE)
//   2, 3    its arguments (BLK_INNER_ARGS), called protected; its results
//           are unpack's
//
// unpack's inner function:
//   1, 2    the record's address (BLK_INNER_RECORD_HIGH, BLK_INNER_RECORD_LOW);
//           the stack is then cleared, and the decoder pushes as for
//           deserialize
static_assert(BLK_APPEND_FIRST_VALUE == BLK_ARG_HANDLE + 1, "append's values follow its chain");
static_assert(BLK_INNER_ARGS == BLK_INNER_RECORD_LOW, "the inner function takes the two halves of the address");

// Errors carry the position of the Lua function that called the library
// function, as luaL_error gives it: one level up, and two from unpack's
// inner function (one up is unpack, a C function, which has no position).
constexpr int BLK_CALLER_LEVEL = 1;
constexpr int BLK_INNER_CALLER_LEVEL = 2;
