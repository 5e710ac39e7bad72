// A small Lua host for the soak run and the stack measurement: it runs a
// script as the stand-alone interpreter would (arg table, LUA_CPATH), with
// Tolvane loaded the ordinary way through require, and gives the script what
// only a host can:
//   host.free(p)             frees a flat buffer (the host owns them)
//   host.bytes(p, n)         the n bytes at p, as a string
//   host.flat(s)             a malloc copy of s: a flat buffer made of bytes
//   host.chain(s)            s laid out as a chain of blocks, as pack makes one
//   host.heap_limit([extra]) refuses Lua allocations once the state's live
//                            bytes would pass their present count plus extra;
//                            no argument lifts the limit
//   host.heap_live()         the Lua state's live bytes
//   host.stack_used(f, ...)  calls f(...) and returns the bytes of C stack the
//                            call used, found by painting the stack below
// Built once against PUC Lua 5.1 and once against LuaJIT.
#include <alloca.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lua.hpp"
#include "blockstream/block_chain.hpp"

namespace {

struct Heap {
    size_t live = 0;
    size_t limit = 0;  // 0: none
};

// Only growth is refused: Lua 5.1 takes for granted that shrinking succeeds.
void *heap_alloc(void *ud, void *p, size_t osize, size_t nsize) {
    auto *heap = static_cast<Heap *>(ud);
    size_t old = p != nullptr ? osize : 0;
    if (nsize == 0) {
        std::free(p);
        heap->live -= old;
        return nullptr;
    }
    if (heap->limit != 0 && nsize > old && heap->live - old + nsize > heap->limit) return nullptr;
    void *q = std::realloc(p, nsize);
    if (q != nullptr) heap->live = heap->live - old + nsize;
    return q;
}

Heap *heap_of(lua_State *L) {
    void *ud = nullptr;
    lua_getallocf(L, &ud);
    return static_cast<Heap *>(ud);
}

int host_heap_limit(lua_State *L) {
    Heap *heap = heap_of(L);
    heap->limit = lua_isnoneornil(L, 1) ? 0 : heap->live + static_cast<size_t>(luaL_checknumber(L, 1));
    return 0;
}

int host_heap_live(lua_State *L) {
    lua_pushnumber(L, static_cast<lua_Number>(heap_of(L)->live));
    return 1;
}

int host_bytes(lua_State *L) {
    luaL_checktype(L, 1, LUA_TLIGHTUSERDATA);
    lua_pushlstring(L, static_cast<const char *>(lua_touserdata(L, 1)),
                    static_cast<size_t>(luaL_checknumber(L, 2)));
    return 1;
}

int host_flat(lua_State *L) {
    size_t n = 0;
    const char *s = luaL_checklstring(L, 1, &n);
    void *flat = std::malloc(n > 0 ? n : 1);
    if (flat == nullptr) return luaL_error(L, "host: no memory for a flat buffer");
    std::memcpy(flat, s, n);
    lua_pushlightuserdata(L, flat);
    return 1;
}

// The layout unpack reads and frees: the bytes in 128-byte payloads, linked.
int host_chain(lua_State *L) {
    size_t n = 0;
    const char *s = luaL_checklstring(L, 1, &n);
    BlockNode *head = nullptr;
    BlockNode **link = &head;
    size_t done = 0;
    do {
        auto *node = static_cast<BlockNode *>(std::malloc(sizeof(BlockNode)));
        if (node == nullptr) {
            while (head != nullptr) {
                BlockNode *next = head->next;
                std::free(head);
                head = next;
            }
            return luaL_error(L, "host: no memory for a chain");
        }
        node->next = nullptr;
        size_t take = n - done < BLK_PAYLOAD_BYTES ? n - done : BLK_PAYLOAD_BYTES;
        std::memcpy(node->payload, s + done, take);
        done += take;
        *link = node;
        link = &node->next;
    } while (done < n);
    lua_pushlightuserdata(L, head);
    return 1;
}

constexpr size_t kPaintBytes = 2u << 20;
constexpr unsigned char kPaint = 0xA5;

int host_free(lua_State *L) {
    luaL_checktype(L, 1, LUA_TLIGHTUSERDATA);
    std::free(lua_touserdata(L, 1));
    return 0;
}

// Fills the stack below the caller's frame with the paint; returns the
// lowest painted address.
__attribute__((noinline)) uintptr_t paint_below() {
    auto *area = static_cast<unsigned char *>(alloca(kPaintBytes));
    std::memset(area, kPaint, kPaintBytes);
    // Keeps the stores: the area is read again after this frame is gone.
    __asm__ volatile("" : : "r"(area) : "memory");
    return reinterpret_cast<uintptr_t>(area);
}

__attribute__((noinline)) int host_stack_used(lua_State *L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    volatile unsigned char mark = 0;
    uintptr_t top = reinterpret_cast<uintptr_t>(&mark);
    uintptr_t low = paint_below();
    lua_call(L, lua_gettop(L) - 1, 0);
    // The deepest byte the call wrote is the first one no longer painted.
    const volatile unsigned char *p = reinterpret_cast<const unsigned char *>(low);
    uintptr_t end = low + kPaintBytes;
    while (reinterpret_cast<uintptr_t>(p) < end && *p == kPaint) ++p;
    lua_pushnumber(L, static_cast<lua_Number>(top - reinterpret_cast<uintptr_t>(p)));
    return 1;
}

const luaL_Reg host_functions[] = {
    {"free", host_free},
    {"bytes", host_bytes},
    {"flat", host_flat},
    {"chain", host_chain},
    {"heap_limit", host_heap_limit},
    {"heap_live", host_heap_live},
    {"stack_used", host_stack_used},
    {nullptr, nullptr},
};

int panic(lua_State *L) {
    std::fprintf(stderr, "unprotected error: %s\n", lua_tostring(L, -1));
    return 0;
}

int traceback(lua_State *L) {
    const char *message = lua_tostring(L, 1);
    lua_getglobal(L, "debug");
    lua_getfield(L, -1, "traceback");
    lua_pushstring(L, message != nullptr ? message : "(error object is not a string)");
    lua_pushinteger(L, 2);
    lua_call(L, 2, 1);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SCRIPT [ARGS...]\n", argv[0]);
        return 2;
    }
    Heap heap;
    lua_State *L = lua_newstate(heap_alloc, &heap);
    if (L == nullptr) {
        std::fprintf(stderr, "%s: cannot create a Lua state\n", argv[0]);
        return 1;
    }
    lua_atpanic(L, panic);
    luaL_openlibs(L);
    luaL_register(L, "host", host_functions);
    lua_pop(L, 1);
    // arg[0] is the script, arg[-1] this host, as the interpreters do.
    lua_createtable(L, argc, 1);
    for (int i = 0; i < argc; ++i) {
        lua_pushstring(L, argv[i]);
        lua_rawseti(L, -2, i - 1);
    }
    lua_setglobal(L, "arg");

    lua_pushcfunction(L, traceback);
    int status = luaL_loadfile(L, argv[1]);
    if (status == 0) {
        for (int i = 2; i < argc; ++i) lua_pushstring(L, argv[i]);
        status = lua_pcall(L, argc - 2, 0, 1);
    }
    if (status != 0) {
        std::fprintf(stderr, "%s: %s\n", argv[1], lua_tostring(L, -1));
    }
    lua_close(L);
    return status == 0 ? 0 : 1;
}
