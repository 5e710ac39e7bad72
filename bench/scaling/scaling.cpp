// Messages per second between Lua states on separate threads. Each of T
// threads owns a state; every message is made in one state (pack, or pack
// then serialize) and taken apart in the next thread's state (unpack, or
// deserialize then free), around a ring. In `self` placement every thread
// takes its own messages apart instead: the same work without any memory
// crossing threads, which tells the cost of the handover from the cost of
// the work. In `back` placement (flat buffers only) the taker hands each
// buffer back to its maker, which frees it: the messages cross threads, the
// frees do not.
//
//   tolvane_scaling WORKER_LUA THREADS record|document chain|flat ring|self|back MESSAGES
//
// Prints one line: threads, shape, transport, placement, messages in all,
// seconds, messages per second, context switches of the process (a thread
// that waits for a lock of the C heap sleeps in the kernel).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "lua.hpp"
#include "blockstream/block_chain.hpp"
#include "tests/support/lua_host.hpp"

extern "C" int luaopen_Tolvane(lua_State *L);

namespace {

// A ring buffer with one producer and one consumer and no lock. A slot is
// its own flag (null when free), and each side keeps its own position on a
// line of its own, reading the other's only when the ring looks full: a
// message moves the slot's cache line between the cores and nothing else,
// so what is measured is the module, the C heap and that line.
class Mailbox {
public:
    static constexpr size_t capacity = 1024;

    bool push(void *p) {
        if (tail_ - head_seen_ == capacity) {
            head_seen_ = head_.load(std::memory_order_acquire);
            if (tail_ - head_seen_ == capacity) return false;
        }
        slots_[tail_ % capacity].store(p, std::memory_order_release);
        ++tail_;
        return true;
    }

    void *pop() {
        std::atomic<void *> &slot = slots_[next_ % capacity];
        void *p = slot.load(std::memory_order_acquire);
        if (p == nullptr) return nullptr;
        slot.store(nullptr, std::memory_order_relaxed);
        head_.store(++next_, std::memory_order_release);
        return p;
    }

private:
    // The producer's: its next slot, and the consumer's position as last read.
    alignas(64) size_t tail_ = 0;
    size_t head_seen_ = 0;
    // The consumer's: its next slot, and the same published for the producer.
    alignas(64) size_t next_ = 0;
    std::atomic<size_t> head_{0};
    alignas(64) std::atomic<void *> slots_[capacity] = {};
};

struct Run {
    int threads = 1;
    std::string worker, shape, transport, placement;
    long messages = 10000;  // made by each thread
    std::vector<Mailbox> boxes;
    std::vector<Mailbox> returns;  // back placement: buffers for their maker to free
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> failed{0};
    // When each thread took its last message, before its state is closed.
    std::vector<std::chrono::steady_clock::time_point> finished;

