// The Lua allocator sweep. A Lua state whose allocator refuses any growth
// that would take the state's live bytes past a limit N builds a graph of
// about a megabyte and moves it through both streams: pack/unpack,
// serialize/deserialize, mar_encode/mar_decode, mar_clone.
//   absolute sweep: N across the whole range, from below what the set-up
//     needs to what all of the work needs, one fresh state per N;
//   per function:   the set-up unlimited, then the one function under
//     "live bytes now + delta", delta from 0 to what the function needs,
//     many times over in one state.
// Every refusal must surface as a clean Lua error (LUA_ERRMEM, or LUA_ERRRUN
// with a message); after lua_close nothing of the Lua heap and nothing of
// the module's C heap may be left. Built with the module's sources, under
// AddressSanitizer, LeakSanitizer and UBSan.
//   lua_allocator_sweep [dense_steps] [records]
// Prints the outcomes per function in Markdown and exits 1 on any fault.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lua.hpp"
#include "blockstream/block_chain.hpp"
#include "tests/support/lua_host.hpp"
#include "tests/support/test_heap.hpp"

extern "C" int luaopen_Tolvane(lua_State *L);

namespace {

using tlvsupport::BudgetHeap;
using tlvsupport::kNoLimit;
using tlvsupport::live_allocations;

void free_chain(void *head) { tlvsupport::free_chain(static_cast<BlockNode *>(head), tlvsupport::module_heap); }
void free_flat(void *flat) { tlvsupport::module_heap.release(flat); }

// An error outside every protected call ends the process: say which.
int panic(lua_State *L) {
    const char *message = lua_tostring(L, -1);
    std::printf("FAULT: unprotected error: %s\n", message != nullptr ? message : "(no message)");
    std::fflush(stdout);
    return 0;
}

int open_all(lua_State *L) {
    luaL_openlibs(L);
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "preload");
    lua_pushcfunction(L, luaopen_Tolvane);
    lua_setfield(L, -2, "Tolvane");
    return 0;
}

// Set-up: the module, the graphs and the checks of results. The globals
// that steps assign exist beforehand. The block stream copies tables by
// content and nests at most 32 deep; the marshal graph also shares a table
// between all records and holds itself. No string.rep: LuaJIT 2.1 crashes
// when its allocator refuses inside it.
const char *const kSetup = R"(
local records = ...
Tolvane = require "Tolvane"
chain, flat, encoded = false, false, false
local notes = {[0] = ""}
for k = 1, 39 do notes[k] = notes[k - 1] .. "n" end
graph = {}
for i = 1, records do
  graph[i] = {id = i, name = "item" .. i, values = {i, i / 2, i * 3, -i}, flag = i % 2 == 0,
              tags = {"alpha", "beta", i % 7}, note = notes[i % 40]}
