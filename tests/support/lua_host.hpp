// A Lua 5.1 state as every test host makes one: an allocator of the host's
// choice, the libraries, the module (compiled in, or left to require), and
// the shared Lua helpers (tests/support/test_support.lua, compiled in) under
// require "test_support". Built with PUC Lua's headers; it links with PUC
// Lua 5.1 and LuaJIT 2.1 alike, as the module does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lua.hpp"
#include "tests/support/bytes.hpp"

namespace tlvsupport {

// The Lua heap of a test: a lua_Alloc (budget_alloc, with a BudgetHeap as
// its ud) that refuses a request to grow once it would pass `limit` live
// bytes, once it asks for more than `largest` bytes at once, or once
// `grants_left` growths have been granted. Shrinking always succeeds, as
// Lua 5.1 takes for granted.
constexpr size_t kNoLimit = SIZE_MAX / 2;
struct BudgetHeap {
    size_t live = 0;
    size_t peak = 0;
    size_t limit = kNoLimit;
    size_t largest = kNoLimit;
    long grants_left = -1;  // negative: no count
    size_t refusals = 0;
};
void *budget_alloc(void *ud, void *p, size_t osize, size_t nsize);

struct HostOptions {
    // Null: the C library's realloc, as luaL_newstate's.
    lua_Alloc alloc = nullptr;
    void *alloc_ud = nullptr;
    // The module compiled into the host, opened as the global Tolvane; null
    // when scripts load the shipped Tolvane.so with require.
    lua_CFunction module = nullptr;
    // All libraries, or base, table and string only (a state per fuzz input
    // stays cheap); test_support is preloaded with the package library.
    bool all_libraries = true;
};

class LuaHost {
public:
    explicit LuaHost(const HostOptions &options = HostOptions());
    ~LuaHost();
    LuaHost(const LuaHost &) = delete;
    LuaHost &operator=(const LuaHost &) = delete;

    // Null when the allocator refused the state itself.
    lua_State *L;
    // Hands the state over to the caller, who closes it.
    lua_State *release();

    // Runs a chunk under a protected call; results stay on the stack. Returns
    // the error message without the chunk's position, or "" on success.
    std::string run(const std::string &code, int nresults = LUA_MULTRET);
    void set_pointer(const char *name, const void *p);
    const void *pointer(int index) const;
    // The chain held by a global variable: its stream bytes, and its release.
    Bytes global_chain_bytes(const char *name);
    void free_global_chain(const char *name, const CHeap &heap = c_library_heap);
};

// Pushes the table of tests/support/test_support.lua, run afresh: for states
// without the package library. Returns 0, or a Lua status with the message
// pushed.
int push_test_support(lua_State *L);

// The global table `host` of a stand-alone host's scripts:
//   host.chain(bytes)  the bytes (length word first) laid out as a chain
//   host.flat(bytes)   a flat buffer holding a copy of the bytes
//   host.free(p)       frees a flat buffer (the host owns them)
//   host.bytes(p, n)   the n bytes at p, as a string
// The chains and buffers come from `heap`, which outlives the state.
// Returns the index of the table, left on the stack for a host's own
// functions.
int open_host_functions(lua_State *L, const CHeap *heap);

}  // namespace tlvsupport
