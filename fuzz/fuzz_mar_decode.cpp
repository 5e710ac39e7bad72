// mar_decode on arbitrary bytes, with the two constants of the seeds: no
// crash, no leak, no read past the string (AddressSanitizer), and whatever
// decodes to a plain graph encodes again and decodes to a graph of the same
// identity structure and contents.
//
// A marshal string carries code: lua_load loads its chunks and a persisted
// object's closure runs during the decode. So the state is fenced: Lua's
// memory is capped (the loader sizes some arrays by fields of the chunk), an
// instruction budget stops endless loops, and decoded code sees only a few
// harmless globals. A crash inside the VM running crafted bytecode lies
// behind the decoder's trust boundary; every other finding is a fault.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/mar_decode_seeds.hpp"
#include "lua.hpp"

namespace {

constexpr size_t kMemoryCap = 64u << 20;
constexpr int kHookEvery = 1000;
constexpr long kInstructionBudget = 2000000;

struct Limits {
    size_t used;
    long instructions;
};

void *capped_alloc(void *ud, void *block, size_t old_size, size_t new_size) {
    auto *limits = static_cast<Limits *>(ud);
    if (new_size == 0) {
        limits->used -= old_size;
        std::free(block);
        return nullptr;
    }
    if (new_size > old_size && new_size - old_size > kMemoryCap - limits->used) return nullptr;
    void *grown = std::realloc(block, new_size);
    if (grown != nullptr) limits->used = limits->used - old_size + new_size;
    return grown;
}

void count_instructions(lua_State *L, lua_Debug *) {
    void *ud;
    lua_getallocf(L, &ud);
    auto *limits = static_cast<Limits *>(ud);
    limits->instructions += kHookEvery;
    if (limits->instructions > kInstructionBudget) luaL_error(L, "instruction budget spent");
}

// Runs in the fuzz state before the globals are fenced; keeps what it needs
// as upvalues. check(s) decodes s and, for a plain graph, checks the round
// trip; any error of the round trip is a finding.
const char kChecker[] = R"lua(
local T, K, getupvalue = ...
local decode, encode = T.mar_decode, T.mar_encode
local type, pairs, next, pcall, error, tostring = type, pairs, next, pcall, error, tostring
local getmetatable, rawget, select = getmetatable, rawget, select
local dump, sort, concat, format = string.dump, table.sort, table.concat, string.format

-- Plain: nil, booleans, numbers, strings, tables whose metatable has no
-- __persist hook, and Lua functions, all the way down. Only such graphs
-- re-encode without running code of the string.
local function plain(v, seen)
  local t = type(v)
  if t == "table" then
    if seen[v] then return true end
    seen[v] = true
    local meta = getmetatable(v)
    if meta ~= nil and (type(meta) ~= "table" or rawget(meta, "__persist") ~= nil) then return false end
    for k, x in next, v do
      if not plain(k, seen) or not plain(x, seen) then return false end
    end
    return true
  elseif t == "function" then
    if seen[v] then return true end
    seen[v] = true
    if not pcall(dump, v) then return false end
    local i = 1
    while true do
      local there, x = getupvalue(v, i)
      if not there then return true end
      if not plain(x, seen) then return false end
      i = i + 1
    end
  end
  return t ~= "userdata" and t ~= "thread"
end

local function primitive_text(v)
  if type(v) == "number" then
    if v ~= v then return "N" end
    if v == 0 then return 1 / v > 0 and "+0" or "-0" end
    return format("%.17g", v)
  end
  return type(v) .. ":" .. tostring(v)
end

-- A fingerprint of an object two levels down, to find an object key of one
-- graph among the keys of the other.
local function print_of(v, depth)
  local t = type(v)
  if t == "function" then return "F" .. dump(v) end
  if t ~= "table" then return primitive_text(v) end
  if depth == 0 then return "T" end
  local parts = {}
  for k, x in next, v do parts[#parts + 1] = print_of(k, depth - 1) .. "=" .. print_of(x, depth - 1) end
  sort(parts)
  return "T{" .. concat(parts, ",") .. "}"
end

-- Walks both graphs together with a one-to-one map of their objects.
local function compare(a, b, map, back, path)
  if type(a) ~= type(b) then error(path .. ": " .. type(a) .. " became " .. type(b), 0) end
  if type(a) ~= "table" and type(a) ~= "function" then
    if primitive_text(a) ~= primitive_text(b) then
      error(path .. ": " .. primitive_text(a) .. " became " .. primitive_text(b), 0)
    end
    return
  end
  if map[a] ~= nil or back[b] ~= nil then
    if map[a] ~= b then error(path .. ": the sharing differs", 0) end
    return
  end
  map[a], back[b] = b, a
  if type(a) == "function" then
    if dump(a) ~= dump(b) then error(path .. ": another chunk", 0) end
    local i = 1
    while true do
      local there, x = getupvalue(a, i)
      local there_b, y = getupvalue(b, i)
      if there ~= there_b then error(path .. ": upvalue " .. i .. " differs", 0) end
      if not there then return end
      compare(x, y, map, back, path .. "^" .. i)
      i = i + 1
    end
  end
  local count_a, count_b = 0, 0
  local groups_a, groups_b = {}, {}
  for k, x in next, a do
    count_a = count_a + 1
    if type(k) == "table" or type(k) == "function" then
      local p = print_of(k, 2)
      groups_a[p] = groups_a[p] or {}
      groups_a[p][#groups_a[p] + 1] = k
    else
      compare(x, rawget(b, k), map, back, path .. "." .. primitive_text(k))
    end
  end
  for k in next, b do
    count_b = count_b + 1
    if type(k) == "table" or type(k) == "function" then
      local p = print_of(k, 2)
      groups_b[p] = groups_b[p] or {}
      groups_b[p][#groups_b[p] + 1] = k
    end
  end
  if count_a ~= count_b then error(path .. ": " .. count_a .. " pairs became " .. count_b, 0) end
  for p, keys in pairs(groups_a) do
    local other = groups_b[p]
    if other == nil or #other ~= #keys then error(path .. ": object keys differ", 0) end
    -- Keys that look alike two levels down are paired only when that is
    -- certain: one of a kind, or already mapped.
    for _, k in pairs(keys) do
      local kb = #keys == 1 and other[1] or map[k]
      if kb ~= nil and rawget(b, kb) ~= nil then
        compare(k, kb, map, back, path .. "[key]")
        compare(rawget(a, k), rawget(b, kb), map, back, path .. "[key]=")
      end
    end
  end
end

return function(s)
  local ok, v = pcall(decode, s, K)
  if not ok or not plain(v, {}) then return end
  local encoded_ok, again = pcall(encode, v, K)
  if not encoded_ok then
    -- The encoder's own bound; the decoder's is the same, but a body it
    -- counts may hold what the encoder counts as one more level.
    if again:find("^value too deep to encode") then return end
    error("a decoded graph does not encode: " .. tostring(again), 0)
  end
  local decoded_ok, copy = pcall(decode, again, K)
  if not decoded_ok then error("a re-encoded graph does not decode: " .. tostring(copy), 0) end
  compare(v, copy, {}, {}, "value")
end
)lua";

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

// Leaves the checker function on the stack.
lua_State *new_fenced_state(Limits *limits) {
    lua_State *L = lua_newstate(capped_alloc, limits);
    if (L == nullptr) std::abort();
    luaL_openlibs(L);
    lua_pushcfunction(L, luaopen_Tolvane);
    lua_call(L, 0, 1);
    int tolvane = lua_gettop(L);
    if (luaL_loadbuffer(L, tlvfuzz::kMarDecodeConstants, sizeof tlvfuzz::kMarDecodeConstants - 1, "=constants") != 0)
        finding(L, "constants");
    lua_call(L, 0, 1);
    int constants = lua_gettop(L);
    if (luaL_loadbuffer(L, kChecker, sizeof kChecker - 1, "=checker") != 0) finding(L, "checker does not load");
    lua_pushvalue(L, tolvane);
    lua_pushvalue(L, constants);
    lua_pushcfunction(L, upvalue);
    lua_call(L, 3, 1);
    lua_replace(L, tolvane);
    lua_settop(L, tolvane);

    // What decoded code may reach: the globals its seeds use, and the marshal
    // functions for decodes from inside a decode. No io, os, debug, loaders
    // of files, nor the block stream functions, which trust their handles.
    const char fence[] = R"lua(
local keep = {setmetatable = true, getmetatable = true, newproxy = true, rawequal = true, type = true,
              pairs = true, next = true, select = true, error = true, tostring = true, string = true}
local G, T = _G, Tolvane
for name in pairs(G) do if not keep[name] then G[name] = nil end end
G.Tolvane = {mar_encode = T.mar_encode, mar_decode = T.mar_decode, mar_clone = T.mar_clone}
)lua";
    if (luaL_dostring(L, fence) != 0) finding(L, "fence");
    lua_sethook(L, count_instructions, LUA_MASKCOUNT, kHookEvery);
    return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Limits limits = {0, 0};
    lua_State *L = new_fenced_state(&limits);
    lua_pushlstring(L, reinterpret_cast<const char *>(data), size);
    if (lua_pcall(L, 1, 0, 0) != 0) {
        // Code of the string ran out of memory or instructions inside the
        // checker's own encode or decode: that is the fence, not a finding.
        const char *message = lua_tostring(L, -1);
        if (message == nullptr || (std::string(message).find("instruction budget spent") == std::string::npos &&
                                   std::string(message).find("not enough memory") == std::string::npos))
            finding(L, "round trip");
    }
    lua_close(L);
    return 0;
}
