// A host program that embeds Lua 5.1 and uses Tolvane the way an application
// does: a script packs values into a block stream, the host takes the flat
// buffer's bytes as if sending them over a wire, and a second, independent
// Lua state decodes them once their length word matches the count received;
// then a marshal string goes through a file into a
// third state. Every Lua call runs under lua_pcall, so a Lua error never
// crosses a C++ frame.
//
//   tolvane_host [--cpath PATTERN] [--out DIR]
//
// --cpath sets package.cpath for finding Tolvane.so (by default the build
// directory comes first); --out keeps the files it writes (values.blk, the
// flat buffer's bytes, and graph.mar, the marshal string) in DIR.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "lua.hpp"
#include "tolvane.h"

#ifndef TOLVANE_MODULE_DIR
#define TOLVANE_MODULE_DIR "."
#endif

namespace {

// Canonical text of a value, the same in every state: tables with their keys
// sorted, so that sender and receiver can compare what they hold.
const char kDescribe[] = R"lua(
function describe(v)
  if type(v) == "string" then return string.format("%q", v) end
  if type(v) ~= "table" then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b)
    if type(a) ~= type(b) then return type(a) < type(b) end
    return a < b
  end)
  local parts = {}
  for _, k in ipairs(keys) do
    parts[#parts + 1] = "[" .. describe(k) .. "]=" .. describe(v[k])
  end
  return "{" .. table.concat(parts, ",") .. "}"
end

function describe_all(...)
  local parts = {}
  for i = 1, select("#", ...) do parts[i] = describe((select(i, ...))) end
  return table.concat(parts, ", ")
end
)lua";

// State A: packs a header, appends a record, flattens the chain for the host.
const char kSender[] = R"lua(
local Tolvane = require "Tolvane"
local record = {
  player = "Ada", gold = 1234567, ratio = 0.75,
  items = {"sword", {name = "potion", count = 3}}, flags = {true, false},
}
local chain = Tolvane.pack("inventory", 1)
Tolvane.append(chain, record, -7, 2^40)
local flat, length = Tolvane.serialize(chain)
local description = describe_all("inventory", 1, record, -7, 2^40)
print("sender: packed " .. description)
-- The chain has served its purpose; unpack consumes (and releases) it.
assert(describe_all(Tolvane.unpack(chain)) == description, "unpack differs")
return flat, length, description
)lua";

// State B: decodes the received bytes and checks them against the sender's text.
const char kReceiver[] = R"lua(
local Tolvane = require "Tolvane"
local flat, expected = ...
local got = describe_all(Tolvane.deserialize(flat))
print("receiver: deserialize gives " .. got)
assert(got == expected, "the receiver's values differ from the sender's")
-- The buffer stays with its owner and decodes again.
assert(describe_all(Tolvane.deserialize(flat)) == expected, "a second deserialize differs")
return true
)lua";

// State C: a graph with a cycle, a shared part and a closure, into a string.
const char kMarshalWriter[] = R"lua(
local Tolvane = require "Tolvane"
local function counter(n)
  return function() n = n + 1 return n end
end
local shared = {"shared", 2}
local graph = {name = "graph", next_id = counter(100), left = shared, right = shared}
graph.self = graph
print("writer: graph.next_id() gives " .. graph.next_id())
return Tolvane.mar_encode(graph)
)lua";

// State D: reads the graph back; the cycle, the sharing and the closure's
// upvalue survive.
const char kMarshalReader[] = R"lua(
local Tolvane = require "Tolvane"
local bytes = ...
local graph = Tolvane.mar_decode(bytes)
assert(graph.self == graph, "the cycle is not closed")
assert(graph.left == graph.right, "the shared table is no longer shared")
assert(graph.left[1] == "shared" and graph.left[2] == 2, "the shared table lost its contents")
local id = graph.next_id()
print("reader: " .. graph.name .. ".next_id() gives " .. id .. ", self and sharing intact")
assert(id == 102, "the closure's upvalue did not survive")
return true
)lua";

