// The chain and its cursors at their boundaries, serialize and dump.
#include <gtest/gtest.h>

#include <algorithm>

#include "host.hpp"

using namespace tlvtest;

namespace {

// Counts up from `first` and wraps after 255: with first = 7, byte 248 is 255 and byte 249 is 0.
// Neighbouring bytes differ, so a lost, doubled or swapped byte shows in a comparison.
tlvsupport::Bytes filler(size_t n, uint8_t first = 0) {
    tlvsupport::Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

// live_before is taken before the test body runs. TearDown frees whatever chain still hangs on
// w.head, then demands the old count, so a test that frees a chain itself must do it through w, or
// the head would be freed twice.
struct WriterFixture : ::testing::Test {
    BlockWriter w{};
    long live_before = tlvsupport::live_allocations();
    void TearDown() override {
        if (w.head != nullptr) blk_chain_free(&w);
        EXPECT_EQ(tlvsupport::live_allocations(), live_before);
    }
};

}  // namespace

TEST_F(WriterFixture, NewChainReservesTheLengthWord) {
    ASSERT_TRUE(blk_writer_open(&w, nullptr));
    EXPECT_EQ(blk_writer_total(&w), 4);
    EXPECT_EQ(w.offset, 4);
    // The length counts its own four bytes, so a stream without values has length 4, not 0. The
    // chain stays with w after finishing; TearDown frees it.
    BlockNode *head = blk_writer_finish(&w);
    EXPECT_EQ(tlvsupport::chain_bytes(head), tlvsupport::from_hex("04 00 00 00"));
}

TEST_F(WriterFixture, WriteEndingAtByte128AllocatesNothingUntilTheNextWrite) {
    ASSERT_TRUE(blk_writer_open(&w, nullptr));
    // 4 bytes of length word and 124 of data fill the 128 bytes of the first block exactly.
    tlvsupport::Bytes bytes = filler(124);
    ASSERT_TRUE(blk_writer_put(&w, bytes.data(), 124));
    EXPECT_EQ(w.offset, 128);
    EXPECT_EQ(blk_writer_total(&w), 128);
    EXPECT_EQ(tlvsupport::chain_block_count(w.head), 1u);
    uint8_t one = 0xAB;
    ASSERT_TRUE(blk_writer_put(&w, &one, 1));
    // The new block comes with the byte that needs it, and the offset restarts inside that block:
    // 1, not 129.
    EXPECT_EQ(tlvsupport::chain_block_count(w.head), 2u);
    EXPECT_EQ(w.offset, 1);
    EXPECT_EQ(w.head->next->payload[0], 0xAB);
}

TEST_F(WriterFixture, WriteAcrossSeveralBlocksKeepsOrder) {
    ASSERT_TRUE(blk_writer_open(&w, nullptr));
    // 4 + 300 = 304 bytes are two full blocks and 48 bytes of a third, so one put crosses two
    // boundaries.
    tlvsupport::Bytes bytes = filler(300, 7);
    ASSERT_TRUE(blk_writer_put(&w, bytes.data(), 300));
    EXPECT_EQ(blk_writer_total(&w), 304);
    EXPECT_EQ(tlvsupport::chain_block_count(w.head), 3u);
    tlvsupport::Bytes stream = tlvsupport::chain_bytes(blk_writer_finish(&w));
    EXPECT_EQ(tlvsupport::Bytes(stream.begin() + 4, stream.end()), bytes);
}

TEST_F(WriterFixture, ReopeningPutsTheWriterBehindTheLastByte) {
    struct Case {
        int32_t length;
        int32_t offset;
        size_t blocks;
    };
    // The offset of a reopened writer runs from 1 to 128 and is not the plain remainder: 256 bytes
    // end at offset 128 of block two, not at offset 0 of a third. For 300 it is 300 - 256 = 44.
    for (Case c : {Case{5, 5, 1}, Case{128, 128, 1}, Case{129, 1, 2}, Case{256, 128, 2}, Case{300, 44, 3}}) {
        // The length in the table includes the length word, so the filler is four bytes shorter.
        BlockNode *head = make_chain(tlvsupport::with_length_word(filler(static_cast<size_t>(c.length - 4))));
        ASSERT_TRUE(blk_writer_open(&w, head));
        EXPECT_EQ(blk_writer_total(&w), c.length);
        EXPECT_EQ(w.offset, c.offset) << c.length;
        EXPECT_EQ(tlvsupport::chain_block_count(head), c.blocks);
        uint8_t byte = 0xEE;
        ASSERT_TRUE(blk_writer_put(&w, &byte, 1));
        // A full last block gets a new one for the next byte.
        EXPECT_EQ(tlvsupport::chain_block_count(head), c.blocks + (c.offset == 128 ? 1 : 0)) << c.length;
        tlvsupport::Bytes stream = tlvsupport::chain_bytes(blk_writer_finish(&w));
        EXPECT_EQ(stream.size(), static_cast<size_t>(c.length + 1));
        EXPECT_EQ(stream.back(), 0xEE);
        // The same writer serves the next case, so this chain has to go first. After the last case
        // TearDown relies on w.head being null again.
        blk_chain_free(&w);
    }
}

namespace {

// The blocks in front of the last one the longest stream can have, and what
// that block may hold.
constexpr int32_t kBeforeLastBlock = BLK_STREAM_MAX / BLK_PAYLOAD_BYTES * BLK_PAYLOAD_BYTES;
// With a longest stream of 2147483647 bytes, 16777215 full blocks hold 2147483520 and leave 127
// for the last one, a byte less than its payload has room for.
constexpr int32_t kLastBlock = BLK_STREAM_MAX - kBeforeLastBlock;

}  // namespace

TEST_F(WriterFixture, StreamThatWouldOutgrowTheLengthWordIsRefused) {
    ASSERT_TRUE(blk_writer_open(&w, nullptr));
    // Pretend the chain is almost 2 GiB long rather than allocating it: the
    // head block stands for the last one, 3 bytes short of the limit.
    w.before = kBeforeLastBlock;
    w.limit = kLastBlock;
    // The total is before + offset, here 2147483520 + 124 = 2147483644. The writes below still
    // land inside the real head block, at offsets 124 to 126.
    w.offset = kLastBlock - 3;
    tlvsupport::Bytes bytes = filler(4);
    // A put that does not fit is refused whole: none of the four bytes counts, although three had
    // room.
    EXPECT_FALSE(blk_writer_put(&w, bytes.data(), 4));
    EXPECT_EQ(w.status, tlv::WRITE_TOO_LONG);
    EXPECT_EQ(blk_writer_total(&w), BLK_STREAM_MAX - 3);
    // The refusal leaves the writer usable, and three bytes reach the limit exactly. From there
    // even a single byte is refused, by reserve as well as by put.
    EXPECT_TRUE(blk_writer_put(&w, bytes.data(), 3));
    EXPECT_EQ(blk_writer_total(&w), BLK_STREAM_MAX);
    EXPECT_EQ(blk_writer_reserve(&w, 1), nullptr);
    EXPECT_FALSE(blk_writer_put(&w, bytes.data(), 1));
    EXPECT_EQ(w.status, tlv::WRITE_TOO_LONG);
}

// A write that runs into the last block the stream can have stops at the
// limit there, whether it fits or not.
TEST_F(WriterFixture, TheLastBlockTakesWhatIsLeftOfTheLongestStream) {
    struct Case {
        int32_t n;
        bool fits;
    };
    // 127 bytes just fit. 128 would fit an ordinary block but not the last one, and 129 would need
    // a block beyond it.
    for (Case c : {Case{kLastBlock, true}, Case{kLastBlock + 1, false}, Case{BLK_PAYLOAD_BYTES + 1, false}}) {
        ASSERT_TRUE(blk_writer_open(&w, nullptr));
        // The head block, full, stands for the one in front of the last.
        w.before = kBeforeLastBlock - BLK_PAYLOAD_BYTES;
        // Offset and limit both at 128 make the current block full, so the put has to move on and
        // work out the smaller limit of the next block by itself.
        w.offset = BLK_PAYLOAD_BYTES;
        w.limit = BLK_PAYLOAD_BYTES;
        tlvsupport::Bytes bytes = filler(static_cast<size_t>(c.n));
        EXPECT_EQ(blk_writer_put(&w, bytes.data(), c.n), c.fits) << c.n;
        if (c.fits) {
            EXPECT_EQ(tlvsupport::chain_block_count(w.head), 2u);
            EXPECT_EQ(blk_writer_total(&w), BLK_STREAM_MAX);
            EXPECT_EQ(tlvsupport::Bytes(w.head->next->payload, w.head->next->payload + c.n), bytes);
            // The block has one payload byte to spare, yet reserve must refuse it: the stream's
            // limit counts, not the block's size.
            EXPECT_EQ(blk_writer_reserve(&w, 1), nullptr);
        } else {
            EXPECT_EQ(w.status, tlv::WRITE_TOO_LONG) << c.n;
            // A refused write must not leave an empty block hanging on the chain.
            EXPECT_EQ(tlvsupport::chain_block_count(w.head), 1u) << c.n;
        }
        blk_chain_free(&w);
    }
}

TEST_F(WriterFixture, FailedBlockAllocationIsReported) {
    ASSERT_TRUE(blk_writer_open(&w, nullptr));
    tlvsupport::Bytes bytes = filler(200);
    // The head block already exists and takes 124 of the 200 bytes, so the allocation that fails
    // is the second block's. Failing is switched off again before the checks.
    tlvsupport::fail_allocations_after(0);
    EXPECT_FALSE(blk_writer_put(&w, bytes.data(), 200));
    tlvsupport::fail_allocations_after(-1);
    EXPECT_EQ(w.status, tlv::WRITE_NO_MEMORY);
}

namespace {

// Releasing the reader must free the blocks it has not passed yet, and must leave a flat buffer
// alone: those bytes belong to vectors in the test body, which are gone by the time TearDown runs.
struct ReaderFixture : ::testing::Test {
    BlockReader r{};
    long live_before = tlvsupport::live_allocations();
    unsigned char scratch[512];
    void TearDown() override {
        blk_reader_release(&r);
        EXPECT_EQ(tlvsupport::live_allocations(), live_before);
    }
};

}  // namespace

TEST_F(ReaderFixture, ReadCrossingABlockCopiesIntoScratchAndFreesThePassedBlock) {
    tlvsupport::Bytes stream = tlvsupport::with_length_word(filler(200));
    blk_reader_open_chain(&r, make_chain(stream));
    // The reader owns the chain from here on: two blocks for 204 bytes.
    long blocks = tlvsupport::live_allocations() - live_before;
    ASSERT_NE(blk_reader_take(&r, scratch, 116), nullptr);  // up to offset 120
    EXPECT_EQ(r.offset, 120u);
    const unsigned char *p = blk_reader_take(&r, scratch, 10);
    // Eight bytes come from the first block and two from the second. They do not lie side by side,
    // so the result is the scratch copy and the offset ends at 2.
    EXPECT_EQ(p, scratch);
    EXPECT_EQ(tlvsupport::Bytes(p, p + 10), tlvsupport::Bytes(stream.begin() + 120, stream.begin() + 130));
    EXPECT_EQ(r.offset, 2u);
    EXPECT_EQ(tlvsupport::live_allocations() - live_before, blocks - 1);
}

TEST_F(ReaderFixture, ReadEndingAtTheBlockEndIsInPlaceAndTheBlockGoesNext) {
    tlvsupport::Bytes stream = tlvsupport::with_length_word(filler(200));
    blk_reader_open_chain(&r, make_chain(stream));
    BlockNode *head = r.current;
    const unsigned char *p = blk_reader_take(&r, scratch, 124);
    EXPECT_EQ(p, head->payload + 4);
    // The returned pointer still points into the head block, so that block must outlive this call,
    // though it is read to its end.
    EXPECT_EQ(tlvsupport::live_allocations() - live_before, 2);
    // The next take steps into the second block and frees the first, so a pointer from an earlier
    // take is good only until then.
    p = blk_reader_take(&r, scratch, 1);
    EXPECT_EQ(*p, stream[128]);
    EXPECT_EQ(tlvsupport::live_allocations() - live_before, 1);
}

TEST_F(ReaderFixture, ReadThroughWholeBlocks) {
    tlvsupport::Bytes stream = tlvsupport::with_length_word(filler(500, 3));
    blk_reader_open_chain(&r, make_chain(stream));
    ASSERT_NE(blk_reader_take(&r, scratch, 4), nullptr);
    // Starting at offset 8, the read takes 120 bytes, the whole second block and 52 bytes of the
    // third: 300 in all. Of the 500 value bytes, 500 - 4 - 300 = 196 are left.
    const unsigned char *p = blk_reader_take(&r, scratch, 300);
    ASSERT_EQ(p, scratch);
    EXPECT_EQ(tlvsupport::Bytes(p, p + 300), tlvsupport::Bytes(stream.begin() + 8, stream.begin() + 308));
    EXPECT_EQ(r.left, 196u);
    EXPECT_EQ(r.offset, 308u % 128u);
}

TEST_F(ReaderFixture, ReadOfMoreThanIsLeftConsumesAndFreesNothing) {
    blk_reader_open_chain(&r, make_chain(tlvsupport::with_length_word(filler(130))));
    ASSERT_NE(blk_reader_take(&r, scratch, 124), nullptr);
    long live = tlvsupport::live_allocations();
    // Six bytes are left, all in the second block. The count has to be checked before the reader
    // moves on, or the finished first block would already be freed when the read is refused.
    EXPECT_EQ(blk_reader_take(&r, scratch, 7), nullptr);
    EXPECT_EQ(r.left, 6u);
    EXPECT_EQ(r.offset, 128u);
    EXPECT_EQ(tlvsupport::live_allocations(), live);
}

TEST_F(ReaderFixture, FlatReadsArePointersAndLengthWordsBelowFourAreEmpty) {
    tlvsupport::Bytes stream = tlvsupport::with_length_word(filler(300));
    EXPECT_TRUE(blk_reader_open_flat(&r, stream.data()));
    // A flat buffer has no block boundaries, so even 250 bytes come back in place, without the
    // scratch buffer.
    EXPECT_EQ(blk_reader_take(&r, scratch, 250), stream.data() + 4);
    EXPECT_EQ(r.left, 50u);
    // Below 4 a word holds no values; above 2^31 - 1 it is refused.
    const struct {
        const char *word;
        bool fits;
    } words[] = {{"03 00 00 00", true}, {"00 00 00 00", true}, {"00 00 00 80", false}, {"ff ff ff ff", false}};
    for (const auto &row : words) {
        tlvsupport::Bytes small = tlvsupport::from_hex(row.word);
        EXPECT_EQ(blk_reader_open_flat(&r, small.data()), row.fits) << row.word;
        // Nothing is left after a refused open either, so a caller that takes anyway gets null
        // instead of bytes behind the four-byte word.
        EXPECT_EQ(r.left, 0u);
        EXPECT_EQ(blk_reader_take(&r, scratch, 1), nullptr);
    }
    // The longest stream is a length like any other (nothing is read here).
    tlvsupport::Bytes longest = tlvsupport::from_hex("ff ff ff 7f");
    EXPECT_TRUE(blk_reader_open_flat(&r, longest.data()));
    EXPECT_EQ(r.left, static_cast<uint32_t>(BLK_STREAM_MAX) - 4);
}

// The first n stream bytes, gathered block by block: every count up to a
// chain of three blocks, ending inside a block and on each boundary.
TEST(Chain, GatherCopiesTheFirstBytesOfTheStream) {
    long live = tlvsupport::live_allocations();
    // 380 bytes and the length word make 384, exactly three full blocks.
    tlvsupport::Bytes stream = tlvsupport::with_length_word(filler(3 * BLK_PAYLOAD_BYTES - 4, 1));
    BlockNode *head = make_chain(stream);
    ASSERT_EQ(tlvsupport::chain_block_count(head), 3u);
    for (uint32_t n = 0; n <= stream.size(); ++n) {
        // The extra byte keeps out[n] inside the buffer when n is the whole 384.
        tlvsupport::Bytes out(stream.size() + 1, 0xEE);
        blk_chain_gather(head, out.data(), n);
        EXPECT_TRUE(std::equal(stream.begin(), stream.begin() + n, out.begin())) << n;
        // Nothing past the n bytes is written.
        EXPECT_EQ(out[n], 0xEE) << n;
    }
    free_chain(head);
    EXPECT_EQ(tlvsupport::live_allocations(), live);
}

TEST(Serialize, EmptyChainGivesTheFourByteBuffer) {
    LuaHost host;
    long live = tlvsupport::live_allocations();
    // The handle and the flat buffer are plain pointers that Lua does not collect. All three
    // results stay on the stack so that the test can check and free them.
    ASSERT_EQ(host.run("local h = Tolvane.pack(); local f, n = Tolvane.serialize(h); return h, f, n", 3), "");
    auto *flat = static_cast<const unsigned char *>(host.pointer(-2));
    EXPECT_EQ(lua_tointeger(host.L, -1), 4);
    EXPECT_EQ(tlvsupport::flat_bytes(flat), tlvsupport::from_hex("04 00 00 00"));
    free_flat(const_cast<unsigned char *>(flat));
    free_chain(static_cast<BlockNode *>(const_cast<void *>(host.pointer(-3))));
    EXPECT_EQ(tlvsupport::live_allocations(), live);
}

TEST(Serialize, FlatBufferHoldsExactlyTheChainsStreamAndLeavesTheChain) {
    LuaHost host;
    // serialize stands last in the return list, so both its results are passed on: handle, buffer,
    // size. The long string stretches the stream over several blocks.
    ASSERT_EQ(host.run("local h = Tolvane.pack(string.rep('x', 300), 1, {2}); return h, Tolvane.serialize(h)", 3), "");
    auto *head = static_cast<BlockNode *>(const_cast<void *>(host.pointer(-3)));
    auto *flat = static_cast<unsigned char *>(const_cast<void *>(host.pointer(-2)));
    tlvsupport::Bytes stream = tlvsupport::chain_bytes(head);
    EXPECT_EQ(tlvsupport::flat_bytes(flat), stream);
    EXPECT_EQ(static_cast<size_t>(lua_tointeger(host.L, -1)), stream.size());
    free_flat(flat);
    free_chain(head);
}

TEST(Serialize, OutOfMemoryRaisesAndKeepsTheChain) {
    LuaHost host;
    // The handle sits in a global, so it is still reachable after the failed call.
    ASSERT_EQ(host.run("h = Tolvane.pack(1, 2, 3)"), "");
    long live = tlvsupport::live_allocations();
    tlvsupport::fail_allocations_after(0);
    std::string error = host.run("return Tolvane.serialize(h)");
    tlvsupport::fail_allocations_after(-1);
    // Three small integers at two bytes each and the length word make the 10 bytes named in the
    // message.
    EXPECT_EQ(error, "not enough memory for a flat buffer of 10 bytes");
    EXPECT_EQ(tlvsupport::live_allocations(), live);
    EXPECT_EQ(host.global_chain_bytes("h"), tlvsupport::from_hex("0a 00 00 00 0a 01 0a 02 0a 03"));
    host.free_global_chain("h");
}

TEST(Dump, PrintsTheValueBytesOnOneLine) {
    LuaHost host;
    // Len leaves out the length word, so the four-byte stream prints 0 and an empty line.
    EXPECT_EQ(host.capture_stdout("h = Tolvane.pack(); Tolvane.dump(h)"), "Len = 0\n\n");
    // The next code assigns h anew, so this chain must be freed before its handle is lost.
    host.free_global_chain("h");
    // nil and true take one byte each and 'hi' three, a lead byte and two characters: 5 in all.
    EXPECT_EQ(host.capture_stdout("h = Tolvane.pack(nil, true, 'hi'); Tolvane.dump(h)"), "Len = 5\n00 09 14 68 69 \n");
    host.free_global_chain("h");
}

TEST(Dump, ChainOf133BytesPrints124ThenFiveBytes) {
    LuaHost host;
    tlvsupport::Bytes values(129);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i);
    // The first block holds the length word and 124 of these bytes, the second the other five. The
    // output must not show that seam. The bytes form no meaningful values; dump prints them as
    // they are.
    BlockNode *head = make_chain(tlvsupport::with_length_word(values));
    host.set_pointer("h", head);
    std::string expected = "Len = 129\n";
    for (uint8_t b : values) expected += tlvsupport::to_hex({b}) + " ";
    expected += "\n";
    EXPECT_EQ(host.capture_stdout("Tolvane.dump(h)"), expected);
    free_chain(head);
}

