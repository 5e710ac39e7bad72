// unpack and deserialize on crafted chains and flat buffers: the values, the
// exact stream errors, and nothing left of a chain on any outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>

#include "blockstream/block_decoder.hpp"
#include "blockstream/block_format.hpp"
#include "host.hpp"

using namespace tlvtest;

namespace {

// A chain of the stream `hex` behind `lead` leading 0x07 bytes, which yield
// nothing: the same values at another offset.
BlockNode *chain_behind(size_t lead, const std::string &hex) {
    tlvsupport::Bytes values(lead, 0x07);
    tlvsupport::Bytes tail = tlvsupport::from_hex(hex);
    values.insert(values.end(), tail.begin(), tail.end());
    return make_chain(tlvsupport::with_length_word(values));
}

// Compares the results of a call with a list {n = count, ...}, by the one
// deep equality of the tests (tests/support/test_support.lua).
const char kCheck[] = R"lua(
local same = require("test_support").same
function check(expected, ...)
  local n = select("#", ...)
  if n ~= expected.n then return "got " .. n .. " results, expected " .. expected.n end
  for i = 1, n do
    local v = (select(i, ...))
    local ok, why = same(v, expected[i], "result " .. i)
    if not ok then return why end
  end
  return "same"
end
)lua";

std::string hex_double(double v) { return tlvsupport::to_hex(tlvsupport::le_double(v)); }

struct DecodeCase {
    const char *name;
    std::string values;    // value bytes behind the length word, in hex
    std::string expected;  // the results as a Lua list {n = count, ...}
};

std::string repeat(const std::string &piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// A table of n one-letter string keys "a", "b", ... with the values 1 to n,
// then the key "a" once more with the value 99.
std::string letters_then_a_again(int n) {
    std::string hex = "06";
    for (int i = 0; i < n; ++i)
        hex += " 0c " + tlvsupport::to_hex(tlvsupport::Bytes{static_cast<uint8_t>('a' + i)}) + " 0a " +
               tlvsupport::to_hex(tlvsupport::Bytes{static_cast<uint8_t>(i + 1)});
    return hex + " 0c 61 0a 63 00";
}

std::string letters_expected(int n) {
    std::string lua = "{n = 1, {a = 99";
    for (int i = 1; i < n; ++i) lua += std::string(", ") + static_cast<char>('a' + i) + " = " + std::to_string(i + 1);
    return lua + "}}";
}

// An array of n values 5 whose first entry a later key 1 replaces with true.
std::string array_then_key_one(int n) {
    std::string hex = n < 31 ? tlvsupport::to_hex(tlvsupport::Bytes{static_cast<uint8_t>(0x06 + 8 * n)})
                             : "fe 0a " + tlvsupport::to_hex(tlvsupport::Bytes{static_cast<uint8_t>(n)});
    for (int i = 0; i < n; ++i) hex += " 0a 05";
    return hex + " 0a 01 09 00";
}

std::string array_expected(int n) {
    std::string lua = "{n = 1, {true";
    for (int i = 1; i < n; ++i) lua += ", 5";
    return lua + "}}";
}

const DecodeCase decode_cases[] = {
    {"no_values", "", "{n = 0}"},
    {"nil_true_false", "00 09 01", "{n = 3, nil, true, false}"},
    {"packed_booleans", "29 01", "{n = 2, true, false}"},
    {"no_value_code_between", "09 07 01", "{n = 2, true, false}"},
    {"only_no_value_codes", "07 07", "{n = 0}"},
    {"integers_of_each_width", "02 0a ff 12 ff ff 22 ff ff ff ff", "{n = 4, 0, 255, 65535, -1}"},
    {"integer_width_boundaries", "0a 01 12 00 01 12 ff ff 22 00 00 01 00 22 00 00 00 80 22 ff ff ff 7f",
     "{n = 6, 1, 256, 65535, 65536, -2147483648, 2147483647}"},
    // Negative 4-byte numbers with bytes behind them and at the very end.
    {"negative_dwords_then_more", "22 ff ff ff ff 22 fe ff ff ff 0a ff 12 ff ff 02 09 09 09 09 09 09 09 22 00 00 00 80",
     "{n = 13, -1, -2, 255, 65535, 0, true, true, true, true, true, true, true, -2147483648}"},
    {"half_and_infinity", "42 00 00 00 00 00 00 e0 3f 42 00 00 00 00 00 00 f0 7f", "{n = 2, 0.5, 1/0}"},
    {"nan", "42 00 00 00 00 00 00 f8 7f", "{n = 1, 0/0}"},
    // Any listed width carries any value, the shortest or not.
    {"any_width_for_any_value", "22 05 00 00 00 12 00 00 42 00 00 00 00 00 00 00 40", "{n = 3, 5, 0, 2}"},
    {"short_strings", "04 14 68 69 1c 61 00 62", "{n = 3, '', 'hi', 'a\\0b'}"},
    {"long_strings", "15 03 00 61 62 63 25 02 00 00 00 78 79", "{n = 2, 'abc', 'xy'}"},
    {"three_tables", "06 00 1e 0a 01 0a 02 0a 03 00 06 0c 78 0a 01 00", "{n = 3, {}, {1, 2, 3}, {x = 1}}"},
    {"array_with_a_hole", "1e 0a 01 00 0a 03 00", "{n = 1, {1, nil, 3}}"},
    {"number_keys", "0e 0a 01 42 00 00 00 00 00 00 04 40 0a 02 00", "{n = 1, {[1] = 1, [2.5] = 2}}"},
    // A later key replaces the array entry; a nil value stores nothing.
    {"later_key_replaces_array_entry", "0e 0a 01 0a 01 0a 05 00", "{n = 1, {5}}"},
    {"nil_value_stores_nothing", "06 0c 61 00 00", "{n = 1, {}}"},
    // The nil key ends the table whatever its parameter.
    {"nil_key_ends_the_table", "06 f8 0a 01", "{n = 2, {}, 1}"},
    {"counted_array", "fe 0a 03 0a 01 0a 02 0a 03 00", "{n = 1, {1, 2, 3}}"},
    {"counted_arrays_of_zero_and_one", "fe 02 00 fe 12 01 00 09 00", "{n = 2, {}, {true}}"},
    {"count_as_a_double", "fe 42 00 00 00 00 00 00 00 40 09 09 00", "{n = 1, {true, true}}"},
    // A fractional count is truncated toward zero.
    {"fractional_count_truncated", "fe 42 66 66 66 66 66 66 fe 3f 09 00", "{n = 1, {true}}"},
    {"nested_four_deep", "0e 0e 0e 06 00 00 00 00", "{n = 1, {{{{}}}}}"},
    {"nested_hash_tables", "06 0c 76 16 09 01 00 0c 77 06 00 00", "{n = 1, {v = {true, false}, w = {}}}"},
    // Small tables are gathered before they are made, larger ones filled in
    // place: stream order holds on both sides of the boundary.
    {"keys_15_then_a_again", letters_then_a_again(15), letters_expected(15)},
    {"keys_16_then_a_again", letters_then_a_again(16), letters_expected(16)},
    {"keys_17_then_a_again", letters_then_a_again(17), letters_expected(17)},
    {"keys_26_then_a_again", letters_then_a_again(26), letters_expected(26)},
    {"array_16_then_key_one", array_then_key_one(16), array_expected(16)},
    {"array_17_then_key_one", array_then_key_one(17), array_expected(17)},
    {"array_40_then_key_one", array_then_key_one(40), array_expected(40)},
    {"nil_values_in_array_and_hash", "1e 00 0a 02 00 0c 6b 00 00", "{n = 1, {nil, 2, k = nil}}"},
    {"counted_array_of_32_nils", "fe 0a 20" + repeat(" 00", 32) + " 00", "{n = 1, {}}"},
};

void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.values; }

