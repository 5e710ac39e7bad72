// mar_decode on arbitrary bytes, with the two constants of the seeds: no
// crash, no leak, no read past the string (AddressSanitizer), and whatever
// decodes to a plain graph encodes again and decodes to a graph of the same
// identity structure and contents.
//
// A marshal string carries code: lua_load loads its chunks and a persisted
// object's closure runs during the decode. So the state is fenced: Lua's
// memory is capped (the loader sizes some arrays by fields of the chunk), an
// instruction budget stops endless loops, and decoded code sees only a few
// harmless globals. Lua 5.1 checks bytecode only in part, and crafted
// bytecode that passes its loader can crash the VM when it runs: that lies
// behind the decoder's trust boundary. So bytecode runs only when every
// binary chunk of the input is one of the seeds' own; any other is loaded but
// never called (source text always may run). Every finding is then a fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "fuzz/mar_decode_seeds.hpp"
#include "fuzz/support/fuzz_host.hpp"
#include "fuzz_lua.hpp"
#include "lua.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/lua_host.hpp"

namespace {

constexpr size_t kMemoryCap = 64u << 20;
constexpr int kHookEvery = 1000;
constexpr long kInstructionBudget = 2000000;

struct Limits {
    tlvsupport::BudgetHeap heap;  // its limit: kMemoryCap
    long instructions;
    bool refuse_lua_calls;
};

// The binary chunks of the seeds, which run as they were written.
std::set<std::string> *known_chunks;

// Walks a region as the decoder does, collecting the chunks it would hand to
// lua_load; false where the decoder would refuse the string.
bool scan_value(const uint8_t *start, uint32_t length, uint32_t *pos, int depth, std::vector<std::string> *chunks) {
    auto there = [&](uint32_t k) { return k <= length - *pos; };
    if (!there(1)) return false;
    unsigned tag = start[(*pos)++];
    switch (tag) {
    case 0:
    case 8:
        return true;
    case 1:
    case 3:
        if (!there(tag == 1 ? 1 : 8)) return false;
        *pos += tag == 1 ? 1 : 8;
        return true;
    case 4: {
        if (!there(4)) return false;
        uint32_t n = tlvsupport::le_u32(start + *pos);
        *pos += 4;
        if (!there(n)) return false;
        *pos += n;
        return true;
    }
    case 5:
    case 6:
    case 7:
        break;
    default:
        return false;
    }
    if (!there(1)) return false;
    unsigned subtag = start[(*pos)++];
    if (subtag == 1) {
        if (!there(4)) return false;
        *pos += 4;
        return true;
    }
    if (tag == 7 && subtag != 3) return true;
    if ((tag == 5 && subtag != 2 && subtag != 3) || depth > 300) return false;
    if (tag == 6) {
        if (!there(4)) return false;
        uint32_t n = tlvsupport::le_u32(start + *pos);
        *pos += 4;
        if (!there(n)) return false;
        chunks->emplace_back(reinterpret_cast<const char *>(start + *pos), n);
        *pos += n;
    }
    if (!there(4)) return false;
    uint32_t n = tlvsupport::le_u32(start + *pos);
    *pos += 4;
    if (!there(n)) return false;
    uint32_t inside = 0;
    while (inside < n) {
        if (!scan_value(start + *pos, n, &inside, depth + 1, chunks)) return false;
        if (!scan_value(start + *pos, n, &inside, depth + 1, chunks)) return false;
    }
    *pos += n;
    return true;
}

std::vector<std::string> chunks_of(const uint8_t *data, size_t size) {
    std::vector<std::string> chunks;
    if (size >= 1 && size - 1 <= UINT32_MAX) {
        uint32_t pos = 0;
        scan_value(data + 1, static_cast<uint32_t>(size - 1), &pos, 0, &chunks);
    }
    return chunks;
}

void learn_seed(const char *bytes, size_t length, void *) {
    for (std::string &chunk : chunks_of(reinterpret_cast<const uint8_t *>(bytes), length))
        if (!chunk.empty() && chunk[0] == '\x1b') known_chunks->insert(chunk);
}

bool has_unknown_bytecode(const uint8_t *data, size_t size) {
    for (const std::string &chunk : chunks_of(data, size))
        if (!chunk.empty() && chunk[0] == '\x1b' && known_chunks->count(chunk) == 0) return true;
    return false;
}

// The state's allocator: tests/support's budget, whose ud the fence shares.
void *capped_alloc(void *ud, void *block, size_t old_size, size_t new_size) {
    return tlvsupport::budget_alloc(&static_cast<Limits *>(ud)->heap, block, old_size, new_size);
}

void fence_hook(lua_State *L, lua_Debug *ar) {
    void *ud;
    lua_getallocf(L, &ud);
    auto *limits = static_cast<Limits *>(ud);
    if (ar->event == LUA_HOOKCOUNT) {
        limits->instructions += kHookEvery;
        if (limits->instructions > kInstructionBudget) luaL_error(L, "instruction budget spent");
    } else if (ar->event == LUA_HOOKCALL && limits->refuse_lua_calls) {
        lua_getinfo(L, "S", ar);
        if (ar->what[0] != 'C') luaL_error(L, "crafted bytecode is loaded, not run");
    }
}

// upvalue(f, i): true and upvalue i of f, or nothing. Unlike debug.getupvalue
// it never touches the upvalue's name: Lua 5.1's loader accepts a chunk whose
// upvalue names are empty and stores them as null, which debug.getupvalue
// then dereferences.
int upvalue(lua_State *L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    if (lua_getupvalue(L, 1, luaL_checkint(L, 2)) == nullptr) return 0;
    lua_pushboolean(L, 1);
    lua_insert(L, -2);
    return 2;
}

[[noreturn]] void finding(lua_State *L, const char *what) {
    const char *message = lua_tostring(L, -1);
    std::fprintf(stderr, "fuzz_mar_decode: %s: %s\n", what, message != nullptr ? message : "(not a string)");
    std::abort();
}

// Leaves the checker, mar_decode and the constants at slots 1 to 3.
lua_State *new_fenced_state(Limits *limits) {
    tlvsupport::HostOptions options;
    options.alloc = capped_alloc;
    options.alloc_ud = limits;
    options.module = luaopen_Tolvane;
    lua_State *L = tlvsupport::LuaHost(options).release();
    if (L == nullptr) std::abort();
    lua_getglobal(L, "Tolvane");
    int tolvane = lua_gettop(L);
    if (luaL_loadbuffer(L, tlvfuzz::kMarDecodeConstants, sizeof tlvfuzz::kMarDecodeConstants - 1, "=constants") != 0)
        finding(L, "constants");
    lua_call(L, 0, 1);
    int constants = lua_gettop(L);
    if (tlvfuzz::load_lua(L, tlvfuzz::lua::mar_decode_check, "=mar_decode_check") != 0)
        finding(L, "checker does not load");
    lua_pushvalue(L, tolvane);
    lua_pushvalue(L, constants);
    lua_pushcfunction(L, upvalue);
    if (tlvsupport::push_test_support(L) != 0) finding(L, "test_support does not load");
    lua_getfield(L, -1, "same_graph");
    lua_remove(L, -2);
    lua_call(L, 4, 1);
    lua_getfield(L, tolvane, "mar_decode");
    lua_pushvalue(L, constants);
    lua_remove(L, constants);
    lua_remove(L, tolvane);

    // Only now: the checker has taken what it needs from the globals.
    if (tlvfuzz::load_lua(L, tlvfuzz::lua::mar_decode_fence, "=mar_decode_fence") != 0 || lua_pcall(L, 0, 0, 0) != 0)
        finding(L, "fence");
    return L;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    known_chunks = new std::set<std::string>;
    if (tlvfuzz::for_each_mar_decode_seed(learn_seed, nullptr) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Limits limits = {tlvsupport::BudgetHeap(), 0, has_unknown_bytecode(data, size)};
    limits.heap.limit = kMemoryCap;
    lua_State *L = new_fenced_state(&limits);
    lua_sethook(L, fence_hook, LUA_MASKCOUNT | (limits.refuse_lua_calls ? LUA_MASKCALL : 0), kHookEvery);
    lua_pushvalue(L, 2);
    lua_pushlstring(L, reinterpret_cast<const char *>(data), size);
    lua_pushvalue(L, 3);
    // Any error is an answer: the decoder's, the loader's or the runtime's.
    if (lua_pcall(L, 2, 1, 0) == 0) {
        limits.refuse_lua_calls = false;
        lua_sethook(L, fence_hook, LUA_MASKCOUNT, kHookEvery);
        lua_pushvalue(L, 1);
        lua_insert(L, -2);
        if (lua_pcall(L, 1, 0, 0) != 0) {
            // Out of memory or instructions in the checker's own work is the
            // fence, not a finding.
            const char *message = lua_tostring(L, -1);
            std::string text = message != nullptr ? message : "";
            if (text.find("instruction budget spent") == std::string::npos &&
                text.find("not enough memory") == std::string::npos)
                finding(L, "round trip");
        }
    }
    lua_close(L);
    return 0;
}
