// The golden corpus (tests/golden): the bytes that both streams must write
// and read on every target, whatever its byte order and word size. The same
// files are checked on the build machine, on s390x and on i386.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "host.hpp"

using namespace tlvtest;

namespace {

struct GoldenEntry {
    int line = 0;
    std::string name;
    std::string lua;
    std::string check;        // "", "encode" or "decode"
    std::string interpreter;  // "", or the one whose bytes these are
    tlvsupport::Bytes bytes;

    // The test host links PUC Lua 5.1.
    bool encodes() const { return check != "decode" && (interpreter.empty() || interpreter == "lua5.1"); }
    bool decodes() const { return check != "encode"; }
};

struct Corpus {
    std::string path;
    std::string error;  // why the file could not be read, or ""
    std::vector<GoldenEntry> entries;
};

// The corpus sits beside the test sources; TOLVANE_GOLDEN_DIR points
// elsewhere when the tests run on a machine that does not have them there.
std::string golden_dir() {
    const char *dir = std::getenv("TOLVANE_GOLDEN_DIR");
    if (dir != nullptr && *dir != '\0') return dir;
    std::string here = __FILE__;
    size_t slash = here.find_last_of('/');
    return (slash == std::string::npos ? std::string(".") : here.substr(0, slash)) + "/../golden";
}

// A string field of the table on top.
std::string string_field(lua_State *L, const char *key) {
    lua_getfield(L, -1, key);
    size_t len = 0;
    const char *s = lua_tolstring(L, -1, &len);
    std::string out = s == nullptr ? std::string() : std::string(s, len);
    lua_pop(L, 1);
    return out;
}

// The corpus as test_support's golden_corpus reads it, the one reader of
// the format, which the Lua scripts use too.
Corpus load_corpus(const char *file) {
    Corpus corpus;
    corpus.path = golden_dir() + "/" + file;
    std::string text;
    if (!tlvsupport::read_file(corpus.path, &text)) {
        corpus.error = "cannot read " + corpus.path;
        return corpus;
    }
    tlvsupport::LuaHost reader;
    lua_State *L = reader.L;
    lua_pushlstring(L, text.data(), text.size());
    lua_setglobal(L, "text");
    lua_pushlstring(L, corpus.path.data(), corpus.path.size());
    lua_setglobal(L, "path");
    corpus.error = reader.run("return require('test_support').golden_corpus(text, path)", 1);
    if (!corpus.error.empty()) return corpus;
    for (int i = 1;; ++i) {
        lua_rawgeti(L, -1, i);
        if (lua_isnil(L, -1)) break;
        GoldenEntry entry;
        lua_getfield(L, -1, "line");
        entry.line = static_cast<int>(lua_tointeger(L, -1));
        lua_pop(L, 1);
        entry.name = string_field(L, "name");
        entry.lua = string_field(L, "lua");
        entry.check = string_field(L, "check");
        entry.interpreter = string_field(L, "interpreter");
        std::string bytes = string_field(L, "bytes");
        entry.bytes.assign(bytes.begin(), bytes.end());
        corpus.entries.push_back(entry);
        lua_pop(L, 1);
    }
    return corpus;
}

// Where two byte strings part, with a few bytes of each around that place:
// the corpus holds strings of 64 KiB, too long to print whole.
std::string difference(const tlvsupport::Bytes &expected, const tlvsupport::Bytes &got) {
    size_t i = 0;
    while (i < expected.size() && i < got.size() && expected[i] == got[i]) ++i;
    size_t from = i < 8 ? 0 : i - 8;
    auto window = [&](const tlvsupport::Bytes &b) {
        size_t to = std::min(b.size(), from + 24);
        if (from >= to) return std::string();
        auto begin = b.begin() + static_cast<long>(from);
        return tlvsupport::to_hex(tlvsupport::Bytes(begin, begin + static_cast<long>(to - from)));
    };
    return "sizes " + std::to_string(expected.size()) + " and " + std::to_string(got.size()) +
           ", first difference at byte " + std::to_string(i) + "\n  golden: ... " + window(expected) +
           "\n  got:    ... " + window(got);
}

// The bytes as corpus lines, ready to paste into a golden file.
std::string corpus_lines(const tlvsupport::Bytes &bytes) {
    std::string out = "bytes:";
    for (size_t i = 0; i < bytes.size(); i += 16) {
        tlvsupport::Bytes line(bytes.begin() + static_cast<long>(i),
                   bytes.begin() + static_cast<long>(std::min(bytes.size(), i + 16)));
        out += (i == 0 ? " " : "\n  ") + tlvsupport::to_hex(line);
    }
    return out;
}

int push_light_userdata(lua_State *L) {
    auto address = static_cast<uintptr_t>(luaL_checknumber(L, 1));
    lua_pushlightuserdata(L, reinterpret_cast<void *>(address));
    return 1;
}

// Compares decoded values with the values a corpus chunk makes, by
// test_support's same_graph: numbers by value (NaN equal to NaN, the sign of
// zero counted), constants by identity, tables by content, with shared parts
// and cycles required to match one to one. Each raises the first difference.
const char *const golden_lua = R"lua(
local same_graph = require("test_support").same_graph
golden = {}
function golden.list(...) return {n = select("#", ...), ...} end
function golden.check(expected, got, constants, path)
  local set = {}
  if type(constants) == "table" then
    for _, c in pairs(constants) do set[c] = true end
  end
  same_graph(expected, got, {constants = set, path = path})
end
function golden.check_list(expected, got)
  if expected.n ~= got.n then error(got.n .. " values, expected " .. expected.n, 0) end
  for i = 1, expected.n do golden.check(expected[i], got[i], nil, "value " .. i) end
end
function golden.chunk() return assert(loadstring(golden_src, "=golden")) end
)lua";

