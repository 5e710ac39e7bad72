// What pack and append do beside the bytes of each value, which the golden
// corpus holds (tests/golden/block_stream.golden, test_golden.cpp and
// tests/lua/test_golden.lua): their errors, the release of the chain on
// every error, and append's place in a chain.
#include <gtest/gtest.h>

#include "host.hpp"

using namespace tlvtest;

namespace {

// Each test opens its own LuaHost and runs Lua snippets through host.run, which gives an empty
// string on success and the error message otherwise. Leaks show as a difference in
// live_allocations between a baseline and the end. Chains that succeed stay in the Lua global h,
// where the test reads their bytes and must free them itself.
struct ErrorCase {
    const char *name;
    const char *code;
    const char *message;
};

// The snippets use nest and wide, globals the test sets first. The 1000-byte and 500-byte strings
// fill several blocks before the bad value is reached, so the release has to walk a chain, not
// free one block.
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
    // On a 64-bit target this is 0xFFFFFFFFFFFFFFF0, whose upper half is lost in a 4-byte field.
    host.set_pointer("wide", reinterpret_cast<void *>(~uintptr_t{0} - 15));
    // The loop starts at 2 because the first table already wraps inner: nest(33, 1) gives 33
    // tables around the 1.
    ASSERT_EQ(host.run("function nest(n, inner) local t = {inner} for i = 2, n do t = {t} end return t end"), "");
    long live = tlvsupport::live_allocations();
    EXPECT_EQ(host.run(GetParam().code), GetParam().message);
    EXPECT_EQ(tlvsupport::live_allocations(), live) << GetParam().code;
}

INSTANTIATE_TEST_SUITE_P(Errors, PackErrors, ::testing::ValuesIn(error_cases), RowName());

TEST(Pack, OutOfMemoryAtAnyBlockReleasesWhatWasAllocated) {
    LuaHost host;
    long live = tlvsupport::live_allocations();
    // The length word, the string and three 2-byte integers already take 510 bytes; the header and
    // table marks pass 512, four full blocks. So a fifth is needed, and even four successes end in
    // the error.
    for (long successes = 0; successes < 5; ++successes) {
        tlvsupport::fail_allocations_after(successes);
        std::string error = host.run("Tolvane.pack(string.rep('z', 500), {1, 2, 3})");
        // Turned off before the checks, so that the failure cannot reach later allocations.
        tlvsupport::fail_allocations_after(-1);
        EXPECT_EQ(error, "not enough memory for a block") << successes;
        EXPECT_EQ(tlvsupport::live_allocations(), live) << successes;
    }
}

TEST(Append, OutOfMemoryReleasesTheCallersWholeChain) {
    LuaHost host;
    // Counted before pack, so equality at the end means that the blocks h already had are gone
    // too; h then dangles and must not be freed again.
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
    // 0a 01 is the 1, 0c 61 the 'a', 09 true and 06 00 the empty table; the append without values
    // added nothing.
    EXPECT_EQ(host.global_chain_bytes("h"), tlvsupport::with_length_word(tlvsupport::from_hex("0a 01 0c 61 09 06 00")));
    host.free_global_chain("h");
}

TEST(Append, AcrossTheBlockBoundaryTheNewBytesStartTheNextBlock) {
    LuaHost host;
    // 4 + 3 + 121 = 128 bytes: exactly one full block.
    ASSERT_EQ(host.run("h = Tolvane.pack(string.rep('s', 121)); return h", 1), "");
    // Append extends the chain in place, so this pointer still leads to the head afterwards.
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
    // None of these is a light userdata, the form a chain handle has. The 5 shows the skipping
    // best: only the 1 is written.
    for (const char *first : {"nil", "5", "'str'", "{}", "io.stdout", "newproxy()"}) {
        ASSERT_EQ(host.run(std::string("h = Tolvane.append(") + first + ", 1)"), "");
        EXPECT_EQ(host.global_chain_bytes("h"), tlvsupport::with_length_word(tlvsupport::from_hex("0a 01"))) << first;
        host.free_global_chain("h");
    }
}
