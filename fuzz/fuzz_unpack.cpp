// unpack on a chain laid out from arbitrary value bytes: no crash, and no
// block left whatever the outcome (LeakSanitizer checks after every input).
// deserialize reads the same bytes as a flat buffer and must agree with it,
// and whatever decodes re-encodes to an equal value.
#include <cstdlib>

#include "fuzz/support/fuzz_host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > BLK_STREAM_MAX - 4) return 0;
    unsigned char *flat = tlvfuzz::make_flat(data, size);
    lua_State *L = tlvfuzz::new_state();
    lua_pushlightuserdata(L, tlvfuzz::make_chain(data, size));
    lua_pushlightuserdata(L, flat);
    tlvfuzz::call_checker(L, "unpack", 2);
    lua_close(L);
    std::free(flat);
    return 0;
}
