// tests/support itself: the bytes every host builds its inputs from, the
// chain layout against the module's own reader, the budget allocator, and
// the shared Lua helpers as a LuaHost preloads them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host.hpp"

using namespace tlvtest;

namespace {

// Checks the helpers the other tests rely on, so that a failure elsewhere can be blamed on the
// module and not on its inputs. A table of words drives one parameterised test in both directions,
// and the remaining tests each build their own buffers, chains, heaps or Lua states. Chains are
// read back natively first and then by the module's decoder. Allocation failure is switched on and
// off through a setting outside the test bodies, so a test that arms it must also disarm it.
struct WordRow {
    const char *name;
    uint32_t value;
    const char *bytes;
};

// 0x01020304 has four different bytes, so any swapped pair shows; the rows with the top bit set
// catch sign trouble in shifts.
const WordRow word_rows[] = {
    {"zero", 0, "00 00 00 00"},
    {"one", 1, "01 00 00 00"},
    {"every_byte_apart", 0x01020304u, "04 03 02 01"},
    {"top_bit", 0x80000010u, "10 00 00 80"},
    {"all_ones", 0xffffffffu, "ff ff ff ff"},
};

class LittleEndianWords : public ::testing::TestWithParam<WordRow> {};

}  // namespace

TEST_P(LittleEndianWords, WriteAndReadByteByByte) {
    const WordRow &row = GetParam();
    uint8_t out[4] = {0, 0, 0, 0};
    tlvsupport::put_le_u32(out, row.value);
    // Writer and reader are each compared with the literal text, so the same ordering mistake in
    // both cannot cancel out.
    EXPECT_EQ(tlvsupport::to_hex(tlvsupport::Bytes(out, out + 4)), row.bytes);
    EXPECT_EQ(tlvsupport::le_u32(tlvsupport::from_hex(row.bytes).data()), row.value);
}

INSTANTIATE_TEST_SUITE_P(Support, LittleEndianWords, ::testing::ValuesIn(word_rows), RowName());

TEST(Support, HalfWordsAndNumbersAreLittleEndian) {
    uint8_t half[2] = {0, 0};
    tlvsupport::put_le_u16(half, 0x0102);
    EXPECT_EQ(tlvsupport::to_hex(tlvsupport::Bytes(half, half + 2)), "02 01");
    EXPECT_EQ(tlvsupport::le_u16(half), 0x0102u);
    EXPECT_EQ(tlvsupport::to_hex(tlvsupport::le_double(1.0)), "00 00 00 00 00 00 f0 3f");
    EXPECT_EQ(tlvsupport::to_hex(tlvsupport::le_double(-2.5)), "00 00 00 00 00 00 04 c0");
    // 5e-324 is the smallest subnormal double, whose bit pattern is the integer 1, so just the
    // first byte is set.
    EXPECT_EQ(tlvsupport::to_hex(tlvsupport::le_double(5e-324)), "01 00 00 00 00 00 00 00");
}

TEST(Support, HexSkipsWhatIsNoDigitAndReadsBothCases) {
    // The minus is skipped like a space or newline, giving ff and 10 as two separate bytes.
    EXPECT_EQ(tlvsupport::from_hex("0a 0B\nff-10"), (tlvsupport::Bytes{0x0a, 0x0b, 0xff, 0x10}));
    EXPECT_EQ(tlvsupport::to_hex(tlvsupport::Bytes{0x00, 0xab}), "00 ab");
    EXPECT_EQ(tlvsupport::to_hex(tlvsupport::Bytes{}), "");
}

// Chains of every length around the block boundaries come back byte for
// byte, with one block per started 128 bytes, and the module's decoder
// reads them as the stream they hold.
TEST(Support, ChainsOfEveryLengthHoldTheirStream) {
    // The length word adds 4 bytes: 124 values make 128 and fill one block exactly, 125 make 129
    // and start a second, and 253 make 257 and start a third.
    for (size_t values : {size_t{0}, size_t{1}, size_t{123}, size_t{124}, size_t{125}, size_t{252}, size_t{253}}) {
        tlvsupport::Bytes stream = tlvsupport::with_length_word(tlvsupport::Bytes(values, 0x09));
        BlockNode *head = make_chain(stream);
        // The native checks come before the Lua call, because unpacking frees the chain.
        EXPECT_EQ(tlvsupport::chain_bytes(head), stream) << values;
        EXPECT_EQ(tlvsupport::chain_block_count(head), (stream.size() + BLK_PAYLOAD_BYTES - 1) / BLK_PAYLOAD_BYTES)
            << values;
        LuaHost host;
        host.set_pointer("c", head);
        ASSERT_EQ(host.run("return select('#', Tolvane.unpack(c))", 1), "") << values;
        EXPECT_EQ(lua_tointeger(host.L, -1), static_cast<lua_Integer>(values)) << values;
    }
}

