// The C stack check every library function makes on entry: on a thread's
// own stack, re-entry through hooks ends in a Lua error before the stack
// runs out; on a stack of the host's own (a fiber), calls go on unchecked.
#include <alloca.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <ucontext.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host.hpp"
#include "common/c_stack.hpp"

using tlvtest::LuaHost;

namespace {

// Each object's hook encodes the next one: as many nested calls of
// mar_encode as `levels`, each from inside the one before.
const char *const nested_hooks =
    "local meta = {} "
    "meta.__persist = function(o) "
    "  if o.level < LEVELS then Tolvane.mar_encode(setmetatable({level = o.level + 1}, meta)) end "
    "  return function() return {} end "
    "end "
    "Tolvane.mar_encode(setmetatable({level = 1}, meta))";

struct NestedRun {
    int levels;
    std::string error;
};

void run_nested(NestedRun *run) {
    LuaHost host;
    lua_pushinteger(host.L, run->levels);
    lua_setglobal(host.L, "LEVELS");
    run->error = host.run(nested_hooks);
}

void *run_on_thread(void *arg) {
    run_nested(static_cast<NestedRun *>(arg));
    return nullptr;
}

}  // namespace

// 128 KiB is less than PUC Lua's 200 nested C calls take, so without the
// check this thread would die of a stack overflow.
TEST(CStack, DeepReentryOnASmallThreadStackEndsInALuaError) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
    NestedRun deep{20000, ""};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, run_on_thread, &deep), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(deep.error, "C stack overflow");
    // A few levels are not refused.
    NestedRun shallow{8, "not run"};
    ASSERT_EQ(pthread_create(&thread, nullptr, run_on_thread, &shallow), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(shallow.error, "");
}

namespace {

// Every level unpacks a chain of its own, then goes deeper through pcall
// (each pcall of PUC Lua is a C frame), until an unpack is refused: that
// chain is consumed as by every unpack that raises. The chains of the levels
// never reached are unpacked at the end. The levels are Lua functions, not
// hooks of mar_encode, so that unpack, not an encoder, is the one refused.
const char *const unpack_at_every_level =
    "local chains = {} "
    "for k = 1, 2000 do chains[k] = Tolvane.pack(k) end "
    "local refused "
    "local function level(n) "
    "  local ok, err = pcall(Tolvane.unpack, chains[n]) "
    "  if not ok then refused = {n, err} "
    "  elseif n < #chains then pcall(level, n + 1) end "
    "end "
    "pcall(level, 1) "
    "assert(refused, 'no unpack was refused') "
    "for k = refused[1] + 1, #chains do Tolvane.unpack(chains[k]) end "
    "return refused[2]";

struct UnpackRun {
    long live_before;
    long live_after;
    std::string error;
    std::string refusal;
};

void *unpack_on_thread(void *arg) {
    auto *run = static_cast<UnpackRun *>(arg);
    LuaHost host;
    run->live_before = tlvsupport::live_allocations();
    run->error = host.run(unpack_at_every_level, 1);
    if (run->error.empty()) run->refusal = lua_tostring(host.L, -1);
    lua_settop(host.L, 0);
    run->live_after = tlvsupport::live_allocations();
    return nullptr;
}

}  // namespace

TEST(CStack, AnUnpackRefusedForTheStackConsumesItsChain) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // Less than PUC Lua's 200 nested C calls of pcall take.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
    UnpackRun run{0, 0, "not run", ""};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, unpack_on_thread, &run), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(run.error, "");
    EXPECT_NE(run.refusal.find("C stack overflow"), std::string::npos) << run.refusal;
    EXPECT_EQ(run.live_after, run.live_before);
}

namespace {

ucontext_t fiber_return;

NestedRun fiber_run{16, "not run"};

void fiber_entry() { run_nested(&fiber_run); }

}  // namespace

// A host that runs Lua on stacks of its own: the thread's bounds say nothing
// about them, so the check stays out of the way (a small fiber stack is the
// host's to size).
TEST(CStack, CallsOnAFiberStackAreNotRefused) {
    constexpr size_t fiber_bytes = 256 * 1024;
    void *stack = std::malloc(fiber_bytes);
    ASSERT_NE(stack, nullptr);
    ucontext_t fiber;
    ASSERT_EQ(getcontext(&fiber), 0);
    fiber.uc_stack.ss_sp = stack;
    fiber.uc_stack.ss_size = fiber_bytes;
    fiber.uc_link = &fiber_return;
    makecontext(&fiber, fiber_entry, 0);
    ASSERT_EQ(swapcontext(&fiber_return, &fiber), 0);
    std::free(stack);
    EXPECT_EQ(fiber_run.error, "");
}

