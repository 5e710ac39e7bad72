/*
 * Creates Lua states for the tests and moves data between them and C++. The constructor makes the
 * state and then runs the set-up under a protected call, so a refusing allocator leaves a null L
 * and no half-built state. Chunks are run with errors turned into strings. Chains and buffers pass
 * through Lua as light userdata, which Lua never frees, so their owner has to release them.
 */
#include "tests/support/lua_host.hpp"

#include <cstdlib>
#include <cstring>

#include "test_support_lua.hpp"

namespace tlvsupport {

void *budget_alloc(void *ud, void *p, size_t osize, size_t nsize) {
    auto *heap = static_cast<BudgetHeap *>(ud);
    // The old size counts only when there is an old block.
    size_t old = p != nullptr ? osize : 0;
    if (nsize == 0) {
        std::free(p);
        heap->live -= old;
        return nullptr;
    }
    if (nsize > old) {
        // The block's old size is taken off first: with 60 live, growing a 20-byte block to 50 is
        // judged as 90, not 110.
        if (heap->live - old + nsize > heap->limit || nsize > heap->largest || heap->grants_left == 0) {
            ++heap->refusals;
            return nullptr;
        }
        if (heap->grants_left > 0) --heap->grants_left;
    }
    // When realloc fails the old block is still valid, so the counters stay as they are.
    void *q = std::realloc(p, nsize);
    if (q != nullptr) {
        heap->live = heap->live - old + nsize;
        if (heap->live > heap->peak) heap->peak = heap->live;
    }
    return q;
}

int push_test_support(lua_State *L) {
    // The - 1 leaves out the terminating NUL of the embedded text, which is not Lua source. The
    // "=" makes Lua show the chunk name as it stands.
    int status = luaL_loadbuffer(L, lua::test_support, sizeof lua::test_support - 1, "=test_support");
    if (status == 0) status = lua_pcall(L, 0, 1, 0);
    return status;
}

namespace {

int load_test_support(lua_State *L) {
    // The message is already on top of the stack, where lua_error expects it.
    if (push_test_support(L) != 0) return lua_error(L);
    return 1;
}

// Calls a library opener as a Lua function with the library's name as its argument, the way
// luaL_openlibs does in Lua 5.1.
void open(lua_State *L, lua_CFunction f, const char *name) {
    lua_pushcfunction(L, f);
    lua_pushstring(L, name);
    lua_call(L, 1, 0);
}

// Everything a state is given, under a protected call: an allocator that
// refuses may raise anywhere here.
int set_up(lua_State *L) {
    // lua_cpcall hands its pointer over as a light userdata, the only value on the new stack.
    auto *options = static_cast<const HostOptions *>(lua_touserdata(L, 1));
    if (options->all_libraries) {
        luaL_openlibs(L);
        lua_getglobal(L, "package");
        lua_getfield(L, -1, "preload");
        // Only registered here: the helper script is compiled and run at the first require, so
        // states that never ask for it do not pay for it.
        lua_pushcfunction(L, load_test_support);
        lua_setfield(L, -2, "test_support");
        lua_pop(L, 2);
    } else {
        open(L, luaopen_base, "");
        open(L, luaopen_table, LUA_TABLIBNAME);
        open(L, luaopen_string, LUA_STRLIBNAME);
    }
    if (options->module != nullptr) {
        lua_pushcfunction(L, options->module);
        lua_call(L, 0, 0);
    }
    return 0;
}

}  // namespace

LuaHost::LuaHost(const HostOptions &options)
    : L(options.alloc != nullptr ? lua_newstate(options.alloc, options.alloc_ud) : luaL_newstate()) {
    if (L == nullptr) return;
    // Any error in the set-up ends with the state closed, so callers have just one thing to check:
    // whether L is null.
    if (lua_cpcall(L, set_up, const_cast<HostOptions *>(&options)) != 0) {
        lua_close(L);
        L = nullptr;
    }
}

LuaHost::~LuaHost() {
    if (L != nullptr) lua_close(L);
}

// With L cleared the destructor closes nothing, so the state is not closed twice.
lua_State *LuaHost::release() {
    lua_State *state = L;
    L = nullptr;
    return state;
}

std::string LuaHost::run(const std::string &code, int nresults) {
    if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != 0 || lua_pcall(L, 0, nresults, 0) != 0) {
        // lua_isstring also accepts numbers; for other error objects lua_tostring gives null,
        // which a std::string must not be built from.
        std::string message = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(error object is not a string)";
        lua_pop(L, 1);
        // luaL_error puts the caller's position in front: "test:1: ".
        size_t colon = message.find(": ");
        // "test:1: boom" becomes "boom". The first ": " is the one after the line number, because
        // the colon after "test" is followed by a digit.
        if (message.compare(0, 5, "test:") == 0 && colon != std::string::npos) message.erase(0, colon + 2);
        // An empty string means success, so an error with an empty message needs a text of its
        // own.
        return message.empty() ? "(empty error)" : message;
    }
    return "";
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
    // An unset global reads as a null pointer and gives no bytes. The chain itself is left
    // allocated.
    return head == nullptr ? Bytes() : chain_bytes(head);
}

