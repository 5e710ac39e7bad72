// The threads host: several threads, each with a Lua state of its own, run
// every function of the module side by side (tests/threads/worker.lua) and
// hand chains, flat buffers and marshal strings to each other through
// queues. Built with ThreadSanitizer; it fails when a value does not come
// back exactly, when a Lua call raises where it should not, or when anything
// the module allocated is still live at the end.
//
//   tolvane_threads WORKER_LUA DUMP_FILE [threads] [rounds] [--openresty]
//
// DUMP_FILE takes what Tolvane.dump prints. --openresty checks that the
// LuaJIT loaded at run time is OpenResty's branch.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "lua.hpp"
#include "blockstream/block_chain.hpp"
#include "marshal/marshal_format.hpp"
#include "tests/support/lua_host.hpp"
#include "tests/support/test_heap.hpp"

extern "C" int luaopen_Tolvane(lua_State *L);

namespace {

// The module's C heap is tests/support's: counted across threads, failing on
// demand per thread, with the marshal size limits set per thread. What this
// host hands to the module comes from the same count, never failing.
const tlvsupport::CHeap &host_heap = tlvsupport::counted_heap;

enum class Kind { chain, flat, marshal };

struct Message {
    Kind kind;
    long seed;
    void *pointer;      // chain or flat buffer
    std::string bytes;  // marshal string
    int from;           // the thread that made it
};

// What one thread receives: messages from the others, and the flat buffers
// it made that a consumer handed back for it to free.
struct Inbox {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<Message> messages;
    std::deque<void *> returned;
};

struct Shared {
    int threads = 8;
    long rounds = 200;
    std::string worker_path;
    bool expect_openresty = false;
    std::vector<Inbox> inboxes;
    std::atomic<int> producers_done{0};
    std::atomic<long> chains_sent{0}, chains_unpacked{0};
    std::atomic<long> flats_sent{0}, flats_freed{0};
    std::atomic<long> strings_sent{0}, strings_decoded{0};
    std::atomic<long> dump_bytes{0};
    std::mutex failure_lock;
    std::vector<std::string> failures;

    explicit Shared(int n) : threads(n), inboxes(static_cast<size_t>(n)) {}

    void fail(int thread, const std::string &what) {
        std::lock_guard<std::mutex> hold(failure_lock);
        failures.push_back("thread " + std::to_string(thread) + ": " + what);
    }
};

// The host's own functions in every state. Lua errors may leave them, so no
// object with a destructor lives in their frames.
Shared *shared_of(lua_State *L) {
    return static_cast<Shared *>(lua_touserdata(L, lua_upvalueindex(1)));
}

int host_lud(lua_State *L) {
    lua_pushlightuserdata(L, reinterpret_cast<void *>(static_cast<uintptr_t>(luaL_checknumber(L, 1))));
    return 1;
}

int host_fail_after(lua_State *L) {
    tlvsupport::fail_allocations_after(static_cast<long>(luaL_checknumber(L, 1)));
    return 0;
}

int host_field_max(lua_State *L) {
    lua_Number n = luaL_checknumber(L, 1);
    tlvsupport::set_marshal_field_max(n < 0 ? MAR_FIELD_MAX : static_cast<uint64_t>(n));
    return 0;
}

int host_dumped(lua_State *L) {
    // "Len = m\n", then "xx " for every value byte, then "\n".
    long m = static_cast<long>(luaL_checknumber(L, 1));
    char line[32];
    long head = std::snprintf(line, sizeof line, "Len = %ld\n", m);
    shared_of(L)->dump_bytes.fetch_add(head + 3 * m + 1, std::memory_order_relaxed);
    return 0;
}

// The threads host's own, next to tests/support's chain, flat and free.
const luaL_Reg host_functions[] = {
    {"lud", host_lud},
    {"fail_after", host_fail_after},
    {"dumped", host_dumped},
    {"field_max", host_field_max},
    {nullptr, nullptr},
};

tlvsupport::HostOptions with_module() {
    tlvsupport::HostOptions options;
    options.module = luaopen_Tolvane;
    return options;
}

class Worker {
public:
    Worker(Shared &shared, int id) : shared_(shared), id_(id), host_(with_module()), L_(host_.L) {}
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    void run();

private:
    bool open();
    bool call(const char *function, int nargs, int nresults);
    void produce(long seed, long round);
    void consume(Message &m);
    void free_returned(bool wait);
    bool next_message(Message &m, bool wait);

