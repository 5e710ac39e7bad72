/*
 * Stands in for the C heap, the stack-bounds lookup and the marshal limits with hooks that a test
 * can steer and observe. The tlvsupport setters write thread-local state that the tlv_test_ hooks
 * read, so a setting must be made on the thread that runs the code under test. The count of live
 * blocks is shared and atomic instead, since one thread may free what another allocated.
 */
#include "tests/support/test_heap.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "marshal/marshal_format.hpp"

namespace {

std::atomic<long> live{0};
thread_local long successes_left = -1;
thread_local uint64_t field_max = MAR_FIELD_MAX;
thread_local uint64_t value_max = MAR_FIELD_MAX;
thread_local int last_fault = -1;
thread_local int faults_noted = 0;
thread_local int lookups_to_fail = 0;
thread_local int lookup_error = 0;
thread_local bool probing = false;
thread_local uintptr_t probe_top = 0;
thread_local uintptr_t probe_low = 0;

// Inlined into every allocator: its frame address is the allocating frame's.
inline __attribute__((always_inline)) void probe_stack() {
    if (!probing) return;
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // The stack grows downwards, so the lowest frame address seen is the deepest.
    if (here < probe_low) probe_low = here;
}

// After fail_allocations_after(2) two requests pass and take the count to 0, where it stays, so
// the third and later ones fail.
bool allocation_fails() {
    if (successes_left < 0) return false;
    if (successes_left == 0) return true;
    --successes_left;
    return false;
}

void *counted_malloc(size_t n) {
    void *p = std::malloc(n);
    if (p != nullptr) live.fetch_add(1, std::memory_order_relaxed);
    return p;
}

}  // namespace

void *tlv_test_malloc(size_t n) {
    probe_stack();
    if (allocation_fails()) return nullptr;
    return counted_malloc(n);
}

void *tlv_test_realloc(void *p, size_t n) {
    probe_stack();
    if (allocation_fails()) return nullptr;
    void *q = std::realloc(p, n);
    // Only a block that began as null is new; resizing one leaves the count alone, and a failed
    // resize leaves the old block live and still counted.
    if (q != nullptr && p == nullptr) live.fetch_add(1, std::memory_order_relaxed);
    return q;
}

void tlv_test_free(void *p) {
    if (p != nullptr) live.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}

void tlv_test_note_decode_fault(int fault) {
    last_fault = fault;
    ++faults_noted;
}

int tlv_test_getattr_np(pthread_t thread, pthread_attr_t *attr) {
    if (lookups_to_fail > 0) {
        --lookups_to_fail;
        return lookup_error;
    }
    return pthread_getattr_np(thread, attr);
}

uint64_t tlv_test_marshal_field_max() { return field_max; }
uint64_t tlv_test_marshal_value_max() { return value_max; }

namespace tlvsupport {

const CHeap module_heap = {tlv_test_malloc, tlv_test_free};
// Shares its release with module_heap, so a block from either can go back through either and the
// count still balances.
const CHeap counted_heap = {counted_malloc, tlv_test_free};

void fail_allocations_after(long successes) { successes_left = successes; }
long live_allocations() { return live.load(std::memory_order_relaxed); }

int last_decode_fault() { return last_fault; }
int decode_faults_noted() { return faults_noted; }
void reset_decode_faults() {
    last_fault = -1;
    faults_noted = 0;
}

void fail_stack_lookups(int count, int error) {
    lookups_to_fail = count;
    lookup_error = error;
}

void set_marshal_field_max(uint64_t limit) { field_max = limit; }
void set_marshal_value_max(uint64_t limit) { value_max = limit; }
void reset_marshal_limits() {
    field_max = MAR_FIELD_MAX;
    value_max = MAR_FIELD_MAX;
}

void stack_probe_start() {
    probe_top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    probe_low = probe_top;
    probing = true;
}

// Ends the probe; the result is 0 when no watched allocation ran deeper than the starting frame.
size_t stack_probe_bytes() {
    probing = false;
    return probe_top - probe_low;
}

// Lua frees by asking for size 0. These blocks stay out of the live count and ignore injected
// failures.
void *probe_alloc(void *, void *ptr, size_t, size_t nsize) {
    probe_stack();
    if (nsize == 0) {
        std::free(ptr);
        return nullptr;
    }
    return std::realloc(ptr, nsize);
}

}  // namespace tlvsupport
