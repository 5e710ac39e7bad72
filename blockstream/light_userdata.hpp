// Pushing an address the state has not seen. LuaJIT's GC64 mode keeps a table
// of the memory regions that light userdata point into and grows it, which
// can fail for memory, the first time an address in a new region is pushed:
// a push that raises there would leave past whatever the caller holds. PUC
// Lua never allocates for a light userdata.
#pragma once

#include <cstdint>

#include "lua.hpp"

namespace tlv {

namespace detail {
inline int address_seen(lua_State *) { return 0; }
}  // namespace detail

// Makes sure that pushing `p` cannot raise: an address within the same 4 GiB
// as `known` (one this call was handed as a light userdata, or NULL for
// none) lies in a region already in the table; any other is pushed first
// under a protected call, whose status comes back (0, or LUA_ERRMEM with the
// error on the stack top) for the caller to release what it holds.
inline int prepare_address(lua_State *L, const void *p, const void *known) {
    // Taken in 64 bits: in a 32-bit build every address is in one region.
    uint64_t apart = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p) ^ reinterpret_cast<uintptr_t>(known));
    if (known != nullptr && (apart >> 32) == 0)
        return 0;
    return lua_cpcall(L, detail::address_seen, const_cast<void *>(p));
}

}  // namespace tlv