// Runs code with the nargs values on top of the stack as its arguments.
bool run(lua_State *L, const char *name, const char *code, int nargs, int nresults) {
    if (luaL_loadbuffer(L, code, std::strlen(code), name) != 0) {
        std::fprintf(stderr, "host: %s does not load: %s\n", name, lua_tostring(L, -1));
        return false;
    }
    lua_insert(L, -(nargs + 1));
    if (lua_pcall(L, nargs, nresults, 0) != 0) {
        const char *message = lua_tostring(L, -1);
        std::fprintf(stderr, "host: %s failed: %s\n", name, message ? message : "(no message)");
        return false;
    }
    return true;
}

// A fresh state with the standard libraries, describe(), and Tolvane loaded
// through require, as an application's own state would have it.
lua_State *open_state(const std::string &cpath) {
    lua_State *L = luaL_newstate();
    if (L == nullptr) {
        std::fprintf(stderr, "host: no memory for a Lua state\n");
        return nullptr;
    }
    luaL_openlibs(L);
    lua_getglobal(L, "package");
    lua_pushstring(L, cpath.c_str());
    lua_setfield(L, -2, "cpath");
    lua_pop(L, 1);
    if (!run(L, "=describe", kDescribe, 0, 0) || !run(L, "=require", "return require 'Tolvane'", 0, 0)) {
        lua_close(L);
        return nullptr;
    }
    return L;
}

void print_hex(const char *what, const unsigned char *p, size_t n) {
    std::printf("%s (%zu bytes):", what, n);
    size_t shown = n < 24 ? n : 24;
    for (size_t i = 0; i < shown; ++i) std::printf(" %02x", p[i]);
    std::printf("%s\n", shown < n ? " ..." : "");
}

// The files go to --out under plain names, else to the temporary directory
// under names of this process's own.
std::string file_in(const std::string &dir, bool keep, const char *name) {
    if (keep) return dir + "/" + name;
    return dir + "/tolvane-host-" + std::to_string(static_cast<long>(getpid())) + "-" + name;
}

bool write_file(const std::string &path, const void *bytes, size_t n) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "host: cannot write %s\n", path.c_str());
        return false;
    }
    bool ok = std::fwrite(bytes, 1, n, f) == n;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) std::fprintf(stderr, "host: writing %s failed\n", path.c_str());
    return ok;
}