// Only a light userdata is a chain handle: a full userdata (a FILE, a proxy)
// is never read as a chain.
TEST(Dump, NoLightUserdataIsRefusedByBothFunctions) {
    LuaHost host;
    // The calls cover a missing argument, nil, a number, a string and full userdata with and
    // without a metatable. serialize gives the same message as dump.
    for (const char *call : {"Tolvane.dump()", "Tolvane.dump(nil)", "Tolvane.dump(5)", "Tolvane.serialize('x')",
                             "Tolvane.serialize()", "Tolvane.dump(io.stdout)", "Tolvane.serialize(io.stdout)",
                             "Tolvane.dump(newproxy())", "Tolvane.serialize(newproxy(true))"})
        EXPECT_EQ(host.run(call), "dump null pointer") << call;
}

// A chain whose length word no writer leaves (below 4, or above 2^31 - 1)
// is the stream error in every function that would follow it, before a
// byte is read, written or allocated; the chain is left alone.
TEST(Chain, LengthWordOutsideTheWritersRangeIsRefusedEverywhere) {
    LuaHost host;
    const std::string refused = "Invalid serialize stream 0 (line:" + std::to_string(BLK_LINE_LENGTH_WORD) + ")";
    // 3 and 0x80000000 are the nearest refused values on either side of the valid range; 0 and
    // 0xFFFFFFFF are the extremes.
    for (uint32_t word : {0u, 3u, 0x80000000u, 0xFFFFFFFFu}) {
        tlvsupport::Bytes stream = tlvsupport::with_length_word(tlvsupport::from_hex("0a 01"));
        // The chain is laid out by the byte count of `stream`, not by its length word, so a false
        // word can be planted in an otherwise sound chain.
        tlvsupport::put_le_u32(stream.data(), word);
        BlockNode *head = make_chain(stream);
        host.set_pointer("h", head);
        long live = tlvsupport::live_allocations();
        // append without values has nothing to write, but it must still refuse the chain.
        for (const char *call : {"Tolvane.serialize(h)", "Tolvane.dump(h)", "Tolvane.append(h, 1)", "Tolvane.append(h)"})
            EXPECT_EQ(host.run(call), refused) << call << " " << word;
        EXPECT_EQ(tlvsupport::live_allocations(), live) << word;
        EXPECT_EQ(tlvsupport::chain_block_count(head), 1u);
        // Checks that append has not put a corrected length into the head block on its way to the
        // error.
        EXPECT_EQ(tlvsupport::le_u32(head->payload), word);
        free_chain(head);
    }
}
