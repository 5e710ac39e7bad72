// The C heap as the module sees it. The test host builds the module with
// TOLVANE_FAULT_INJECTION so that it can fail any allocation on demand and
// count what is still live; the shipped library calls the C library directly.
#pragma once

#include <cstddef>
#include <cstdlib>

#ifdef TOLVANE_FAULT_INJECTION
void *tlv_test_malloc(size_t n);
void *tlv_test_realloc(void *p, size_t n);
void tlv_test_free(void *p);
#endif

namespace tlv {

inline void *heap_malloc(size_t n) {
#ifdef TOLVANE_FAULT_INJECTION
    return tlv_test_malloc(n);
#else
    return std::malloc(n);
#endif
}

inline void *heap_realloc(void *p, size_t n) {
#ifdef TOLVANE_FAULT_INJECTION
    return tlv_test_realloc(p, n);
#else
    return std::realloc(p, n);
#endif
}

inline void heap_free(void *p) {
#ifdef TOLVANE_FAULT_INJECTION
    tlv_test_free(p);
#else
    std::free(p);
#endif
}

}  // namespace tlv