namespace {

// Calls a Lua function that calls Tolvane.pack (then unpack, at the same
// depth, to free the chain), from a frame placed so that
// `room` bytes of the thread's stack are left below it (the check itself
// runs a few hundred bytes deeper, past lua_pcall's frames). Returns "" when
// the call was not refused, else its message.
struct RoomCall {
    size_t stack_kib;
    size_t room;
    int failed_lookups;  // lookups of the stack to fail first, with lookup_error
    int lookup_error;
    std::string first;   // the outcome of a call with room, made first
    std::string outcome;
};

__attribute__((noinline)) std::string pack_from(lua_State *L) {
    lua_getglobal(L, "pack_one");
    if (lua_pcall(L, 0, 0, 0) == 0) return "";
    std::string message = lua_tostring(L, -1);
    lua_pop(L, 1);
    return message;
}

__attribute__((noinline)) std::string pack_at_room(lua_State *L, size_t room) {
    pthread_attr_t attr;
    void *low = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return "no stack bounds";
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    size_t left = here - reinterpret_cast<uintptr_t>(low);
    if (left < room + 1024) return "not enough stack for the test";
    volatile char *pad = static_cast<char *>(alloca(left - room));
    pad[0] = 0;
    return pack_from(L);
}

void *room_call_on_thread(void *arg) {
    auto *call = static_cast<RoomCall *>(arg);
    tlvsupport::fail_stack_lookups(call->failed_lookups, call->lookup_error);
    LuaHost host;
    host.run("function pack_one() Tolvane.unpack(Tolvane.pack(1)) end");
    call->first = pack_from(host.L);
    call->outcome = pack_at_room(host.L, call->room);
    tlvsupport::fail_stack_lookups(0, 0);
    return nullptr;
}

// The thread runs on a stack of exactly `stack_kib`: one the C library
// keeps from an earlier thread may be larger than asked for.
RoomCall call_at_room(size_t stack_kib, size_t room, int failed_lookups = 0, int lookup_error = 0) {
    RoomCall call{stack_kib, room, failed_lookups, lookup_error, "not run", "not run"};
    size_t bytes = stack_kib * 1024;
    void *stack = std::aligned_alloc(4096, bytes);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, bytes);
    pthread_t thread;
    if (pthread_create(&thread, &attr, room_call_on_thread, &call) == 0) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    std::free(stack);
    return call;
}

// The refusal with the position of pack_one, and the one made in advance.
const char *const with_position = "test:1: C stack overflow";
const char *const without_position = "C stack overflow";

constexpr size_t KiB = 1024;

}  // namespace

// The room a call must find: a quarter of a stack, never less than the
// floor a wrap between two calls needs, never more than 64 KiB.
TEST(CStack, TheMarginIsAQuarterOfTheStackBetweenItsFloorAndItsCap) {
    EXPECT_EQ(tlv::c_stack_margin(32 * KiB), 24 * KiB);
    EXPECT_EQ(tlv::c_stack_margin(96 * KiB), 24 * KiB);
    EXPECT_EQ(tlv::c_stack_margin(128 * KiB), 32 * KiB);
    EXPECT_EQ(tlv::c_stack_margin(200 * KiB), 50 * KiB);
    EXPECT_EQ(tlv::c_stack_margin(256 * KiB), 64 * KiB);
    EXPECT_EQ(tlv::c_stack_margin(8192 * KiB), 64 * KiB);
}

// The least room left at the caller at which a call's outcome is no longer
// `below` (the outcomes go from the message made in advance, to the refusal
// with a position, to no refusal, as the room grows): found by halving, to
// 64 bytes.
size_t least_room_past(size_t stack_kib, const std::string &below) {
    size_t low = 8 * KiB, high = (stack_kib - 8) * KiB;  // the outcome at low is `below`, at high not
    while (high - low > 64) {
        size_t mid = (low + high) / 2;
        if (call_at_room(stack_kib, mid).outcome == below)
            low = mid;
        else
            high = mid;
    }
    return high;
}

struct RoomRow {
    const char *name;
    size_t stack_kib;
    size_t margin;  // the room the check must find there
};

class CStackRoom : public ::testing::TestWithParam<RoomRow> {};

