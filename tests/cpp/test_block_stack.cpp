// The C stack one call of the family takes does not grow with the depth of
// its value: hosts run threads with small stacks and re-enter the module from
// hooks and finalizers. The probe records the deepest frame that allocated.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "blockstream/block_decoder.hpp"
#include "blockstream/block_format.hpp"
#include "host.hpp"

using namespace tlvtest;

namespace {

struct StackState {
    lua_State *L = probed_state();
    StackState() { lua_gc(L, LUA_GCSTOP, 0); }
    ~StackState() { lua_close(L); }
    StackState(const StackState &) = delete;
    StackState &operator=(const StackState &) = delete;

    // Bytes of C stack that Tolvane.<fn>(arg) takes; arg is a Lua expression.
    size_t measure(const char *fn, const std::string &arg) {
        std::string code = "return Tolvane." + std::string(fn) + ", " + arg;
        EXPECT_EQ(luaL_dostring(L, code.c_str()), 0) << lua_tostring(L, -1);
        tlvsupport::stack_probe_start();
        int status = lua_pcall(L, 1, 1, 0);
        size_t bytes = tlvsupport::stack_probe_bytes();
        EXPECT_EQ(status, 0) << fn << ": " << lua_tostring(L, -1);
        // pack's chain is the caller's to free.
        if (status == 0 && std::string(fn) == "pack") free_chain(static_cast<BlockNode *>(lua_touserdata(L, -1)));
        lua_settop(L, 0);
        return bytes;
    }
};

// Tables nested `levels` deep, each holding the next as its one array value,
// the innermost a string long enough to cross into a new block when written
// and to make a Lua string of its own when read.
constexpr int kInnerString = 200;
// An innermost string that makes every chain too long for unpack to copy.
constexpr int kLongInnerString = BLK_UNPACK_COPY_BYTES;

std::string nested_value(int levels) {
    return "(function() local t = {string.rep('s', " + std::to_string(kInnerString) + ")} for _ = 2, " +
           std::to_string(levels) + " do t = {t} end return t end)()";
}

// The same as stream bytes, made here because the decoders read nesting
// deeper than the encoder writes.
tlvsupport::Bytes nested_stream(int levels, int inner = kInnerString) {
    tlvsupport::Bytes values(static_cast<size_t>(levels), 0x0e);
    tlvsupport::Bytes field = tlvsupport::from_hex("25 00 00 00 00");
    tlvsupport::put_le_u32(field.data() + 1, static_cast<uint32_t>(inner));
    values.insert(values.end(), field.begin(), field.end());
    values.insert(values.end(), static_cast<size_t>(inner), 's');
    values.insert(values.end(), static_cast<size_t>(levels), 0x00);
    return tlvsupport::with_length_word(values);
}

// Measures one function with the value `levels` deep.
size_t measure_at(const char *fn, int levels, int inner) {
    StackState s;
    if (std::string(fn) == "pack") return s.measure(fn, nested_value(levels));
    tlvsupport::Bytes stream = nested_stream(levels, inner);
    lua_pushlightuserdata(s.L, std::string(fn) == "unpack" ? static_cast<void *>(make_chain(stream))
                                                           : static_cast<void *>(stream.data()));
    lua_setglobal(s.L, "handle");
    return s.measure(fn, "handle");
}

// What the value's depth may add to a call: far less than one level of a
// walk that recursed per table.
constexpr size_t kDepthAllowance = 96;

struct DepthCase {
    const char *fn;
    int deepest;  // the deepest value the function takes
    int inner;    // the innermost string's length (decoders)
};

// unpack twice: chains it copies, and chains it reads in place.
const DepthCase depth_cases[] = {
    {"pack", BLK_DEPTH_LIMIT, kInnerString},
    {"deserialize", BLK_DECODE_DEPTH_LIMIT, kInnerString},
    {"unpack", BLK_DECODE_DEPTH_LIMIT, kInnerString},
    {"unpack", BLK_DECODE_DEPTH_LIMIT, kLongInnerString},
};

}  // namespace

