// The marshal stream: its constants and the encoder's growable buffer.
#pragma once

#include <cstddef>

constexpr unsigned char MAR_HEADER_MAGIC = 0x8E;
constexpr unsigned char MAR_REFERENCE = 1;
constexpr unsigned char MAR_INLINE = 2;
constexpr unsigned char MAR_PERSISTED = 3;

struct MarshalBuffer {
    size_t capacity;
    size_t length;
    unsigned char *data;
};
