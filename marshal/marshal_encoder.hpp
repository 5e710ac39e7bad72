// The marshal encoder's buffer operations and its state record, shared with
// the C++ tests. mar_encode itself is declared with the library functions.
#pragma once

#include "lua.hpp"
#include "marshal_buffer.hpp"

// Bodies (inline tables, wrapper tables, upvalue tables) that may be open at
// once. The encoder recurses once per body, and a __persist hook may start
// another encoding from inside one: at about 110 bytes of C stack a level, a
// full-depth encoding takes some 28 KiB, and the 200 nested ones that Lua's
// limit of nested C calls allows stay under 6 MiB, inside a common 8 MiB
// stack.

// Absolute stack slot of the userdata that owns the buffer once it is on the
// heap, just above the anchor table.
constexpr int MAR_HOLDER_SLOT = 4;

// One entry of the reference table: an object met before, or listed as a
// constant, and its reference number. Empty entries have no object.
struct MarReference {
    const void *object;
    uint32_t number;
};

// One encoding, in mar_encode's frame for one call. The buffer starts on
// `first`; before it moves to the heap it is moved into a userdata whose
// __gc frees the heap block, so that an error raised anywhere, by the
// encoder, a hook or the runtime, leaves the block to the collector.
struct MarshalEncoder {
    MarshalBuffer *buffer;  // `start`, or the record inside the holder
    uint32_t next;          // the next reference number
    int depth;              // bodies open
    // The reference table: open addressing on the objects' addresses, in a
    // userdata kept at index 0 of the anchor table (slot 3), which holds every
    // object by its number so that no address can be reused while it counts.
    MarReference *references;
    size_t reference_mask;   // entries - 1 (entries is a power of 2)
    size_t reference_count;
    MarshalBuffer start;
    unsigned char first[MAR_BUFFER_INITIAL];
};

// None of these raise or touch the Lua state: they report failure through
// buffer->status, so that mar_buffer_append can serve as the lua_Writer.

// An empty buffer on `capacity` bytes of storage that its user provides.
void mar_buffer_init(MarshalBuffer *buffer, unsigned char *storage, size_t capacity);
// Makes room for n more bytes by doubling the capacity until the free room
// exceeds n; the first growth moves the bytes to a heap block.
bool mar_buffer_grow(MarshalBuffer *buffer, size_t n);
// The lua_Writer: appends n bytes; 0 when done, 1 (TOO_LONG when n does not
// fit a 4-byte size, else NO_MEMORY) when nothing was appended.
int mar_buffer_append(lua_State *L, const void *bytes, size_t n, void *buffer);
// Reserves a 4-byte size field and returns its offset; the field is filled by
// mar_buffer_close_field once the bytes behind it are written.
bool mar_buffer_open_field(MarshalBuffer *buffer, size_t *at);
// Stores the number of bytes written behind the field at `at`; false
// (TOO_LONG) when they do not fit a 4-byte size.
bool mar_buffer_close_field(MarshalBuffer *buffer, size_t at);
// Frees the heap block, if any; the buffer is then empty and holds nothing.
void mar_buffer_free(MarshalBuffer *buffer);

// The work of mar_encode up to the finished buffer, for mar_clone to decode
// from without making a string of it. Leaves the value, the constants, the
// anchor table (nil while no object was met), the holder slot and a copy of
// the value at slots 1 to 5; the caller frees E->buffer (a heap block is also
// freed by the holder's __gc should a Lua error come first).
void mar_encode_to_buffer(lua_State *L, MarshalEncoder *E);
