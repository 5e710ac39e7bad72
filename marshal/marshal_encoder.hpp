// The marshal encoder: one value into one MarshalBuffer. mar_encode and
// mar_clone (marshal_functions.cpp) drive it.
#pragma once

#include "lua.hpp"
#include "marshal_buffer.hpp"
#include "marshal_stream.hpp"

// One entry of the reference table: an object met before, or listed as a
// constant, and its reference number. Empty entries have no object.
struct MarshalReference {
    const void *object;
    uint32_t number;
};

// Where a frame stopped when a key opened a body of its own: what it does
// once that body is written.
enum MarshalEncodeResume : int {
    MAR_ENCODE_RESUME_PAIR = 0,   // nothing pending: the next pair
    MAR_ENCODE_RESUME_VALUE = 1,  // the key of the current pair is written, its value not
};

// One open body (an inline table, a wrapper table or an upvalue table) of
// the walk, which keeps these in place of recursing, so that the C stack of
// a call does not grow with the depth of its value.
struct MarshalEncodeFrame {
    size_t at;        // offset of the body's size field
    uint64_t elided;  // the encoder's `elided` when the body opened
    int body;         // absolute stack index of the table being walked
    int restore;      // stack top to return to once the body is written
    MarshalEncodeResume resume;
};

// The first frames live in the call's record; a deeper value moves them to a
// userdata at the walk's own stack slot, where the collector owns them.
constexpr int MAR_ENCODE_FRAMES_IN_CALL = 8;

// The index of the anchor table (MAR_SLOT_REFERENCES) that holds the hash of
// addresses once it outgrows the call's record; the objects past the first
// MAR_ANCHOR_SLOTS are held there from index 1 up.
constexpr int MAR_ANCHOR_HASH_INDEX = 0;

// A small value's objects cost no allocation: the first ones are anchored in
// stack slots of the call, and their addresses hashed in the call's record
// (entries kept at most half full, so as many objects as there are slots).
constexpr int MAR_ANCHOR_SLOTS = 8;
constexpr size_t MAR_REFERENCES_IN_CALL = 2 * MAR_ANCHOR_SLOTS;

// The encoding's first bytes go to storage in the call's record: a value
// whose encoding stays below this costs no heap block, no holder and no
// growth, so that small values cost the same per byte whatever their size.
constexpr size_t MAR_ENCODE_FIRST_BYTES = 4096;
// A larger one moves to a heap block of this size, then doubles: few
// reallocs, each of which may copy the whole buffer (measured on the bench's
// documents: from an 8 KiB block, one more copy of the encoding under LuaJIT).
// The block lives only as long as the call.
constexpr size_t MAR_ENCODE_FIRST_HEAP = 65536;

// One encoding, in the frame of one call. The buffer starts on `first`;
// before it moves to the heap it is moved into a userdata whose __gc frees
// the heap block, so that an error raised anywhere, by the encoder, a hook or
// the runtime, leaves the block to the collector.
struct MarshalEncoder {
    MarshalBuffer *buffer;  // `start`, or the record inside the holder
    uint32_t next_number;   // the reference number the next object takes
    int depth;              // bodies open
    // The reference table: open addressing on the objects' addresses, in
    // `local_references` or a userdata kept at MAR_ANCHOR_HASH_INDEX of the
    // anchor table. Every object is anchored, so that no address can be
    // reused while it counts: the first ones in the stack slots from
    // anchor_slot on, the rest in the anchor table, from index 1.
    MarshalReference *references;
    size_t reference_mask;  // entries - 1 (entries is a power of 2)
    size_t reference_count;
    // The empty entry where the last lookup of vacant_for ended; nullptr
    // once anything is stored.
    size_t vacant;
    const void *vacant_for;
    int anchor_slot;
    int anchored;  // objects anchored
    bool anchor_table;  // made at MAR_SLOT_REFERENCES
    MarshalEncodeFrame *frames;  // `local_frames`, or the userdata at walk_slot
    int frame_capacity;
    int walk_slot;
    // mar_clone's strings go by reference (marshal_clone.hpp): the slot
    // of their table (0 for mar_encode), how many it holds, and the bytes of
    // the strings not written, so that every size is checked as if they were.
    int strings_slot;
    uint32_t string_count;
    uint64_t elided;
    MarshalBuffer start;
    unsigned char first[MAR_ENCODE_FIRST_BYTES];
    MarshalEncodeFrame local_frames[MAR_ENCODE_FRAMES_IN_CALL];
    MarshalReference local_references[MAR_REFERENCES_IN_CALL];
};

// Encodes the value at MAR_SLOT_VALUE with the constants at
// MAR_SLOT_CONSTANTS (arguments 1 and 2, checked here). Leaves the anchor
// table (nil while no object was met) at MAR_SLOT_REFERENCES and the holder
// at MAR_SLOT_HOLDER; the encoding is then mar_encoder_bytes, and the caller
// lets it go with mar_encoder_release (a heap block is also freed by the
// holder's __gc should a Lua error come first). For mar_clone (`clone`),
// strings go by reference, into the table at MAR_SLOT_CLONE_STRINGS.
void mar_encode_to_buffer(lua_State *L, MarshalEncoder *E, bool clone = false);

inline const unsigned char *mar_encoder_bytes(const MarshalEncoder *E, size_t *length) {
    *length = E->buffer->length;
    return E->buffer->data;
}

// The reference numbers taken, constants included: what the decoder's
// reference table will hold.
inline uint32_t mar_encoder_numbers(const MarshalEncoder *E) { return E->next_number - 1; }

inline MarshalBuffer *mar_encoder_buffer(MarshalEncoder *E) { return E->buffer; }

inline void mar_encoder_release(MarshalEncoder *E) { mar_buffer_free(E->buffer); }
