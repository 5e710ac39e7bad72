#include "host.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "module/little_endian.hpp"

namespace {
long successes_left = -1;
long live = 0;
bool probing = false;
uintptr_t probe_top = 0;
uintptr_t probe_low = 0;

// Inlined into every allocator: its frame address is the allocating frame's.
inline __attribute__((always_inline)) void probe_stack() {
    if (!probing) return;
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (here < probe_low) probe_low = here;
}

void *probe_alloc(void *, void *ptr, size_t, size_t nsize) {
    probe_stack();
    if (nsize == 0) {
        std::free(ptr);
        return nullptr;
    }
    return std::realloc(ptr, nsize);
}

bool allocation_fails() {
    if (successes_left < 0) return false;
    if (successes_left == 0) return true;
    --successes_left;
    return false;
}
}  // namespace

void *tlv_test_malloc(size_t n) {
    probe_stack();
    if (allocation_fails()) return nullptr;
    void *p = std::malloc(n);
    if (p != nullptr) ++live;
    return p;
}

void *tlv_test_realloc(void *p, size_t n) {
    probe_stack();
    if (allocation_fails()) return nullptr;
    void *q = std::realloc(p, n);
    if (q != nullptr && p == nullptr) ++live;
    return q;
}

void tlv_test_free(void *p) {
    if (p != nullptr) --live;
    std::free(p);
}

namespace tlvtest {

void fail_allocations_after(long successes) { successes_left = successes; }
long live_allocations() { return live; }

void stack_probe_start() {
    probe_top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    probe_low = probe_top;
    probing = true;
}

size_t stack_probe_bytes() {
    probing = false;
    return probe_top - probe_low;
}

lua_State *probed_state() {
    lua_State *L = lua_newstate(probe_alloc, nullptr);
    luaL_openlibs(L);
    lua_pushcfunction(L, luaopen_Tolvane);
    lua_call(L, 0, 0);
    return L;
}

Bytes from_hex(const std::string &hex) {
    Bytes out;
    int nibbles = 0;
    unsigned value = 0;
    for (char c : hex) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else continue;
        value = value * 16 + static_cast<unsigned>(d);
        if (++nibbles == 2) {
            out.push_back(static_cast<uint8_t>(value));
            nibbles = 0;
            value = 0;
        }
    }
    return out;
}

std::string to_hex(const Bytes &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

Bytes chain_bytes(const BlockNode *head) {
    auto length = static_cast<int32_t>(blk_length_word(head->payload));
    Bytes out;
    const BlockNode *node = head;
    for (int32_t done = 0; done < length; done += BLK_PAYLOAD_BYTES) {
        int32_t take = length - done < BLK_PAYLOAD_BYTES ? length - done : BLK_PAYLOAD_BYTES;
        out.insert(out.end(), node->payload, node->payload + take);
        node = node->next;
    }
    return out;
}

size_t chain_block_count(const BlockNode *head) {
    size_t k = 0;
    for (const BlockNode *node = head; node != nullptr; node = node->next) ++k;
    return k;
}

BlockNode *make_chain(const Bytes &stream) {
    BlockNode *head = nullptr;
    BlockNode **link = &head;
    size_t done = 0;
    do {
        auto *node = static_cast<BlockNode *>(tlv_test_malloc(sizeof(BlockNode)));
        node->next = nullptr;
        size_t take = stream.size() - done < BLK_PAYLOAD_BYTES ? stream.size() - done : BLK_PAYLOAD_BYTES;
        std::copy(stream.begin() + static_cast<long>(done), stream.begin() + static_cast<long>(done + take),
                  node->payload);
        done += take;
        *link = node;
        link = &node->next;
    } while (done < stream.size());
    return head;
}

Bytes with_length_word(const Bytes &values) {
    Bytes out(values.size() + 4);
    tlv::le_store_u32(out.data(), static_cast<uint32_t>(out.size()));
    std::copy(values.begin(), values.end(), out.begin() + 4);
    return out;
}

Bytes flat_bytes(const unsigned char *flat) {
    uint32_t length = tlv::le_load_u32(flat);
    return Bytes(flat, flat + length);
}

void free_flat(void *flat) { tlv_test_free(flat); }

void free_chain(BlockNode *head) {
    while (head != nullptr) {
        BlockNode *next = head->next;
        tlv_test_free(head);
        head = next;
    }
}

LuaHost::LuaHost() : L(luaL_newstate()) {
    luaL_openlibs(L);
    lua_pushcfunction(L, luaopen_Tolvane);
    lua_call(L, 0, 1);
    lua_settop(L, 0);
}

LuaHost::~LuaHost() { lua_close(L); }

std::string LuaHost::run(const std::string &code, int nresults) {
    if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != 0 || lua_pcall(L, 0, nresults, 0) != 0) {
        std::string message = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(error object is not a string)";
        lua_pop(L, 1);
        // luaL_error puts the caller's position in front: "test:1: ".
        size_t colon = message.find(": ");
        if (message.compare(0, 5, "test:") == 0 && colon != std::string::npos) message.erase(0, colon + 2);
        return message.empty() ? "(empty error)" : message;
    }
    return "";
}

std::string LuaHost::capture_stdout(const std::string &code) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    std::string error = run(code, 0);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "");
    return out;
}

void LuaHost::set_pointer(const char *name, const void *p) {
    lua_pushlightuserdata(L, const_cast<void *>(p));
    lua_setglobal(L, name);
}

const void *LuaHost::pointer(int index) const { return lua_touserdata(L, index); }

Bytes LuaHost::global_chain_bytes(const char *name) {
    lua_getglobal(L, name);
    auto *head = static_cast<const BlockNode *>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return head == nullptr ? Bytes() : chain_bytes(head);
}

void LuaHost::free_global_chain(const char *name) {
    lua_getglobal(L, name);
    free_chain(static_cast<BlockNode *>(lua_touserdata(L, -1)));
    lua_pop(L, 1);
    lua_pushnil(L);
    lua_setglobal(L, name);
}

}  // namespace tlvtest
