// The module's C heap in a host that compiles the module with
// TOLVANE_FAULT_INJECTION (module/heap.hpp, marshal/marshal_buffer.hpp):
// this library defines the hooks those headers call. Every allocation is
// counted, across threads; failures are injected per thread, so that a test
// in one state never makes another thread's allocations fail; the marshal
// stream's size limits are lowered per thread too. Stand-alone hosts that
// load the shipped Tolvane.so through require do not link it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/support/bytes.hpp"

namespace tlvsupport {

// Lets `successes` more allocations of this thread through, then fails every
// one until reset with a negative count.
void fail_allocations_after(long successes);
// Allocations made through the module's heap and not yet freed, all threads.
long live_allocations();

// The module's own heap (counted, failing on demand), and the same count
// without failures, for what a host itself hands to the module.
extern const CHeap module_heap;
extern const CHeap counted_heap;

// The 4-byte field limit of the marshal stream, and apart from it the bound
// of a whole value, for this thread; reset_marshal_limits() restores both.
void set_marshal_field_max(uint64_t limit);
void set_marshal_value_max(uint64_t limit);
void reset_marshal_limits();

// Makes the module's next `count` lookups of this thread's stack bounds fail
// with `error` (pthread_getattr_np's own answer, such as ENOMEM).
void fail_stack_lookups(int count, int error);

// The MarshalDecodeFault (marshal_decoder.hpp) of the last refusal of a
// marshal string on this thread, and how many were noted; a test resets
// the count to see whether a call refused at all.
int last_decode_fault();
int decode_faults_noted();
void reset_decode_faults();

// The C stack a call takes: from the frame that starts the probe down to the
// deepest frame that allocated, through the module's heap or through
// probe_alloc (a lua_Alloc for a state whose allocations are watched too).
void stack_probe_start();
size_t stack_probe_bytes();
void *probe_alloc(void *ud, void *ptr, size_t osize, size_t nsize);

}  // namespace tlvsupport
