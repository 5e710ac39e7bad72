// The marshal decoder: one marshal string's value onto the Lua stack.
// mar_decode and mar_clone (marshal_functions.cpp) drive it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lua.hpp"
#include "marshal_buffer.hpp"
#include "marshal_stream.hpp"

// A run of bytes being decoded: the string behind its magic byte, or one body.
struct MarshalRegion {
    const unsigned char *start;
    uint32_t length;
    uint32_t position;  // the next unread byte; never above length
};

// What the body of a frame stands for once it is read.
enum MarshalFrameKind : int {
    MAR_FRAME_TABLE = 0,      // the table itself
    MAR_FRAME_FUNCTION = 1,   // the upvalues of the function below it
    MAR_FRAME_PERSISTED = 2,  // the wrapper whose closure rebuilds the object
};

// Where a frame's pairs stopped at an object: what the frame does with the
// object once it is whole, which a reference is at once and any other object
// once its own body is read.
enum MarshalDecodeResume : int {
    MAR_DECODE_RESUME_PAIR = 0,     // nothing pending: the next pair
    MAR_DECODE_RESUME_VALUE = 1,    // the object is a key: its value comes next
    MAR_DECODE_RESUME_RAWSET = 2,   // the object is a value: store the pair
    MAR_DECODE_RESUME_RAWSETI = 3,  // the object is the value of an integer key
};

// One open body of the walk, which keeps these in place of recursing.
struct MarshalDecodeFrame {
    MarshalRegion body;
    uint32_t number;  // a persisted object's reference number
    MarshalFrameKind kind;
    MarshalDecodeResume resume;
    int key;          // the integer key of MAR_DECODE_RESUME_RAWSETI
};

// The first frames live in the call's record; a deeper string moves them to a
// userdata at the walk's own stack slot, where the collector owns them.
constexpr int MAR_DECODE_FRAMES_IN_CALL = 8;

// Keys repeat: real data names a few keys thousands of times. A call keeps
// the last short key string of each of a few hash classes in stack slots of
// its own, and pushes a key that matches one byte for byte with
// lua_pushvalue, where lua_pushlstring would hash it and look it up again.
constexpr int MAR_KEY_CACHE_BITS = 5;
constexpr int MAR_KEY_CACHE_SLOTS = 1 << MAR_KEY_CACHE_BITS;
constexpr uint32_t MAR_KEY_CACHE_LONGEST = 32;
// Setting the cache up costs about what a few dozen keys save, so a string
// shorter than this decodes without one.
constexpr size_t MAR_KEY_CACHE_FROM = 4096;

// A cached key: where its bytes lie in the string being decoded, which lives
// for the whole call. An empty entry has length 0, which no cached key has.
struct MarshalCachedKey {
    const unsigned char *bytes;
    uint32_t length;
};

// A small string's objects cost no table: the first ones are held in stack
// slots of the call.
constexpr uint32_t MAR_DECODE_OBJECT_SLOTS = 8;

struct MarshalDecoder {
    MarshalBuffer *held;  // mar_clone's encoding, let go before a raise; or NULL
    uint32_t next_number;  // the reference number the next object takes
    // Reference numbers 1 to `constants` are the constants, read from their
    // table. The stream's first MAR_DECODE_OBJECT_SLOTS objects are held in
    // stack slots from object_slot on; the rest in the reference table, the
    // first of them at index 1. `rebuilt` marks the slots whose object a
    // persisted object's closure made (the table marks its own at -index).
    uint32_t constants;
    int object_slot;
    uint32_t rebuilt;
    int references;  // the reference table's size to start with
    bool reference_table;  // made at MAR_SLOT_REFERENCES
    int depth;            // bodies open
    MarshalDecodeFrame *frames;  // `local_frames`, or the userdata at walk_slot
    int frame_capacity;
    int walk_slot;
    int key_slots;  // the first of MAR_KEY_CACHE_SLOTS stack slots, or 0 for no cache
    int strings_slot;  // mar_clone: the table of its strings (marshal_clone.hpp); else 0
    MarshalCachedKey keys[MAR_KEY_CACHE_SLOTS];
    MarshalDecodeFrame local_frames[MAR_DECODE_FRAMES_IN_CALL];
};

// Every way in which a marshal string is malformed, one line each: what the
// check refuses and the message it raises. Every one is raised through
// mar_read_error; the limits (MAR_MSG_DECODE_DEPTH, MAR_MSG_DECODE_STACK)
// are refusals of another kind, raised where they are checked.
enum MarshalDecodeFault : int {
    MAR_FAULT_EMPTY,          // "bad header": a string of no bytes at all
    MAR_FAULT_MAGIC,          // "bad magic": a first byte other than MAR_HEADER_MAGIC
    MAR_FAULT_SHORT,          // "bad code": a field, string or body that reaches past its region
    MAR_FAULT_TAG,            // "bad code": the tag of a light userdata, or a tag past MAR_TAG_LAST
    MAR_FAULT_TABLE_SUBTAG,   // "bad encoded data": a table sub-tag neither reference, inline nor persisted
    MAR_FAULT_CHUNK,          // the loader's own message: a function's chunk that lua_load refuses
    MAR_FAULT_UPVALUE_KEY,    // "bad code": an upvalue table's key that is not a number
    MAR_FAULT_UPVALUE_RANGE,  // "bad code": an upvalue key outside 1 .. MAR_UPVALUE_INDEX_LIMIT
    MAR_FAULT_UPVALUE_NAME,   // "bad code": an upvalue key that is not whole or names no upvalue
    MAR_FAULT_CONSTANTS,      // MAR_MSG_CONSTANTS: a reference to an object of another type than its tag's
    MAR_FAULT_CONSTANTS_ARGUMENT,  // MAR_MSG_BAD_CONSTANTS_DECODE: constants that are neither a table nor nil
};

// Raises the error of `fault` through mar_raise, which lets go of the
// decoder's held buffer first: every refusal of a string comes here, as
// every one of PUC Lua's loader goes through its error(S, why). For
// MAR_FAULT_CHUNK the loader's error is on the stack top and goes on with its
// `status`; MAR_FAULT_CONSTANTS names the reference's number, the type found
// and the type its tag wants. The test build notes the fault, so that a test
// sees which check refused a string whose message others share.
[[noreturn]] void mar_read_error(lua_State *L, const MarshalDecoder *D, MarshalDecodeFault fault, int status = 0,
                                 int number = 0, const char *found = nullptr, const char *wanted = nullptr);

#ifdef TOLVANE_FAULT_INJECTION
void tlv_test_note_decode_fault(int fault);
#endif

// mar_decode: decodes the string of `length` bytes (argument 1) with the
// constants of argument 2, checked here (nil or absent for none, else a
// table). The slots of the walk are those of marshal_format.hpp.
void mar_decode_string(lua_State *L, const unsigned char *string, size_t length);

// mar_clone: decodes an encoding that the call made, whose magic byte is
// its own, with the constants at MAR_SLOT_CONSTANTS: MAR_SLOT_REFERENCES
// becomes the reference table once the object slots are full (presized for
// the part of `references` numbers they do not hold); `held` is the buffer
// the bytes lie in, let go before any raise, and `strings_slot` the slot of
// the clone's table of strings. The walk's slot and the object slots are
// pushed, then the value above them (mar_decode also keeps a key cache's
// MAR_KEY_CACHE_SLOTS slots for a string of MAR_KEY_CACHE_FROM bytes or
// more; the layouts are in marshal_format.hpp).
void mar_decode_bytes(lua_State *L, const unsigned char *string, size_t length, int references,
                      MarshalBuffer *held, int strings_slot);
