// mar_decode on hand-made marshal strings: the values each tag gives, the
// numbering that references follow, the exact errors of the bound rule for
// every field, the depth bound, and no C heap used on any path.
#include <gtest/gtest.h>

#include <string>

#include "host.hpp"
#include "marshal/chunk_check.hpp"
#include "marshal/marshal_decoder.hpp"
#include "marshal/marshal_format.hpp"

using namespace tlvtest;

namespace {

// Builders for marshal strings, on the Lua side so that functions can carry
// real chunks made by string.dump.
const char kBuild[] = R"lua(
local S = require "test_support"
u32 = S.u32
function num(x) return "\3" .. S.double(x) end
function str(s) return "\4" .. u32(#s) .. s end
function tbl(body) return "\5\2" .. u32(#body) .. body end
function per(body, tag) return string.char(tag or 5, 3) .. u32(#body) .. body end
function ref(n, tag) return string.char(tag or 5, 1) .. u32(n) end
function fn(chunk, upbody, subtag)
  return string.char(6, subtag or 2) .. u32(#chunk) .. chunk .. u32(#(upbody or "")) .. (upbody or "")
end
function chunk(f) return string.dump(f) end
function top(v) return "\142" .. v end
decode = Tolvane.mar_decode
)lua";

class MarDecode : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(host.run(kBuild), "");
    }
    void set_bytes(const char *name, const tlvsupport::Bytes &bytes) {
        lua_pushlstring(host.L, reinterpret_cast<const char *>(bytes.data()), bytes.size());
        lua_setglobal(host.L, name);
    }
    // Runs code that returns true when its check holds, or a string saying
    // what it found.
    std::string check(const std::string &code) {
        std::string error = host.run(code, 1);
        if (!error.empty()) return "error: " + error;
        std::string out = lua_toboolean(host.L, -1) && lua_type(host.L, -1) == LUA_TBOOLEAN
                              ? "ok"
                              : (lua_isstring(host.L, -1) ? lua_tostring(host.L, -1) : "false");
        lua_settop(host.L, 0);
        return out;
    }
    LuaHost host;
};

struct HexCase {
    const char *hex;
    const char *check;  // Lua expression over the decoded value v
};

// Doubles: 1.0 is 00 00 00 00 00 00 F0 3F, 2.0 is 00 00 00 00 00 00 00 40.
const HexCase hex_cases[] = {
    {"8e 00", "v == nil"},
    {"8e 08", "v == nil"},
    {"8e 00 ff ff", "v == nil"},
    {"8e 01 01", "v == true"},
    {"8e 01 05", "v == true"},
    {"8e 01 00", "v == false"},
    {"8e 03 00 00 00 00 00 00 f0 3f", "v == 1"},
    {"8e 03 00 00 00 00 00 00 e0 bf", "v == -0.5"},
    {"8e 03 00 00 00 00 00 00 f0 7f", "v == 1/0"},
    {"8e 03 00 00 00 00 00 00 f8 7f", "v ~= v"},
    {"8e 04 03 00 00 00 61 62 63", "v == 'abc'"},
    {"8e 04 00 00 00 00", "v == ''"},
    {"8e 04 03 00 00 00 61 00 62", "v == 'a\\0b'"},
    {"8e 05 02 00 00 00 00", "type(v) == 'table' and next(v) == nil"},
    // t.self = t: the table took number 1 before its body.
    {"8e 05 02 0f 00 00 00 04 04 00 00 00 73 65 6c 66 05 01 01 00 00 00", "v.self == v"},
    // {a, a}: the outer table is 1, a is 2, the second a a reference.
    {"8e 05 02 1e 00 00 00 03 00 00 00 00 00 00 f0 3f 05 02 00 00 00 00 03 00 00 00 00 00 00 00 40 05 01 02 00 00 00",
     "#v == 2 and v[1] == v[2] and v[1] ~= v and next(v[1]) == nil"},
    // A reference to nothing registered is nil; so is a negative number.
    {"8e 05 01 07 00 00 00", "v == nil"},
    {"8e 05 01 ff ff ff ff", "v == nil"},
    // Tag 7 with another sub-tag is nil and takes two bytes: the pair
    // [1] = nil stores nothing, and 03 (2.0) is the next key.
    {"8e 05 02 16 00 00 00 03 00 00 00 00 00 00 f0 3f 07 02 03 00 00 00 00 00 00 00 40 01 01",
     "v[1] == nil and v[2] == true and next(v, next(v)) == nil"},
    {"8e 07 00 05", "v == nil"},
    // A later equal key replaces the earlier pair; a nil value stores nothing.
    {"8e 05 02 0f 00 00 00 01 01 01 00 01 01 03 00 00 00 00 00 00 f0 3f", "v[true] == 1"},
    {"8e 05 02 03 00 00 00 01 00 00", "next(v) == nil"},
    // Tables as keys; a table's key that is the table itself.
    {"8e 05 02 0c 00 00 00 05 02 00 00 00 00 04 01 00 00 00 6b", "type(next(v)) == 'table' and select(2, next(v)) == 'k'"},
    {"8e 05 02 08 00 00 00 05 01 01 00 00 00 01 01", "v[v] == true"},
};

TEST_F(MarDecode, HandMadeStringsGiveTheirValues) {
    for (const HexCase &c : hex_cases) {
        set_bytes("s", tlvsupport::from_hex(c.hex));
        EXPECT_EQ(check(std::string("local v = decode(s) return ") + c.check), "ok") << c.hex;
    }
}

// The faults of the shared table of malformed strings, by the names it uses.
const struct {
    const char *name;
    MarshalDecodeFault fault;
} fault_names[] = {
    {"empty", MAR_FAULT_EMPTY},
    {"magic", MAR_FAULT_MAGIC},
    {"short", MAR_FAULT_SHORT},
    {"tag", MAR_FAULT_TAG},
    {"table subtag", MAR_FAULT_TABLE_SUBTAG},
    {"chunk", MAR_FAULT_CHUNK},
    {"upvalue key", MAR_FAULT_UPVALUE_KEY},
    {"upvalue range", MAR_FAULT_UPVALUE_RANGE},
    {"upvalue name", MAR_FAULT_UPVALUE_NAME},
    {"constants", MAR_FAULT_CONSTANTS},
    {"constants argument", MAR_FAULT_CONSTANTS_ARGUMENT},
};

int fault_named(const std::string &name) {
    for (const auto &f : fault_names)
        if (name == f.name) return f.fault;
    return -1;
}

// test_support's malformed strings (run under both interpreters by the Lua
// tests, for their messages): here each must also be refused by the check
// its row names, and by that check alone.
TEST_F(MarDecode, MalformedStringsAreRefusedByTheirOwnCheck) {
    ASSERT_EQ(host.run("rows = require('test_support').malformed_marshal()"), "");
    lua_getglobal(host.L, "rows");
    int table = lua_gettop(host.L);
    int rows = static_cast<int>(lua_objlen(host.L, table));
    ASSERT_GT(rows, 0);
    for (int i = 1; i <= rows; ++i) {
        lua_rawgeti(host.L, table, i);
        int row = lua_gettop(host.L);
        lua_rawgeti(host.L, row, 1);
        std::string name = lua_tostring(host.L, -1);
        lua_rawgeti(host.L, row, 2);
        lua_setglobal(host.L, "s");
        lua_rawgeti(host.L, row, 3);
        std::string message = lua_tostring(host.L, -1);
        lua_rawgeti(host.L, row, 4);
        int fault = fault_named(lua_tostring(host.L, -1));
        lua_settop(host.L, table);
        ASSERT_NE(fault, -1) << name << ": no such fault";
        tlvsupport::reset_decode_faults();
        EXPECT_EQ(host.run("return decode(s)"), message) << name;
        EXPECT_EQ(tlvsupport::last_decode_fault(), fault) << name;
        EXPECT_EQ(tlvsupport::decode_faults_noted(), 1) << name;
        lua_settop(host.L, table);
    }
}

TEST_F(MarDecode, ArgumentsAreCheckedInOrder) {
    EXPECT_EQ(check("return decode('\\142\\0', nil) == nil and select('#', decode('\\142\\0', nil, 5)) == 1"), "ok");
    EXPECT_EQ(host.run("decode('\\142\\0', false)"), "bad argument #2 to decode (expected table)");
    EXPECT_EQ(host.run("decode('\\142\\0', 1)"), "bad argument #2 to decode (expected table)");
    // The string is looked at before the constants.
    EXPECT_EQ(host.run("decode('', false)"), "bad header");
    EXPECT_EQ(host.run("decode({})"), "bad argument #1 to 'decode' (string expected, got table)");
    // A number is taken in its string form, whose first byte is no magic.
    EXPECT_EQ(host.run("decode(142)"), "bad magic");
}

TEST_F(MarDecode, ConstantsComeBackAsTheSameObjects) {
    EXPECT_EQ(check("local c = {} return decode(top(ref(1)), {c}) == c"), "ok");
    // The first object held in full is number 2 after one constant.
    EXPECT_EQ(check("local c = {} local v = decode(top(tbl(num(1) .. ref(1) .. num(2) .. ref(2))), {c})"
                    " return v[1] == c and v[2] == v"),
              "ok");
    // A nil constant leaves its number free; numbering goes on after it.
    EXPECT_EQ(check("local k = {{}, print} k[1] = nil"
                    " local v = decode(top(tbl(num(1) .. ref(1) .. num(2) .. ref(2, 6) .. num(3) .. ref(3))), k)"
                    " return v[1] == nil and v[2] == print and v[3] == v"),
              "ok");
    EXPECT_EQ(check("return decode(top(ref(1)), nil) == nil and decode(top(ref(1))) == nil"), "ok");
}

TEST_F(MarDecode, FunctionsLoadAndGetTheirUpvalues) {
    // Any sub-tag but 1 reads as an inline function.
    for (int subtag : {0, 2, 3, 255}) {
        EXPECT_EQ(check("return decode(top(fn(chunk(function(a) return a + 1 end), '', " + std::to_string(subtag) +
                        ")))(41) == 42"),
                  "ok")
            << subtag;
    }
    // A recursive local function: its upvalue refers back to its own number.
    EXPECT_EQ(check("local function fact(n) if n <= 1 then return 1 end return n * fact(n - 1) end"
                    " local f = decode(top(fn(chunk(fact), num(1) .. ref(1, 6))))"
                    " return f ~= fact and f(5) == 120 and debug.getupvalue(f, 1) == 'fact'"
                    " and select(2, debug.getupvalue(f, 1)) == f"),
              "ok");
    // The first upvalue nil, the second a table.
    EXPECT_EQ(check("local a, b local function g() return a, b end"
                    " local f = decode(top(fn(chunk(g), num(2) .. tbl(str('x') .. num(7)))))"
                    " local x, y = f() return x == nil and y.x == 7"),
              "ok");
    // A chunk may be source text; a chunk of size 0 is an empty function.
    EXPECT_EQ(check("return decode(top(fn('return 6 * 7')))() == 42"), "ok");
    EXPECT_EQ(check("return select('#', decode(top(fn('')))()) == 0"), "ok");
    // Functions as values and keys of a table, with more pairs behind them:
    // nothing of the upvalue setting is left between the pairs.
    EXPECT_EQ(check("local u local function g() return u end"
                    " local body = str('f') .. fn(chunk(g), num(1) .. str('up')) .. fn(chunk(g), num(1) .. num(5))"
                    " .. '\\1\\1' .. str('k') .. str('after')"
                    " local v = decode(top(tbl(body)))"
                    " local key = next(v) while type(key) ~= 'function' do key = next(v, key) end"
                    " return v.f() == 'up' and key() == 5 and v[key] ~= nil and v.k == 'after'"),
              "ok");
}

TEST_F(MarDecode, AChunkThatDoesNotLoadRaisesTheLoadersMessage) {
    EXPECT_EQ(host.run("local d = chunk(function() end) decode(top(fn(d:sub(1, 5) .. '\\9' .. d:sub(7))))"),
              "marshal: bad header in precompiled chunk");
    EXPECT_EQ(host.run("local d = chunk(function() end) decode(top(fn(d:sub(1, 30))))"),
              "marshal: unexpected end in precompiled chunk");
    EXPECT_EQ(host.run("decode(top(fn('x = = 1')))"), "marshal:1: unexpected symbol near '='");
}

TEST_F(MarDecode, UpvalueEntriesThatDoNotFitAreRefused) {
    const char *bodies[] = {
        "num(3) .. num(1)",            // beyond the function's two upvalues
        "num(0) .. num(1)",            // no upvalue 0
        "num(1.5) .. num(1)",          // not an integer
        "num(-1) .. num(1)",           //
        "num(1e300) .. num(1)",        // not an int at all
        "num(1) .. num(1) .. str('x') .. num(1)",  // a key that is no index
        "tbl('') .. num(1)",
    };
    for (const char *body : bodies) {
        EXPECT_EQ(host.run(std::string("local a, b local function g() return a, b end decode(top(fn(chunk(g), ") +
                           body + ")))"),
                  "bad code")
            << body;
    }
    // A source-text main chunk has no upvalues.
    EXPECT_EQ(host.run("decode(top(fn('return 1', num(1) .. num(1))))"), "bad code");
}

TEST_F(MarDecode, PersistedObjectsAreRebuiltByTheirClosures) {
    ASSERT_EQ(host.run("calls = 0 function rebuild() calls = calls + 1 return {rebuilt = calls} end"
                       " persisted = per(num(1) .. fn(chunk(rebuild)))"),
              "");
    // One object under two keys: the closure runs once, and the second
    // meeting is a reference to the number the object took (2).
    EXPECT_EQ(check("calls = 0 local v = decode(top(tbl(str('a') .. persisted .. str('b') .. ref(2))))"
                    " return calls == 1 and v.a == v.b and v.a.rebuilt == 1"),
              "ok");
    EXPECT_EQ(check("calls = 0 local v = decode(top(per(num(1) .. fn(chunk(rebuild)), 7)))"
                    " return calls == 1 and v.rebuilt == 1"),
              "ok");
    // With one constant the object is 2 and its closure 3; inside its own
    // body a reference to 2 finds nothing.
    EXPECT_EQ(check("local me, mine local function f() return {me = me, mine = mine} end"
                    " local v = decode(top(per(num(1) .. fn(chunk(f), num(1) .. ref(2) .. num(2) .. ref(3, 6)))), {{}})"
                    " return v.me == nil and type(v.mine) == 'function' and v.mine().mine == v.mine"),
              "ok");
    // A body size one larger than the body: refused before any closure runs.
    EXPECT_EQ(check("calls = 0 local s = top(persisted) s = s:sub(1, 3) .. u32(#s - 7 + 1) .. s:sub(8)"
                    " local ok, err = pcall(decode, s) return not ok and err == 'bad code' and calls == 0"),
              "ok");
    // What the closure raises passes up; so does calling what is not callable.
    EXPECT_EQ(host.run("decode(top(per(num(1) .. fn('error(\"no rebuild\", 0)'))))"), "no rebuild");
    EXPECT_EQ(host.run("decode(top(per(num(1) .. num(1))))"), "attempt to call a number value");
    EXPECT_EQ(host.run("decode(top(per('')))"), "attempt to call a nil value");
}

TEST_F(MarDecode, RuntimeErrorsOfKeysPassUp) {
    EXPECT_EQ(host.run("decode(top(tbl('\\0' .. num(1))))"), "table index is nil");
    EXPECT_EQ(host.run("decode(top(tbl(num(0/0) .. num(1))))"), "table index is NaN");
}

// n tables, one inside the other under key 1; the innermost is empty.
tlvsupport::Bytes nested_tables(int n) {
    tlvsupport::Bytes out = {0x8e};
    out.reserve(1 + static_cast<size_t>(n) * 15);
    const tlvsupport::Bytes one = tlvsupport::from_hex("03 00 00 00 00 00 00 f0 3f");
    for (int level = n - 1; level >= 1; --level) {
        uint8_t size[4];
        tlvsupport::put_le_u32(size, static_cast<uint32_t>(level) * 15);
        out.insert(out.end(), {0x05, 0x02, size[0], size[1], size[2], size[3]});
        out.insert(out.end(), one.begin(), one.end());
    }
    out.insert(out.end(), {0x05, 0x02, 0, 0, 0, 0});
    return out;
}

TEST_F(MarDecode, NestingUpToTheLimitDecodesAndDeeperIsRefused) {
    const std::string deep =
        "marshal string nested too deep (limit is " + std::to_string(MAR_DECODE_DEPTH_LIMIT) + " levels)";
    set_bytes("s", nested_tables(MAR_DECODE_DEPTH_LIMIT));
    EXPECT_EQ(check("local v, n = decode(s), 1 while v[1] do v, n = v[1], n + 1 end return n == " +
                    std::to_string(MAR_DECODE_DEPTH_LIMIT)),
              "ok");
    set_bytes("s", nested_tables(MAR_DECODE_DEPTH_LIMIT + 1));
    EXPECT_EQ(host.run("decode(s)"), deep);
    set_bytes("s", nested_tables(100000));
    EXPECT_EQ(host.run("decode(s)"), deep);
}

TEST_F(MarDecode, FunctionsNestedInUpvaluesToTheLimitFindStackRoom) {
    // Three slots a level (function, upvalue table, key): the most stack any
    // nesting asks for.
    const std::string build = "local u local function g() return u end local c = chunk(g)"
                              " function nest(n) local s = fn(c) for _ = 2, n do s = fn(c, num(1) .. s) end return top(s) end";
    ASSERT_EQ(host.run(build), "");
    EXPECT_EQ(check("local f, n = decode(nest(" + std::to_string(MAR_DECODE_DEPTH_LIMIT) +
                    ")), 1 while f() do f, n = f(), n + 1 end return n == " + std::to_string(MAR_DECODE_DEPTH_LIMIT)),
              "ok");
    EXPECT_EQ(host.run("decode(nest(" + std::to_string(MAR_DECODE_DEPTH_LIMIT + 1) + "))"),
              "marshal string nested too deep (limit is " + std::to_string(MAR_DECODE_DEPTH_LIMIT) + " levels)");
}

TEST_F(MarDecode, UsesNoCHeapMemory) {
    ASSERT_EQ(host.run("local u local function g() return u end"
                       " rich = top(tbl(str('f') .. fn(chunk(g), num(1) .. ref(1)) .. str('p') .."
                       " per(num(1) .. fn('return {1, 2}')) .. num(1) .. ref(3) .. str('s') .. str(('x'):rep(1000))))"),
              "");
    long live = tlvsupport::live_allocations();
    tlvsupport::fail_allocations_after(0);
    std::string result = check("local v = decode(rich) return v.f() == v and v.p[2] == 2 and v[1] == v.p and #v.s == 1000");
    std::string refused = host.run("decode(rich:sub(1, -2))");
    tlvsupport::fail_allocations_after(-1);
    EXPECT_EQ(result, "ok");
    EXPECT_EQ(refused, "bad code");
    EXPECT_EQ(tlvsupport::live_allocations(), live);
}

TEST_F(MarDecode, CloneRaisesTheEncodersErrorsFirstAndLeaksNothing) {
    ASSERT_EQ(host.run("big = {} for i = 1, 2000 do big[i] = {i} end big.self = big"), "");
    long live = tlvsupport::live_allocations();
    tlvsupport::fail_allocations_after(0);
    std::string refused = host.run("Tolvane.mar_clone(big)");
    tlvsupport::fail_allocations_after(-1);
    EXPECT_EQ(refused, "Out of memory!");
    EXPECT_EQ(tlvsupport::live_allocations(), live);
    EXPECT_EQ(check("local c = Tolvane.mar_clone(big) return c ~= big and c.self == c and c[100][1] == 100"), "ok");
    EXPECT_EQ(host.run("Tolvane.mar_clone({}, false)"), "bad argument #2 to encode (expected table)");
    EXPECT_EQ(check("local k = {{}} local c = Tolvane.mar_clone({k[1]}, k) return c[1] == k[1]"), "ok");
    EXPECT_EQ(check("return Tolvane.mar_clone() == nil and Tolvane.mar_clone('a\\0') == 'a\\0'"), "ok");
    EXPECT_EQ(tlvsupport::live_allocations(), live);
}

TEST_F(MarDecode, LeavesTheCallersStackWithOneResult) {
    lua_State *L = host.L;
    lua_getglobal(L, "decode");
    lua_pushlstring(L, "\x8e\x01\x01", 3);
    lua_newtable(L);
    lua_pushnil(L);
    lua_call(L, 3, LUA_MULTRET);
    ASSERT_EQ(lua_gettop(L), 1);
    EXPECT_TRUE(lua_toboolean(L, 1));
}

}  // namespace

// The loader's memory error inside mar_decode reaches the caller's lua_pcall
// as LUA_ERRMEM, as it would had the loader run unprotected (this host is PUC
// Lua's, where a C function can raise it).
TEST(MarDecodeErrors, AMemoryErrorOfTheChunkLoadKeepsItsStatus) {
    tlvsupport::BudgetHeap heap;
    tlvsupport::LuaHost host(with_module(tlvsupport::budget_alloc, &heap));
    lua_State *L = host.L;
    ASSERT_NE(L, nullptr);
    // A function whose chunk holds a 100 KB constant: loading it needs one
    // allocation above 64 KiB, and nothing else of the decode does.
    ASSERT_EQ(luaL_dostring(L, "s = Tolvane.mar_encode(loadstring(\"return '\" .. ('x'):rep(100000) .. \"'\"))"), 0);
    lua_getglobal(L, "Tolvane");
    lua_getfield(L, -1, "mar_decode");
    lua_getglobal(L, "s");
    heap.largest = 64 * 1024;
    EXPECT_EQ(lua_pcall(L, 1, 1, 0), LUA_ERRMEM);
    EXPECT_STREQ(lua_tostring(L, -1), "not enough memory");
    heap.largest = tlvsupport::kNoLimit;
    lua_settop(L, 0);
    // The same string decodes once the memory is there.
    EXPECT_EQ(luaL_dostring(L, "assert(#Tolvane.mar_decode(s)() == 100000)"), 0) << lua_tostring(L, -1);
}

// A flipped bit anywhere in a saved string with functions and a persisted
// object: the chunk's counts are checked against its bytes before the
// loader allocates by them, so no damage makes the decode ask for more than
// a small string ever needs (PUC Lua's loader allocates, and clears, by each
// count: a damaged one asked for up to 22 GB). The state may hold 1 GiB:
// what a damaged rebuilding function does when it runs (a table constructor
// whose size hint is damaged) stays below that here.
TEST(MarDecodeErrors, NoFlippedBitOfASavedStringMakesTheLoaderAskForMuchMemory) {
    tlvsupport::BudgetHeap heap;
    tlvsupport::LuaHost host(with_module(tlvsupport::budget_alloc, &heap));
    lua_State *L = host.L;
    ASSERT_NE(L, nullptr);
    const char *sweep = R"lua(
local meta = {}
meta.__persist = function(o)
  local n = o.n
  return function() return {n = n, rebuilt = true} end
end
local s = Tolvane.mar_encode({
  f = function(a, b) local t = {a, b} return t[1] + (t[2] or 0) end,
  g = function() return "a string constant", 2.5, true end,
  obj = setmetatable({n = 5}, meta),
})
local decoded, memory = 0, 0
for at = 1, #s do
  for bit = 0, 7 do
    local b = s:byte(at)
    local flipped = math.floor(b / 2 ^ bit) % 2 == 1 and b - 2 ^ bit or b + 2 ^ bit
    local ok, err = pcall(Tolvane.mar_decode, s:sub(1, at - 1) .. string.char(flipped) .. s:sub(at + 1))
    decoded = decoded + 1
    if not ok and tostring(err):find("not enough memory") then memory = memory + 1 end
  end
end
return decoded, memory, #s
)lua";
    heap.limit = heap.live + (size_t{1} << 30);
    ASSERT_EQ(luaL_dostring(L, sweep), 0) << lua_tostring(L, -1);
    EXPECT_EQ(lua_tointeger(L, 1), 8 * lua_tointeger(L, 3));
    EXPECT_EQ(lua_tointeger(L, 2), 0) << "damaged strings refused for memory";
    EXPECT_EQ(heap.refusals, 0u);
}

