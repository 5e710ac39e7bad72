/*
 * Binds the support library's Lua host and heap helpers to the Tolvane module. with_module puts
 * luaopen_Tolvane into the options that both kinds of state are built from, and the chain helpers
 * pass module_heap, so that building and freeing meet in one counted heap.
 */
#include "host.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace tlvtest {

tlvsupport::HostOptions with_module(lua_Alloc alloc, void *alloc_ud) {
    tlvsupport::HostOptions options;
    options.alloc = alloc;
    options.alloc_ud = alloc_ud;
    options.module = luaopen_Tolvane;
    return options;
}

lua_State *probed_state() { return tlvsupport::LuaHost(with_module(tlvsupport::probe_alloc)).release(); }

BlockNode *make_chain(const tlvsupport::Bytes &stream) {
    return tlvsupport::chain_from_bytes(stream.data(), stream.size(), tlvsupport::module_heap);
}

void free_flat(void *flat) { tlvsupport::module_heap.release(flat); }
void free_chain(BlockNode *head) { tlvsupport::free_chain(head, tlvsupport::module_heap); }

LuaHost::LuaHost() : tlvsupport::LuaHost(with_module()) {}

std::string LuaHost::capture_stdout(const std::string &code) {
    // Output buffered before the capture must not count as this code's, hence a flush on either
    // side.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    std::string error = run(code, 0);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "");
    return out;
}

void LuaHost::free_global_chain(const char *name) { tlvsupport::LuaHost::free_global_chain(name, tlvsupport::module_heap); }

}  // namespace tlvtest
