// The marshal encoder's growable buffer. None of its operations raise or
// touch the Lua state: they report failure through `status`, so that
// mar_buffer_append can serve as the lua_Writer of a dump.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../common/little_endian.hpp"
#include "../common/write_status.hpp"
#include "lua.hpp"
#include "marshal_format.hpp"

// The first heap block of a buffer that starts on no storage. (The encoder
// sizes its own storage and first block: marshal_encoder.hpp.)
constexpr size_t MAR_BUFFER_INITIAL = 128;

// Starts on storage that its user provides and moves to the C heap the first
// time it must grow beyond it.
struct MarshalBuffer {
    size_t capacity;
    size_t length;
    unsigned char *data;
    int status;  // tlv::WriteStatus of the last failed operation
    bool heap;   // data is a heap block of the buffer's own
};

#ifdef TOLVANE_FAULT_INJECTION
// The test host lowers the 4-byte field limit, and apart from it the bound
// of a whole value, to reach "buffer too long" without allocating 4 GiB.
uint64_t tlv_test_marshal_field_max();
uint64_t tlv_test_marshal_value_max();
#endif

inline uint64_t mar_field_max() {
#ifdef TOLVANE_FAULT_INJECTION
    return tlv_test_marshal_field_max();
#else
    return MAR_FIELD_MAX;
#endif
}

// What follows the magic byte: the decoder measures it in 32 bits, as it
// does every string and body, so it is bounded as one field is.
inline uint64_t mar_value_max() {
#ifdef TOLVANE_FAULT_INJECTION
    return tlv_test_marshal_value_max();
#else
    return MAR_FIELD_MAX;
#endif
}

// An empty buffer on `capacity` bytes of storage that its user provides.
void mar_buffer_init(MarshalBuffer *buffer, unsigned char *storage, size_t capacity);
// Makes room for n more bytes by doubling the capacity until the free room
// exceeds n; the first growth moves the bytes to a heap block.
bool mar_buffer_grow(MarshalBuffer *buffer, size_t n);
// The lua_Writer: appends n bytes; 0 when done, 1 (TOO_LONG when n does not
// fit a 4-byte size, else NO_MEMORY) when nothing was appended.
int mar_buffer_append(lua_State *L, const void *bytes, size_t n, void *buffer);
// Frees the heap block, if any; the buffer is then empty and holds nothing.
void mar_buffer_free(MarshalBuffer *buffer);

// A body or chunk needs its size in front of it: a 4-byte field is reserved
// (the encoder's mar_write_open_field), the bytes are written behind it, and the
// field is filled in afterwards.
// Stores the number of bytes written behind the field at `at`; false
// (TOO_LONG) when they, with `elided` bytes not written (mar_clone's
// strings), do not fit a 4-byte size.
inline bool mar_buffer_close_field(MarshalBuffer *buffer, size_t at, uint64_t elided = 0) {
    size_t n = buffer->length - at - MAR_FIELD_BYTES;
    if (static_cast<uint64_t>(n) + elided > mar_field_max()) {
        buffer->status = tlv::WRITE_TOO_LONG;
        return false;
    }
    tlv::le_store_u32(buffer->data + at, static_cast<uint32_t>(n));
    return true;
}