// On real threads: a call is refused, with the caller's position, once less
// than its margin is left at the check, and with the message made in
// advance only below half of it. Where each outcome starts is found on the
// thread; it lies above its bound by the frames between the caller and the
// check (under 1 KiB on x86-64, more on other targets), never below.
TEST_P(CStackRoom, ACallIsRefusedWhereItsThreadsMarginSays) {
    const RoomRow &row = GetParam();
    EXPECT_EQ(call_at_room(row.stack_kib, (row.stack_kib - 8) * KiB).outcome, "");
    EXPECT_EQ(call_at_room(row.stack_kib, 8 * KiB).outcome, without_position);
    size_t accepted = least_room_past(row.stack_kib, with_position);
    size_t positioned = least_room_past(row.stack_kib, without_position);
    EXPECT_GE(accepted, row.margin);
    EXPECT_LT(accepted, row.margin + 8 * KiB);
    EXPECT_GE(positioned, row.margin / 2);
    EXPECT_LT(positioned, row.margin / 2 + 8 * KiB);
    // Between them, every call is refused with a position.
    EXPECT_EQ(call_at_room(row.stack_kib, (accepted + positioned) / 2).outcome, with_position);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CStackRoom,
    ::testing::Values(
        // A quarter of a stack under 256 KiB, from 96 KiB up.
        RoomRow{"AQuarterOf128KiB", 128, 32 * KiB},
        RoomRow{"AQuarterOf192KiB", 192, 48 * KiB},
        // Below 96 KiB the floor, 24 KiB.
        RoomRow{"TheFloorOnA64KiBThread", 64, 24 * KiB},
        // From 256 KiB up the cap, 64 KiB.
        RoomRow{"TheCapOnAMebibyte", 1024, 64 * KiB}),
    tlvtest::RowName());

// A lookup of the stack that fails for memory is asked again by the next
// call; any other failure leaves the thread unchecked for good. The call is
// made with half of the way from half the margin to the margin left.
TEST(CStack, ALookupRefusedForMemoryIsRetriedByTheNextCall) {
    RoomCall retried = call_at_room(128, 24 * KiB, 1, ENOMEM);
    EXPECT_EQ(retried.first, "");
    EXPECT_NE(retried.outcome.find("C stack overflow"), std::string::npos) << retried.outcome;
    RoomCall unchecked = call_at_room(128, 24 * KiB, 1, EINVAL);
    EXPECT_EQ(unchecked.first, "");
    EXPECT_EQ(unchecked.outcome, "");
}

namespace {

constexpr unsigned char kPaint = 0xA5;

struct RefusalRun {
    const char *function;
    size_t used;  // bytes below the caller's frame that the refused call wrote
    std::string outcome;
};

// Paints the stack from its low end up to the frame of the caller, calls
// Tolvane[function]() from a Lua function where less than the margin is left,
// and finds the deepest byte the call wrote.
__attribute__((noinline)) void refuse_painted(lua_State *L, RefusalRun *run, uintptr_t low) {
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    size_t margin = tlv::c_stack_margin(128 * KiB);
    // Room for painting and calling, below the margin but above its half.
    size_t left = here - low;
    volatile char *pad = static_cast<char *>(alloca(left - (margin - 4 * KiB)));
    pad[0] = 0;
    auto top = reinterpret_cast<uintptr_t>(pad);
    // Painted up to 1 KiB below this frame's pad, which memset's own frame
    // stays above.
    std::memset(reinterpret_cast<void *>(low), kPaint, top - 1024 - low);
    lua_getglobal(L, "call_refused");
    lua_pushstring(L, run->function);
    run->outcome = lua_pcall(L, 1, 0, 0) == 0 ? "" : lua_tostring(L, -1);
    auto *p = reinterpret_cast<const volatile unsigned char *>(low);
    while (*p == kPaint) ++p;
    run->used = top - reinterpret_cast<uintptr_t>(p);
}

struct PaintedThread {
    RefusalRun *run;
    uintptr_t low;
};

void *refusal_on_thread(void *arg) {
    auto *thread = static_cast<PaintedThread *>(arg);
    LuaHost host;
    host.run("function call_refused(name) return Tolvane[name]() end");
    refuse_painted(host.L, thread->run, thread->low);
    return nullptr;
}

}  // namespace

class CStackRefusal : public ::testing::TestWithParam<const char *> {};

// A refusal must find the room the check measured: it is made before a
// function reserves its record (the marshal encoder's is 4.7 KB), and costs
// no more than the message and the raise. Under PUC Lua those take about
// 4.4 KB from the caller's frame (luaL_where formats the line with
// sprintf); with a record on top, over 9 KB.
TEST_P(CStackRefusal, ARefusedCallTakesLittleStack) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's frames are larger than the ones measured";
#endif
    RefusalRun run{GetParam(), 0, "not run"};
    size_t bytes = 128 * KiB;
    void *stack = std::aligned_alloc(4096, bytes);
    ASSERT_NE(stack, nullptr);
    PaintedThread thread{&run, reinterpret_cast<uintptr_t>(stack)};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, bytes);
    pthread_t id;
    ASSERT_EQ(pthread_create(&id, &attr, refusal_on_thread, &thread), 0);
    pthread_join(id, nullptr);
    pthread_attr_destroy(&attr);
    std::free(stack);
    EXPECT_EQ(run.outcome, "test:1: C stack overflow");
    EXPECT_LT(run.used, 6 * KiB) << run.function;
}

INSTANTIATE_TEST_SUITE_P(EveryFunction, CStackRefusal,
                         ::testing::Values("pack", "unpack", "append", "serialize", "deserialize", "dump",
                                           "mar_encode", "mar_decode", "mar_clone"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });
