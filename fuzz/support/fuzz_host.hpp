// What the fuzz targets share: a fresh Lua 5.1 state with the module (a
// LuaHost of tests/support), a checker chunk (support/block_check.lua) that
// decodes, compares and re-encodes, and the layout of raw bytes as a chain
// or a flat buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "blockstream/block_chain.hpp"
#include "lua.hpp"

extern "C" int luaopen_Tolvane(lua_State *L);

namespace tlvfuzz {

// Loads one of the Lua helpers compiled into fuzz_lua.hpp (support/*.lua) as
// a chunk named `name`.
template <size_t N>
int load_lua(lua_State *L, const char (&text)[N], const char *name) {
    return luaL_loadbuffer(L, text, N - 1, name);
}

// A state with the base, table and string libraries, the global Tolvane,
// and the global table `fuzz` of the checker chunk (support/block_check.lua,
// run with tests/support's test_support table). Aborts when it cannot be
// made.
lua_State *new_state();

// Calls fuzz.<function>(...) with the nargs values on the stack top. Any
// error is a finding: it is printed and the process aborts.
void call_checker(lua_State *L, const char *function, int nargs);

// `size` value bytes behind a length word, in a malloc block the caller frees.
unsigned char *make_flat(const uint8_t *data, size_t size);
// The same stream laid out block by block, as the encoder would have left it;
// unpack frees it.
BlockNode *make_chain(const uint8_t *data, size_t size);

}  // namespace tlvfuzz
