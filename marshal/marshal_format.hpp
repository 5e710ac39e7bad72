// Every wire fact of the marshal stream, in one place: the magic byte, the
// tags and sub-tags, the field widths and limits, the stack slots of a call,
// the depth limits with the messages they feed, and every fixed message. The
// encoder, the decoder, the clone and the inspector's table
// (tools/tolvane_format.lua) name these facts and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

// A marshal string is this byte, then exactly one encoded value.
constexpr unsigned char MAR_HEADER_MAGIC = 0x8E;

// A value is a tag byte, the Lua 5.1 type code of the value, then its
// payload. Light userdata and threads are never written; the decoder refuses
// MAR_TAG_LIGHTUSERDATA and tags past MAR_TAG_LAST and reads a thread as nil.
constexpr unsigned char MAR_TAG_NIL = 0;
constexpr unsigned char MAR_TAG_BOOLEAN = 1;
constexpr unsigned char MAR_TAG_LIGHTUSERDATA = 2;
constexpr unsigned char MAR_TAG_NUMBER = 3;
constexpr unsigned char MAR_TAG_STRING = 4;
constexpr unsigned char MAR_TAG_TABLE = 5;
constexpr unsigned char MAR_TAG_FUNCTION = 6;
constexpr unsigned char MAR_TAG_USERDATA = 7;
constexpr unsigned char MAR_TAG_THREAD = 8;
constexpr unsigned char MAR_TAG_LAST = MAR_TAG_THREAD;

// Tables, functions and userdata carry a sub-tag behind their tag.
constexpr unsigned char MAR_REFERENCE = 1;   // then a 4-byte reference number
constexpr unsigned char MAR_INLINE = 2;      // a body (tables), a chunk and an upvalue body (functions)
constexpr unsigned char MAR_PERSISTED = 3;   // a body of the wrapper table {f}

// Payload widths: a boolean's byte, a number's double, and the 4-byte fields
// (string lengths, body and chunk sizes, reference numbers).
constexpr size_t MAR_BOOLEAN_BYTES = 1;
constexpr size_t MAR_NUMBER_BYTES = 8;
constexpr size_t MAR_FIELD_BYTES = 4;
constexpr uint64_t MAR_FIELD_MAX = 0xFFFFFFFFu;
// The wrapper table's one key: its rebuilding function is at [1].
constexpr int MAR_WRAPPER_KEY = 1;
// Lua 5.1 and LuaJIT allow at most 60 upvalues; an upvalue key above this
// bound cannot name one, and is refused before it is converted to an int.
constexpr int MAR_UPVALUE_INDEX_LIMIT = 255;

// Absolute stack slots of mar_encode, mar_decode and mar_clone: the value (or
// the marshal string), the constants table (or nil), the reference table (the
// decoder's; the encoder's anchor table, which holds its hash at index 0),
// and the encoder's buffer holder.
constexpr int MAR_SLOT_VALUE = 1;
constexpr int MAR_SLOT_CONSTANTS = 2;
constexpr int MAR_SLOT_REFERENCES = 3;
constexpr int MAR_SLOT_HOLDER = 4;
constexpr int MAR_ANCHOR_HASH_INDEX = 0;
// Above those, each open body takes at most this many slots: the encoder's
// object copy, body table, key and value and what a lookup, registration or
// hook call pushes; the decoder's function, upvalue table and pending key,
// and two for a registration or the pair lua_next leaves.
constexpr int MAR_ENCODE_LEVEL_SLOTS = 8;
constexpr int MAR_DECODE_LEVEL_SLOTS = 5;

// Bodies (inline tables, wrapper tables, upvalue tables) that may be open at
// once; the decoder's bound is the same, so every string the encoder writes
// decodes.
constexpr int MAR_ENCODE_DEPTH_LIMIT = 256;
constexpr int MAR_DECODE_DEPTH_LIMIT = 256;
#define MAR_MSG_ENCODE_DEPTH "value too deep to encode (current limit is %d levels)"
#define MAR_MSG_DECODE_DEPTH "marshal string nested too deep (limit is %d levels)"

// The encoder's messages.
#define MAR_MSG_BAD_CONSTANTS_ENCODE "bad argument #2 to encode (expected table)"
#define MAR_MSG_TOO_LONG "buffer too long"
#define MAR_MSG_NO_MEMORY "Out of memory!"
#define MAR_MSG_BAD_TYPE "invalid value type (%s)"
#define MAR_MSG_PERSIST_RESULT "__persist must return a function"
#define MAR_MSG_C_FUNCTION "attempt to persist a C function '%s'"
#define MAR_MSG_USERDATA "attempt to encode userdata (no __persist hook)"
#define MAR_MSG_DUMP "unable to dump the function"
#define MAR_MSG_ENCODE_STACK "stack overflow (cannot grow the Lua stack to encode)"
// The decoder's messages.
#define MAR_MSG_BAD_HEADER "bad header"
#define MAR_MSG_BAD_MAGIC "bad magic"
#define MAR_MSG_BAD_CONSTANTS_DECODE "bad argument #2 to decode (expected table)"
#define MAR_MSG_BAD_CODE "bad code"
#define MAR_MSG_BAD_DATA "bad encoded data"
#define MAR_MSG_DECODE_STACK "stack overflow (cannot grow the Lua stack to decode)"