// A host with the corpus helpers: lightud(n) makes a light userdata.
void prepare(LuaHost &host, const GoldenEntry &entry) {
    lua_pushcfunction(host.L, push_light_userdata);
    lua_setglobal(host.L, "lightud");
    ASSERT_EQ(host.run(golden_lua), "");
    lua_pushlstring(host.L, entry.lua.data(), entry.lua.size());
    lua_setglobal(host.L, "golden_src");
    lua_pushlstring(host.L, reinterpret_cast<const char *>(entry.bytes.data()), entry.bytes.size());
    lua_setglobal(host.L, "golden_bytes");
}

std::string where(const Corpus &corpus, const GoldenEntry &entry) {
    return corpus.path + ":" + std::to_string(entry.line) + ": " + entry.name;
}

}  // namespace

TEST(GoldenBlockStream, PackWritesTheCorpusBytes) {
    Corpus corpus = load_corpus("block_stream.golden");
    ASSERT_EQ(corpus.error, "");
    for (const GoldenEntry &entry : corpus.entries) {
        if (!entry.encodes()) continue;
        LuaHost host;
        prepare(host, entry);
        ASSERT_EQ(host.run("h = Tolvane.pack(golden.chunk()()) flat = Tolvane.serialize(h)"), "") << where(corpus, entry);
        lua_getglobal(host.L, "flat");
        auto *flat = static_cast<unsigned char *>(lua_touserdata(host.L, -1));
        lua_pop(host.L, 1);
        tlvsupport::Bytes got = tlvsupport::flat_bytes(flat);
        EXPECT_TRUE(host.global_chain_bytes("h") == got) << where(corpus, entry) << ": the chain and its flat copy differ";
        EXPECT_TRUE(got == entry.bytes) << where(corpus, entry) << "\n" << difference(entry.bytes, got);
        free_flat(flat);
        host.free_global_chain("h");
    }
}

TEST(GoldenBlockStream, DeserializeAndUnpackGiveTheValuesBack) {
    Corpus corpus = load_corpus("block_stream.golden");
    ASSERT_EQ(corpus.error, "");
    for (const GoldenEntry &entry : corpus.entries) {
        if (!entry.decodes()) continue;
        LuaHost host;
        prepare(host, entry);
        tlvsupport::Bytes flat = entry.bytes;
        host.set_pointer("flat", flat.data());
        EXPECT_EQ(host.run("golden.check_list(golden.list(golden.chunk()()), golden.list(Tolvane.deserialize(flat)))"),
                  "")
            << where(corpus, entry) << " (deserialize)";
        EXPECT_TRUE(flat == entry.bytes) << where(corpus, entry) << ": deserialize changed the buffer";

        long live = tlvsupport::live_allocations();
        host.set_pointer("chain", make_chain(entry.bytes));
        EXPECT_EQ(host.run("golden.check_list(golden.list(golden.chunk()()), golden.list(Tolvane.unpack(chain)))"),
                  "")
            << where(corpus, entry) << " (unpack)";
        EXPECT_EQ(tlvsupport::live_allocations(), live)
            << where(corpus, entry) << ": unpack left blocks of the chain";
    }
}

