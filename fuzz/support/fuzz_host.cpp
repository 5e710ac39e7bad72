#include "fuzz/support/fuzz_host.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fuzz_lua.hpp"
#include "module/little_endian.hpp"

namespace {

[[noreturn]] void finding(lua_State *L, const char *what) {
    const char *message = lua_tostring(L, -1);
    std::fprintf(stderr, "fuzz: %s: %s\n", what, message != nullptr ? message : "(not a string)");
    std::abort();
}

}  // namespace

namespace tlvfuzz {

lua_State *new_state() {
    lua_State *L = luaL_newstate();
    if (L == nullptr) std::abort();
    // Only what the checker uses: a state per input stays cheap.
    for (lua_CFunction open : {luaopen_base, luaopen_table, luaopen_string, luaopen_Tolvane}) {
        lua_pushcfunction(L, open);
        lua_call(L, 0, 0);
    }
    if (load_lua(L, lua::block_check, "=block_check") != 0) finding(L, "checker does not load");
    lua_call(L, 0, 1);
    lua_setglobal(L, "fuzz");
    return L;
}

void call_checker(lua_State *L, const char *function, int nargs) {
    lua_getglobal(L, "fuzz");
    lua_getfield(L, -1, function);
    lua_remove(L, -2);
    lua_insert(L, -(nargs + 1));
    if (lua_pcall(L, nargs, 0, 0) != 0) finding(L, function);
}

unsigned char *make_flat(const uint8_t *data, size_t size) {
    auto *flat = static_cast<unsigned char *>(std::malloc(size + 4));
    if (flat == nullptr) std::abort();
    tlv::le_store_u32(flat, static_cast<uint32_t>(size + 4));
    if (size > 0) std::memcpy(flat + 4, data, size);
    return flat;
}

BlockNode *make_chain(const uint8_t *data, size_t size) {
    unsigned char *stream = make_flat(data, size);
    size_t length = size + 4;
    BlockNode *head = nullptr;
    BlockNode **link = &head;
    for (size_t done = 0; done < length; done += BLK_PAYLOAD_BYTES) {
        auto *node = static_cast<BlockNode *>(std::malloc(sizeof(BlockNode)));
        if (node == nullptr) std::abort();
        node->next = nullptr;
        size_t take = length - done < BLK_PAYLOAD_BYTES ? length - done : BLK_PAYLOAD_BYTES;
        std::memcpy(node->payload, stream + done, take);
        *link = node;
        link = &node->next;
    }
    std::free(stream);
    return head;
}

}  // namespace tlvfuzz
