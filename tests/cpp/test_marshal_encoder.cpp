// The bytes that mar_encode writes beside the golden corpus's
// (tests/golden/marshal.golden): functions, hooks, the numbering of
// constants; its errors, its limits, the stack it leaves for mar_clone, and
// the release of its buffer on every error path.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "host.hpp"
#include "marshal/marshal_encoder.hpp"
#include "marshal/marshal_functions.hpp"

using namespace tlvtest;

namespace {

// The eight bytes of 1.0, 2.0 and 3.0 behind the number tag.
#define ONE " 03 00 00 00 00 00 00 f0 3f "
#define TWO " 03 00 00 00 00 00 00 00 40 "
#define THREE " 03 00 00 00 00 00 00 08 40 "

// An error leaves the buffer to the collector: a full collection frees it.
long live_after_collection(lua_State *L) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    return tlvsupport::live_allocations();
}

// The module's 4-byte field limit and its bound of a whole value, lowered by
// a test to reach "buffer too long" with small values.
struct FieldLimit {
    explicit FieldLimit(uint64_t limit) { tlvsupport::set_marshal_field_max(limit); }
    ~FieldLimit() { tlvsupport::set_marshal_field_max(MAR_FIELD_MAX); }
};

struct ValueLimit {
    explicit ValueLimit(uint64_t limit) { tlvsupport::set_marshal_value_max(limit); }
    ~ValueLimit() { tlvsupport::set_marshal_value_max(MAR_FIELD_MAX); }
};

// Runs `setup`, then mar_encode(args); the bytes of the string, or the error.
std::string encode(LuaHost &host, const std::string &setup, const std::string &args, tlvsupport::Bytes *out) {
    std::string error = host.run(setup + "\nreturn Tolvane.mar_encode(" + args + ")", 1);
    if (!error.empty()) return error;
    size_t len;
    const char *s = lua_tolstring(host.L, -1, &len);
    out->assign(s, s + len);
    lua_settop(host.L, 0);
    return "";
}

struct ByteCase {
    const char *name;
    const char *setup;
    const char *args;
    const char *expected;
};

// The bytes of plain values, shared tables and constants are the golden
// corpus's (tests/golden/marshal.golden); these rows are what it leaves out:
// how many arguments count, and how constants are numbered.
const ByteCase byte_cases[] = {
    {"no_values", "", "", "8e 00"},
    {"extra_arguments_ignored", "", "{}, {}, 'ignored'", "8e 05 02 00 00 00 00"},
    // The last index of a constant listed twice names it.
    {"constant_listed_twice", "C = {}", "C, {C, C}", "8e 05 01 02 00 00 00"},
    // Constants {A, B}: the outer table takes 3, the inner one 4.
    {"two_constants_and_a_cycle", "A, B, i = {}, {}, {} t = {A, i, i} t[4] = t", "t, {A, B}",
     "8e 05 02 3c 00 00 00" ONE "05 01 01 00 00 00" TWO "05 02 00 00 00 00" THREE
     "05 01 04 00 00 00 03 00 00 00 00 00 00 10 40 05 01 03 00 00 00"},
    // A nil constant leaves its number free: D is 3, the table takes 4.
    {"nil_constant_keeps_its_number", "C, D = {}, {} k = {C, 0, D} k[2] = nil t = {D, 'x'} t[3] = t", "t, k",
     "8e 05 02 2d 00 00 00" ONE "05 01 03 00 00 00" TWO "04 01 00 00 00 78" THREE "05 01 04 00 00 00"},
    // Strings and numbers are never looked up, constants or not.
    {"numbers_never_constants", "", "5, {5}", "8e 03 00 00 00 00 00 00 14 40"},
    {"strings_never_constants", "", "'s', {'s'}", "8e 04 01 00 00 00 73"},
    {"function_constant", "", "print, {print}", "8e 06 01 01 00 00 00"},
    {"function_constant_second", "", "print, {0, print}", "8e 06 01 02 00 00 00"},
    {"userdata_constant", "u = newproxy(false)", "{u}, {u}", "8e 05 02 0f 00 00 00" ONE "07 01 01 00 00 00"},
};

class EncodeBytes : public ::testing::TestWithParam<ByteCase> {};

}  // namespace

TEST_P(EncodeBytes, WritesTheFormat) {
    const long base = tlvsupport::live_allocations();
    LuaHost host;
    const ByteCase &c = GetParam();
    tlvsupport::Bytes bytes;
    ASSERT_EQ(encode(host, c.setup, c.args, &bytes), "") << c.args;
    EXPECT_EQ(tlvsupport::to_hex(bytes), tlvsupport::to_hex(tlvsupport::from_hex(c.expected)))
        << c.setup << " / " << c.args;
    EXPECT_EQ(tlvsupport::live_allocations(), base);
}

INSTANTIATE_TEST_SUITE_P(Values, EncodeBytes, ::testing::ValuesIn(byte_cases), RowName());