TEST(GoldenMarshal, EncodeWritesTheCorpusBytes) {
    Corpus corpus = load_corpus("marshal.golden");
    ASSERT_EQ(corpus.error, "");
    for (const GoldenEntry &entry : corpus.entries) {
        if (!entry.encodes()) continue;
        // The buffer of a long string is freed before the call returns.
        const long live = tlvsupport::live_allocations();
        LuaHost host;
        prepare(host, entry);
        ASSERT_EQ(host.run("local v, c = golden.chunk()() s = Tolvane.mar_encode(v, c)"), "") << where(corpus, entry);
        EXPECT_EQ(tlvsupport::live_allocations(), live) << where(corpus, entry) << ": the buffer was left allocated";
        lua_getglobal(host.L, "s");
        size_t len = 0;
        const char *s = lua_tolstring(host.L, -1, &len);
        tlvsupport::Bytes got(s, s + len);
        lua_pop(host.L, 1);
        EXPECT_TRUE(got == entry.bytes) << where(corpus, entry) << "\n" << difference(entry.bytes, got);
    }
}

TEST(GoldenMarshal, DecodeGivesTheValueBack) {
    Corpus corpus = load_corpus("marshal.golden");
    ASSERT_EQ(corpus.error, "");
    for (const GoldenEntry &entry : corpus.entries) {
        if (!entry.decodes()) continue;
        LuaHost host;
        prepare(host, entry);
        // The chunk runs once: the constants given to the decoder are the
        // very objects the expected value refers to.
        EXPECT_EQ(host.run("local r = golden.list(golden.chunk()())\n"
                           "local expected = r[1] if r.n >= 3 then expected = r[3] end\n"
                           "golden.check(expected, Tolvane.mar_decode(golden_bytes, r[2]), r[2])"),
                  "")
            << where(corpus, entry);
    }
}

// On a 32-bit target every address fits the 4-byte field, so real addresses
// of every kind come back exactly; elsewhere those that do not fit are left
// out (the encoder refuses them).
TEST(GoldenLightUserdata, RealAddressesRoundTripExactlyWhereTheyFit) {
    LuaHost host;
    static int in_data = 0;
    int on_stack = 0;
    void *on_heap = std::malloc(64);
    ASSERT_NE(on_heap, nullptr);
    const void *addresses[] = {&in_data, &on_stack, on_heap, host.L, reinterpret_cast<const void *>(~uintptr_t{0})};
    int tried = 0;
    for (const void *p : addresses) {
        auto address = reinterpret_cast<uintptr_t>(p);
        if (address > UINT32_MAX) continue;
        ++tried;
        host.set_pointer("p", p);
        ASSERT_EQ(host.run("h = Tolvane.pack(p, {p}, {[p] = p}) flat = Tolvane.serialize(h)"), "");
        tlvsupport::Bytes field(5);
        field[0] = 0x03;
        for (int i = 0; i < 4; ++i) field[1 + i] = static_cast<uint8_t>(address >> (8 * i));
        tlvsupport::Bytes stream = host.global_chain_bytes("h");
        ASSERT_GE(stream.size(), 9u);
        EXPECT_EQ(tlvsupport::Bytes(stream.begin() + 4, stream.begin() + 9), field) << p;
        EXPECT_EQ(host.run("local function check(a, b, c) assert(a == p and b[1] == p and c[p] == p, 'address changed') end\n"
                           "check(Tolvane.deserialize(flat)) check(Tolvane.unpack(h)) h = nil"),
                  "")
            << p;
        lua_getglobal(host.L, "flat");
        free_flat(lua_touserdata(host.L, -1));
        lua_pop(host.L, 1);
    }
    std::free(on_heap);
    if (sizeof(void *) <= 4) {
        EXPECT_EQ(tried, 5) << "on a 32-bit target every address fits";
    }
    if (tried == 0) GTEST_SKIP() << "no address of this target fits the 4-byte field";
}

namespace {

// What a Lua 5.1 chunk header says about the machine: byte order and the
// width of size_t (int, Instruction and lua_Number are 4, 4 and 8 on all
// three targets). A chunk loads only where these match.
std::string chunk_kind() {
    const uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return std::string(first == 1 ? "le" : "be") + std::to_string(8 * sizeof(size_t));
}

const char *const chunk_kinds[] = {"le64", "le32", "be64"};

}  // namespace

