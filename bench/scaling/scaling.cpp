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
// The `floor` transport is the same handover without Lua: the maker mallocs
// the blocks that a chain of the message has, at a chain block's size, and
// writes the chain's bytes into them; the taker reads every byte and frees
// each block, as unpack does. What is left of the ring's cost over the
// floor's is Tolvane's and the interpreter's. The `mailbox` transport hands
// over messages that hold nothing: the cost of the queue alone. Given
// PACE_NS, the maker of either spins that long before each message, touching
// no memory, so that they hand over at the pace of a ring of chains: lines
// that went cold between two messages cost more than a burst of them.
//
//   tolvane_scaling WORKER_LUA THREADS record|document chain|flat|floor|mailbox ring|self|back MESSAGES [PACE_NS]
//
// Prints one line: threads, shape, transport, placement, messages in all,
// seconds, messages per second, context switches of the process (a thread
// that waits for a lock of the C heap sleeps in the kernel), and the file
// that malloc comes from (a preloaded allocator, or the C library).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <sys/resource.h>

#include "lua.hpp"
#include "blockstream/block_chain.hpp"
#include "include/tolvane.h"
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

enum class Transport { chain, flat, floor, mailbox };

struct Run {
    int threads = 1;
    std::string worker, shape, placement;
    Transport transport = Transport::chain;
    long messages = 10000;  // made by each thread
    std::chrono::nanoseconds pace{0};  // floor and mailbox: the maker's spin per message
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

// The floor's message: the payload bytes of each block of the message's
// chain, as pack lays them out, and their sum, which the taker checks.
struct FloorMessage {
    std::vector<unsigned char> bytes;  // the stream, length word first
    std::vector<size_t> used;          // payload bytes of each block
    unsigned long sum = 0;
};

// Copies the layout of a chain that pack made.
void floor_copy(FloorMessage *m, const BlockNode *head) {
    size_t left = tolvane_length_word(head->payload);
    for (const BlockNode *node = head; node != nullptr; node = node->next) {
        size_t used = left < BLK_PAYLOAD_BYTES ? left : BLK_PAYLOAD_BYTES;
        m->bytes.insert(m->bytes.end(), node->payload, node->payload + used);
        m->used.push_back(used);
        left -= used;
    }
    for (unsigned char b : m->bytes) m->sum += b;
}

// What pack's writer does to the C heap: one malloc of a block's size per
// block, filled as it goes. Null when malloc refuses.
BlockNode *floor_make(const FloorMessage &m) {
    BlockNode *head = nullptr;
    BlockNode **link = &head;
    const unsigned char *src = m.bytes.data();
    for (size_t used : m.used) {
        auto *node = static_cast<BlockNode *>(std::malloc(sizeof(BlockNode)));
        if (node == nullptr) break;
        node->next = nullptr;
        std::memcpy(node->payload, src, used);
        src += used;
        *link = node;
        link = &node->next;
    }
    if (src != m.bytes.data() + m.bytes.size()) {
        tlvsupport::free_chain(head);
        return nullptr;
    }
    return head;
}

// What unpack's reader does: every byte read, each block freed once passed.
// False when the bytes are not those made.
bool floor_take(const FloorMessage &m, BlockNode *node) {
    unsigned long sum = 0;
    size_t blocks = 0;
    while (node != nullptr && blocks < m.used.size()) {
        for (size_t i = 0; i < m.used[blocks]; ++i) sum += node->payload[i];
        BlockNode *next = node->next;
        std::free(node);
        node = next;
        ++blocks;
    }
    return node == nullptr && blocks == m.used.size() && sum == m.sum;
}

void fail(Run &run, const char *what, const char *why) {
    std::fprintf(stderr, "%s: %s\n", what, why);
    run.failed.store(1);
}

void thread_main(Run &run, int id) {
    tlvsupport::HostOptions options;
    options.module = luaopen_Tolvane;
    tlvsupport::LuaHost host(options);
    lua_State *L = host.L;
    bool flat = run.transport == Transport::flat;
    bool floor_blocks = run.transport == Transport::floor;
    bool empty = run.transport == Transport::mailbox;
    static const unsigned char nothing = 0;
    FloorMessage floor_message;
    int take = 0, make = 0;
    if (luaL_loadfile(L, run.worker.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
        fail(run, "worker", lua_tostring(L, -1));
    } else {
        // worker.setup(shape, transport) returns make(), the maker of a
        // message, and take(handle), which takes one apart. The floor copies
        // one chain of the message.
        lua_getfield(L, -1, "setup");
        lua_pushstring(L, run.shape.c_str());
        lua_pushstring(L, flat ? "flat" : "chain");
        if (lua_pcall(L, 2, 2, 0) != 0) fail(run, "setup", lua_tostring(L, -1));
        take = lua_gettop(L);
        make = take - 1;
        if (floor_blocks && run.failed.load() == 0) {
            lua_pushvalue(L, take);
            lua_pushvalue(L, make);
            if (lua_pcall(L, 0, 1, 0) != 0) {
                fail(run, "make", lua_tostring(L, -1));
            } else {
                floor_copy(&floor_message, static_cast<const BlockNode *>(lua_touserdata(L, -1)));
                if (lua_pcall(L, 1, 0, 0) != 0) fail(run, "take", lua_tostring(L, -1));
            }
        }
    }
    if (run.failed.load() != 0) {
        run.finished[static_cast<size_t>(id)] = std::chrono::steady_clock::now();
        run.ready.fetch_add(1);
        return;
    }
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
        if (empty) return;
        if (floor_blocks) {
            if (!floor_take(floor_message, static_cast<BlockNode *>(p))) fail(run, "take", "the floor's blocks changed");
            return;
        }
        lua_pushvalue(L, take);
        lua_pushlightuserdata(L, p);
        if (lua_pcall(L, 1, 0, 0) != 0) {
            fail(run, "take", lua_tostring(L, -1));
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
    auto produce = [&]() -> void * {
        if (floor_blocks || empty) {
            auto until = std::chrono::steady_clock::now() + run.pace;
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        if (empty) return const_cast<unsigned char *>(&nothing);
        if (floor_blocks) {
            void *blocks = floor_make(floor_message);
            if (blocks == nullptr) fail(run, "make", "out of memory");
            return blocks;
        }
        lua_pushvalue(L, make);
        if (lua_pcall(L, 0, 2, 0) != 0) {
            fail(run, "make", lua_tostring(L, -1));
            return nullptr;
        }
        void *handle = lua_touserdata(L, -2);
        if (flat) {
            // The chain that was serialized is the maker's own to free.
            tlvsupport::free_chain(static_cast<BlockNode *>(lua_touserdata(L, -1)));
        }
        lua_pop(L, 2);
        return handle;
    };
    while (made < run.messages && run.failed.load(std::memory_order_relaxed) == 0) {
        void *handle = produce();
        if (handle == nullptr) break;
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

// The file of the malloc that the program calls: a preloaded allocator's
// library, or the C library when the preload did not take.
std::string malloc_file() {
    Dl_info info;
    void *symbol = dlsym(RTLD_DEFAULT, "malloc");
    if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return "?";
    const char *slash = std::strrchr(info.dli_fname, '/');
    return slash != nullptr ? slash + 1 : info.dli_fname;
}

bool transport_named(const char *name, Transport *t) {
    static const struct {
        const char *name;
        Transport transport;
    } names[] = {{"chain", Transport::chain}, {"flat", Transport::flat}, {"floor", Transport::floor},
                 {"mailbox", Transport::mailbox}};
    for (const auto &n : names) {
        if (std::strcmp(name, n.name) == 0) {
            *t = n.transport;
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    const char *usage = "usage: %s WORKER_LUA THREADS record|document chain|flat|floor|mailbox ring|self|back MESSAGES [PACE_NS]\n";
    if (argc < 7) {
        std::fprintf(stderr, usage, argv[0]);
        return 2;
    }
    int threads = std::atoi(argv[2]);
    if (threads < 1) threads = 1;
    Run run(threads);
    run.worker = argv[1];
    run.shape = argv[3];
    run.placement = argv[5];
    run.messages = std::atol(argv[6]);
    if (argc > 7) run.pace = std::chrono::nanoseconds(std::atol(argv[7]));
    if (!transport_named(argv[4], &run.transport) || (run.placement == "back" && run.transport != Transport::flat)) {
        std::fprintf(stderr, usage, argv[0]);
        return 2;
    }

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

    struct rusage usage_now;
    getrusage(RUSAGE_SELF, &usage_now);
    long total = run.messages * threads;
    std::printf("%d\t%s\t%s\t%s\t%ld\t%.4f\t%.0f\t%ld\t%s\n", threads, run.shape.c_str(), argv[4],
                run.placement.c_str(), total, seconds, static_cast<double>(total) / seconds,
                usage_now.ru_nvcsw + usage_now.ru_nivcsw, malloc_file().c_str());
    return 0;
}
