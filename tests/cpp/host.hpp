// The C++ test host: a real Lua 5.1 state with the module registered through
// luaopen_Tolvane, raw access to chains and flat buffers, and a C heap that
// fails on demand and counts what is live.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lua.hpp"
#include "blockstream/block_chain.hpp"

extern "C" int luaopen_Tolvane(lua_State *L);

namespace tlvtest {

using Bytes = std::vector<uint8_t>;

// Lets `successes` more allocations through, then fails every one until reset
// with a negative count.
void fail_allocations_after(long successes);
// Allocations made through the module's heap and not yet freed.
long live_allocations();

// The C stack a call takes: from the frame that starts the probe down to the
// deepest frame that allocated, through the module's heap or through the
// allocator of a probed_state().
void stack_probe_start();
size_t stack_probe_bytes();
// A state with the libraries and Tolvane whose allocator the probe watches;
// the caller closes it.
lua_State *probed_state();

Bytes from_hex(const std::string &hex);
std::string to_hex(const Bytes &bytes);

// The stream bytes of a chain, length word included, following the length word.
Bytes chain_bytes(const BlockNode *head);
size_t chain_block_count(const BlockNode *head);
// Lays out `stream` (length word included) as a chain, block by block.
BlockNode *make_chain(const Bytes &stream);
// A whole stream from value bytes: the length word is put in front.
Bytes with_length_word(const Bytes &values);
Bytes flat_bytes(const unsigned char *flat);
// Flat buffers belong to the host, which frees them with free.
void free_flat(void *flat);
void free_chain(BlockNode *head);

class LuaHost {
public:
    LuaHost();
    ~LuaHost();
    LuaHost(const LuaHost &) = delete;
    LuaHost &operator=(const LuaHost &) = delete;

    lua_State *L;

    // Runs a chunk under a protected call; results stay on the stack. Returns
    // the error message, or "" on success.
    std::string run(const std::string &code, int nresults = LUA_MULTRET);
    // Runs code and returns what it printed on standard output.
    std::string capture_stdout(const std::string &code);
    void set_pointer(const char *name, const void *p);
    const void *pointer(int index) const;
    // The chain held by a global variable: its stream bytes, and its release.
    Bytes global_chain_bytes(const char *name);
    void free_global_chain(const char *name);
};

}  // namespace tlvtest