// The function corpus holds, for each target, the marshal string of one Lua
// function with an upvalue. This target writes exactly its own entry, and
// the string comes back as a working function.
TEST(GoldenMarshalFunction, ThisTargetWritesItsOwnEntry) {
    Corpus corpus = load_corpus("marshal_function.golden");
    ASSERT_EQ(corpus.error, "");
    const GoldenEntry *own = nullptr;
    for (const GoldenEntry &entry : corpus.entries) {
        EXPECT_EQ(entry.lua, corpus.entries[0].lua) << where(corpus, entry) << ": every entry encodes the same function";
        if (entry.name == chunk_kind()) own = &entry;
    }
    LuaHost host;
    prepare(host, corpus.entries[0]);
    ASSERT_EQ(host.run("s = Tolvane.mar_encode(golden.chunk()())"), "");
    lua_getglobal(host.L, "s");
    size_t len = 0;
    const char *s = lua_tolstring(host.L, -1, &len);
    tlvsupport::Bytes got(s, s + len);
    lua_pop(host.L, 1);
    ASSERT_NE(own, nullptr) << corpus.path << " has no entry for this target; it writes:\n== " << chunk_kind()
                            << "\nlua: " << corpus.entries[0].lua << "\n" << corpus_lines(got);
    EXPECT_TRUE(got == own->bytes) << where(corpus, *own) << "\n" << difference(own->bytes, got) << "\nthis target writes:\n"
                                   << corpus_lines(got);
    lua_pushlstring(host.L, reinterpret_cast<const char *>(own->bytes.data()), own->bytes.size());
    lua_setglobal(host.L, "golden_bytes");
    EXPECT_EQ(host.run("assert(Tolvane.mar_decode(golden_bytes)() == 42, 'the decoded function does not work')"), "");
}

namespace {

// The chunk header that a Lua 5.1 of this kind writes: signature, version,
// format, byte order, sizes of int, size_t, Instruction and lua_Number, and
// 0 for floating-point numbers.
tlvsupport::Bytes chunk_header(const std::string &kind) {
    return {0x1b, 0x4c, 0x75, 0x61, 0x51, 0x00, static_cast<uint8_t>(kind.compare(0, 2, "le") == 0 ? 1 : 0),
            4, static_cast<uint8_t>(kind == "le32" ? 4 : 8), 4, 8, 0};
}

// A function entry cut in three: what comes before the chunk, the chunk and
// what follows it (the upvalue body size and the body).
bool split_function_entry(const tlvsupport::Bytes &bytes, tlvsupport::Bytes *chunk, tlvsupport::Bytes *tail) {
    if (bytes.size() < 7 || bytes[0] != 0x8e || bytes[1] != 0x06 || bytes[2] != 0x02) return false;
    size_t size = tlvsupport::le_u32(bytes.data() + 3);
    if (size > bytes.size() - 7) return false;
    chunk->assign(bytes.begin() + 7, bytes.begin() + 7 + static_cast<long>(size));
    tail->assign(bytes.begin() + 7 + static_cast<long>(size), bytes.end());
    return true;
}

}  // namespace

// A chunk written on another target is refused with a Lua error, the
// loader's or "bad code", and the state goes on working: never a crash.
// Of those entries this target checks what it can: the fields of the stream
// around the chunk are its own, and the chunk header names the other target.
TEST(GoldenMarshalFunction, EntriesOfOtherTargetsAreRefused) {
    Corpus corpus = load_corpus("marshal_function.golden");
    ASSERT_EQ(corpus.error, "");
    const GoldenEntry *own = nullptr;
    for (const char *kind : chunk_kinds) {
        bool found = false;
        for (const GoldenEntry &entry : corpus.entries) {
            if (entry.name != kind) continue;
            found = true;
            if (entry.name == chunk_kind()) own = &entry;
        }
        EXPECT_TRUE(found) << corpus.path << " has no entry " << kind;
    }
    ASSERT_NE(own, nullptr) << corpus.path << " has no entry for this target, " << chunk_kind();
    tlvsupport::Bytes own_chunk, own_tail;
    ASSERT_TRUE(split_function_entry(own->bytes, &own_chunk, &own_tail)) << where(corpus, *own);
    int refused = 0;
    for (const GoldenEntry &entry : corpus.entries) {
        if (&entry == own) continue;
        tlvsupport::Bytes chunk, tail;
        ASSERT_TRUE(split_function_entry(entry.bytes, &chunk, &tail)) << where(corpus, entry);
        tlvsupport::Bytes header = chunk_header(entry.name);
        EXPECT_TRUE(chunk.size() > header.size() && std::equal(header.begin(), header.end(), chunk.begin()))
            << where(corpus, entry) << ": the chunk header does not name " << entry.name;
        EXPECT_TRUE(tail == own_tail) << where(corpus, entry) << ": the upvalue body differs from this target's";

        LuaHost host;
        prepare(host, entry);
        std::string message = host.run("Tolvane.mar_decode(golden_bytes)");
        EXPECT_TRUE(message.find("bad header in precompiled chunk") != std::string::npos || message == "bad code")
            << where(corpus, entry) << ": " << message;
        EXPECT_EQ(host.run("assert(Tolvane.mar_decode(Tolvane.mar_encode({1}))[1] == 1)"), "") << where(corpus, entry);
        ++refused;
    }
    EXPECT_EQ(refused, 2) << "the entries of both other targets";
}