TEST(Support, AChainTheHeapRefusesLeavesNothing) {
    long live = tlvsupport::live_allocations();
    tlvsupport::Bytes stream = tlvsupport::with_length_word(tlvsupport::Bytes(300, 0x09));
    // 304 bytes need three blocks, so the third allocation fails when two blocks already exist and
    // have to be given back.
    tlvsupport::fail_allocations_after(2);
    BlockNode *head = tlvsupport::chain_from_bytes(stream.data(), stream.size(), tlvsupport::module_heap);
    // Disarmed before the expectations, so that later allocations succeed again.
    tlvsupport::fail_allocations_after(-1);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(tlvsupport::live_allocations(), live);
}

TEST(Support, FlatBuffersCarryTheirLengthWord) {
    tlvsupport::Bytes values = tlvsupport::from_hex("09 0a 05");
    unsigned char *flat = tlvsupport::flat_from_values(values.data(), values.size());
    ASSERT_NE(flat, nullptr);
    // The length word counts its own 4 bytes: 4 + 3 = 7.
    EXPECT_EQ(tlvsupport::to_hex(tlvsupport::flat_bytes(flat)), "07 00 00 00 09 0a 05");
    std::free(flat);
}

// Growth past the limit is refused and counted; shrinking never is.
TEST(Support, TheBudgetHeapRefusesGrowthOnly) {
    tlvsupport::BudgetHeap heap;
    heap.limit = 100;
    void *p = tlvsupport::budget_alloc(&heap, nullptr, 0, 60);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(heap.live, 60u);
    // 60 + 41 = 101, one byte over the limit.
    EXPECT_EQ(tlvsupport::budget_alloc(&heap, nullptr, 0, 41), nullptr);
    EXPECT_EQ(heap.refusals, 1u);
    heap.limit = 10;
    // 20 is still above the new limit of 10, yet the request passes because it is smaller than the
    // old 60.
    void *q = tlvsupport::budget_alloc(&heap, p, 60, 20);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(heap.live, 20u);
    EXPECT_EQ(heap.peak, 60u);
    // A new size of 0 frees the block, so this null is not a refusal.
    EXPECT_EQ(tlvsupport::budget_alloc(&heap, q, 20, 0), nullptr);
    EXPECT_EQ(heap.live, 0u);
}

// A count of growths, and a largest request: each refuses growth alone.
TEST(Support, TheBudgetHeapCountsGrowthsAndCapsEachRequest) {
    tlvsupport::BudgetHeap heap;
    heap.grants_left = 1;
    void *p = tlvsupport::budget_alloc(&heap, nullptr, 0, 16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(heap.grants_left, 0);
    EXPECT_EQ(tlvsupport::budget_alloc(&heap, p, 16, 32), nullptr);
    // After the refused growth p is still a valid 16-byte block, and shrinking it needs no grant.
    void *q = tlvsupport::budget_alloc(&heap, p, 16, 8);
    ASSERT_NE(q, nullptr);
    // -1 lifts the count, so the next refusal can come from the size cap alone: 65 is refused, 64
    // passes.
    heap.grants_left = -1;
    heap.largest = 64;
    EXPECT_EQ(tlvsupport::budget_alloc(&heap, nullptr, 0, 65), nullptr);
    void *r = tlvsupport::budget_alloc(&heap, q, 8, 64);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(heap.refusals, 2u);
    EXPECT_EQ(tlvsupport::budget_alloc(&heap, r, 64, 0), nullptr);
    EXPECT_EQ(heap.live, 0u);
}

TEST(Support, AStateTheAllocatorRefusesIsNoState) {
    tlvsupport::BudgetHeap heap;
    heap.limit = 64;
    tlvsupport::HostOptions options;
    options.alloc = tlvsupport::budget_alloc;
    options.alloc_ud = &heap;
    tlvsupport::LuaHost host(options);
    EXPECT_EQ(host.L, nullptr);
    // Whatever was granted before the refusal must have been returned.
    EXPECT_EQ(heap.live, 0u);
}

// The helpers that tests/support/test_support.lua gives every Lua script.
TEST(Support, TheLuaHelpersArePreloaded) {
    LuaHost host;
    // Plain == would give the opposite answers: NaN differs from itself, and 0 equals -0. The
    // tonumber call leaves the negation to run time.
    ASSERT_EQ(host.run("local S = require 'test_support'\n"
                       "assert(S.same({0/0, {x = 'a'}}, {0/0, {x = 'a'}}))\n"
                       "assert(not S.same(0, -(tonumber('0'))))\n"
                       "return S.hex(S.u32(258))",
                       1),
              "");
    // 258 is 0x0102; unlike to_hex, the Lua helper leaves a trailing space.
    EXPECT_STREQ(lua_tostring(host.L, -1), "02 01 00 00 ");
}

TEST(Support, StatesWithoutThePackageLibraryGetTheHelpersPushed) {
    tlvsupport::HostOptions options;
    options.all_libraries = false;
    tlvsupport::LuaHost host(options);
    ASSERT_NE(host.L, nullptr);
    lua_getglobal(host.L, "require");
    EXPECT_TRUE(lua_isnil(host.L, -1));
    lua_pop(host.L, 1);
    // On success the helper table is left on top of the stack, where the field lookup reads it.
    ASSERT_EQ(tlvsupport::push_test_support(host.L), 0);
    lua_getfield(host.L, -1, "same_graph");
    EXPECT_TRUE(lua_isfunction(host.L, -1));
}