void LuaHost::free_global_chain(const char *name, const CHeap &heap) {
    lua_getglobal(L, name);
    free_chain(static_cast<BlockNode *>(lua_touserdata(L, -1)), heap);
    lua_pop(L, 1);
    // Clears the global so that no script can reach the freed blocks through it.
    lua_pushnil(L);
    lua_setglobal(L, name);
}

namespace {

const CHeap *heap_of(lua_State *L) { return static_cast<const CHeap *>(lua_touserdata(L, lua_upvalueindex(1))); }

int host_chain(lua_State *L) {
    size_t n = 0;
    const char *s = luaL_checklstring(L, 1, &n);
    BlockNode *head = chain_from_bytes(reinterpret_cast<const uint8_t *>(s), n, *heap_of(L));
    if (head == nullptr) return luaL_error(L, "host: no memory for a chain");
    lua_pushlightuserdata(L, head);
    return 1;
}

int host_flat(lua_State *L) {
    size_t n = 0;
    const char *s = luaL_checklstring(L, 1, &n);
    // malloc(0) may return null, which would look like a refusal, so an empty string still asks
    // for one byte.
    void *flat = heap_of(L)->allocate(n > 0 ? n : 1);
    if (flat == nullptr) return luaL_error(L, "host: no memory for a flat buffer");
    std::memcpy(flat, s, n);
    lua_pushlightuserdata(L, flat);
    return 1;
}

int host_free(lua_State *L) {
    luaL_checktype(L, 1, LUA_TLIGHTUSERDATA);
    // Releases one allocation. That suits a flat buffer; the further blocks of a chain would not
    // be followed.
    heap_of(L)->release(lua_touserdata(L, 1));
    return 0;
}

int host_bytes(lua_State *L) {
    luaL_checktype(L, 1, LUA_TLIGHTUSERDATA);
    lua_pushlstring(L, static_cast<const char *>(lua_touserdata(L, 1)), static_cast<size_t>(luaL_checknumber(L, 2)));
    return 1;
}

const luaL_Reg host_functions[] = {
    {"chain", host_chain},
    {"flat", host_flat},
    {"free", host_free},
    {"bytes", host_bytes},
    {nullptr, nullptr},
};

}  // namespace

int open_host_functions(lua_State *L, const CHeap *heap) {
    lua_newtable(L);
    for (const luaL_Reg *f = host_functions; f->name != nullptr; ++f) {
        // Each function carries the heap as its own upvalue, which is where heap_of looks for it.
        lua_pushlightuserdata(L, const_cast<CHeap *>(heap));
        lua_pushcclosure(L, f->func, 1);
        lua_setfield(L, -2, f->name);
    }
    // lua_setglobal pops a value, so a copy is pushed to keep the table on the stack for the
    // caller.
    lua_pushvalue(L, -1);
    lua_setglobal(L, "host");
    return lua_gettop(L);
}

}  // namespace tlvsupport