TEST(BlockStack, OneCallTakesTheSameCStackAtEveryDepth) {
    long live = tlvsupport::live_allocations();
    for (const DepthCase &c : depth_cases) {
        size_t shallow = measure_at(c.fn, 1, c.inner);
        size_t deep = measure_at(c.fn, c.deepest, c.inner);
        EXPECT_GT(shallow, 0u) << c.fn;
        EXPECT_LE(deep, shallow + kDepthAllowance) << c.fn << " (" << c.inner << "): " << shallow
                                                   << " bytes at depth 1, " << deep << " at depth " << c.deepest;
    }
    EXPECT_EQ(tlvsupport::live_allocations(), live);
}

// Both kinds of unpack's chains are what the test above measures.
TEST(BlockStack, TheDepthCasesTakeBothOfUnpacksPaths) {
    for (int levels : {1, BLK_DECODE_DEPTH_LIMIT}) {
        EXPECT_LE(nested_stream(levels).size(), BLK_UNPACK_COPY_BYTES) << levels;
        EXPECT_GT(nested_stream(levels, kLongInnerString).size(), BLK_UNPACK_COPY_BYTES) << levels;
    }
}

namespace {

// The decoders re-entered from finalizers on a thread with a host's 1 MiB
// stack: every handler lets the collector step again (a finalizer runs with
// steps held off) and decodes a value 64 levels deep, so the next pending
// finalizer runs from inside that decoder, nested until the interpreter's
// own C-call limit ends it with a Lua error.
const char kReentry[] = R"lua(
local flat, fresh = ...
local wide = {}
for i = 1, 20000 do wide[i] = {i, tostring(i)} end
local chain = Tolvane.pack(wide)
wide = nil
local open, nesting = 0, 0
local function handler()
  open = open + 1
  if open > nesting then nesting = open end
  collectgarbage("restart")
  Tolvane.deserialize(flat)
  Tolvane.unpack(fresh())
  open = open - 1
end
-- The proxies are garbage from the start; the collector, held off while
-- they are made, then starts at once and does a lot at each step.
collectgarbage()
collectgarbage("stop")
for _ = 1, 1000 do getmetatable(newproxy(true)).__gc = handler end
collectgarbage("setpause", 1)
collectgarbage("setstepmul", 1000)
collectgarbage("restart")
local ok, err = pcall(Tolvane.unpack, chain)
collectgarbage("setpause", 200)
collectgarbage("setstepmul", 200)
return nesting, ok and "results" or err
)lua";

int push_fresh_chain(lua_State *L) {
    const auto *stream = static_cast<const tlvsupport::Bytes *>(lua_touserdata(L, lua_upvalueindex(1)));
    lua_pushlightuserdata(L, make_chain(*stream));
    return 1;
}

struct Reentry {
    tlvsupport::Bytes stream = nested_stream(BLK_DECODE_DEPTH_LIMIT);
    lua_Integer nesting = 0;
    std::string outcome;
};

void *run_reentry(void *arg) {
    auto *r = static_cast<Reentry *>(arg);
    LuaHost host;
    lua_State *L = host.L;
    if (luaL_loadbuffer(L, kReentry, sizeof kReentry - 1, "=reentry") != 0) {
        r->outcome = lua_tostring(L, -1);
        return nullptr;
    }
    lua_pushlightuserdata(L, r->stream.data());
    lua_pushlightuserdata(L, &r->stream);
    lua_pushcclosure(L, push_fresh_chain, 1);
    if (lua_pcall(L, 2, 2, 0) != 0) {
        r->outcome = std::string("escaped: ") + lua_tostring(L, -1);
        return nullptr;
    }
    r->nesting = lua_tointeger(L, -2);
    r->outcome = lua_tostring(L, -1);
    return nullptr;
}

// What hosts give their threads.
constexpr size_t kHostStack = 1 << 20;

}  // namespace

TEST(BlockStack, DecodersReenteredFromFinalizersOn1MiBThreadEndInALuaError) {
    Reentry r;
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, kHostStack), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, run_reentry, &r), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    // PUC Lua allows 200 nested C calls; each finalizer takes a few.
    EXPECT_GT(r.nesting, 20) << r.outcome;
    EXPECT_NE(r.outcome.find("C stack overflow"), std::string::npos) << r.outcome;
}
