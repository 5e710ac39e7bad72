// The C stack check every library function makes on entry: on a thread's
// own stack, re-entry through hooks ends in a Lua error before the stack
// runs out; on a stack of the host's own (a fiber), calls go on unchecked.
#include <gtest/gtest.h>
#include <pthread.h>
#include <ucontext.h>

#include <cstdlib>
#include <string>

#include "host.hpp"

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
    run->live_before = tlvtest::live_allocations();
    run->error = host.run(unpack_at_every_level, 1);
    if (run->error.empty()) run->refusal = lua_tostring(host.L, -1);
    lua_settop(host.L, 0);
    run->live_after = tlvtest::live_allocations();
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
