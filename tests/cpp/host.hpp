// The C++ test host: tests/support's LuaHost with the module compiled in and
// registered through luaopen_Tolvane, and the module's C heap of
// tests/support/test_heap (failing on demand, counting what is live). The
// support library's helpers keep their one name, tlvsupport::.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lua.hpp"
#include "blockstream/block_chain.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/lua_host.hpp"
#include "tests/support/test_heap.hpp"

extern "C" int luaopen_Tolvane(lua_State *L);

namespace tlvtest {

// What a state with the libraries and Tolvane is made with: the allocator
// (null: the C library's) and its ud.
tlvsupport::HostOptions with_module(lua_Alloc alloc = nullptr, void *alloc_ud = nullptr);

// A state with the libraries and Tolvane whose allocator the stack probe
// watches; the caller closes it.
lua_State *probed_state();

// Lays out `stream` (length word included) as a chain, block by block, from
// the module's heap.
BlockNode *make_chain(const tlvsupport::Bytes &stream);
// Flat buffers and chains the module made, back to its heap.
void free_flat(void *flat);
void free_chain(BlockNode *head);

// Names the cases of a parameterized suite after the `name` of their rows,
// so that a case reads as words in ctest's list.
struct RowName {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row> &info) const {
        return info.param.name;
    }
};

class LuaHost : public tlvsupport::LuaHost {
public:
    LuaHost();

    // Runs code and returns what it printed on standard output.
    std::string capture_stdout(const std::string &code);
    void free_global_chain(const char *name);
};

}  // namespace tlvtest
