// Writes the seed corpus of a fuzz target: make_seeds <name> <directory>.
// The block stream targets (deserialize, unpack) are seeded with the value
// bytes that pack writes for real values; a target without seeds here gets
// none, which is not an error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/mar_decode_seeds.hpp"
#include "fuzz/support/fuzz_host.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/lua_host.hpp"

namespace {

// Lua argument lists for pack; `list` and `nest` are defined below.
const char *const kBlockSeeds[] = {
    "nil, true, false",
    "0, 1, 255, 256, 65535, 65536, -1, -2147483648, 2147483647",
    "0.5, -0.25, 2147483648, 1/0, -1/0, 0/0",
    "'', 'hi', 'a\\0b', string.rep('x', 31), string.rep('y', 32)",
    "string.rep('z', 300)",
    "{}, {1, 2, 3}, {x = 1}",
    "{1, nil, 3, n = 3, [0] = 0, [-1] = -1, [0.5] = 'h', ['1'] = 's'}",
    "{[{1, 2}] = 'pair', [true] = false, nested = {a = {b = {c = 'd'}}}}",
    "list(30), list(31)",
    "list(300)",
    "nest(33)",
    "nest(8, {'leaf', k = 'v'}), 'after', 7",
};

const char kHelpers[] = R"lua(
function list(n) local t = {} for i = 1, n do t[i] = i end return t end
function nest(levels, inner) local t = inner or {} for _ = 2, levels do t = {t} end return t end
)lua";

int write_block_seeds(const char *directory) {
    tlvsupport::HostOptions options;
    options.module = luaopen_Tolvane;
    tlvsupport::LuaHost host(options);
    lua_State *L = host.L;
    if (L == nullptr || luaL_dostring(L, kHelpers) != 0) return 1;
    int count = 0;
    for (const char *args : kBlockSeeds) {
        // unpack releases the chain once its flat copy is made.
        std::string code = std::string("local chain = Tolvane.pack(") + args +
                           ") local flat, length = Tolvane.serialize(chain) Tolvane.unpack(chain) return flat, length";
        if (luaL_dostring(L, code.c_str()) != 0) {
            std::fprintf(stderr, "make_seeds: %s: %s\n", args, lua_tostring(L, -1));
            return 1;
        }
        auto *flat = static_cast<unsigned char *>(lua_touserdata(L, -2));
        uint32_t length = tlvsupport::le_u32(flat);
        std::string path = std::string(directory) + "/seed_" + std::to_string(++count);
        FILE *out = std::fopen(path.c_str(), "wb");
        if (out == nullptr || std::fwrite(flat + 4, 1, length - 4, out) != length - 4 || std::fclose(out) != 0) {
            std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
            return 1;
        }
        std::free(flat);
        lua_settop(L, 0);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_seeds <target name> <directory>\n");
        return 2;
    }
    if (std::strcmp(argv[1], "deserialize") == 0 || std::strcmp(argv[1], "unpack") == 0)
        return write_block_seeds(argv[2]);
    if (std::strcmp(argv[1], "mar_decode") == 0) return tlvfuzz::write_mar_decode_seeds(argv[2]);
    return 0;
}