class Decode : public ::testing::TestWithParam<DecodeCase> {};

// Runs `call` (which decodes c or f) and checks its results.
void expect_results(LuaHost &host, const std::string &call, const std::string &expected, const std::string &what) {
    ASSERT_EQ(host.run(std::string("return check(") + expected + ", " + call + ")", 1), "") << what;
    EXPECT_STREQ(lua_tostring(host.L, -1), "same") << what;
    lua_settop(host.L, 0);
}

}  // namespace

// A flat buffer gives the values and stays as it was.
TEST_P(Decode, FlatBuffer) {
    LuaHost host;
    ASSERT_EQ(host.run(kCheck), "");
    tlvsupport::Bytes flat = tlvsupport::with_length_word(tlvsupport::from_hex(GetParam().values));
    tlvsupport::Bytes before = flat;
    host.set_pointer("f", flat.data());
    expect_results(host, "Tolvane.deserialize(f)", GetParam().expected, GetParam().values);
    expect_results(host, "Tolvane.deserialize(f, 'extra', 1)", GetParam().expected, GetParam().values);
    EXPECT_EQ(flat, before);
}

// Leading 0x07 bytes yield nothing, so they move the values over every
// position of a block boundary without changing the results. Behind a lead
// of the copy's size, whole blocks, the same offsets come in a chain too
// long to copy, which unpack reads in place.
TEST_P(Decode, ChainAtEveryBlockOffsetGivesTheValuesAndIsConsumed) {
    LuaHost host;
    ASSERT_EQ(host.run(kCheck), "");
    long live = tlvsupport::live_allocations();
    for (size_t lead : {size_t{0}, size_t{BLK_UNPACK_COPY_BYTES}}) {
        for (size_t pad = 0; pad <= BLK_PAYLOAD_BYTES + 4; ++pad) {
            host.set_pointer("c", chain_behind(lead + pad, GetParam().values));
            expect_results(host, "Tolvane.unpack(c, 'extra')", GetParam().expected,
                           GetParam().values + " after " + std::to_string(lead + pad));
            EXPECT_EQ(tlvsupport::live_allocations(), live) << lead + pad;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, Decode, ::testing::ValuesIn(decode_cases), RowName());

namespace {

struct ErrorCase {
    const char *name;
    std::string values;
    std::string message;
};

std::string stream_error(int left, int line) {
    return "Invalid serialize stream " + std::to_string(left) + " (line:" + std::to_string(line) + ")";
}

const ErrorCase error_cases[] = {
    {"byte_number_missing", "0a", stream_error(0, BLK_LINE_NUM_BYTE)},
    {"word_number_cut", "12 01", stream_error(1, BLK_LINE_NUM_WORD)},
    {"dword_number_cut", "22 01 02", stream_error(2, BLK_LINE_NUM_DWORD)},
    {"real_number_cut", "42 01 02 03", stream_error(3, BLK_LINE_NUM_REAL)},
    {"number_width_code_3", "1a 00 00", stream_error(2, BLK_LINE_NUM_WIDTH)},
    {"number_parameter_31", "fa", stream_error(0, BLK_LINE_NUM_WIDTH)},
    {"userdata_cut", "03 01 02 03", stream_error(3, BLK_LINE_USERDATA)},
    {"count_missing", "fe", stream_error(0, BLK_LINE_COUNT)},
    {"count_of_another_type_cut", "fe 03", stream_error(0, BLK_LINE_COUNT)},
    {"count_of_another_type", "fe 03 00", stream_error(1, BLK_LINE_COUNT)},
    {"count_width_code_3", "fe 1a 00", stream_error(1, BLK_LINE_NUM_WIDTH)},
    {"count_byte_missing", "fe 0a", stream_error(0, BLK_LINE_NUM_BYTE)},
    {"long_string_word_length_cut", "15 01", stream_error(1, BLK_LINE_LONG_WORD)},
    {"long_string_width_code_3", "1d 00 00", stream_error(2, BLK_LINE_LONG_WIDTH)},
    {"long_string_dword_length_cut", "25 01 02 03", stream_error(3, BLK_LINE_LONG_DWORD)},
    {"table_without_end", "06", stream_error(0, BLK_LINE_TABLE_ENDS)},
    {"array_without_end", "1e 0a 01", stream_error(0, BLK_LINE_TABLE_ENDS)},
    {"hash_without_end", "06 0c 78", stream_error(0, BLK_LINE_TABLE_ENDS)},
    {"nested_table_without_end", "0e 06 00", stream_error(0, BLK_LINE_TABLE_ENDS)},
    // A string whose bytes are fewer than its length.
    {"short_string_cut", "14 68", stream_error(1, BLK_LINE_STRING_BYTES)},
    {"long_string_cut", "15 05 00 61 62", stream_error(2, BLK_LINE_STRING_BYTES)},
    {"huge_string_length", "25 ff ff ff ff 00", stream_error(1, BLK_LINE_STRING_BYTES)},
    {"string_in_array_cut", "0e fc", stream_error(0, BLK_LINE_STRING_BYTES)},
    // Type code 7 as an array value, a key, a value.
    {"no_value_code_as_array_value", "0e 07 00", stream_error(1, BLK_LINE_NO_VALUE_IN_TABLE)},
    {"no_value_code_as_key", "06 ff 00", stream_error(1, BLK_LINE_NO_VALUE_IN_TABLE)},
    {"no_value_code_as_value", "06 0c 78 07 00", stream_error(1, BLK_LINE_NO_VALUE_IN_TABLE)},
    // A count far beyond the bytes left sizes nothing and runs out of bytes.
    {"huge_count_runs_out", "fe 22 ff ff ff 7f 09 09", stream_error(0, BLK_LINE_TABLE_ENDS)},
    {"int32_max_count_as_double", "fe 42 " + hex_double(2147483647.0) + " 09", stream_error(0, BLK_LINE_TABLE_ENDS)},
    // The error comes after values already decoded.
    {"error_after_decoded_values", "09 0a 05 0e 0a 01 12", stream_error(0, BLK_LINE_NUM_WORD)},
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.values; }

class DecodeErrors : public ::testing::TestWithParam<ErrorCase> {};

}  // namespace

// A flat buffer raises the same error twice and is unchanged.
TEST_P(DecodeErrors, FlatBuffer) {
    LuaHost host;
    tlvsupport::Bytes flat = tlvsupport::with_length_word(tlvsupport::from_hex(GetParam().values));
    tlvsupport::Bytes before = flat;
    host.set_pointer("f", flat.data());
    EXPECT_EQ(host.run("Tolvane.deserialize(f)"), GetParam().message) << GetParam().values;
    EXPECT_EQ(host.run("Tolvane.deserialize(f)"), GetParam().message) << GetParam().values;
    EXPECT_EQ(flat, before);
}

// Copied or read in place, as ChainAtEveryBlockOffsetGivesTheValuesAndIsConsumed.
TEST_P(DecodeErrors, ChainRaisesAtEveryBlockOffsetAndIsReleased) {
    LuaHost host;
    long live = tlvsupport::live_allocations();
    for (size_t lead : {size_t{0}, size_t{BLK_UNPACK_COPY_BYTES}}) {
        for (size_t pad = 0; pad <= BLK_PAYLOAD_BYTES + 4; ++pad) {
            host.set_pointer("c", chain_behind(lead + pad, GetParam().values));
            EXPECT_EQ(host.run("Tolvane.unpack(c)"), GetParam().message)
                << GetParam().values << " after " << lead + pad;
            EXPECT_EQ(tlvsupport::live_allocations(), live) << GetParam().values << " after " << lead + pad;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, DecodeErrors, ::testing::ValuesIn(error_cases), RowName());

// The count behind 0xFE is truncated toward zero to a signed 32-bit integer
// and no array value is read for a count below 1; NaN, the infinities and
// counts outside [-2^31, 2^31) are refused. Each table holds the pair
// [true] = 7 behind its array part, which a count that read values would eat.
TEST(Decode, CountsBehindFEFollowTheTruncationRule) {
    struct CountCase {
        std::string count;     // the number value behind 0xFE, in hex
        std::string array;     // the array values the count asks for
        std::string expected;  // the results as a Lua list, or the error
    };
    const std::string pair = "09 0a 07 00";
    const int left = static_cast<int>(tlvsupport::from_hex(pair).size());
    const std::string pair_only = "{n = 1, {[true] = 7}}";
    const CountCase cases[] = {
        {"42 " + hex_double(-0.5), "", pair_only},
        {"42 " + hex_double(0.5), "", pair_only},
        {"22 ff ff ff ff", "", pair_only},
        {"42 " + hex_double(-1.0), "", pair_only},
        {"22 00 00 00 80", "", pair_only},
        {"42 " + hex_double(-2147483648.0), "", pair_only},
        {"42 " + hex_double(1.75), "09", "{n = 1, {true, [true] = 7}}"},
        {"42 " + hex_double(-2147483649.0), "", stream_error(left, BLK_LINE_COUNT)},
        {"42 " + hex_double(2147483648.0), "", stream_error(left, BLK_LINE_COUNT)},
        {"42 " + hex_double(1.0 / 0.0), "", stream_error(left, BLK_LINE_COUNT)},
        {"42 " + hex_double(-1.0 / 0.0), "", stream_error(left, BLK_LINE_COUNT)},
        {"42 " + hex_double(0.0 / 0.0), "", stream_error(left, BLK_LINE_COUNT)},
    };
    LuaHost host;
    ASSERT_EQ(host.run(kCheck), "");
    long live = tlvsupport::live_allocations();
    for (const CountCase &c : cases) {
        tlvsupport::Bytes flat =
            tlvsupport::with_length_word(tlvsupport::from_hex("fe " + c.count + " " + c.array + " " + pair));
        host.set_pointer("f", flat.data());
        host.set_pointer("c", make_chain(flat));
        for (const char *call : {"Tolvane.deserialize(f)", "Tolvane.unpack(c)"}) {
            if (c.expected[0] == '{')
                expect_results(host, call, c.expected, c.count + " " + call);
            else
                EXPECT_EQ(host.run(call), c.expected) << c.count << " " << call;
        }
        EXPECT_EQ(tlvsupport::live_allocations(), live) << c.count;
    }
    // The largest count with no value behind it runs out of bytes at once.
    for (const std::string &count : {std::string("22 ff ff ff 7f"), "42 " + hex_double(2147483647.0)}) {
        tlvsupport::Bytes flat = tlvsupport::with_length_word(tlvsupport::from_hex("fe " + count));
        host.set_pointer("f", flat.data());
        host.set_pointer("c", make_chain(flat));
        EXPECT_EQ(host.run("Tolvane.deserialize(f)"), stream_error(0, BLK_LINE_TABLE_ENDS)) << count;
        EXPECT_EQ(host.run("Tolvane.unpack(c)"), stream_error(0, BLK_LINE_TABLE_ENDS)) << count;
        EXPECT_EQ(tlvsupport::live_allocations(), live) << count;
    }
}

namespace {

// The stream of `values` with 0x07 bytes, which yield nothing, in front of
// them or behind: as many as make it longer than unpack copies, so that
// unpack reads the chain in place.
tlvsupport::Bytes in_place_stream(const tlvsupport::Bytes &values, bool in_front) {
    tlvsupport::Bytes lead(BLK_UNPACK_COPY_BYTES, 0x07);
    tlvsupport::Bytes all = in_front ? lead : values;
    const tlvsupport::Bytes &rest = in_front ? values : lead;
    all.insert(all.end(), rest.begin(), rest.end());
    return tlvsupport::with_length_word(all);
}

}  // namespace

// The decoders' own errors carry the calling line as luaL_error gives it,
// unpack's too, from the copy of a short chain and from inside the
// protected call that reads a long one in place.
TEST(Decode, OwnErrorsNameTheCallingLineThroughBothDecoders) {
    LuaHost host;
    long live = tlvsupport::live_allocations();
    tlvsupport::Bytes truncated = tlvsupport::with_length_word(tlvsupport::from_hex("09 12 01"));
    tlvsupport::Bytes truncated_in_place = in_place_stream(tlvsupport::from_hex("09 12 01"), true);
    tlvsupport::Bytes nested = tlvsupport::with_length_word(tlvsupport::Bytes(BLK_DECODE_DEPTH_LIMIT + 1, 0x06));
    tlvsupport::Bytes nested_in_place = in_place_stream(tlvsupport::Bytes(BLK_DECODE_DEPTH_LIMIT + 1, 0x06), true);
    tlvsupport::Bytes crossing = tlvsupport::from_hex("25 2c 01 00 00");
    crossing.resize(crossing.size() + 300, 0x61);
    tlvsupport::Bytes crossing_in_place = in_place_stream(crossing, false);
    const std::string too_deep =
        "serialize stream nested too deep (limit is " + std::to_string(BLK_DECODE_DEPTH_LIMIT) + " levels)";
    struct Row {
        const char *call;
        const tlvsupport::Bytes *stream;
        long heap_allowed;  // module allocations let through; negative: all
        std::string message;
    };
    const Row rows[] = {
        {"deserialize(f)", &truncated, -1, stream_error(1, BLK_LINE_NUM_WORD)},
        {"unpack(c)", &truncated, -1, stream_error(1, BLK_LINE_NUM_WORD)},
        {"unpack(c)", &truncated_in_place, -1, stream_error(1, BLK_LINE_NUM_WORD)},
        {"deserialize(f)", &nested, -1, too_deep},
        {"unpack(c)", &nested, -1, too_deep},
        {"unpack(c)", &nested_in_place, -1, too_deep},
        // A flat buffer and a copied chain need no scratch: only a chain
        // read in place has this one.
        {"unpack(c)", &crossing_in_place, 0, "not enough memory for a string of 300 bytes"},
    };
    for (const Row &row : rows) {
        host.set_pointer("f", row.stream->data());
        if (row.call[0] == 'u') host.set_pointer("c", make_chain(*row.stream));
        // The call stands on line 2 of the chunk "where".
        std::string code = std::string("local x\nlocal y = Tolvane.") + row.call;
        ASSERT_EQ(luaL_loadbuffer(host.L, code.data(), code.size(), "=where"), 0);
        tlvsupport::fail_allocations_after(row.heap_allowed);
        int status = lua_pcall(host.L, 0, 0, 0);
        tlvsupport::fail_allocations_after(-1);
        ASSERT_EQ(status, LUA_ERRRUN) << row.call << " " << row.message;
        EXPECT_STREQ(lua_tostring(host.L, -1), ("where:2: " + row.message).c_str()) << row.call;
        lua_settop(host.L, 0);
        EXPECT_EQ(tlvsupport::live_allocations(), live) << row.call << " " << row.message;
    }
}

// Only a light userdata is a handle: a full userdata's memory is the
// interpreter's object (a FILE, a proxy), never read as a chain or a buffer.
TEST(Decode, ArgumentOneMustBeALightUserdata) {
    LuaHost host;
    host.set_pointer("null", nullptr);
    for (const char *arg : {"", "nil", "5", "'chain'", "{}", "null", "io.stdout", "newproxy()", "newproxy(true)"}) {
        EXPECT_EQ(host.run(std::string("Tolvane.unpack(") + arg + ")"), "Need a block to unpack") << arg;
        EXPECT_EQ(host.run(std::string("Tolvane.deserialize(") + arg + ")"), "deserialize null pointer") << arg;
    }
}

TEST(Decode, LengthWordBelowFourIsAnEmptyStream) {
    LuaHost host;
    for (uint32_t word : {0u, 3u}) {
        tlvsupport::Bytes flat = tlvsupport::from_hex("00 00 00 00 09 09");
        tlvsupport::put_le_u32(flat.data(), word);
        host.set_pointer("f", flat.data());
        ASSERT_EQ(host.run("return select('#', Tolvane.deserialize(f))", 1), "");
        EXPECT_EQ(lua_tointeger(host.L, -1), 0) << word;
        lua_settop(host.L, 0);
    }
    long live = tlvsupport::live_allocations();
    host.set_pointer("c", make_chain(tlvsupport::from_hex("02 00 00 00 09 09")));
    ASSERT_EQ(host.run("return select('#', Tolvane.unpack(c))", 1), "");
    EXPECT_EQ(lua_tointeger(host.L, -1), 0);
    EXPECT_EQ(tlvsupport::live_allocations(), live);
}

// No encoder writes a length word above 2^31 - 1. Read as signed, such a
// word once counted as "below 4" and decoded to no values without looking
// at a byte; it is the stream error before anything is read, and unpack
// still consumes the chain.
TEST(Decode, LengthWordAboveTheLongestStreamIsRefused) {
    LuaHost host;
    const std::string refused = "Invalid serialize stream 0 (line:" + std::to_string(BLK_LINE_LENGTH_WORD) + ")";
    for (uint32_t word : {0x80000000u, 0x80000010u, 0xFFFFFFFFu}) {
        tlvsupport::Bytes flat = tlvsupport::from_hex("00 00 00 00 09 09");
        tlvsupport::put_le_u32(flat.data(), word);
        host.set_pointer("f", flat.data());
        EXPECT_EQ(host.run("Tolvane.deserialize(f)"), refused) << word;
        long live = tlvsupport::live_allocations();
        tlvsupport::Bytes chain_stream(BLK_PAYLOAD_BYTES * 2 + 3, 0x09);
        tlvsupport::put_le_u32(chain_stream.data(), word);
        // make_chain lays out as many blocks as the bytes given fill.
        host.set_pointer("c", make_chain(chain_stream));
        EXPECT_EQ(host.run("Tolvane.unpack(c)"), refused) << word;
        EXPECT_EQ(tlvsupport::live_allocations(), live) << word;
    }
}

TEST(Decode, LightUserdataFieldIsZeroExtended) {
    LuaHost host;
    host.set_pointer("low", reinterpret_cast<void *>(uintptr_t{0x12345678}));
    host.set_pointer("high", reinterpret_cast<void *>(uintptr_t{0xFFFFFFFF}));
    host.set_pointer("null", nullptr);
    tlvsupport::Bytes flat =
        tlvsupport::with_length_word(tlvsupport::from_hex("03 78 56 34 12 03 ff ff ff ff 03 00 00 00 00"));
    host.set_pointer("f", flat.data());
    ASSERT_EQ(host.run("local a, b, c = Tolvane.deserialize(f) return a == low and b == high and c == null", 1), "");
    EXPECT_TRUE(lua_toboolean(host.L, -1));
}

TEST(Decode, EveryBoundaryRoundTripsThroughBothDecoders) {
    LuaHost host;
    ASSERT_EQ(host.run(kCheck), "");
    ASSERT_EQ(host.run(R"lua(
        local function list(n) local t = {} for i = 1, n do t[i] = i end return t end
        local function nest(levels) local t = {} for _ = 2, levels do t = {t, x = "y"} end return t end
        local long = {}
        for _, n in ipairs({0, 31, 32, 65535, 65536}) do long[#long + 1] = string.rep("s", n) end
        values = {n = 0}
        for _, v in ipairs({false, true, 0, 255, 256, 65535, 65536, -1, -2147483648, 2147483647, 0.5, -0.25}) do
          values.n = values.n + 1 values[values.n] = v
        end
        for _, v in ipairs(long) do values.n = values.n + 1 values[values.n] = v end
        for _, v in ipairs({list(30), list(31), list(300), nest(33), {1, 2, a = {b = {c = "d"}}, [0.5] = -1}}) do
          values.n = values.n + 1 values[values.n] = v
        end
        values.n = values.n + 1 -- a trailing nil
    )lua"),
              "");
    long live = tlvsupport::live_allocations();
    ASSERT_EQ(host.run("c = Tolvane.pack(unpack(values, 1, values.n))"), "");
    ASSERT_EQ(host.run("f, length = Tolvane.serialize(c)"), "");
    expect_results(host, "Tolvane.deserialize(f)", "values", "deserialize");
    expect_results(host, "Tolvane.unpack(c)", "values", "unpack");
    lua_getglobal(host.L, "f");
    free_flat(lua_touserdata(host.L, -1));
    lua_settop(host.L, 0);
    EXPECT_EQ(tlvsupport::live_allocations(), live);
}

TEST(Decode, NestingUpToTheLimitDecodesAndDeeperIsRefused) {
    const std::string too_deep =
        "serialize stream nested too deep (limit is " + std::to_string(BLK_DECODE_DEPTH_LIMIT) + " levels)";
    struct Case {
        size_t levels;
        std::string message;
    };
    const Case cases[] = {{BLK_DECODE_DEPTH_LIMIT, ""}, {BLK_DECODE_DEPTH_LIMIT + 1, too_deep}};
    LuaHost host;
    long live = tlvsupport::live_allocations();
    for (const Case &c : cases) {
        tlvsupport::Bytes values(c.levels - 1, 0x0e);
        values.push_back(0x06);
        values.insert(values.end(), c.levels, 0x00);
        tlvsupport::Bytes flat = tlvsupport::with_length_word(values);
        host.set_pointer("f", flat.data());
        EXPECT_EQ(host.run("Tolvane.deserialize(f)"), c.message) << c.levels;
        host.set_pointer("c", make_chain(flat));
        EXPECT_EQ(host.run("Tolvane.unpack(c)"), c.message) << c.levels;
        EXPECT_EQ(tlvsupport::live_allocations(), live) << c.levels;
    }
}

TEST(Decode, AMillionNestedTableBytesEndInTheDepthError) {
    LuaHost host;
    long live = tlvsupport::live_allocations();
    tlvsupport::Bytes stream = tlvsupport::with_length_word(tlvsupport::Bytes(1000000, 0xfe));
    host.set_pointer("f", stream.data());
    const std::string too_deep =
        "serialize stream nested too deep (limit is " + std::to_string(BLK_DECODE_DEPTH_LIMIT) + " levels)";
    // 0xFE wants a count behind it, 0x06 does not: both forms of nesting.
    EXPECT_EQ(host.run("Tolvane.deserialize(f)"), stream_error(999998, BLK_LINE_COUNT));
    std::fill(stream.begin() + 4, stream.end(), 0x06);
    EXPECT_EQ(host.run("Tolvane.deserialize(f)"), too_deep);
    host.set_pointer("c", make_chain(stream));
    EXPECT_EQ(host.run("Tolvane.unpack(c)"), too_deep);
    EXPECT_EQ(tlvsupport::live_allocations(), live);
}

TEST(Decode, TopLevelStackGrowsToTheRuntimeLimitAndRefusesBeyond) {
    struct Case {
        size_t values;
        std::string message;
    };
    // PUC Lua 5.1 lets a C function hold 8000 stack slots.
    const Case cases[] = {{6000, ""}, {8000, ""}, {8001, "stack overflow (cannot grow the Lua stack to deserialize)"},
                          {10000, "stack overflow (cannot grow the Lua stack to deserialize)"}};
    LuaHost host;
    long live = tlvsupport::live_allocations();
    for (const Case &c : cases) {
        tlvsupport::Bytes values;
        for (size_t i = 0; i < c.values; ++i) {
            values.push_back(0x0a);
            values.push_back(static_cast<uint8_t>(i));
        }
        tlvsupport::Bytes flat = tlvsupport::with_length_word(values);
        host.set_pointer("f", flat.data());
        host.set_pointer("c", make_chain(flat));
        for (const char *fn : {"deserialize(f)", "unpack(c)"}) {
            std::string code = std::string("local n = select('#', Tolvane.") + fn + ") assert(n == " +
                               std::to_string(c.values) + ", n)";
            EXPECT_EQ(host.run(code), c.message) << fn << " " << c.values;
        }
        EXPECT_EQ(tlvsupport::live_allocations(), live) << c.values;
    }
}

TEST(Decode, TableWhereTheStackIsFullIsRefusedAndTheChainReleased) {
    LuaHost host;
    long live = tlvsupport::live_allocations();
    tlvsupport::Bytes values;
    for (int i = 0; i < 7999; ++i) values.push_back(0x09);
    values.push_back(0x0e);
    values.push_back(0x09);
    values.push_back(0x00);
    host.set_pointer("c", make_chain(tlvsupport::with_length_word(values)));
    EXPECT_EQ(host.run("Tolvane.unpack(c)"), "stack overflow (cannot grow the Lua stack to deserialize)");
    EXPECT_EQ(tlvsupport::live_allocations(), live);
}

TEST(Decode, RuntimeErrorsPassUnchangedAndTheChainIsReleased) {
    LuaHost host;
    long live = tlvsupport::live_allocations();
    const std::string nan = hex_double(0.0 / 0.0);
    // A NaN key, first in a long chain so that most blocks are still unread.
    tlvsupport::Bytes values = tlvsupport::from_hex("06 42 " + nan + " 09 00");
    values.insert(values.end(), 1000, 0x09);
    tlvsupport::Bytes stream = tlvsupport::with_length_word(values);
    host.set_pointer("f", stream.data());
    EXPECT_EQ(host.run("Tolvane.deserialize(f)"), "table index is NaN");
    host.set_pointer("c", make_chain(stream));
    EXPECT_EQ(host.run("Tolvane.unpack(c)"), "table index is NaN");
    EXPECT_EQ(tlvsupport::live_allocations(), live);
}

namespace {

// A Lua state whose allocator fails once its budget of allocations is spent,
// for the memory errors the runtime raises in the middle of decoding.
struct Budget {
    tlvsupport::BudgetHeap heap;
    // Module heap blocks live when Lua made each new object of over 1000
    // bytes, the first four.
    long live_at_large[4] = {0, 0, 0, 0};
    int large = 0;
};

void *recording_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    auto *budget = static_cast<Budget *>(ud);
    if (osize == 0 && nsize > 1000 && budget->large < 4)
        budget->live_at_large[budget->large++] = tlvsupport::live_allocations();
    return tlvsupport::budget_alloc(&budget->heap, ptr, osize, nsize);
}

struct BudgetState {
    Budget budget;
    tlvsupport::LuaHost host{with_module(recording_alloc, &budget)};
    lua_State *L = host.L;

    int status = 0;  // of the last call

    // Calls Tolvane.<fn>(p) under a protected call with `allowed` Lua
    // allocations; returns "" or the error message.
    std::string call(const char *fn, void *p, long allowed) {
        lua_settop(L, 0);
        lua_getglobal(L, "Tolvane");
        lua_getfield(L, -1, fn);
        lua_pushlightuserdata(L, p);
        // Strings of an earlier call would be found interned, with nothing
        // to allocate.
        lua_gc(L, LUA_GCCOLLECT, 0);
        budget.heap.grants_left = allowed;
        status = lua_pcall(L, 1, 0, 0);
        budget.heap.grants_left = -1;
        std::string message = status == 0 ? "" : lua_tostring(L, -1);
        lua_settop(L, 0);
        return message;
    }
};

}  // namespace

TEST(Decode, LuaMemoryErrorAtEveryAllocationReleasesTheChain) {
    BudgetState state;
    // A long string across blocks, tables with array and hash parts, short
    // strings: copied by unpack, or, behind a lead that makes the chain too
    // long to copy, read in place with heap scratch held while the long
    // string is pushed.
    std::string big = "25 " + tlvsupport::to_hex(tlvsupport::Bytes{0x2c, 0x01, 0x00, 0x00}) + " ";
    tlvsupport::Bytes values = tlvsupport::from_hex("09 1e 0a 01 0a 02 0a 03 0c 6b 14 76 76 00 " + big);
    values.insert(values.end(), 300, 0x61);
    tlvsupport::Bytes more = tlvsupport::from_hex("0e 06 0c 61 0c 62 00 00 14 7a 7a");
    values.insert(values.end(), more.begin(), more.end());
    tlvsupport::Bytes stream = tlvsupport::with_length_word(values);
    long live = tlvsupport::live_allocations();
    for (const tlvsupport::Bytes &chain_stream : {stream, in_place_stream(values, true)}) {
        bool succeeded = false;
        for (long allowed = 0; allowed < 200 && !succeeded; ++allowed) {
            std::string error = state.call("unpack", make_chain(chain_stream), allowed);
            EXPECT_EQ(tlvsupport::live_allocations(), live) << chain_stream.size() << " " << allowed;
            if (error.empty()) {
                succeeded = true;
            } else {
                EXPECT_EQ(error, "not enough memory") << chain_stream.size() << " " << allowed;
                // Raised where it happened or again by unpack, the memory
                // error keeps its status.
                EXPECT_EQ(state.status, LUA_ERRMEM) << chain_stream.size() << " " << allowed;
            }
        }
        EXPECT_TRUE(succeeded) << chain_stream.size();
    }
    bool succeeded = false;
    tlvsupport::Bytes flat = stream;
    for (long allowed = 0; allowed < 200 && !succeeded; ++allowed) {
        std::string error = state.call("deserialize", flat.data(), allowed);
        if (error.empty()) {
            succeeded = true;
        } else {
            EXPECT_EQ(error, "not enough memory") << allowed;
            EXPECT_EQ(state.status, LUA_ERRMEM) << allowed;
        }
        EXPECT_EQ(flat, stream) << allowed;
    }
    EXPECT_TRUE(succeeded);
}

TEST(Decode, ScratchForAStringAcrossBlocksIsTakenOnlyWhenNeeded) {
    LuaHost host;
    long live = tlvsupport::live_allocations();
    // 300 bytes starting at offset 9 of the head block cross two boundaries,
    // in a chain too long to copy.
    tlvsupport::Bytes values = tlvsupport::from_hex("25 2c 01 00 00");
    values.insert(values.end(), 300, 0x61);
    tlvsupport::Bytes stream = in_place_stream(values, false);
    const std::string expected = "return (Tolvane.unpack(c)) == string.rep('a', 300)";

    host.set_pointer("c", make_chain(stream));
    tlvsupport::fail_allocations_after(0);
    EXPECT_EQ(host.run("Tolvane.unpack(c)"), "not enough memory for a string of 300 bytes");
    tlvsupport::fail_allocations_after(-1);
    EXPECT_EQ(tlvsupport::live_allocations(), live);

    host.set_pointer("c", make_chain(stream));
    tlvsupport::fail_allocations_after(1);
    ASSERT_EQ(host.run(expected, 1), "");
    tlvsupport::fail_allocations_after(-1);
    EXPECT_TRUE(lua_toboolean(host.L, -1));
    EXPECT_EQ(tlvsupport::live_allocations(), live);

    // Within one block, in the frame for a short crossing, from a copied
    // chain and from a flat buffer: no heap scratch at all.
    struct NoHeap {
        const char *header;
        bool in_place;
    };
    const NoHeap no_heap[] = {{"15 64 00", true}, {"15 f0 00", true}, {"15 2c 01", false}, {"15 f8 01", false}};
    for (const NoHeap &c : no_heap) {
        tlvsupport::Bytes v = tlvsupport::from_hex(c.header);
        size_t n = tlvsupport::le_u16(v.data() + 1);
        v.insert(v.end(), n, 0x62);
        tlvsupport::Bytes s = c.in_place ? in_place_stream(v, false) : tlvsupport::with_length_word(v);
        ASSERT_EQ(s.size() > BLK_UNPACK_COPY_BYTES, c.in_place) << c.header;
        host.set_pointer("c", make_chain(s));
        host.set_pointer("f", s.data());
        tlvsupport::fail_allocations_after(0);
        std::string rep = "string.rep('b', " + std::to_string(n) + ")";
        std::string code = "assert((Tolvane.unpack(c)) == " + rep + ") assert((Tolvane.deserialize(f)) == " + rep + ")";
        EXPECT_EQ(host.run(code), "") << c.header;
        tlvsupport::fail_allocations_after(-1);
        EXPECT_EQ(tlvsupport::live_allocations(), live) << c.header;
    }
}

TEST(Decode, UnpackFreesEachBlockOnceItIsRead) {
    BudgetState state;
    // Four distinct strings of 1000 bytes: the chain has 32 blocks.
    tlvsupport::Bytes values;
    for (uint8_t c : {'w', 'x', 'y', 'z'}) {
        tlvsupport::Bytes string = tlvsupport::from_hex("15 e8 03");
        string.insert(string.end(), 1000, c);
        values.insert(values.end(), string.begin(), string.end());
    }
    tlvsupport::Bytes stream = tlvsupport::with_length_word(values);
    long live = tlvsupport::live_allocations();
    BlockNode *head = make_chain(stream);
    ASSERT_EQ(tlvsupport::chain_block_count(head), 32u);
    lua_gc(state.L, LUA_GCCOLLECT, 0);
    state.budget.large = 0;
    EXPECT_EQ(state.call("unpack", head, -1), "");
    ASSERT_EQ(state.budget.large, 4);
    // When the first string is made, the blocks of the other three are
    // there; when the last is made, only its last block and the scratch area.
    EXPECT_GE(state.budget.live_at_large[0], live + 24);
    EXPECT_LE(state.budget.live_at_large[3], live + 2);
    EXPECT_EQ(tlvsupport::live_allocations(), live);
}

// unpack's inner decoding function is private: no list of arguments, of
// any shape the inner call once had (two numbers and an odd light userdata
// among them), reaches it.
TEST(Decode, NoArgumentsReachUnpacksInnerCall) {
    LuaHost host;
    host.set_pointer("odd", reinterpret_cast<void *>(uintptr_t{1}));
    host.set_pointer("null", nullptr);
    for (const char *args : {"0, 0, odd", "1, 2, odd", "0, 0, null", "0, 0", "1, 2, 3", "'a', 'b', 'c'", "0, 0, odd, 4"}) {
        EXPECT_EQ(host.run(std::string("Tolvane.unpack(") + args + ")"), "Need a block to unpack") << args;
    }
}

TEST(Decode, UnpackWithALightUserdataAsSecondArgumentStillDecodesTheChain) {
    LuaHost host;
    long live = tlvsupport::live_allocations();
    tlvsupport::Bytes stream = tlvsupport::with_length_word(tlvsupport::from_hex("09 0a 07"));
    host.set_pointer("c", make_chain(stream));
    host.set_pointer("other", stream.data());
    ASSERT_EQ(host.run("local a, b = Tolvane.unpack(c, other) return a == true and b == 7", 1), "");
    EXPECT_TRUE(lua_toboolean(host.L, -1));
    EXPECT_EQ(tlvsupport::live_allocations(), live);
}

namespace {

// A table read with the key cache on (more than 4 KiB left when it starts)
// that ends with the pair key = value and then its nil key: the key's first
// byte lies `from_end` bytes before the end of the stream. A long string
// under "pad" comes before it, sized so that the stream fills its last block:
// the end of the stream is then the end of a block as well as of the flat
// buffer. `again`: the same key opens the table, so the last one is compared
// with the cache entry rather than copied into it.
struct KeyAtEnd {
    size_t key_length;
    size_t from_end;
    bool again;
};

tlvsupport::Bytes key_at_end_stream(const KeyAtEnd &row, size_t *pad_length) {
    const tlvsupport::Bytes key(row.key_length, 'k');
    // The value is a short string that fills what the key and the nil key
    // leave of from_end.
    const size_t value_length = row.from_end - row.key_length - 2;
    tlvsupport::Bytes tail = {blk_type_byte(BLK_SHORT_STRING, static_cast<int>(row.key_length))};
    tail.insert(tail.end(), key.begin(), key.end());
    tail.push_back(blk_type_byte(BLK_SHORT_STRING, static_cast<int>(value_length)));
    tail.insert(tail.end(), value_length, 'v');
    tail.push_back(0x00);
    tlvsupport::Bytes earlier;
    if (row.again) {
        earlier.push_back(blk_type_byte(BLK_SHORT_STRING, static_cast<int>(row.key_length)));
        earlier.insert(earlier.end(), key.begin(), key.end());
        earlier.push_back(blk_type_byte(BLK_BOOLEAN, 0));
    }
    // The table, the earlier key, "pad" and a long string's header, then
    // the string's bytes and the tail.
    tlvsupport::Bytes values = {blk_type_byte(BLK_TABLE, 0)};
    values.insert(values.end(), earlier.begin(), earlier.end());
    const tlvsupport::Bytes pad_head = tlvsupport::from_hex("1c 70 61 64 15 00 00");
    values.insert(values.end(), pad_head.begin(), pad_head.end());
    size_t fixed = BLK_LENGTH_WORD_BYTES + values.size() + tail.size();
    size_t pad = 8 * BLK_PAYLOAD_BYTES * 5;
    pad += (BLK_PAYLOAD_BYTES - (fixed + pad) % BLK_PAYLOAD_BYTES) % BLK_PAYLOAD_BYTES;
    tlvsupport::put_le_u16(values.data() + values.size() - 2, static_cast<uint16_t>(pad));
    values.insert(values.end(), pad, 'p');
    values.insert(values.end(), tail.begin(), tail.end());
    *pad_length = pad;
    return tlvsupport::with_length_word(values);
}

}  // namespace

// The cache compares a key a word at a time and copies whole words into its
// entry when 32 bytes lie in the window from the key on, else only the key's
// bytes. A key that starts 31 bytes before the end must be read by its length:
// a word past the end is past the flat buffer (malloc'd to the exact size of
// its length word) or past the chain's last block, which ASan reports.
TEST(Decode, CachedKeysNearTheEndOfTheStreamAreReadWithinIt) {
    const KeyAtEnd rows[] = {
        {29, 31, false}, {29, 31, true}, {25, 31, true}, {1, 31, false}, {1, 3, false}, {1, 3, true},
    };
    LuaHost host;
    long live = tlvsupport::live_allocations();
    for (const KeyAtEnd &row : rows) {
        std::string what = std::to_string(row.key_length) + "-byte key " + std::to_string(row.from_end) +
                           " bytes before the end" + (row.again ? ", seen before" : "");
        size_t pad;
        tlvsupport::Bytes stream = key_at_end_stream(row, &pad);
        ASSERT_EQ(stream.size() % BLK_PAYLOAD_BYTES, 0u) << what;
        const std::string expected = " return #t.pad == " + std::to_string(pad) + " and t[string.rep('k', " +
                                     std::to_string(row.key_length) + ")] == string.rep('v', " +
                                     std::to_string(row.from_end - row.key_length - 2) + ")";
        std::unique_ptr<unsigned char, decltype(&std::free)> flat(
            static_cast<unsigned char *>(std::malloc(stream.size())), &std::free);
        ASSERT_NE(flat, nullptr);
        std::copy(stream.begin(), stream.end(), flat.get());
        host.set_pointer("f", flat.get());
        host.set_pointer("c", make_chain(stream));
        // unpack last: it consumes the chain whatever deserialize did.
        for (const char *call : {"deserialize(f)", "unpack(c)"}) {
            std::string error = host.run(std::string("local t = Tolvane.") + call + expected, 1);
            EXPECT_EQ(error, "") << what << " " << call;
            if (!error.empty()) continue;
            EXPECT_TRUE(lua_toboolean(host.L, -1)) << what << " " << call;
            lua_settop(host.L, 0);
        }
        EXPECT_EQ(tlvsupport::live_allocations(), live) << what;
    }
}
