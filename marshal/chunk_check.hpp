// A function's chunk, checked before lua_load sees it. The loaders allocate
// by the counts a chunk gives (PUC Lua 5.1 clears what it allocates), so one
// damaged count could ask for gigabytes. Every count of a chunk is bounded
// by the bytes left behind it, and the module knows the chunk's length: a
// count that does not fit is refused here, with the loader's kind of
// message, before anything is allocated. A chunk of another kind (source
// text, a header from another interpreter) is left to lua_load, which
// refuses or loads it before it allocates by a count.
#pragma once

#include <cstddef>

// Why the chunk cannot be loaded, as its loader would say it for the chunk
// name "=marshal" (the loader's message in full), or NULL when every count
// fits: PUC Lua 5.1's "marshal: unexpected end in precompiled chunk" and its
// kin, or LuaJIT's "marshal: cannot load malformed bytecode".
const char *mar_chunk_refusal(const unsigned char *chunk, size_t size);
