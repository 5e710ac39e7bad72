// The marshal stream: its constants and the encoder's growable buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "marshal_format.hpp"

constexpr size_t MAR_BUFFER_INITIAL = 128;

// Why the last buffer operation failed; the encoder turns it into its error.
enum MarBufferStatus : int {
    MAR_BUFFER_OK = 0,
    MAR_BUFFER_NO_MEMORY = 1,
    MAR_BUFFER_TOO_LONG = 2,
};

// Starts on storage that its user provides and moves to the C heap the first
// time it must grow beyond it.
struct MarshalBuffer {
    size_t capacity;
    size_t length;
    unsigned char *data;
    int status;  // MarBufferStatus of the last failed operation
    bool heap;   // data is a heap block of the buffer's own
};

#ifdef TOLVANE_FAULT_INJECTION
// The test host lowers the 4-byte field limit to reach "buffer too long"
// without allocating 4 GiB.
uint64_t tlv_test_marshal_field_max();
#endif

inline uint64_t mar_field_max() {
#ifdef TOLVANE_FAULT_INJECTION
    return tlv_test_marshal_field_max();
#else
    return MAR_FIELD_MAX;
#endif
}