    Shared &shared_;
    int id_;
    tlvsupport::LuaHost host_;
    lua_State *L_;
    int worker_ref_ = LUA_NOREF;
    long flats_to_return_ = 0;  // odd seeds: the consumer hands them back
    long flats_returned_ = 0;
};

bool Worker::open() {
    if (L_ == nullptr) {
        shared_.fail(id_, "no Lua state");
        return false;
    }
    tlvsupport::open_host_functions(L_, &host_heap);
    for (const luaL_Reg *f = host_functions; f->name != nullptr; ++f) {
        lua_pushlightuserdata(L_, &shared_);
        lua_pushcclosure(L_, f->func, 1);
        lua_setfield(L_, -2, f->name);
    }
    lua_pop(L_, 1);
    if (shared_.expect_openresty) {
        // table.isempty is one of the branch's own additions.
        if (luaL_dostring(L_, "return pcall(require, 'table.isempty')") != 0 || !lua_toboolean(L_, -2)) {
            shared_.fail(id_, "the LuaJIT loaded is not OpenResty's branch");
            return false;
        }
        lua_settop(L_, 0);
    }
    if (luaL_loadfile(L_, shared_.worker_path.c_str()) != 0 || lua_pcall(L_, 0, 1, 0) != 0) {
        shared_.fail(id_, std::string("loading the worker: ") + lua_tostring(L_, -1));
        return false;
    }
    worker_ref_ = luaL_ref(L_, LUA_REGISTRYINDEX);
    return true;
}

// Calls worker.<function> with the nargs values on the stack.
bool Worker::call(const char *function, int nargs, int nresults) {
    lua_rawgeti(L_, LUA_REGISTRYINDEX, worker_ref_);
    lua_getfield(L_, -1, function);
    lua_remove(L_, -2);
    lua_insert(L_, -(nargs + 1));
    if (lua_pcall(L_, nargs, nresults, 0) != 0) {
        const char *message = lua_tostring(L_, -1);
        shared_.fail(id_, std::string(function) + ": " + (message != nullptr ? message : "(no message)"));
        lua_settop(L_, 0);
        return false;
    }
    return true;
}

void Worker::produce(long seed, long round) {
    lua_pushnumber(L_, static_cast<lua_Number>(seed));
    if (!call("produce", 1, 3)) return;
    Message chain{Kind::chain, seed, lua_touserdata(L_, -3), std::string(), id_};
    Message flat{Kind::flat, seed, lua_touserdata(L_, -2), std::string(), id_};
    size_t size = 0;
    const char *s = lua_tolstring(L_, -1, &size);
    Message marshal{Kind::marshal, seed, nullptr, std::string(s, size), id_};
    lua_settop(L_, 0);
    if (seed % 2 != 0) ++flats_to_return_;

    // Every other thread in turn, never this one.
    int n = shared_.threads;
    int to = n == 1 ? id_ : static_cast<int>((id_ + 1 + round % (n - 1)) % n);
    Inbox &box = shared_.inboxes[static_cast<size_t>(to)];
    {
        std::lock_guard<std::mutex> hold(box.lock);
        box.messages.push_back(std::move(chain));
        box.messages.push_back(std::move(flat));
        box.messages.push_back(std::move(marshal));
    }
    box.ready.notify_all();
    shared_.chains_sent.fetch_add(1);
    shared_.flats_sent.fetch_add(1);
    shared_.strings_sent.fetch_add(1);
}

void Worker::consume(Message &m) {
    lua_pushlightuserdata(L_, m.pointer);
    switch (m.kind) {
    case Kind::chain:
        lua_pushnumber(L_, static_cast<lua_Number>(m.seed));
        // unpack frees the chain on success and on error alike.
        call("consume_chain", 2, 0);
        shared_.chains_unpacked.fetch_add(1);
        break;
    case Kind::flat:
        lua_pushnumber(L_, static_cast<lua_Number>(m.seed));
        call("consume_flat", 2, 0);
        if (m.seed % 2 == 0) {
            host_heap.release(m.pointer);
            shared_.flats_freed.fetch_add(1);
        } else {
            Inbox &back = shared_.inboxes[static_cast<size_t>(m.from)];
            {
                std::lock_guard<std::mutex> hold(back.lock);
                back.returned.push_back(m.pointer);
            }
            back.ready.notify_all();
        }
        break;
    case Kind::marshal:
        lua_pop(L_, 1);
        lua_pushlstring(L_, m.bytes.data(), m.bytes.size());
        lua_pushnumber(L_, static_cast<lua_Number>(m.seed));
        call("consume_marshal", 2, 0);
        shared_.strings_decoded.fetch_add(1);
        break;
    }
    lua_settop(L_, 0);
}

// Takes the next message; when waiting, returns false only once every
// producer has finished and the inbox is empty.
bool Worker::next_message(Message &m, bool wait) {
    Inbox &box = shared_.inboxes[static_cast<size_t>(id_)];
    std::unique_lock<std::mutex> hold(box.lock);
    if (wait) {
        box.ready.wait(hold, [&] { return !box.messages.empty() || shared_.producers_done.load() == shared_.threads; });
    }
    if (box.messages.empty()) return false;
    m = std::move(box.messages.front());
    box.messages.pop_front();
    return true;
}

void Worker::free_returned(bool wait) {
    Inbox &box = shared_.inboxes[static_cast<size_t>(id_)];
    std::unique_lock<std::mutex> hold(box.lock);
    for (;;) {
        while (!box.returned.empty()) {
            host_heap.release(box.returned.front());
            box.returned.pop_front();
            ++flats_returned_;
            shared_.flats_freed.fetch_add(1);
        }
        if (!wait || flats_returned_ == flats_to_return_) return;
        box.ready.wait(hold);
    }
}

void Worker::run() {
    bool ok = open();
    Message m;
    for (long round = 0; ok && round < shared_.rounds; ++round) {
        long seed = static_cast<long>(id_) * 1000003L + round;
        lua_pushnumber(L_, static_cast<lua_Number>(seed));
        ok = call("local_round", 1, 0);
        if (ok && round % 4 == 0) {
            lua_pushnumber(L_, static_cast<lua_Number>(seed));
            ok = call("marshal_round", 1, 0);
        }
        produce(seed, round);
        while (next_message(m, false)) consume(m);
        free_returned(false);
    }
    shared_.producers_done.fetch_add(1);
    for (Inbox &box : shared_.inboxes) {
        std::lock_guard<std::mutex> hold(box.lock);
        box.ready.notify_all();
    }
    // A failed state still drains its inbox, so that every thread finishes.
    while (next_message(m, true)) {
        if (L_ != nullptr && worker_ref_ != LUA_NOREF) {
            consume(m);
        } else if (m.kind == Kind::chain) {
            tlvsupport::free_chain(static_cast<BlockNode *>(m.pointer), host_heap);
        } else if (m.kind == Kind::flat) {
            host_heap.release(m.pointer);
        }
    }
    free_returned(true);
}

long file_size(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s WORKER_LUA DUMP_FILE [threads] [rounds] [--openresty]\n", argv[0]);
        return 2;
    }
    int threads = argc > 3 ? std::atoi(argv[3]) : 8;
    if (threads < 1) threads = 1;
    Shared shared(threads);
    shared.worker_path = argv[1];
    if (argc > 4) shared.rounds = std::atol(argv[4]);
    for (int i = 5; i < argc; ++i) {
        if (std::strcmp(argv[i], "--openresty") == 0) shared.expect_openresty = true;
    }
    // dump prints with printf from every thread; only the total is checked,
    // since lines of two threads may interleave.
    const char *dump_path = argv[2];
    if (std::freopen(dump_path, "w", stdout) == nullptr) {
        std::perror(dump_path);
        return 2;
    }