bool read_file(const std::string &path, std::vector<char> *bytes) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "host: cannot read %s\n", path.c_str());
        return false;
    }
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes->insert(bytes->end(), chunk, chunk + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// The block stream between two states; false on any failure.
bool block_stream_demo(const std::string &cpath, const std::string &out_dir, bool keep) {
    std::printf("== block stream: state A packs, the host carries the bytes, state B decodes\n");
    lua_State *A = open_state(cpath);
    if (A == nullptr) return false;
    if (!run(A, "=sender", kSender, 0, 3)) {
        lua_close(A);
        return false;
    }
    auto *flat = static_cast<unsigned char *>(lua_touserdata(A, -3));
    lua_Integer length = lua_tointeger(A, -2);
    std::string expected = lua_tostring(A, -1);
    lua_close(A);  // the flat buffer is the host's and outlives state A

    // The length word, read byte by byte: the same on any machine.
    uint32_t word = tolvane_length_word(flat);
    std::printf("host: serialize returned a flat buffer of %ld bytes; its length word says %u\n",
                static_cast<long>(length), word);
    if (static_cast<lua_Integer>(word) != length) {
        std::fprintf(stderr, "host: the length word and the returned length differ\n");
        tolvane_flat_free(flat);
        return false;
    }
    std::vector<unsigned char> wire(flat, flat + word);
    tolvane_flat_free(flat);  // the host owns the flat buffer: Tolvane never frees it
    std::printf("host: copied it onto the wire and freed it with free()\n");
    print_hex("wire", wire.data(), wire.size());
    if (keep) {
        std::string path = file_in(out_dir, keep, "values.blk");
        if (!write_file(path, wire.data(), wire.size())) return false;
        std::printf("host: wrote the bytes to %s\n", path.c_str());
    }

    // A delivery that lost its last byte never reaches a Lua state.
    if (tolvane_flat_is_whole(wire.data(), wire.size() - 1)) {
        std::fprintf(stderr, "host: a delivery cut short passed the length check\n");
        return false;
    }
    std::printf("host: refused a delivery of %zu bytes: its length word says %u\n", wire.size() - 1,
                tolvane_length_word(wire.data()));

    // The receiving side: its own buffer, its own state, nothing shared.
    size_t count = wire.size();
    auto *received = static_cast<unsigned char *>(std::malloc(count));
    if (received == nullptr) {
        std::fprintf(stderr, "host: no memory for the received bytes\n");
        return false;
    }
    std::memcpy(received, wire.data(), count);
    if (!tolvane_flat_is_whole(received, count)) {
        std::fprintf(stderr, "host: refused %zu received bytes: the length word does not match\n", count);
        std::free(received);
        return false;
    }
    std::printf("host: received %zu bytes, as the length word says; state B decodes them\n", count);
    lua_State *B = open_state(cpath);
    if (B == nullptr) {
        std::free(received);
        return false;
    }
    lua_pushlightuserdata(B, received);
    lua_pushlstring(B, expected.data(), expected.size());
    bool got = run(B, "=receiver", kReceiver, 2, 1);
    lua_close(B);
    std::free(received);
    if (got) std::printf("host: state B holds the same values; freed the received buffer\n");
    return got;
}

// The marshal stream through a file, into a new state.
bool marshal_demo(const std::string &cpath, const std::string &out_dir, bool keep) {
    std::printf("== marshal stream: state C encodes a graph to a file, state D reads it back\n");
    lua_State *C = open_state(cpath);
    if (C == nullptr) return false;
    if (!run(C, "=marshal writer", kMarshalWriter, 0, 1)) {
        lua_close(C);
        return false;
    }
    size_t n = 0;
    const char *bytes = lua_tolstring(C, -1, &n);
    std::string path = file_in(out_dir, keep, "graph.mar");
    bool ok = write_file(path, bytes, n);
    print_hex("marshal string", reinterpret_cast<const unsigned char *>(bytes), n);
    lua_close(C);
    if (!ok) return false;
    std::printf("host: wrote it to %s\n", keep ? path.c_str() : "a file");

    std::vector<char> back;
    if (!read_file(path, &back)) return false;
    if (!keep) std::remove(path.c_str());
    lua_State *D = open_state(cpath);
    if (D == nullptr) return false;
    lua_pushlstring(D, back.data(), back.size());
    bool read = run(D, "=marshal reader", kMarshalReader, 1, 1);
    lua_close(D);
    return read;
}

}  // namespace

int main(int argc, char **argv) {
    std::string cpath = TOLVANE_MODULE_DIR "/?.so;./?.so";
    std::string out_dir;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cpath") == 0 && i + 1 < argc) {
            cpath = argv[++i];
        } else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            out_dir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--cpath PATTERN] [--out DIR]\n", argv[0]);
            return 2;
        }
    }
    bool keep = !out_dir.empty();
    if (keep) {
        mkdir(out_dir.c_str(), 0777);  // an existing directory is fine too
    } else {
        const char *tmp = std::getenv("TMPDIR");
        out_dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }

    bool ok = block_stream_demo(cpath, out_dir, keep);
    ok = marshal_demo(cpath, out_dir, keep) && ok;
    if (!ok) {
        std::printf("host: FAILED\n");
        return 1;
    }
    std::printf("host: all round trips exact\n");
    return 0;
}