end
local shared = {"shared", 1, 2, 3}
mgraph = {}
for i = 1, records do mgraph[i] = {r = graph[i], shared = shared, [graph[i]] = i} end
mgraph.self = mgraph
local function same_records(v)
  assert(#v == records and v[records].id == records and v[records].note == graph[records].note)
end
local function same_graph(v)
  assert(v ~= mgraph and v.self == v and #v == records and v[records].shared == v[1].shared)
  assert(v[1][v[1].r] == 1 and v[records].r.name == "item" .. records)
end
checks = {unpack = same_records, deserialize = same_records, mar_decode = same_graph, mar_clone = same_graph}
)";

// Each function: the global it takes, the global its result goes to (none:
// the result is checked), and what must have run before it.
struct Function {
    const char *name;
    const char *argument;
    const char *result;
    const char *before[2];
};
const Function kFunctions[] = {
    {"pack", "graph", "chain", {nullptr, nullptr}},
    {"unpack", "chain", nullptr, {"pack", nullptr}},
    {"serialize", "chain", "flat", {"pack", nullptr}},
    {"deserialize", "flat", nullptr, {"pack", "serialize"}},
    {"mar_encode", "mgraph", "encoded", {nullptr, nullptr}},
    {"mar_decode", "encoded", nullptr, {"mar_encode", nullptr}},
    {"mar_clone", "mgraph", nullptr, {nullptr, nullptr}},
};
constexpr int kFunctionCount = sizeof(kFunctions) / sizeof(kFunctions[0]);

const Function &function_named(const char *name) {
    for (const Function &f : kFunctions)
        if (std::strcmp(f.name, name) == 0) return f;
    std::abort();
}

bool luajit_host() { return dlsym(RTLD_DEFAULT, "luaJIT_setmode") != nullptr; }

const char *status_name(int status) {
    switch (status) {
    case LUA_ERRMEM: return "LUA_ERRMEM";
    case LUA_ERRRUN: return "LUA_ERRRUN";
    case LUA_ERRERR: return "LUA_ERRERR";
    default: return "unknown status";
    }
}

// "STATUS: message", without the chunk position in front of the message.
std::string describe(lua_State *L, int status) {
    const char *m = lua_tostring(L, -1);
    std::string message = m != nullptr ? m : "(no message)";
    if (message.compare(0, 1, "[") == 0) {
        size_t colon = message.find("]:");
        if (colon != std::string::npos) colon = message.find(": ", colon);
        if (colon != std::string::npos) message.erase(0, colon + 2);
    }
    return std::string(status_name(status)) + ": " + message;
}

// A clean refusal: LUA_ERRMEM, or LUA_ERRRUN with a message.
bool clean(lua_State *L, int status) {
    if (status == LUA_ERRMEM) return true;
    return status == LUA_ERRRUN && lua_type(L, -1) == LUA_TSTRING && lua_objlen(L, -1) > 0;
}

// The chain or flat buffer left in a global is the host's to free. The
// globals exist once set-up has run, so none of this allocates.
void free_global(lua_State *L, const char *name, void (*release)(void *)) {
    lua_getglobal(L, name);
    if (lua_islightuserdata(L, -1)) release(lua_touserdata(L, -1));
    lua_pop(L, 1);
    lua_pushboolean(L, 0);
    lua_setglobal(L, name);
}

void free_left_overs(lua_State *L) {
    free_global(L, "chain", free_chain);
    free_global(L, "flat", free_flat);
    lua_pushboolean(L, 0);
    lua_setglobal(L, "encoded");
}

struct Faults {
    int count = 0;
    void note(const std::string &where, const std::string &what) {
        ++count;
        std::printf("FAULT %s: %s\n", where.c_str(), what.c_str());
    }
};

// Outcomes per function: how often each, over which limits or deltas.
struct Tally {
    long count = 0;
    size_t from = SIZE_MAX, to = 0;
};
using Table = std::map<std::string, std::map<std::string, Tally>>;

void note(Table &table, const std::string &what, const std::string &outcome, size_t n) {
    Tally &t = table[what][outcome];
    ++t.count;
    if (n < t.from) t.from = n;
    if (n > t.to) t.to = n;
}

class State {
public:
    BudgetHeap heap;
    lua_State *L = nullptr;
    std::string setup;
    size_t last_need = 0;  // the peak of the last call above the live bytes before it

    explicit State(size_t limit, int records) {
        // LuaJIT 2.1 reads a null pointer when its allocator refuses while
        // lua_newstate builds the state, so there the limit starts after it.
        heap.limit = luajit_host() ? kNoLimit : limit;
        module_before_ = live_allocations();
        L = lua_newstate(tlvsupport::budget_alloc, &heap);
        heap.limit = limit;
        if (L == nullptr) {
            setup = "lua_newstate refused";
            return;
        }
        lua_atpanic(L, panic);
        int status = lua_cpcall(L, open_all, nullptr);
        if (status == 0) status = luaL_loadstring(L, kSetup);
        if (status == 0) {
            lua_pushinteger(L, records);
            status = lua_pcall(L, 1, 0, 0);
        }
        heap.limit = kNoLimit;
        if (status == 0) {
            setup = "ok";
            return;
        }
        setup = describe(L, status);
        setup_clean_ = clean(L, status);
        lua_pop(L, 1);
    }
    State(const State &) = delete;
    State &operator=(const State &) = delete;

    // Closes the state; what was wrong, or "" when all was clean.
    std::string close() {
        std::string fault;
        if (!setup_clean_) fault = "set-up failed uncleanly: " + setup;
        if (L != nullptr) {
            if (setup == "ok") free_left_overs(L);
            lua_close(L);
            L = nullptr;
        }
        if (fault.empty() && heap.live != 0)
            fault = "the Lua heap holds " + std::to_string(heap.live) + " bytes after lua_close";
        if (fault.empty() && live_allocations() != module_before_)
            fault = std::to_string(live_allocations() - module_before_) + " module allocation(s) left after lua_close";
        return fault;
    }
    ~State() {
        if (L != nullptr) close();
    }

    // Calls Tolvane.NAME(argument) straight from C, so that the limit holds
    // for that call alone: the collection, the stack room and the handling
    // of the result happen unlimited. The limit is `absolute` when nonzero,
    // else the live bytes before the call plus `delta`. "ok" or how it failed.
    std::string call(const Function &f, size_t absolute, size_t delta, Faults &faults, const std::string &where) {
        heap.limit = kNoLimit;
        lua_gc(L, LUA_GCCOLLECT, 0);
        lua_checkstack(L, 64);
        int top = lua_gettop(L);
        lua_getglobal(L, "Tolvane");
        lua_getfield(L, -1, f.name);
        lua_remove(L, -2);
        lua_getglobal(L, f.argument);
        // unpack consumes its chain whatever the outcome.
        if (std::strcmp(f.name, "unpack") == 0) {
            lua_pushboolean(L, 0);
            lua_setglobal(L, "chain");
        }
        size_t start = heap.live;
        heap.peak = start;
        heap.limit = absolute != 0 ? absolute : start + delta;
        int status = lua_pcall(L, 1, 1, 0);
        heap.limit = kNoLimit;
        last_need = heap.peak - start;
        if (status != 0) {
            std::string outcome = describe(L, status);
            if (!clean(L, status)) faults.note(where, std::string(f.name) + " failed uncleanly: " + outcome);
            lua_settop(L, top);
            return outcome;
        }
        if (f.result != nullptr) {
            lua_setglobal(L, f.result);
        } else {
            lua_getglobal(L, "checks");
            lua_getfield(L, -1, f.name);
            lua_pushvalue(L, -3);
            if (lua_pcall(L, 1, 0, 0) != 0) {
                faults.note(where, std::string(f.name) + " returned a wrong value: " + describe(L, LUA_ERRRUN));
            }
        }
        lua_settop(L, top);
        return "ok";
    }

    // What must run before f, then f; afterwards what f left is freed.
    // Prerequisites run under `absolute` when nonzero, else unlimited.
    std::string run(const Function &f, size_t absolute, size_t delta, Faults &faults, const std::string &where) {
        std::string outcome = "ok";
        for (const char *before : f.before) {
            if (before == nullptr) continue;
            std::string b = call(function_named(before), absolute, SIZE_MAX / 4, faults, where);
            if (b != "ok") {
                outcome = "not run (" + std::string(before) + " refused)";
                break;
            }
        }
        // deserialize reads the flat buffer alone.
        if (std::strcmp(f.name, "deserialize") == 0) free_global(L, "chain", free_chain);
        if (outcome == "ok") outcome = call(f, absolute, delta, faults, where);
        free_left_overs(L);
        return outcome;
    }

private:
    long module_before_ = 0;
    bool setup_clean_ = true;
};

// One fresh state per limit: set-up and every function in turn, all under
// the same limit, with what a function leaves freed before the next.
void absolute_run(size_t limit, int records, Table &table, Faults &faults, bool *all_ok, bool *setup_ok) {
    State s(limit, records);
    std::string where = "at limit " + std::to_string(limit);
    note(table, "set-up", s.setup, limit);
    *setup_ok = s.setup == "ok";
    *all_ok = *setup_ok;
    for (const Function &f : kFunctions) {
        std::string outcome = *setup_ok ? s.run(f, limit, 0, faults, where) : "not run (set-up refused)";
        if (outcome != "ok") *all_ok = false;
        note(table, f.name, outcome, limit);
    }
    std::string fault = s.close();
    if (!fault.empty()) faults.note(where, fault);
}

void print_table(const Table &table, const char *column) {
    std::printf("| function | outcome | %ss | lowest | highest |\n|---|---|---:|---:|---:|\n", column);
    auto row = [&](const std::string &what) {
        auto it = table.find(what);
        if (it == table.end()) return;
        for (auto &[outcome, t] : it->second)
            std::printf("| %s | %s | %ld | %zu | %zu |\n", what.c_str(), outcome.c_str(), t.count, t.from, t.to);
    };
    row("set-up");
    for (const Function &f : kFunctions) row(f.name);
}

}  // namespace

