// Where the running thread's stack ends, looked up once per thread. The
// bounds are a fact of the OS about the thread, cached in a thread-local
// record of plain fields (so the thread has nothing to destroy at its end).
#include "c_stack.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace {

// Room that one more call must find: enough for the deepest frames of any
// of the library functions with a hook or rebuilding function above them,
// the interpreter's frames in between, and the unwinding of the error that
// refuses the next call (LuaJIT unwinds with the system's unwinder). A
// quarter of a smaller stack, so that a thread with little stack is not
// refused everything. Below half of it, not even a message is built.
constexpr size_t TLV_C_STACK_MARGIN = 64 * 1024;
constexpr size_t TLV_C_STACK_MARGIN_SHARE = 4;

enum StackKnown : int {
    TLV_STACK_UNSEEN = 0,
    TLV_STACK_KNOWN = 1,
    TLV_STACK_UNKNOWN = 2,
};

struct StackBounds {
    uintptr_t low;    // lowest address of the stack
    uintptr_t high;   // one past its highest
    uintptr_t limit;  // a frame below this address is refused
    uintptr_t spent;  // below this, with the message made in advance
    int known;        // StackKnown
};

// Initial-exec: the record is reserved when the module is loaded, so the
// first call on a new thread allocates nothing (a lazily allocated block
// would abort the process if the C heap were exhausted just then), and each
// call reaches it with one load.
thread_local StackBounds tlv_stack_bounds __attribute__((tls_model("initial-exec")));

// Reads the thread's stack from the C library. A refusal for memory is not
// kept, so that the next call asks again; any other leaves the thread
// unchecked.
__attribute__((noinline, cold)) void tlv_look_up_stack(StackBounds *b) {
    pthread_attr_t attr;
    int status = pthread_getattr_np(pthread_self(), &attr);
    if (status != 0) {
        if (status != ENOMEM) b->known = TLV_STACK_UNKNOWN;
        return;
    }
    void *address = nullptr;
    size_t size = 0;
    status = pthread_attr_getstack(&attr, &address, &size);
    pthread_attr_destroy(&attr);
    if (status != 0 || address == nullptr || size == 0) {
        b->known = TLV_STACK_UNKNOWN;
        return;
    }
    size_t margin = size / TLV_C_STACK_MARGIN_SHARE;
    if (margin > TLV_C_STACK_MARGIN) margin = TLV_C_STACK_MARGIN;
    b->low = reinterpret_cast<uintptr_t>(address);
    b->high = b->low + size;
    b->limit = b->low + margin;
    b->spent = b->low + margin / 2;
    b->known = TLV_STACK_KNOWN;
}

}  // namespace

tlv::CStackRoom tlv::c_stack_room() {
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    StackBounds *b = &tlv_stack_bounds;
    if (__builtin_expect(b->known != TLV_STACK_KNOWN, 0)) {
        if (b->known == TLV_STACK_UNKNOWN) return C_STACK_ROOM;
        tlv_look_up_stack(b);
        if (b->known != TLV_STACK_KNOWN) return C_STACK_ROOM;
    }
    // Outside the thread's stack the call runs on a stack of the host's own.
    if (__builtin_expect(here >= b->limit, 1) || here < b->low) return C_STACK_ROOM;
    return here < b->spent ? C_STACK_SPENT : C_STACK_LOW;
}
