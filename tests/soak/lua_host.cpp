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
// and, as every host of tests/support, require "test_support". Built once
// against PUC Lua 5.1 and once against LuaJIT.
#include <alloca.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lua.hpp"
#include "tests/support/lua_host.hpp"

namespace {

using tlvsupport::BudgetHeap;

BudgetHeap *heap_of(lua_State *L) {
    void *ud = nullptr;
    lua_getallocf(L, &ud);
    return static_cast<BudgetHeap *>(ud);
}

int host_heap_limit(lua_State *L) {
    BudgetHeap *heap = heap_of(L);
    heap->limit = lua_isnoneornil(L, 1) ? tlvsupport::kNoLimit
                                        : heap->live + static_cast<size_t>(luaL_checknumber(L, 1));
    return 0;
}

int host_heap_live(lua_State *L) {
    lua_pushnumber(L, static_cast<lua_Number>(heap_of(L)->live));
    return 1;
}

constexpr size_t kPaintBytes = 2u << 20;
constexpr unsigned char kPaint = 0xA5;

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

// The soak's own, next to tests/support's chain, flat, free and bytes.
const luaL_Reg host_functions[] = {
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
    BudgetHeap heap;
    tlvsupport::HostOptions options;
    options.alloc = tlvsupport::budget_alloc;
    options.alloc_ud = &heap;
    tlvsupport::LuaHost host(options);
    lua_State *L = host.L;
    if (L == nullptr) {
        std::fprintf(stderr, "%s: cannot create a Lua state\n", argv[0]);
        return 1;
    }
    lua_atpanic(L, panic);
    // Chains and flat buffers of the C library's heap: the shipped module
    // frees them with free.
    tlvsupport::open_host_functions(L, &tlvsupport::c_library_heap);
    luaL_register(L, nullptr, host_functions);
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
    return status == 0 ? 0 : 1;
}