int main(int argc, char **argv) {
    // LeakSanitizer ends the process with _exit: nothing may wait in a buffer.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int dense_steps = argc > 1 ? std::atoi(argv[1]) : 200;
    int records = argc > 2 ? std::atoi(argv[2]) : 8000;
    bool luajit = luajit_host();
    Faults faults;

    // What each function needs above the live bytes before it, unlimited.
    size_t need[kFunctionCount];
    size_t work_peak = 0, block_bytes = 0, marshal_bytes = 0;
    {
        State s(kNoLimit, records);
        if (s.setup != "ok") {
            std::printf("the set-up fails without a limit: %s\n", s.setup.c_str());
            return 1;
        }
        for (int i = 0; i < kFunctionCount; ++i) {
            std::string outcome = s.run(kFunctions[i], 0, kNoLimit / 2, faults, "unlimited");
            if (outcome != "ok") {
                std::printf("%s fails without a limit: %s\n", kFunctions[i].name, outcome.c_str());
                return 1;
            }
            need[i] = s.last_need;
            if (s.heap.peak > work_peak) work_peak = s.heap.peak;
        }
        // The sizes of the graph in both streams.
        if (luaL_dostring(s.L, "local c = Tolvane.pack(graph) local f, n = Tolvane.serialize(c) Tolvane.unpack(c) "
                               "return f, n, #Tolvane.mar_encode(mgraph)") == 0) {
            free_flat(lua_touserdata(s.L, -3));
            block_bytes = static_cast<size_t>(lua_tonumber(s.L, -2));
            marshal_bytes = static_cast<size_t>(lua_tonumber(s.L, -1));
        }
        lua_settop(s.L, 0);
        std::string fault = s.close();
        if (!fault.empty()) faults.note("unlimited", fault);
    }

    // Absolute: geometric from 1 KiB until all of the work passes, then an
    // even sweep from a little below the set-up's need to that limit.
    Table absolute;
    size_t setup_at = 0, all_at = 0, absolute_runs = 0;
    std::vector<size_t> done;
    for (size_t n = 1024; all_at == 0 && n < (size_t(1) << 36); n += n / 4 + 1) {
        bool all_ok, setup_ok;
        absolute_run(n, records, absolute, faults, &all_ok, &setup_ok);
        ++absolute_runs;
        if (setup_at == 0 && setup_ok) setup_at = n;
        if (all_ok) all_at = n;
    }
    size_t low = setup_at * 9 / 10, high = all_at;
    for (int k = 0; k <= dense_steps; ++k) {
        size_t n = low + (high - low) * static_cast<size_t>(k) / static_cast<size_t>(dense_steps);
        bool all_ok, setup_ok;
        absolute_run(n, records, absolute, faults, &all_ok, &setup_ok);
        ++absolute_runs;
    }

    // Per function: deltas 0, 16 bytes growing by a quarter, and an even
    // sweep up to a little past the function's need, in one state each.
    Table relative;
    long relative_runs = 0;
    for (int i = 0; i < kFunctionCount; ++i) {
        State s(kNoLimit, records);
        std::vector<size_t> deltas = {0};
        for (size_t d = 16; d < need[i]; d += d / 4 + 1) deltas.push_back(d);
        size_t top = need[i] + need[i] / 50 + 64;
        for (int k = 1; k <= dense_steps; ++k) deltas.push_back(top * static_cast<size_t>(k) / static_cast<size_t>(dense_steps));
        for (size_t d : deltas) {
            std::string where = std::string(kFunctions[i].name) + " at delta " + std::to_string(d);
            note(relative, kFunctions[i].name, s.run(kFunctions[i], 0, d, faults, where), d);
            ++relative_runs;
        }
        std::string fault = s.close();
        if (!fault.empty()) faults.note(std::string(kFunctions[i].name) + " sweep", fault);
    }

    std::printf("## %s, %d records\n\n", luajit ? "LuaJIT 2.1" : "PUC Lua 5.1", records);
    std::printf("The graph takes %zu bytes as a block stream and %zu bytes as a marshal string.\n\n", block_bytes,
                marshal_bytes);
    std::printf("Peak of the state with the whole work and no limit: %zu bytes. Need of each function above "
                "the live bytes before it:", work_peak);
    for (int i = 0; i < kFunctionCount; ++i) std::printf("%s %s %zu", i ? "," : "", kFunctions[i].name, need[i]);
    std::printf(".\n\n### Absolute limit N, one fresh state per N\n\n");
    std::printf("%zu limits from 1024 to %zu bytes: geometric (x1.25) from 1024 until all of the work passes, "
                "then %d even steps from %zu to %zu. Set-up first passes at N = %zu, all of the work at N = %zu.\n\n",
                absolute_runs, high, dense_steps, low, high, setup_at, all_at);
    print_table(absolute, "limit");
    std::printf("\n### Per function: limit = live bytes + delta\n\n");
    std::printf("%ld runs: for each function delta 0, 16 bytes growing by a quarter up to its need, and %d even "
                "steps up to 2 %% past its need, in one state per function.\n\n",
                relative_runs, dense_steps);
    print_table(relative, "delta");
    std::printf("\n%s\n", faults.count == 0 ? "No faults: every refusal was a clean Lua error, nothing was left behind."
                                            : "FAULTS found.");
    return faults.count == 0 ? 0 : 1;
}
