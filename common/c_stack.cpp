// Where the running thread's stack ends, looked up once per thread, and the
// refusal of a call that finds too little of it. The bounds are a fact of
// the OS about the thread, cached in a thread-local record of plain fields
// (so the thread has nothing to destroy at its end).
#include "c_stack.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "raise.hpp"

#ifdef TOLVANE_FAULT_INJECTION
// The test host's stand-in for pthread_getattr_np, which can fail on demand.
int tlv_test_getattr_np(pthread_t thread, pthread_attr_t *attr);
#endif

namespace {

// The most room a call must find: the deepest frames of any library
// function with a hook or rebuilding function above it, the interpreter's
// frames in between, and the unwinding of the error that refuses the next
// call (LuaJIT unwinds with the system's unwinder).
constexpr size_t TLV_C_STACK_MARGIN = 64 * 1024;
// A quarter of a smaller stack, so that a thread with little stack is not
// refused everything...
constexpr size_t TLV_C_STACK_MARGIN_SHARE = 4;
// ...but at least one level with the deepest wrap a script puts between two
// calls, and the refusal at its end: a string.gsub callback is the deepest
// (its buffer alone is 8 KiB), then the encoder's record and the
// interpreters' frames. On threads of 24 to 80 KiB, under both
// interpreters, 20 KiB was the least that held at every phase of the
// nesting; the rest is for builds whose frames are larger.
constexpr size_t TLV_C_STACK_MARGIN_FLOOR = 24 * 1024;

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
    bool luajit;      // the host's interpreter, asked with the bounds
};

// Initial-exec: the record is reserved when the module is loaded, so the
// first call on a new thread allocates nothing (a lazily allocated block
// would abort the process if the C heap were exhausted just then), and each
// call reaches it with one load.
thread_local StackBounds tlv_stack_bounds __attribute__((tls_model("initial-exec")));

inline int tlv_getattr(pthread_attr_t *attr) {
#ifdef TOLVANE_FAULT_INJECTION
    return tlv_test_getattr_np(pthread_self(), attr);
#else
    return pthread_getattr_np(pthread_self(), attr);
#endif
}

// Reads the thread's stack from the C library. A refusal for memory is not
// kept, so that the next call asks again; any other leaves the thread
// unchecked.
__attribute__((noinline, cold)) void tlv_look_up_stack(StackBounds *b) {
    pthread_attr_t attr;
    int status = tlv_getattr(&attr);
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
    size_t margin = tlv::c_stack_margin(size);
    b->low = reinterpret_cast<uintptr_t>(address);
    b->high = b->low + size;
    b->limit = b->low + margin;
    b->spent = b->low + margin / 2;
    b->luajit = tlv::host_is_luajit();
    b->known = TLV_STACK_KNOWN;
}

// The mark a refusal leaves at the bottom of its frame, where a call made
// above that frame can see it: its address is all that counts.
constexpr char tlv_refusal_mark = 0;

// Levels looked through for the frame of a refusal: a handler seldom calls
// Tolvane through more Lua functions than this.
constexpr int TLV_REFUSAL_LEVELS = 8;

// Whether the first C function below the caller is a refusal of ours: the
// call then runs in an error handler that PUC Lua called for it, on top of
// its frame.
bool tlv_inside_refusal(lua_State *L) {
    lua_Debug ar;
    for (int level = 1; level <= TLV_REFUSAL_LEVELS && lua_getstack(L, level, &ar) != 0; ++level) {
        if (lua_getinfo(L, "S", &ar) == 0) return false;
        if (ar.what[0] != 'C') continue;
        if (lua_getlocal(L, &ar, 1) == nullptr) return false;
        bool refusal = lua_touserdata(L, -1) == &tlv_refusal_mark;
        lua_settop(L, -2);
        return refusal;
    }
    return false;
}

}  // namespace

size_t tlv::c_stack_margin(size_t stack_bytes) {
    size_t margin = stack_bytes / TLV_C_STACK_MARGIN_SHARE;
    if (margin < TLV_C_STACK_MARGIN_FLOOR) margin = TLV_C_STACK_MARGIN_FLOOR;
    if (margin > TLV_C_STACK_MARGIN) margin = TLV_C_STACK_MARGIN;
    return margin;
}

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

// luaL_error's refusal, with the caller's position. Building that message
// allocates, which may run a finalizer, which may call the module again from
// deeper still: that call, once even the message no longer fits, raises the
// one made in advance, as PUC Lua gives up on the message of an error in
// error handling.
//
// PUC Lua runs an error handler on top of the frame that raised, and runs it
// again for every error raised inside it, some 200 times: a handler that
// calls Tolvane, refused each time, would take a level of stack for each.
// So a refusal inside a handler that a refusal of ours started ends the
// chain as a memory error, which PUC Lua raises without calling a handler
// (its message is "not enough memory"). LuaJIT stops such a chain itself.
void tlv::refuse_c_stack(lua_State *L, CStackRoom room) {
    if (!tlv_stack_bounds.luajit && tlv_inside_refusal(L)) {
        lua_settop(L, 0);
        raise_memory_error(L);
    }
    lua_settop(L, 0);
    lua_pushlightuserdata(L, const_cast<char *>(&tlv_refusal_mark));
    if (room == C_STACK_LOW) luaL_error(L, TLV_MSG_C_STACK);
    lua_pushvalue(L, lua_upvalueindex(C_STACK_MESSAGE_UPVALUE));
    lua_error(L);
    __builtin_unreachable();
}
