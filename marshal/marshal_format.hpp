// Every wire fact of the marshal stream, in one place: the magic byte, the
// tags and sub-tags, the field widths and limits, the stack slots of a call,
// the depth limits with the messages they feed, and every fixed message. The
// encoder, the decoder, the clone and the inspector's table
// (tolvane_format.lua, which tools/tolvane_format.cpp writes into the build
// folder from these headers) name these facts and nothing else.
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
// A number as it lies in a body, a key or a value: its tag and its double.
constexpr size_t MAR_NUMBER_FIELD = 1 + MAR_NUMBER_BYTES;
// The wrapper table's one key: its rebuilding function is at [1].
constexpr int MAR_WRAPPER_KEY = 1;
// Lua 5.1 and LuaJIT allow at most 60 upvalues; an upvalue key above this
// bound cannot name one, and is refused before it is converted to an int.
constexpr int MAR_UPVALUE_INDEX_LIMIT = 255;

// Absolute stack slots of the three calls. The first three are the same in
// each; above them the encoder and the decoder lay out their own, whose
// first slots are named here (mar_clone's lie one higher: its table of
// strings comes first); static_asserts beside the code that lays them out
// keep the names in step with the table below.
constexpr int MAR_SLOT_VALUE = 1;       // the value, or mar_decode's marshal string
constexpr int MAR_SLOT_CONSTANTS = 2;   // the constants table, or nil
constexpr int MAR_SLOT_REFERENCES = 3;  // the encoder's anchor table, or the decoder's reference table
constexpr int MAR_SLOT_HOLDER = 4;      // the encoder's buffer holder (mar_encode, mar_clone)
// mar_encode's and mar_clone's upvalue behind the C stack check's message
// (tlv::C_STACK_MESSAGE_UPVALUE): the metatable of the buffer's holder,
// whose __gc frees the heap block, made once when the module is loaded.
constexpr int MAR_HOLDER_META_UPVALUE = 2;
//
// The first anchor slot of mar_encode, its walk's slot (marshal_encoder.hpp
// holds MAR_ANCHOR_SLOTS anchors), and mar_decode's walk slot, behind which
// its first objects lie.
constexpr int MAR_SLOT_ENCODE_ANCHORS = 5;
constexpr int MAR_SLOT_ENCODE_WALK = 13;
constexpr int MAR_SLOT_DECODE_WALK = 4;
constexpr int MAR_SLOT_DECODE_OBJECTS = 5;
//
// mar_encode:
//   1  the value
//   2  the constants table, or nil
//   3  the anchor table: the objects past the first MAR_ANCHOR_SLOTS, from
//      index 1, and the hash of their addresses (a userdata) once
//      it outgrows the call's record; nil before. The result string takes
//      this slot at the end.
//   4  the holder: a userdata whose __gc frees the buffer's heap block; nil
//      while the buffer is in the call's record
//   5  to 12: the first objects met or listed as constants
//      (MAR_SLOT_ENCODE_ANCHORS on, MAR_ANCHOR_SLOTS of them), each held
//      until the call ends
//   13 the walk's frames (MAR_SLOT_ENCODE_WALK), once they outgrow the
//      call's record; nil before
//   14 the copy of the value that the walk writes, and above it the slots of
//      each open body (MAR_ENCODE_LEVEL_SLOTS, marshal_encoder.cpp)
//
// mar_decode:
//   1  the marshal string
//   2  the constants table, or nil: references 1 to #constants read it
//   3  the reference table: the string's objects past the first
//      MAR_DECODE_OBJECT_SLOTS (marshal_decoder.hpp), the first of them at 1;
//      nil until there is one
//   4  the walk's frames (MAR_SLOT_DECODE_WALK), once they outgrow the
//      call's record; nil before
//   5  to 12: the string's first objects, by their numbers
//      (MAR_SLOT_DECODE_OBJECTS on, MAR_DECODE_OBJECT_SLOTS of them)
//   13 to 44: the key cache (MAR_KEY_CACHE_SLOTS, marshal_decoder.hpp), for a
//      string of MAR_KEY_CACHE_FROM bytes or more; none for a shorter one
//   then the value, and above it the slots of each open body
//      (MAR_DECODE_LEVEL_SLOTS, marshal_decoder.cpp)
//
// mar_clone, which encodes and then decodes the encoding in place:
//   1  the value
//   2  the constants table, or nil
//   3  the encoder's anchor table, then the decoder's reference table
//   4  the encoder's holder, which keeps the encoding until the call ends
//   5  the strings the encoding passes by reference
//      (MAR_SLOT_CLONE_STRINGS, marshal_clone.hpp); nil before the first
//   6  to 13: the encoder's first objects; dropped once the encoding is
//      complete
//   14 the encoder's walk frames; dropped with them
//   then, from 6, the decoder's slots as in mar_decode from 4: its walk
//      frames, its objects, the clone and its open bodies (no key cache: the
//      encoding holds no string bytes)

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
// A reference whose tag (the type it was written as) is not the type of the
// object it lands on: the string was made with other constants, or none.
#define MAR_MSG_CONSTANTS "constants do not match: reference %d is a %s, the string wants a %s"
#define MAR_MSG_DECODE_STACK "stack overflow (cannot grow the Lua stack to decode)"