namespace {

std::string uleb128(uint64_t n) {
    std::string out;
    do {
        unsigned char b = n & 0x7F;
        n >>= 7;
        out.push_back(static_cast<char>(n != 0 ? b | 0x80 : b));
    } while (n != 0);
    return out;
}

// A stripped LuaJIT chunk of one prototype with `numbers` number constants
// of one byte each (the integer 0) and no code.
std::string luajit_chunk_of_numbers(uint64_t numbers) {
    std::string head = std::string("\0\0\2\0", 4) + uleb128(0) + uleb128(numbers) + uleb128(0);
    std::string chunk = std::string("\x1bLJ\x02", 4) + uleb128(0x02) + uleb128(head.size() + numbers) + head;
    chunk.append(numbers + 1, '\0');  // the numbers, then the end of the prototypes
    return chunk;
}

}  // namespace

// Every item of this prototype is there, but LuaJIT's loader adds the
// prototype's sizes in 32 bits, 8 bytes a number, and 2^28 numbers wrap
// that sum: such a prototype is refused, one a little smaller is not. (The
// chunk takes 256 MiB.)
TEST(MarChunkCheck, ALuaJITPrototypeWhoseSizesWrapIn32BitsIsRefused) {
    EXPECT_EQ(mar_chunk_refusal(reinterpret_cast<const unsigned char *>(luajit_chunk_of_numbers(3).data()),
                                luajit_chunk_of_numbers(3).size()),
              nullptr);
    for (bool wrap : {true, false}) {
        std::string chunk = luajit_chunk_of_numbers(wrap ? (uint64_t{1} << 28) + 1 : (uint64_t{1} << 28) - 1024);
        const char *refusal = mar_chunk_refusal(reinterpret_cast<const unsigned char *>(chunk.data()), chunk.size());
        if (wrap)
            EXPECT_STREQ(refusal, "marshal: cannot load malformed bytecode");
        else
            EXPECT_EQ(refusal, nullptr);
    }
}
