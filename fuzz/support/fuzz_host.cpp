#include "fuzz/support/fuzz_host.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "module/little_endian.hpp"

namespace {

// Outcomes are compared through a canonical text: tables by their sorted
// pairs (a table used as a key compares by content), NaN equal to NaN, and
// 0 equal to -0, which the encoder writes as 0.
const char kChecker[] = R"lua(
local Tolvane = Tolvane
local fuzz = {}

local decode_errors = {
  "^Invalid serialize stream %d+ %(line:%d+%)$",
  "^serialize stream nested too deep %(limit is %d+ levels%)$",
  "^stack overflow %(cannot grow the Lua stack to deserialize%)$",
  "^table index is NaN$",
}

local function canon(v)
  local t = type(v)
  if t == "number" then
    if v ~= v then return "N" end
    if v == 0 then return "0" end
    return string.format("%.17g", v)
  elseif t == "string" then
    return "s" .. #v .. ":" .. v
  elseif t == "table" then
    local parts = {}
    for k, x in pairs(v) do parts[#parts + 1] = canon(k) .. "=" .. canon(x) end
    table.sort(parts)
    return "{" .. table.concat(parts, ",") .. "}"
  end
  return tostring(v)
end

local function canon_results(ok, ...)
  if not ok then return false, (...) end
  local parts = {}
  for i = 1, select("#", ...) do parts[i] = canon((select(i, ...))) end
  return true, table.concat(parts, " ")
end

local function expected_error(message)
  for _, pattern in ipairs(decode_errors) do
    if type(message) == "string" and message:find(pattern) then return true end
  end
  return false
end

-- Whatever decodes must encode again and decode to an equal outcome.
local function recode(text, ...)
  local ok, chain = pcall(Tolvane.pack, ...)
  if not ok then
    -- The decoder accepts deeper nesting than the encoder writes.
    assert(chain == "serialize can't pack too depth table", "pack refused decoded values: " .. tostring(chain))
    return
  end
  local again_ok, again = canon_results(pcall(Tolvane.unpack, chain))
  assert(again_ok, "re-encoded values do not decode: " .. tostring(again))
  assert(again == text, "re-encoded values differ:\n" .. text .. "\n" .. again)
end

local function check(name, ok, ...)
  if not ok then
    assert(expected_error((...)), name .. " raised an unexpected error: " .. tostring((...)))
    return false, (...)
  end
  local _, text = canon_results(true, ...)
  recode(text, ...)
  return true, text
end

function fuzz.deserialize(flat)
  check("deserialize", pcall(Tolvane.deserialize, flat))
end

-- Both decoders read the same stream: they must agree on the outcome, the
-- error message included.
function fuzz.unpack(chain, flat)
  local chain_ok, chain_text = check("unpack", pcall(Tolvane.unpack, chain))
  local flat_ok, flat_text = check("deserialize", pcall(Tolvane.deserialize, flat))
  assert(chain_ok == flat_ok and chain_text == flat_text,
         "unpack and deserialize disagree:\n" .. tostring(chain_text) .. "\n" .. tostring(flat_text))
end

return fuzz
)lua";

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
    if (luaL_loadbuffer(L, kChecker, sizeof kChecker - 1, "=checker") != 0) finding(L, "checker does not load");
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
