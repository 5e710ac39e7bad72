// The bytes that pack and append write, their errors, and the release of the
// chain on every error.
#include <gtest/gtest.h>

#include "host.hpp"

using namespace tlvtest;

namespace {

struct ByteCase {
    const char *name;
    const char *args;      // the arguments of pack, as Lua source
    const char *expected;  // the value bytes behind the length word, in hex
};

const ByteCase byte_cases[] = {
    {"nothing", "", ""},
    {"nil_true_false", "nil, true, false", "00 09 01"},
    {"integers_of_each_width", "0, 1, 255, 256, 65535, 65536, -1", "02 0a 01 0a ff 12 00 01 12 ff ff 22 00 00 01 00 22 ff ff ff ff"},
    {"int32_limits", "-2147483648, 2147483647", "22 00 00 00 80 22 ff ff ff 7f"},
    {"past_int32_max", "2147483648", "42 00 00 00 00 00 00 e0 41"},
    {"below_int32_min", "-2147483649", "42 00 00 20 00 00 00 e0 c1"},
    {"fraction", "1.5", "42 00 00 00 00 00 00 f8 3f"},
    {"negative_zero", "-(tonumber('0'))", "02"},
    {"infinities", "1/0, -1/0", "42 00 00 00 00 00 00 f0 7f 42 00 00 00 00 00 00 f0 ff"},
    {"short_strings", "'', 'hi', 'a\\0b'", "04 14 68 69 1c 61 00 62"},
    {"empty_table", "{}", "06 00"},
    {"array", "{1, 2, 3}", "1e 0a 01 0a 02 0a 03 00"},
    {"string_key", "{x = 1}", "06 0c 78 0a 01 00"},
    {"number_keys", "{[1] = 1, [2.5] = 2}", "0e 0a 01 42 00 00 00 00 00 00 04 40 0a 02 00"},
    {"key_zero", "{[0] = true}", "06 02 09 00"},
    {"key_minus_one", "{[-1] = true}", "06 22 ff ff ff ff 09 00"},
    {"key_one_half", "{[0.5] = true}", "06 42 00 00 00 00 00 00 e0 3f 09 00"},
    {"string_key_one", "{['1'] = true}", "06 0c 31 09 00"},
    {"key_past_int32_max", "{[2147483648] = 1}", "06 42 00 00 00 00 00 00 e0 41 0a 01 00"},
    {"nested_empty_table", "{{}}", "0e 06 00 00"},
    {"array_with_a_hole", "{1, nil, 3}", "1e 0a 01 00 0a 03 00"},
};

class PackBytes : public ::testing::TestWithParam<ByteCase> {};

}  // namespace

TEST_P(PackBytes, WritesTheFormat) {
    LuaHost host;
    const ByteCase &c = GetParam();
    ASSERT_EQ(host.run(std::string("h = Tolvane.pack(") + c.args + ")"), "");
    EXPECT_EQ(host.global_chain_bytes("h"), tlvsupport::with_length_word(tlvsupport::from_hex(c.expected))) << c.args;
    host.free_global_chain("h");
}

INSTANTIATE_TEST_SUITE_P(Values, PackBytes, ::testing::ValuesIn(byte_cases), RowName());

TEST(Pack, LengthBoundariesOfStringsAndArrays) {
    struct Prefix {
        const char *value;
        const char *prefix;
        size_t value_bytes;
    };
    const Prefix cases[] = {
        {"string.rep('a', 31)", "fc", 32},
        {"string.rep('a', 32)", "15 20 00", 35},
        {"string.rep('a', 65535)", "15 ff ff", 65538},
        {"string.rep('a', 65536)", "25 00 00 01 00", 65541},
        {"fill(30)", "f6 02", 32},
        {"fill(31)", "fe 0a 1f 02", 35},
        {"fill(300)", "fe 12 2c 01 02", 305},
    };
    LuaHost host;
    ASSERT_EQ(host.run("function fill(n) local t = {} for i = 1, n do t[i] = 0 end return t end"), "");
    for (const Prefix &c : cases) {
        ASSERT_EQ(host.run(std::string("h = Tolvane.pack(") + c.value + ")"), "");
        tlvsupport::Bytes stream = host.global_chain_bytes("h");
        tlvsupport::Bytes prefix = tlvsupport::from_hex(c.prefix);
        ASSERT_EQ(stream.size(), 4 + c.value_bytes) << c.value;
        EXPECT_EQ(tlvsupport::Bytes(stream.begin() + 4, stream.begin() + 4 + static_cast<long>(prefix.size())), prefix)
            << c.value;
        host.free_global_chain("h");
    }
}

TEST(Pack, LightUserdataThatFitsIsWrittenExactly) {
    LuaHost host;
    host.set_pointer("p", reinterpret_cast<void *>(uintptr_t{0x12345678}));
    host.set_pointer("null", nullptr);
    ASSERT_EQ(host.run("h = Tolvane.pack(p, null)"), "");
    EXPECT_EQ(host.global_chain_bytes("h"),
              tlvsupport::with_length_word(tlvsupport::from_hex("03 78 56 34 12 03 00 00 00 00")));
    host.free_global_chain("h");
}

