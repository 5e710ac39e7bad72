// deserialize on a flat buffer of arbitrary value bytes with a matching
// length word: no crash, no leak, only the decoder's own errors, the buffer
// left as it was, and whatever decodes re-encodes to an equal value.
#include <cstdlib>
#include <cstring>

#include "fuzz/support/fuzz_host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > BLK_STREAM_MAX - 4) return 0;
    unsigned char *flat = tlvfuzz::make_flat(data, size);
    lua_State *L = tlvfuzz::new_state();
    lua_pushlightuserdata(L, flat);
    tlvfuzz::call_checker(L, "deserialize", 1);
    lua_close(L);
    if (size > 0 && std::memcmp(flat + 4, data, size) != 0) std::abort();
    std::free(flat);
    return 0;
}