    explicit Run(int n)
        : threads(n), boxes(static_cast<size_t>(n)), returns(static_cast<size_t>(n)), finished(static_cast<size_t>(n)) {}
};

void thread_main(Run &run, int id) {
    tlvsupport::HostOptions options;
    options.module = luaopen_Tolvane;
    tlvsupport::LuaHost host(options);
    lua_State *L = host.L;
    if (luaL_loadfile(L, run.worker.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
        std::fprintf(stderr, "worker: %s\n", lua_tostring(L, -1));
        run.failed.store(1);
        run.finished[static_cast<size_t>(id)] = std::chrono::steady_clock::now();
        run.ready.fetch_add(1);
        return;
    }
    // worker.setup(shape) returns make(), the maker of a message, and
    // take(handle), which takes one apart.
    lua_getfield(L, -1, "setup");
    lua_pushstring(L, run.shape.c_str());
    lua_pushstring(L, run.transport.c_str());
    if (lua_pcall(L, 2, 2, 0) != 0) {
        std::fprintf(stderr, "setup: %s\n", lua_tostring(L, -1));
        run.failed.store(1);
    }
    int take = lua_gettop(L);
    int make = take - 1;
    bool flat = run.transport == "flat";
    bool back = flat && run.placement == "back";
    int to = run.placement == "self" ? id : (id + 1) % run.threads;
    int from = run.placement == "self" ? id : (id + run.threads - 1) % run.threads;
    Mailbox &out = run.boxes[static_cast<size_t>(to)];
    Mailbox &in = run.boxes[static_cast<size_t>(id)];
    Mailbox &returned = run.returns[static_cast<size_t>(id)];
    Mailbox &give_back = run.returns[static_cast<size_t>(from)];
    long made = 0, taken = 0, freed = 0;
    auto free_returned = [&] {
        while (void *p = returned.pop()) {
            std::free(p);
            ++freed;
        }
    };

    run.ready.fetch_add(1);
    while (!run.go.load(std::memory_order_acquire)) std::this_thread::yield();

    auto consume = [&](void *p) {
        lua_pushvalue(L, take);
        lua_pushlightuserdata(L, p);
        if (lua_pcall(L, 1, 0, 0) != 0) {
            std::fprintf(stderr, "take: %s\n", lua_tostring(L, -1));
            run.failed.store(1);
            lua_pop(L, 1);
        }
        // A flat buffer belongs to the host once read.
        if (back) {
            while (!give_back.push(p)) {
                free_returned();
                std::this_thread::yield();
            }
        } else if (flat) {
            std::free(p);
        }
    };
    while (made < run.messages && run.failed.load(std::memory_order_relaxed) == 0) {
        lua_pushvalue(L, make);
        if (lua_pcall(L, 0, 2, 0) != 0) {
            std::fprintf(stderr, "make: %s\n", lua_tostring(L, -1));
            run.failed.store(1);
            break;
        }
        void *handle = lua_touserdata(L, -2);
        if (flat) {
            // The chain that was serialized is the maker's own to free.
            tlvsupport::free_chain(static_cast<BlockNode *>(lua_touserdata(L, -1)));
        }
        lua_pop(L, 2);
        while (!out.push(handle)) {
            // The next thread is behind: take apart what waits here meanwhile.
            free_returned();
            if (void *p = in.pop()) {
                consume(p);
                ++taken;
            } else {
                std::this_thread::yield();
            }
        }
        ++made;
        free_returned();
        while (void *p = in.pop()) {
            consume(p);
            ++taken;
        }
    }
    while ((taken < run.messages || (back && freed < made)) && run.failed.load(std::memory_order_relaxed) == 0) {
        free_returned();
        if (taken == run.messages) {
            std::this_thread::yield();
        } else if (void *p = in.pop()) {
            consume(p);
            ++taken;
        } else {
            std::this_thread::yield();
        }
    }
    run.finished[static_cast<size_t>(id)] = std::chrono::steady_clock::now();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s WORKER_LUA THREADS record|document chain|flat ring|self MESSAGES\n", argv[0]);
        return 2;
    }
    int threads = std::atoi(argv[2]);
    if (threads < 1) threads = 1;
    Run run(threads);
    run.worker = argv[1];
    run.shape = argv[3];
    run.transport = argv[4];
    run.placement = argv[5];
    run.messages = std::atol(argv[6]);

    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&run, i] { thread_main(run, i); });
    while (run.ready.load() < threads) std::this_thread::yield();
    auto start = std::chrono::steady_clock::now();
    run.go.store(true, std::memory_order_release);
    for (std::thread &t : pool) t.join();
    auto end = start;
    for (auto t : run.finished) end = t > end ? t : end;
    double seconds = std::chrono::duration<double>(end - start).count();
    if (run.failed.load() != 0) return 1;

    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    long total = run.messages * threads;
    std::printf("%d\t%s\t%s\t%s\t%ld\t%.4f\t%.0f\t%ld\n", threads, run.shape.c_str(), run.transport.c_str(),
                run.placement.c_str(), total, seconds, static_cast<double>(total) / seconds,
                usage.ru_nvcsw + usage.ru_nivcsw);
    return 0;
}