    {
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back([&shared, i] {
                Worker w(shared, i);
                w.run();
            });
        }
        for (std::thread &t : pool) t.join();
    }
    std::fflush(stdout);

#ifdef LUAJIT_VERSION
    const char *interpreter = LUAJIT_VERSION;
#else
    const char *interpreter = LUA_RELEASE;
#endif
    for (const std::string &f : shared.failures) std::fprintf(stderr, "FAIL %s\n", f.c_str());
    bool ok = shared.failures.empty();
    auto expect = [&ok](bool holds, const char *what, long a, long b) {
        if (!holds) {
            std::fprintf(stderr, "FAIL %s: %ld, expected %ld\n", what, a, b);
            ok = false;
        }
    };
    long sent = shared.chains_sent.load();
    expect(sent == threads * shared.rounds, "chains handed over", sent, threads * shared.rounds);
    expect(shared.chains_unpacked.load() == sent, "chains unpacked", shared.chains_unpacked.load(), sent);
    expect(shared.flats_freed.load() == shared.flats_sent.load(), "flat buffers freed", shared.flats_freed.load(),
           shared.flats_sent.load());
    expect(shared.strings_decoded.load() == shared.strings_sent.load(), "marshal strings decoded",
           shared.strings_decoded.load(), shared.strings_sent.load());
    expect(tlvsupport::live_allocations() == 0, "module allocations still live", tlvsupport::live_allocations(), 0);
    expect(file_size(dump_path) == shared.dump_bytes.load(), "bytes printed by dump", file_size(dump_path),
           shared.dump_bytes.load());
    std::fprintf(stderr, "%s: %s, %d threads x %ld rounds, %ld chains, %ld flat buffers, %ld marshal strings handed over\n",
                 ok ? "ok" : "FAILED", interpreter, threads, shared.rounds, sent, shared.flats_sent.load(),
                 shared.strings_sent.load());
    return ok ? 0 : 1;
}
