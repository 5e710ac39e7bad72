/*
 * Sets up a Lua state and input buffers for a fuzz target, and turns errors into aborts that
 * libFuzzer reports as crashes. A target pushes its buffers on the state from new_state, then
 * names a checker function. That function is looked up in the global new_state set.
 */
#include "fuzz/support/fuzz_host.hpp"

#include <cstdio>
#include <cstdlib>

#include "fuzz_lua.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/lua_host.hpp"

namespace {

[[noreturn]] void finding(lua_State *L, const char *what) {
    const char *message = lua_tostring(L, -1);
    std::fprintf(stderr, "fuzz: %s: %s\n", what, message != nullptr ? message : "(not a string)");
    std::abort();
}

}  // namespace

namespace tlvfuzz {

lua_State *new_state() {
    // Only what the checker uses: a state per input stays cheap.
    tlvsupport::HostOptions options;
    options.module = luaopen_Tolvane;
    options.all_libraries = false;
    lua_State *L = tlvsupport::LuaHost(options).release();
    if (L == nullptr) std::abort();
    if (load_lua(L, lua::block_check, "=block_check") != 0) finding(L, "checker does not load");
    if (tlvsupport::push_test_support(L) != 0) finding(L, "test_support does not load");
    // The chunk lies below the test_support table, which becomes its one argument.
    lua_call(L, 1, 1);
    lua_setglobal(L, "fuzz");
    return L;
}

void call_checker(lua_State *L, const char *function, int nargs) {
    lua_getglobal(L, "fuzz");
    lua_getfield(L, -1, function);
    lua_remove(L, -2);
    // lua_pcall needs the function below its arguments: with nargs 2 it moves from -1 to -3.
    lua_insert(L, -(nargs + 1));
    if (lua_pcall(L, nargs, 0, 0) != 0) finding(L, function);
}

unsigned char *make_flat(const uint8_t *data, size_t size) {
    unsigned char *flat = tlvsupport::flat_from_values(data, size);
    if (flat == nullptr) std::abort();
    return flat;
}

BlockNode *make_chain(const uint8_t *data, size_t size) {
    unsigned char *stream = make_flat(data, size);
    // The length word adds 4 to the value bytes.
    BlockNode *head = tlvsupport::chain_from_bytes(stream, size + 4);
    std::free(stream);
    if (head == nullptr) std::abort();
    return head;
}

}  // namespace tlvfuzz
