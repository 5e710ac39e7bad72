// The marshal encoder's growable buffer.
#include "marshal_buffer.hpp"

#include <cstring>

#include "../common/heap.hpp"

void mar_buffer_init(MarshalBuffer *buffer, unsigned char *storage, size_t capacity) {
    buffer->capacity = capacity;
    buffer->length = 0;
    buffer->data = storage;
    buffer->status = tlv::WRITE_OK;
    buffer->heap = false;
}

namespace {

// The first growth moves the bytes from the user's storage to a heap block.
// A failed realloc leaves the old block in place, still the buffer's own.
bool mar_buffer_resize(MarshalBuffer *buffer, size_t c) {
    unsigned char *block;
    if (buffer->heap) {
        block = static_cast<unsigned char *>(tlv::heap_realloc(buffer->data, c));
    } else {
        block = static_cast<unsigned char *>(tlv::heap_malloc(c));
        if (block != nullptr && buffer->length > 0) std::memcpy(block, buffer->data, buffer->length);
    }
    if (block == nullptr) {
        buffer->status = tlv::WRITE_NO_MEMORY;
        return false;
    }
    buffer->data = block;
    buffer->capacity = c;
    buffer->heap = true;
    return true;
}

}  // namespace

bool mar_buffer_grow(MarshalBuffer *buffer, size_t n) {
    if (buffer->capacity - buffer->length >= n) return true;
    size_t c = buffer->capacity > 0 ? buffer->capacity * 2 : MAR_BUFFER_INITIAL;
    // c - length is the free room; doubling stops once it is strictly larger.
    while (c - buffer->length <= n) {
        if (c > SIZE_MAX / 2) {
            buffer->status = tlv::WRITE_NO_MEMORY;
            return false;
        }
        c *= 2;
    }
    return mar_buffer_resize(buffer, c);
}

int mar_buffer_append(lua_State *, const void *bytes, size_t n, void *ud) {
    auto *buffer = static_cast<MarshalBuffer *>(ud);
    if (static_cast<uint64_t>(n) > mar_field_max()) {
        buffer->status = tlv::WRITE_TOO_LONG;
        return 1;
    }
    if (!mar_buffer_grow(buffer, n)) return 1;
    if (n > 0) std::memcpy(buffer->data + buffer->length, bytes, n);
    buffer->length += n;
    return 0;
}

void mar_buffer_free(MarshalBuffer *buffer) {
    if (buffer->heap) tlv::heap_free(buffer->data);
    buffer->data = nullptr;
    buffer->capacity = 0;
    buffer->length = 0;
    buffer->heap = false;
}