namespace {

tlvsupport::Bytes u32(size_t n) {
    tlvsupport::Bytes b(4);
    for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    return b;
}

tlvsupport::Bytes cat(std::initializer_list<tlvsupport::Bytes> parts) {
    tlvsupport::Bytes out;
    for (const tlvsupport::Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// string.dump of the global `name`: the chunk that lua_dump writes.
tlvsupport::Bytes dumped(LuaHost &host, const char *name) {
    EXPECT_EQ(host.run(std::string("return string.dump(") + name + ")", 1), "");
    size_t len;
    const char *s = lua_tolstring(host.L, -1, &len);
    tlvsupport::Bytes out(s, s + len);
    lua_settop(host.L, 0);
    return out;
}

}  // namespace

TEST(MarEncodeFunctions, MainChunkIsChunkThenEmptyUpvalueBody) {
    LuaHost host;
    ASSERT_EQ(host.run("f = loadstring('return 1 + 1')"), "");
    tlvsupport::Bytes chunk = dumped(host, "f");
    tlvsupport::Bytes bytes;
    ASSERT_EQ(encode(host, "", "f", &bytes), "");
    EXPECT_EQ(bytes, cat({tlvsupport::from_hex("8e 06 02"), u32(chunk.size()), chunk, u32(0)}));
}

TEST(MarEncodeFunctions, UpvaluesGoInTheirTableAndNilOnesAreLeftOut) {
    LuaHost host;
    ASSERT_EQ(host.run("local x f = function() return x end "
                       "local y = 7 g = function() return y end "
                       "local n, t = nil, {} h = function() return n, t end"),
              "");
    tlvsupport::Bytes bytes;
    ASSERT_EQ(encode(host, "", "f", &bytes), "");
    tlvsupport::Bytes chunk = dumped(host, "f");
    EXPECT_EQ(bytes, cat({tlvsupport::from_hex("8e 06 02"), u32(chunk.size()), chunk, u32(0)}));

    ASSERT_EQ(encode(host, "", "g", &bytes), "");
    chunk = dumped(host, "g");
    EXPECT_EQ(bytes, cat({tlvsupport::from_hex("8e 06 02"), u32(chunk.size()), chunk,
                          tlvsupport::from_hex("12 00 00 00" ONE "03 00 00 00 00 00 00 1c 40")}));

    // Only the second upvalue has an entry.
    ASSERT_EQ(encode(host, "", "h", &bytes), "");
    chunk = dumped(host, "h");
    EXPECT_EQ(bytes, cat({tlvsupport::from_hex("8e 06 02"), u32(chunk.size()), chunk,
                          tlvsupport::from_hex("0f 00 00 00" TWO "05 02 00 00 00 00")}));
}

TEST(MarEncodeFunctions, RecursiveFunctionRefersToItself) {
    LuaHost host;
    ASSERT_EQ(host.run("local function r(n) if n > 0 then return r(n - 1) end end f = r"), "");
    tlvsupport::Bytes chunk = dumped(host, "f");
    tlvsupport::Bytes bytes;
    ASSERT_EQ(encode(host, "", "f", &bytes), "");
    EXPECT_EQ(bytes, cat({tlvsupport::from_hex("8e 06 02"), u32(chunk.size()), chunk,
                          tlvsupport::from_hex("0f 00 00 00" ONE "06 01 01 00 00 00")}));
}

TEST(MarEncodePersist, HookRunsOnceAndOnlyTheWrapperIsWritten) {
    LuaHost host;
    // The table's own fields would raise if it were walked.
    ASSERT_EQ(host.run("calls = 0 rebuild = function() return 1 end "
                       "p = setmetatable({bad = print}, {__persist = function(o) "
                       "  calls = calls + 1 seen = o return rebuild end})"),
              "");
    tlvsupport::Bytes chunk = dumped(host, "rebuild");
    tlvsupport::Bytes bytes;
    ASSERT_EQ(encode(host, "", "{p, p, rebuild}", &bytes), "");
    tlvsupport::Bytes wrapper = cat({tlvsupport::from_hex(ONE "06 02"), u32(chunk.size()), chunk, u32(0)});
    tlvsupport::Bytes body = cat({tlvsupport::from_hex(ONE "05 03"), u32(wrapper.size()), wrapper,
                      tlvsupport::from_hex(TWO "05 01 02 00 00 00" THREE "06 01 03 00 00 00")});
    EXPECT_EQ(bytes, cat({tlvsupport::from_hex("8e 05 02"), u32(body.size()), body}));
    ASSERT_EQ(host.run("assert(calls == 1, 'hook calls') assert(seen == p, 'hook argument')"), "");
}

TEST(MarEncodePersist, HookOfAFullUserdataAndItsFunctionReferringBack) {
    LuaHost host;
    // The hook's function holds the object: that upvalue is a reference to
    // the number the object took before its hook ran.
    ASSERT_EQ(host.run("u = newproxy(true) local o = u "
                       "back = function() return o end "
                       "getmetatable(u).__persist = function() return back end"),
              "");
    tlvsupport::Bytes chunk = dumped(host, "back");
    tlvsupport::Bytes bytes;
    ASSERT_EQ(encode(host, "", "u", &bytes), "");
    tlvsupport::Bytes wrapper = cat({tlvsupport::from_hex(ONE "06 02"), u32(chunk.size()), chunk,
                                     tlvsupport::from_hex("0f 00 00 00" ONE "07 01 01 00 00 00")});
    EXPECT_EQ(bytes, cat({tlvsupport::from_hex("8e 07 03"), u32(wrapper.size()), wrapper}));
}

namespace {

struct ErrorCase {
    const char *name;
    const char *setup;
    const char *args;
    const char *message;
};

const ErrorCase error_cases[] = {
    {"constants_a_number", "", "1, 2", "bad argument #2 to encode (expected table)"},
    {"constants_false", "", "1, false", "bad argument #2 to encode (expected table)"},
    {"constants_a_string", "", "1, 'k'", "bad argument #2 to encode (expected table)"},
    // Lua 5.1 gives a function met as a value no name: it is named as
    // scripts find it in package.loaded, a global first, else "?".
    {"c_function", "", "print", "attempt to persist a C function 'print'"},
    {"c_function_deep_down", "", "{x = {print}}", "attempt to persist a C function 'print'"},
    {"c_function_upvalue", "local floor = math.floor f = function() return floor(1.5) end", "f",
     "attempt to persist a C function 'math.floor'"},
    {"c_function_of_the_module", "", "Tolvane.pack", "attempt to persist a C function 'Tolvane.pack'"},
    {"c_function_without_a_name", "", "coroutine.wrap(function() end)", "attempt to persist a C function '?'"},
    // The chunks put the buffer on the heap just before.
    {"c_function_after_a_chunk", "", "{function() end, print}", "attempt to persist a C function 'print'"},
    {"c_function_after_a_long_chunk", "",
     "{function(a) return a + 1, 'abcdefghijklmnopqrstuvwxyz', 'ABCDEFGHIJKLMNOPQRSTUVWXYZ' end, print}",
     "attempt to persist a C function 'print'"},
    {"userdata", "", "newproxy(false)", "attempt to encode userdata (no __persist hook)"},
    {"userdata_with_metatable", "", "{newproxy(true)}", "attempt to encode userdata (no __persist hook)"},
    {"file_handle", "", "io.stdout", "attempt to encode userdata (no __persist hook)"},
    {"hook_returns_a_table", "p = setmetatable({}, {__persist = function() return {} end})", "p",
     "__persist must return a function"},
    {"hook_returns_a_string", "p = setmetatable({}, {__persist = function() return 's' end})", "{1, p}",
     "__persist must return a function"},
    {"hook_returns_nothing", "p = setmetatable({}, {__persist = function() end})", "p",
     "__persist must return a function"},
    {"hook_not_callable", "p = setmetatable({}, {__persist = true})", "p", "attempt to call a boolean value"},
    {"hook_raises", "p = setmetatable({}, {__persist = function() error('hook failed', 0) end})", "{{p}}",
     "hook failed"},
    {"thread_as_key", "co = coroutine.create(function() end)", "{[co] = 1}", "invalid value type (thread)"},
    {"thread_also_a_constant", "co = coroutine.create(function() end)", "co, {co}", "invalid value type (thread)"},
    {"too_deep", "t = {} for i = 1, 300 do t = {t} end", "t", "value too deep to encode (current limit is 256 levels)"},
    {"too_deep_behind_a_cycle", "t = {} t[1] = t t[2] = {} for i = 1, 300 do t[2] = {t[2]} end", "t",
     "value too deep to encode (current limit is 256 levels)"},
};

class EncodeErrors : public ::testing::TestWithParam<ErrorCase> {};

}  // namespace

// Each raises its message and frees the buffer.
TEST_P(EncodeErrors, RaiseAndFree) {
    const long base = tlvsupport::live_allocations();
    LuaHost host;
    const ErrorCase &c = GetParam();
    tlvsupport::Bytes bytes;
    EXPECT_EQ(encode(host, c.setup, c.args, &bytes), c.message) << c.args;
    EXPECT_EQ(live_after_collection(host.L), base) << c.args;
}

INSTANTIATE_TEST_SUITE_P(Values, EncodeErrors, ::testing::ValuesIn(error_cases), RowName());

TEST(MarEncodeErrors, LightUserdataAnywhereIsRefused) {
    const long base = tlvsupport::live_allocations();
    LuaHost host;
    int x;
    host.set_pointer("lud", &x);
    tlvsupport::Bytes bytes;
    for (const char *args : {"lud", "{lud}", "{[lud] = 1}", "lud, {lud}", "{{{k = lud}}}"}) {
        EXPECT_EQ(encode(host, "", args, &bytes), "invalid value type (userdata)") << args;
        EXPECT_EQ(live_after_collection(host.L), base) << args;
    }
}

TEST(MarEncodeErrors, MessagesCarryTheCallersPosition) {
    LuaHost host;
    ASSERT_EQ(host.run("ok, err = pcall(function()\n\nTolvane.mar_encode(print) end)"), "");
    ASSERT_EQ(host.run("assert(err == \"test:3: attempt to persist a C function 'print'\", err)"), "");
    // A hook's own error object passes through untouched.
    ASSERT_EQ(host.run("e = {} ok, err = pcall(Tolvane.mar_encode, "
                       "setmetatable({}, {__persist = function() error(e) end})) assert(err == e)"),
              "");
}

TEST(MarEncodeDepth, TwoHundredFiftySixBodiesAreAccepted) {
    const long base = tlvsupport::live_allocations();
    LuaHost host;
    tlvsupport::Bytes bytes;
    ASSERT_EQ(encode(host, "t = {} for i = 2, 256 do t = {t} end", "t", &bytes), "");
    EXPECT_EQ(bytes.size(), 1 + 256 * 6 + 255 * 9);
    EXPECT_EQ(encode(host, "t = {t}", "t", &bytes), "value too deep to encode (current limit is 256 levels)");
    // A persisted object's wrapper and a function's upvalues are levels too.
    EXPECT_EQ(encode(host,
                     "t = {} for i = 1, 150 do local inner = t "
                     "t = setmetatable({}, {__persist = function() return function() return inner end end}) end",
                     "t", &bytes),
              "value too deep to encode (current limit is 256 levels)");
    EXPECT_EQ(live_after_collection(host.L), base);
}

TEST(MarEncodeReentry, AHookMayEncodeOnItsOwn) {
    const long base = tlvsupport::live_allocations();
    LuaHost host;
    ASSERT_EQ(host.run("inner = nil p = setmetatable({}, {__persist = function(o) "
                       "  inner = Tolvane.mar_encode({'x', {}}) return function() end end})"
                       "outer = Tolvane.mar_encode({p, {}})"
                       "assert(inner == Tolvane.mar_encode({'x', {}}))"
                       "assert(outer:sub(-6) == '\\5\\2\\0\\0\\0\\0', 'the outer encoding goes on')"),
              "");
    EXPECT_EQ(tlvsupport::live_allocations(), base);
    // An error of the inner encoding carries the hook's position and leaves
    // both buffers to the collector.
    EXPECT_EQ(host.run("q = setmetatable({}, {__persist = function()\n"
                       "return Tolvane.mar_encode({string.rep('i', 500), print}) end})\n"
                       "Tolvane.mar_encode({string.rep('o', 500), q})"),
              "attempt to persist a C function 'print'");
    EXPECT_EQ(live_after_collection(host.L), base);
}

namespace {

// Calls mar_encode as mar_clone does, on its own stack, and returns the whole
// stack it leaves.
int encode_and_keep_stack(lua_State *L) {
    mar_encode(L);
    return lua_gettop(L);
}

}  // namespace

TEST(MarEncodeStack, LeavesValueConstantsAndString) {
    LuaHost host;
    lua_State *L = host.L;
    lua_register(L, "probe", encode_and_keep_stack);
    ASSERT_EQ(host.run("local a, b, c = probe() assert(select('#', probe()) == 3)"
                       "assert(a == nil and b == nil and c == '\\142\\0')"
                       "local v = {} local k = {v}"
                       "local a, b, c, d = probe(v, k, 'extra') assert(a == v and b == k and d == nil)"
                       "assert(c == '\\142\\5\\1\\1\\0\\0\\0', 'constant as reference')"
                       "local a, b, c = probe(true, nil) assert(select('#', probe(true, nil)) == 3)"
                       "assert(a == true and b == nil and c == '\\142\\1\\1')"),
              "");
}

TEST(MarBuffer, GrowsByDoublingUntilTheFreeRoomExceedsTheAppend) {
    const long base = tlvsupport::live_allocations();
    unsigned char bytes[200];
    for (int i = 0; i < 200; ++i) bytes[i] = static_cast<unsigned char>(i);
    unsigned char storage[MAR_BUFFER_INITIAL];
    MarshalBuffer b;
    mar_buffer_init(&b, storage, sizeof storage);
    EXPECT_EQ(b.capacity, 128u);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(mar_buffer_append(nullptr, bytes, 100, &b), 0);
    EXPECT_EQ(mar_buffer_append(nullptr, bytes, 28, &b), 0);
    EXPECT_EQ(b.capacity, 128u) << "an append that exactly fills the room does not grow";
    EXPECT_FALSE(b.heap);
    EXPECT_EQ(tlvsupport::live_allocations(), base);
    mar_buffer_free(&b);

    mar_buffer_init(&b, storage, sizeof storage);
    EXPECT_EQ(mar_buffer_append(nullptr, bytes, 100, &b), 0);
    EXPECT_EQ(mar_buffer_append(nullptr, bytes, 156, &b), 0);
    EXPECT_EQ(b.capacity, 512u) << "256 would leave exactly 156 free";
    EXPECT_EQ(b.length, 256u);
    EXPECT_TRUE(b.heap);
    EXPECT_EQ(tlvsupport::live_allocations(), base + 1);
    EXPECT_EQ(std::memcmp(b.data, bytes, 100), 0) << "the first bytes moved to the heap";
    EXPECT_EQ(std::memcmp(b.data + 100, bytes, 156), 0);
    EXPECT_EQ(mar_buffer_append(nullptr, bytes, 200, &b), 0);
    EXPECT_EQ(b.capacity, 512u);
    EXPECT_EQ(mar_buffer_append(nullptr, bytes, 57, &b), 0);
    EXPECT_EQ(b.capacity, 1024u);
    EXPECT_EQ(tlvsupport::live_allocations(), base + 1);
    mar_buffer_free(&b);
    EXPECT_EQ(tlvsupport::live_allocations(), base);
}

TEST(MarBuffer, FailedAllocationsKeepTheBufferWhole) {
    const long base = tlvsupport::live_allocations();
    unsigned char bytes[300] = {7};
    unsigned char storage[MAR_BUFFER_INITIAL];
    MarshalBuffer b;
    // The move to the heap fails: the bytes stay where they were.
    mar_buffer_init(&b, storage, sizeof storage);
    ASSERT_EQ(mar_buffer_append(nullptr, bytes, 100, &b), 0);
    tlvsupport::fail_allocations_after(0);
    EXPECT_EQ(mar_buffer_append(nullptr, bytes, 100, &b), 1);
    tlvsupport::fail_allocations_after(-1);
    EXPECT_EQ(b.status, tlv::WRITE_NO_MEMORY);
    EXPECT_EQ(b.data, storage);
    EXPECT_FALSE(b.heap);
    EXPECT_EQ(b.length, 100u);

    // A failed realloc keeps the old block, which is still freed.
    ASSERT_EQ(mar_buffer_append(nullptr, bytes, 100, &b), 0);
    unsigned char *before = b.data;
    tlvsupport::fail_allocations_after(0);
    EXPECT_EQ(mar_buffer_append(nullptr, bytes, 300, &b), 1);
    tlvsupport::fail_allocations_after(-1);
    EXPECT_EQ(b.status, tlv::WRITE_NO_MEMORY);
    EXPECT_EQ(b.data, before);
    EXPECT_EQ(b.capacity, 256u);
    EXPECT_EQ(b.length, 200u);
    EXPECT_EQ(tlvsupport::live_allocations(), base + 1);
    mar_buffer_free(&b);
    EXPECT_EQ(tlvsupport::live_allocations(), base);
}

TEST(MarBuffer, FieldsBeyondFourBytesAreTooLong) {
    const long base = tlvsupport::live_allocations();
    unsigned char storage[MAR_BUFFER_INITIAL];
    MarshalBuffer b;
    mar_buffer_init(&b, storage, sizeof storage);
    unsigned char byte = 1;
    if (sizeof(size_t) > 4) {
        // Refused before a single byte is read: the count alone decides.
        size_t huge = static_cast<size_t>(MAR_FIELD_MAX) + 1;
        EXPECT_EQ(mar_buffer_append(nullptr, &byte, huge, &b), 1);
        EXPECT_EQ(b.status, tlv::WRITE_TOO_LONG);
        EXPECT_EQ(b.length, 0u);
    }
    // The field as the encoder reserves it: four bytes, filled in later.
    size_t at = b.length;
    b.length += MAR_FIELD_BYTES;
    ASSERT_EQ(mar_buffer_append(nullptr, "abc", 3, &b), 0);
    ASSERT_TRUE(mar_buffer_close_field(&b, at));
    EXPECT_EQ(tlvsupport::to_hex(tlvsupport::Bytes(b.data, b.data + b.length)), "03 00 00 00 61 62 63");
    if (sizeof(size_t) > 4) {
        // Only the length is looked at: pretend the bytes behind the field
        // are 4 GiB long.
        size_t real = b.length;
        b.length = at + 4 + static_cast<size_t>(MAR_FIELD_MAX);
        EXPECT_TRUE(mar_buffer_close_field(&b, at));
        EXPECT_EQ(tlvsupport::to_hex(tlvsupport::Bytes(b.data, b.data + 4)), "ff ff ff ff");
        b.length = at + 4 + static_cast<size_t>(MAR_FIELD_MAX) + 1;
        b.status = tlv::WRITE_OK;
        EXPECT_FALSE(mar_buffer_close_field(&b, at));
        EXPECT_EQ(b.status, tlv::WRITE_TOO_LONG);
        b.length = real;
    }
    mar_buffer_free(&b);
    EXPECT_EQ(tlvsupport::live_allocations(), base);
}

TEST(MarEncodeBuffer, SmallValuesTakeNoHeapAndLargeOnesFreeItAtOnce) {
    const long base = tlvsupport::live_allocations();
    LuaHost host;
    tlvsupport::Bytes bytes;
    // Magic, tag, length and the rest: exactly the first storage of the
    // call's record, MAR_ENCODE_FIRST_BYTES.
    const std::string fits = std::to_string(MAR_ENCODE_FIRST_BYTES - 6);
    const std::string over = std::to_string(MAR_ENCODE_FIRST_BYTES - 5);
    tlvsupport::fail_allocations_after(0);
    EXPECT_EQ(encode(host, "", "string.rep('s', " + fits + ")", &bytes), "");
    EXPECT_EQ(encode(host, "", "string.rep('s', " + over + ")", &bytes), "Out of memory!");
    tlvsupport::fail_allocations_after(-1);
    EXPECT_EQ(encode(host, "", "string.rep('s', 10000)", &bytes), "");
    EXPECT_EQ(bytes.size(), 10006u);
    EXPECT_EQ(tlvsupport::live_allocations(), base) << "the normal path frees the block without a collection";
}

// mar_clone passes every string by reference, the shortest too: its buffer
// holds a 5-byte index for each, never the bytes. 200 strings of 15 bytes
// under keys 1 to 200 take 29 bytes a pair written, 14 by reference: more
// than the call's first storage in a marshal string, so mar_encode needs the
// heap, and well inside it in a clone's buffer, which needs none.
TEST(MarEncodeBuffer, ACloneWritesNoStringBytesNotEvenShortOnes) {
    const long base = tlvsupport::live_allocations();
    LuaHost host;
    ASSERT_EQ(host.run("v = {} for i = 1, 200 do v[i] = string.format('%15d', i) end v.empty, v.one = '', 'x'"), "");
    tlvsupport::Bytes bytes;
    tlvsupport::fail_allocations_after(0);
    EXPECT_EQ(encode(host, "", "v", &bytes), "Out of memory!");
    std::string error = host.run("local c = Tolvane.mar_clone(v) "
                                 "for k, s in pairs(v) do assert(c[k] == s, k) end assert(c ~= v)");
    tlvsupport::fail_allocations_after(-1);
    EXPECT_EQ(error, "");
    EXPECT_EQ(live_after_collection(host.L), base);
}

// The encoder's own errors free the block before they raise; an error that a
// hook raises unwinds past the encoder and leaves the block to the collector.
TEST(MarEncodeBuffer, AnErrorFreesTheBlockOrLeavesItToTheCollector) {
    const long base = tlvsupport::live_allocations();
    LuaHost host;
    tlvsupport::Bytes bytes;
    lua_gc(host.L, LUA_GCSTOP, 0);
    EXPECT_EQ(encode(host, "", "{string.rep('s', 10000), print}", &bytes), "attempt to persist a C function 'print'");
    EXPECT_EQ(tlvsupport::live_allocations(), base);
    EXPECT_EQ(encode(host, "", "{string.rep('s', 10000), setmetatable({}, {__persist = function() error('hook', 0) end})}",
                     &bytes),
              "hook");
    EXPECT_EQ(tlvsupport::live_allocations(), base + 1);
    lua_gc(host.L, LUA_GCRESTART, 0);
    EXPECT_EQ(live_after_collection(host.L), base);
}

TEST(MarEncodeLimits, AnUpvalueBodyIsBoundedToo) {
    const long base = tlvsupport::live_allocations();
    LuaHost host;
    ASSERT_EQ(host.run("local s f = function() return s end "
                       "function with(n) s = string.rep('s', n) end"),
              "");
    // The chunk fits exactly; the upvalue body [1] = s is 14 + #s bytes.
    tlvsupport::Bytes chunk = dumped(host, "f");
    FieldLimit limit(chunk.size());
    tlvsupport::Bytes bytes;
    ASSERT_EQ(host.run("with(" + std::to_string(chunk.size() - 14) + ")"), "");
    EXPECT_EQ(encode(host, "", "f", &bytes), "");
    ASSERT_EQ(host.run("with(" + std::to_string(chunk.size() - 13) + ")"), "");
    EXPECT_EQ(encode(host, "", "f", &bytes), "buffer too long");
    EXPECT_EQ(live_after_collection(host.L), base);
}

namespace {

// The bound a row lowers: every 4-byte field, or the whole value behind the
// magic byte, which the decoder measures in 32 bits too. A value whose
// fields all fit could once be encoded while the whole did not, and its
// string then failed to decode ("bad code").
enum class Bound { FIELD, VALUE };

struct LimitCase {
    const char *name;
    Bound bound;
    uint64_t limit;
    const char *args;
    const char *message;  // "" when it fits
};

// A pair [1] = string of n bytes is a body of 9 + 5 + n bytes.
const LimitCase limit_cases[] = {
    {"a_string_as_long_as_a_field", Bound::FIELD, 20, "string.rep('s', 20)", ""},
    {"a_string_a_byte_longer", Bound::FIELD, 20, "string.rep('s', 21)", "buffer too long"},
    {"a_body_as_long_as_a_field", Bound::FIELD, 20, "{'ssssss'}", ""},
    {"a_body_a_byte_longer", Bound::FIELD, 20, "{'sssssss'}", "buffer too long"},
    {"the_outer_bodies_around_one_that_fits", Bound::FIELD, 20, "{{{'ssssss'}}}", "buffer too long"},
    {"a_chunk", Bound::FIELD, 20, "function() end", "buffer too long"},
    {"a_persisted_objects_wrapper", Bound::FIELD, 20,
     "setmetatable({}, {__persist = function() return function() end end})", "buffer too long"},
    {"a_long_string_after_one_that_fits", Bound::FIELD, 20, "{string.rep('s', 20), string.rep('s', 200)}",
     "buffer too long"},
    {"a_longer_string_as_long_as_a_field", Bound::FIELD, 80, "string.rep('s', 80)", ""},
    {"a_longer_string_a_byte_longer", Bound::FIELD, 80, "string.rep('s', 81)", "buffer too long"},
    {"a_body_of_a_longer_string", Bound::FIELD, 80, "{string.rep('s', 66)}", ""},
    {"a_body_of_a_longer_string_a_byte_longer", Bound::FIELD, 80, "{string.rep('s', 67)}", "buffer too long"},
    // 9 + 6 + (9 + 5 + 51)
    {"a_body_around_one", Bound::FIELD, 80, "{{string.rep('s', 51)}}", ""},
    {"a_body_around_one_a_byte_longer", Bound::FIELD, 80, "{{string.rep('s', 52)}}", "buffer too long"},
    // 5 + 73 + 2
    {"a_string_key", Bound::FIELD, 80, "{[string.rep('k', 73)] = true}", ""},
    {"a_string_key_a_byte_longer", Bound::FIELD, 80, "{[string.rep('k', 74)] = true}", "buffer too long"},
    {"two_strings_that_fit_alone", Bound::FIELD, 80, "{string.rep('a', 32), string.rep('b', 32)}",
     "buffer too long"},
    // 5 + 35 bytes
    {"a_string_as_long_as_the_value", Bound::VALUE, 40, "string.rep('s', 35)", ""},
    {"a_string_a_byte_longer_than_the_value", Bound::VALUE, 40, "string.rep('s', 36)", "buffer too long"},
    // 6 + 9 + 5 + 20
    {"a_table_as_long_as_the_value", Bound::VALUE, 40, "{string.rep('s', 20)}", ""},
    {"a_table_a_byte_longer_than_the_value", Bound::VALUE, 40, "{string.rep('s', 21)}", "buffer too long"},
    {"a_chunk_longer_than_the_value", Bound::VALUE, 40, "function() end", "buffer too long"},
};

class EncodeLimits : public ::testing::TestWithParam<LimitCase> {};

}  // namespace

// Each bound, lowered so that small values reach it, holds for mar_encode and
// for mar_clone, which passes every string by reference but counts it as
// written; an error leaves nothing allocated.
TEST_P(EncodeLimits, HoldForEncodeAndClone) {
    const LimitCase &c = GetParam();
    const long base = tlvsupport::live_allocations();
    LuaHost host;
    FieldLimit field(c.bound == Bound::FIELD ? c.limit : MAR_FIELD_MAX);
    ValueLimit value(c.bound == Bound::VALUE ? c.limit : MAR_FIELD_MAX);
    tlvsupport::Bytes bytes;
    EXPECT_EQ(encode(host, "", c.args, &bytes), c.message) << c.args;
    EXPECT_EQ(host.run(std::string("return Tolvane.mar_clone(") + c.args + ")", 1), c.message)
        << c.args << " (mar_clone)";
    lua_settop(host.L, 0);
    EXPECT_EQ(live_after_collection(host.L), base) << c.args;
}

INSTANTIATE_TEST_SUITE_P(Rows, EncodeLimits, ::testing::ValuesIn(limit_cases), RowName());

namespace {

// MemAvailable of /proc/meminfo in bytes; 0 when it cannot be read.
uint64_t memory_available() {
    std::string text;
    if (!tlvsupport::read_file("/proc/meminfo", &text)) return 0;
    std::istringstream meminfo(text);
    std::string key;
    uint64_t kib = 0;
    std::string unit;
    while (meminfo >> key >> kib >> unit)
        if (key == "MemAvailable:") return kib * 1024;
    return 0;
}

// A string of n zero bytes in global `name`, made in one copy (string.rep
// and concatenation take minutes at 4 GiB); calloc's pages are the kernel's
// zero page until written, so only the copy costs memory.
void set_long_string(lua_State *L, const char *name, size_t n) {
    auto *bytes = static_cast<char *>(std::calloc(n, 1));
    ASSERT_NE(bytes, nullptr);
    lua_pushlstring(L, bytes, n);
    std::free(bytes);
    lua_setglobal(L, name);
}

// Runs `body` in a child process, so that its gigabytes go with it; the
// child's exit status is the number of failed checks.
template <typename Body>
void in_child(Body body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        int failed = body();
        std::fflush(nullptr);
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "checks failed in the child (above)";
}

}  // namespace

// The real bound, with 4 GiB strings: a top-level string of 2^32 - 6 bytes
// is the longest whose value (tag, length, bytes) fits the 32 bits the
// decoder measures it in; it round trips. One of 2^32 - 5 bytes was once
// encoded into a string that failed to decode; it is refused. PUC Lua only
// (LuaJIT's strings stop below 2 GiB), and only where the memory is: the
// refusal takes 8 GiB, the round trip 12. Sanitizers and emulators make
// that many gigabytes slow or larger still: those builds leave it out.
TEST(MarEncodeLimits, A4GiBStringIsRefusedAndTheLongestThatFitsRoundTrips) {
#ifdef TOLVANE_TESTS_WITHOUT_HUGE_MEMORY
    GTEST_SKIP() << "not run in sanitized or cross builds: it copies 12 GiB";
#endif
    constexpr uint64_t GiB = uint64_t{1} << 30;
    const uint64_t available = memory_available();
    if (sizeof(size_t) < 8 || available < 9 * GiB)
        GTEST_SKIP() << "needs 9 GiB of free memory and a 64-bit build; " << available / GiB << " GiB available";
    in_child([]() {
        int failed = 0;
        LuaHost host;
        set_long_string(host.L, "s", (uint64_t{1} << 32) - 5);
        for (const char *call : {"Tolvane.mar_encode(s)", "Tolvane.mar_clone(s)"}) {
            std::string error = host.run(call);
            if (error != "buffer too long") {
                std::printf("%s: expected \"buffer too long\", got \"%s\"\n", call, error.c_str());
                ++failed;
            }
        }
        // The first string goes before the memory is counted again.
        lua_pushnil(host.L);
        lua_setglobal(host.L, "s");
        lua_gc(host.L, LUA_GCCOLLECT, 0);
        uint64_t left = memory_available();
        if (left < 13 * GiB) {
            // A line of this shape is listed by make test's summary.
            std::printf("skip the round trip of a 4 GiB string: it needs 13 GiB of free memory, %llu GiB left\n",
                        static_cast<unsigned long long>(left / GiB));
            return failed;
        }
        set_long_string(host.L, "s", (uint64_t{1} << 32) - 6);
        std::string error = host.run("local e = Tolvane.mar_encode(s) s = nil collectgarbage() "
                                     "local d = Tolvane.mar_decode(e) e = nil "
                                     "assert(#d == 2^32 - 6 and d:sub(1, 1) == '\\0' and d:sub(-1) == '\\0')");
        if (!error.empty()) {
            std::printf("the longest string that fits: %s\n", error.c_str());
            ++failed;
        }
        return failed;
    });
}

TEST(MarEncodeFaults, EveryFailedAllocationRaisesAndFreesEverything) {
    const long base = tlvsupport::live_allocations();
    LuaHost host;
    ASSERT_EQ(host.run("local up = {1, 2, 3} "
                       "local p = setmetatable({}, {__persist = function() return function() return up end end}) "
                       "v = {f = function() return up end, p = p, q = p, t = {{{string.rep('y', 50)}}}} "
                       "for i = 1, 600 do v[i] = string.rep('x', 100) end"),
              "");
    tlvsupport::Bytes expected;
    ASSERT_EQ(encode(host, "", "v", &expected), "");
    int failures = 0;
    for (long successes = 0;; ++successes) {
        tlvsupport::Bytes bytes;
        tlvsupport::fail_allocations_after(successes);
        std::string error = encode(host, "", "v", &bytes);
        tlvsupport::fail_allocations_after(-1);
        EXPECT_EQ(live_after_collection(host.L), base) << successes;
        if (error.empty()) {
            EXPECT_EQ(bytes, expected);
            break;
        }
        EXPECT_EQ(error, "Out of memory!") << successes;
        ++failures;
        ASSERT_LT(successes, 100);
    }
    // The move from the record's 4 KiB to a 64 KiB heap block, and its
    // doubling to 128 KiB.
    EXPECT_EQ(failures, 2);
}

TEST(MarEncodeFaults, RuntimeMemoryErrorsFreeTheBuffer) {
    const long base = tlvsupport::live_allocations();
    tlvsupport::BudgetHeap heap;
    tlvsupport::LuaHost host(with_module(tlvsupport::budget_alloc, &heap));
    lua_State *L = host.L;
    ASSERT_NE(L, nullptr);
    const char *setup =
        "local up = {} local p = setmetatable({}, {__persist = function() return function() return up end end}) "
        "v = {} for i = 1, 40 do v[i] = {p, string.rep('s', i), function() return i end} end";
    ASSERT_EQ(luaL_dostring(L, setup), 0);
    int memory_errors = 0;
    for (long allowed = 0;; ++allowed) {
        lua_settop(L, 0);
        lua_getglobal(L, "Tolvane");
        lua_getfield(L, -1, "mar_encode");
        lua_getglobal(L, "v");
        heap.grants_left = allowed;
        int status = lua_pcall(L, 1, 1, 0);
        heap.grants_left = -1;
        if (status == 0) {
            EXPECT_EQ(tlvsupport::live_allocations(), base);
            break;
        }
        EXPECT_EQ(live_after_collection(L), base) << allowed;
        EXPECT_STREQ(lua_tostring(L, -1), "not enough memory") << allowed;
        ++memory_errors;
        ASSERT_LT(allowed, 5000);
    }
    EXPECT_GT(memory_errors, 10);
}