namespace {

struct ErrorCase {
    const char *name;
    const char *code;
    const char *message;
};

const ErrorCase error_cases[] = {
    {"function", "Tolvane.pack(print)", "Unsupport type function to serialize"},
    {"function_in_a_table", "Tolvane.pack(1, {print})", "Unsupport type function to serialize"},
    {"function_as_a_key", "Tolvane.pack({[print] = 1})", "Unsupport type function to serialize"},
    {"thread", "Tolvane.pack(coroutine.create(function() end))", "Unsupport type thread to serialize"},
    {"userdata_deep_down", "Tolvane.pack({x = {y = io.stdout}})", "Unsupport type userdata to serialize"},
    {"nested_33_around_a_value", "Tolvane.pack(nest(33, 1))", "serialize can't pack too depth table"},
    {"cycle", "local t = {} t[1] = t Tolvane.pack(t)", "serialize can't pack too depth table"},
    {"wide_light_userdata", "Tolvane.pack(string.rep('x', 1000), wide)", "light userdata address does not fit in 4 bytes"},
    {"append_of_a_function", "Tolvane.append(Tolvane.pack(string.rep('y', 500)), 1, print)", "Unsupport type function to serialize"},
};

class PackErrors : public ::testing::TestWithParam<ErrorCase> {};

}  // namespace

TEST_P(PackErrors, RaiseAndReleaseTheWholeChain) {
    // On a 32-bit target every address fits the field.
    if (sizeof(void *) <= 4 && std::string(GetParam().code).find("wide") != std::string::npos)
        GTEST_SKIP() << "no address is wider than 4 bytes here";
    LuaHost host;
    host.set_pointer("wide", reinterpret_cast<void *>(~uintptr_t{0} - 15));
    ASSERT_EQ(host.run("function nest(n, inner) local t = {inner} for i = 2, n do t = {t} end return t end"), "");
    long live = tlvsupport::live_allocations();
    EXPECT_EQ(host.run(GetParam().code), GetParam().message);
    EXPECT_EQ(tlvsupport::live_allocations(), live) << GetParam().code;
}

INSTANTIATE_TEST_SUITE_P(Errors, PackErrors, ::testing::ValuesIn(error_cases), RowName());

TEST(Pack, ThirtyThreeNestedTablesWithAnEmptyInnermostAreAccepted) {
    LuaHost host;
    ASSERT_EQ(host.run("local t = {} for i = 2, 33 do t = {t} end h = Tolvane.pack(t)"), "");
    tlvsupport::Bytes expected;
    for (int i = 0; i < 32; ++i) expected.push_back(0x0e);
    expected.push_back(0x06);
    for (int i = 0; i < 33; ++i) expected.push_back(0x00);
    EXPECT_EQ(host.global_chain_bytes("h"), tlvsupport::with_length_word(expected));
    host.free_global_chain("h");
}

TEST(Pack, OutOfMemoryAtAnyBlockReleasesWhatWasAllocated) {
    LuaHost host;
    long live = tlvsupport::live_allocations();
    for (long successes = 0; successes < 5; ++successes) {
        tlvsupport::fail_allocations_after(successes);
        std::string error = host.run("Tolvane.pack(string.rep('z', 500), {1, 2, 3})");
        tlvsupport::fail_allocations_after(-1);
        EXPECT_EQ(error, "not enough memory for a block") << successes;
        EXPECT_EQ(tlvsupport::live_allocations(), live) << successes;
    }
}

TEST(Append, OutOfMemoryReleasesTheCallersWholeChain) {
    LuaHost host;
    long live = tlvsupport::live_allocations();
    ASSERT_EQ(host.run("h = Tolvane.pack(string.rep('q', 300))"), "");
    tlvsupport::fail_allocations_after(0);
    std::string error = host.run("Tolvane.append(h, string.rep('r', 300))");
    tlvsupport::fail_allocations_after(-1);
    EXPECT_EQ(error, "not enough memory for a block");
    EXPECT_EQ(tlvsupport::live_allocations(), live);
}

TEST(Append, AddsBehindTheEarlierValuesAndReturnsTheSameHandle) {
    LuaHost host;
    ASSERT_EQ(host.run("h = Tolvane.pack(1, 'a'); return Tolvane.append(h) == h, Tolvane.append(h, true, {}) == h", 2),
              "");
    EXPECT_TRUE(lua_toboolean(host.L, -1));
    EXPECT_TRUE(lua_toboolean(host.L, -2));
    EXPECT_EQ(host.global_chain_bytes("h"), tlvsupport::with_length_word(tlvsupport::from_hex("0a 01 0c 61 09 06 00")));
    host.free_global_chain("h");
}

TEST(Append, AcrossTheBlockBoundaryTheNewBytesStartTheNextBlock) {
    LuaHost host;
    // 4 + 3 + 121 = 128 bytes: exactly one full block.
    ASSERT_EQ(host.run("h = Tolvane.pack(string.rep('s', 121)); return h", 1), "");
    auto *head = static_cast<const BlockNode *>(host.pointer(-1));
    EXPECT_EQ(host.global_chain_bytes("h").size(), 128u);
    EXPECT_EQ(tlvsupport::chain_block_count(head), 1u);
    ASSERT_EQ(host.run("Tolvane.append(h, 7)"), "");
    EXPECT_EQ(tlvsupport::chain_block_count(head), 2u);
    EXPECT_EQ(head->next->payload[0], 0x0a);
    EXPECT_EQ(head->next->payload[1], 0x07);
    host.free_global_chain("h");
}

TEST(Append, WithoutAChainStartsANewOneAndSkipsArgumentOne) {
    LuaHost host;
    for (const char *first : {"nil", "5", "'str'", "{}", "io.stdout", "newproxy()"}) {
        ASSERT_EQ(host.run(std::string("h = Tolvane.append(") + first + ", 1)"), "");
        EXPECT_EQ(host.global_chain_bytes("h"), tlvsupport::with_length_word(tlvsupport::from_hex("0a 01"))) << first;
        host.free_global_chain("h");
    }
}
