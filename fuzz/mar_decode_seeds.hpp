// Seeds of the mar_decode target: the marshal strings that mar_encode writes
// for real graphs, closures and persisted objects included, encoded with the
// constants that the target decodes with. Included by make_seeds.
#pragma once

#include <cstdio>
#include <string>

#include "lua.hpp"
#include "tests/support/lua_host.hpp"

extern "C" int luaopen_Tolvane(lua_State *L);

namespace tlvfuzz {

// The constants of the target, made the same way in both states: a table and
// a C function. Used by the seeds and by fuzz_mar_decode.cpp.
inline const char kMarDecodeConstants[] = "return {{constant = true}, rawequal}";

// Each is a chunk returning the value to encode; `K` is the constants table.
// Closures use only the globals that the target leaves to decoded code.
inline const char *const kMarDecodeSeeds[] = {
    "return nil",
    "return true",
    "return -2.5",
    "return 'a\\0b'",
    "return {1, 2, 3, x = {y = 'z'}, [true] = false, [1.5] = 0/0 ~= 0/0}",
    "local a = {} return {a, a, {a}}",
    "local t = {} t.self = t t[t] = t return t",
    "return {K[1], K[2], {K[1]}}",
    "local base = {10} return function(x) return x + base[1] end",
    "local function fact(n) if n <= 1 then return 1 end return n * fact(n - 1) end return fact",
    "local n = {} local function get() return n end local function set(v) n = v end return {get, set, n}",
    "local first, second = nil, {7} return function() return first, second end",
    // Persisted objects: a table under two keys, one whose closure refers
    // back to it, a userdata, and a metatable shared by several.
    "local meta = {} meta.__persist = function(o) local name = o.name"
    " return function() return setmetatable({name = name}, meta) end end"
    " local p = setmetatable({name = 'p'}, meta) return {p, p, q = setmetatable({name = 'q'}, meta)}",
    "local meta = {} meta.__persist = function(o) return function() return {me = o} end end"
    " local p = setmetatable({}, meta) return {p, p}",
    "local u = newproxy(true) getmetatable(u).__persist = function() return function() return newproxy(false) end end"
    " return {u, u, 'after'}",
    "local meta = K[1] meta.__persist = function(o) local id = o.id return function() return setmetatable({id = id}, meta) end end"
    " local r = {setmetatable({id = 1}, meta), setmetatable({id = 2}, meta)} meta.__persist = nil return r",
    // A graph of everything: shared parts, cycles, closures sharing upvalues.
    "local nodes = {} for i = 1, 6 do nodes[i] = {id = i} end"
    " for i = 1, 6 do nodes[i].next = nodes[i % 6 + 1] nodes[i][nodes[(i + 2) % 6 + 1]] = i end"
    " local shared = nodes[3] local function f() return shared end local function g(v) shared = v end"
    " nodes[1].f, nodes[2].g = f, g return nodes",
    "local t = {} for _ = 1, 40 do t = {t} end return t",
    "return function() return 'source text' end",
};

// Calls emit(bytes, length, data) with the marshal string of every seed, in
// order; 0 on success.
inline int for_each_mar_decode_seed(void (*emit)(const char *, size_t, void *), void *data) {
    tlvsupport::HostOptions options;
    options.module = luaopen_Tolvane;
    tlvsupport::LuaHost host(options);
    lua_State *L = host.L;
    if (L == nullptr || luaL_dostring(L, kMarDecodeConstants) != 0) return 1;
    lua_setglobal(L, "K");
    for (const char *seed : kMarDecodeSeeds) {
        if (luaL_loadstring(L, seed) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
            std::fprintf(stderr, "mar_decode seeds: %s: %s\n", seed, lua_tostring(L, -1));
            return 1;
        }
        lua_getglobal(L, "Tolvane");
        lua_getfield(L, -1, "mar_encode");
        lua_insert(L, -3);
        lua_pop(L, 1);
        lua_getglobal(L, "K");
        if (lua_pcall(L, 2, 1, 0) != 0) {
            std::fprintf(stderr, "mar_decode seeds: %s: %s\n", seed, lua_tostring(L, -1));
            return 1;
        }
        size_t length;
        const char *bytes = lua_tolstring(L, -1, &length);
        emit(bytes, length, data);
        lua_settop(L, 0);
    }
    return 0;
}

struct MarSeedFiles {
    const char *directory;
    int count;
    bool failed;
};

inline void write_mar_decode_seed(const char *bytes, size_t length, void *data) {
    auto *files = static_cast<MarSeedFiles *>(data);
    std::string path = std::string(files->directory) + "/seed_" + std::to_string(++files->count);
    FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr || std::fwrite(bytes, 1, length, out) != length || std::fclose(out) != 0) {
        std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
        files->failed = true;
    }
}

// Writes the seeds into `directory`; 0 on success.
inline int write_mar_decode_seeds(const char *directory) {
    MarSeedFiles files = {directory, 0, false};
    if (for_each_mar_decode_seed(write_mar_decode_seed, &files) != 0) return 1;
    return files.failed ? 1 : 0;
}

}  // namespace tlvfuzz
