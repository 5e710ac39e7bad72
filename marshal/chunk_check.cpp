// The counts of PUC Lua 5.1's and LuaJIT's binary chunks against the bytes
// left behind them. Each walk reads what the loader reads, in its order,
// with every width from the chunk's own header (of ints, size_t,
// instructions and numbers, or LuaJIT's flags), and keeps its place in a
// fixed array, not in C recursion. A count of items is good when the walk
// finds each of its items in the bytes: so no count the walk passes can
// make the loader allocate more than a few times the chunk's length. A chunk
// whose header it does not know is left to lua_load, which refuses it before
// it allocates by a count.
#include "chunk_check.hpp"

#include <cstdint>
#include <cstring>

namespace {

// A cursor over the chunk; `why` is the first fault met.
struct ChunkCursor {
    const unsigned char *p;
    const unsigned char *end;
    const char *why;
};

inline uint64_t chunk_left(const ChunkCursor *c) { return static_cast<uint64_t>(c->end - c->p); }

// Skips n items of `each` bytes; false, with `fault`, when fewer are left.
bool chunk_skip(ChunkCursor *c, uint64_t n, const char *fault, uint64_t each = 1) {
    if (n > chunk_left(c) / each) {
        c->why = fault;
        return false;
    }
    c->p += n * each;
    return true;
}

// ---- PUC Lua 5.1 (lundump.c) ----------------------------------------------

#define PUC_END "marshal: unexpected end in precompiled chunk"
#define PUC_BAD_INTEGER "marshal: bad integer in precompiled chunk"
#define PUC_BAD_CONSTANT "marshal: bad constant in precompiled chunk"
#define PUC_TOO_DEEP "marshal: code too deep in precompiled chunk"

constexpr unsigned char PUC_SIGNATURE[] = {0x1B, 'L', 'u', 'a'};
constexpr size_t PUC_HEADER_BYTES = 12;
constexpr unsigned char PUC_VERSION = 0x51;
constexpr unsigned char PUC_FORMAT = 0;
// The loader's own bound on nested functions (LUAI_MAXCCALLS): deeper
// chunks are refused by it in any case.
constexpr int PUC_FUNCTION_DEPTH = 200;
// The constant types of a 5.1 chunk.
constexpr unsigned char PUC_TNIL = 0;
constexpr unsigned char PUC_TBOOLEAN = 1;
constexpr unsigned char PUC_TNUMBER = 3;
constexpr unsigned char PUC_TSTRING = 4;

// The widths the header gives.
struct PucLayout {
    bool big_endian;
    unsigned int_bytes;
    unsigned size_bytes;
    unsigned instruction_bytes;
    unsigned number_bytes;
};

bool puc_unsigned(ChunkCursor *c, const PucLayout *w, unsigned bytes, uint64_t *value) {
    if (bytes > chunk_left(c)) {
        c->why = PUC_END;
        return false;
    }
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) {
        unsigned shift = 8 * (w->big_endian ? bytes - 1 - i : i);
        v |= static_cast<uint64_t>(c->p[i]) << shift;
    }
    c->p += bytes;
    *value = v;
    return true;
}

// LoadInt: an int, refused when negative.
bool puc_int(ChunkCursor *c, const PucLayout *w, uint64_t *value) {
    if (!puc_unsigned(c, w, w->int_bytes, value)) return false;
    if ((*value >> (8 * w->int_bytes - 1)) & 1) {
        c->why = PUC_BAD_INTEGER;
        return false;
    }
    return true;
}

// LoadString: a size_t, then that many bytes.
bool puc_string(ChunkCursor *c, const PucLayout *w) {
    uint64_t size;
    return puc_unsigned(c, w, w->size_bytes, &size) && chunk_skip(c, size, PUC_END);
}

// A function's source, line numbers, four bytes, code and constants, and the
// count of its nested functions.
bool puc_function_head(ChunkCursor *c, const PucLayout *w, uint64_t *functions) {
    uint64_t n;
    if (!puc_string(c, w) || !puc_int(c, w, &n) || !puc_int(c, w, &n) || !chunk_skip(c, 4, PUC_END)) return false;
    if (!puc_int(c, w, &n) || !chunk_skip(c, n, PUC_END, w->instruction_bytes)) return false;
    if (!puc_int(c, w, &n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
        if (!chunk_skip(c, 1, PUC_END)) return false;
        switch (c->p[-1]) {
        case PUC_TNIL:
            break;
        case PUC_TBOOLEAN:
            if (!chunk_skip(c, 1, PUC_END)) return false;
            break;
        case PUC_TNUMBER:
            if (!chunk_skip(c, w->number_bytes, PUC_END)) return false;
            break;
        case PUC_TSTRING:
            if (!puc_string(c, w)) return false;
            break;
        default:
            c->why = PUC_BAD_CONSTANT;
            return false;
        }
    }
    return puc_int(c, w, functions);
}

// A function's debug information: line numbers, locals, upvalue names.
bool puc_function_debug(ChunkCursor *c, const PucLayout *w) {
    uint64_t n;
    if (!puc_int(c, w, &n) || !chunk_skip(c, n, PUC_END, w->int_bytes)) return false;
    if (!puc_int(c, w, &n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t pc;
        if (!puc_string(c, w) || !puc_int(c, w, &pc) || !puc_int(c, w, &pc)) return false;
    }
    if (!puc_int(c, w, &n)) return false;
    for (uint64_t i = 0; i < n; ++i)
        if (!puc_string(c, w)) return false;
    return true;
}

const char *puc_refusal(const unsigned char *chunk, size_t size) {
    if (size < PUC_HEADER_BYTES || chunk[4] != PUC_VERSION || chunk[5] != PUC_FORMAT) return nullptr;
    PucLayout w{chunk[6] == 0, chunk[7], chunk[8], chunk[9], chunk[10]};
    bool widths_known = (w.int_bytes == 4 || w.int_bytes == 8) && (w.size_bytes == 4 || w.size_bytes == 8) &&
                        w.instruction_bytes == 4 && (w.number_bytes == 4 || w.number_bytes == 8);
    if (!widths_known || chunk[6] > 1) return nullptr;
    ChunkCursor c{chunk + PUC_HEADER_BYTES, chunk + size, nullptr};
    // For each open function, how many of its nested functions are unread.
    uint64_t unread[PUC_FUNCTION_DEPTH];
    int depth = 0;
    for (;;) {
        if (depth == PUC_FUNCTION_DEPTH) return PUC_TOO_DEEP;
        if (!puc_function_head(&c, &w, &unread[depth])) return c.why;
        ++depth;
        // Functions whose nested ones are all read end with their debug
        // information.
        while (depth > 0 && unread[depth - 1] == 0) {
            if (!puc_function_debug(&c, &w)) return c.why;
            --depth;
        }
        if (depth == 0) return nullptr;
        --unread[depth - 1];
    }
}

// ---- LuaJIT 2.x (lj_bcread.c) ---------------------------------------------

#define LJ_MALFORMED "marshal: cannot load malformed bytecode"

constexpr unsigned char LJ_SIGNATURE[] = {0x1B, 'L', 'J'};
constexpr unsigned char LJ_VERSION_FIRST = 1;
constexpr unsigned char LJ_VERSION_LAST = 2;
// Header flags: big-endian, stripped, FFI, two-slot frames.
constexpr uint32_t LJ_FLAG_STRIP = 0x02;
constexpr uint32_t LJ_FLAGS_KNOWN = 0x0F;
// A ULEB128 of at most 32 bits takes at most five bytes.
constexpr int LJ_ULEB_BYTES = 5;
// Constant tags of the GC constants and of a table's items.
constexpr uint32_t LJ_KGC_CHILD = 0;
constexpr uint32_t LJ_KGC_TABLE = 1;
constexpr uint32_t LJ_KGC_COMPLEX = 4;
constexpr uint32_t LJ_KGC_STRING = 5;
constexpr uint32_t LJ_KTAB_INT = 3;
constexpr uint32_t LJ_KTAB_NUMBER = 4;
constexpr uint32_t LJ_KTAB_STRING = 5;
// The loader adds a prototype's sizes in 32 bits: a prototype whose items
// are all there could still ask for more than that once it is over some
// 90 MB, and is refused.
constexpr uint64_t LJ_PROTO_BYTES_MAX = 0x7FFFFFFFu;
constexpr uint64_t LJ_PROTO_RECORD_BYTES = 256;

// A ULEB128 (or the 33-bit form of a number constant, whose first byte
// gives up its low bit).
bool lj_uleb(ChunkCursor *c, uint32_t *value, bool wide = false) {
    uint64_t v = 0;
    unsigned shift = 0;
    for (int i = 0; i < LJ_ULEB_BYTES; ++i) {
        if (c->p == c->end) break;
        unsigned b = *c->p++;
        if (i == 0 && wide) {
            v = (b >> 1) & 0x3F;
            shift = 6;
        } else {
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            shift += 7;
        }
        if (b < 0x80) {
            *value = static_cast<uint32_t>(v);
            return true;
        }
    }
    c->why = LJ_MALFORMED;
    return false;
}

bool lj_ulebs(ChunkCursor *c, int n) {
    uint32_t v;
    for (int i = 0; i < n; ++i)
        if (!lj_uleb(c, &v)) return false;
    return true;
}

// A constant of a table constant: nil, false, true, an integer, a number or
// a string.
bool lj_table_item(ChunkCursor *c) {
    uint32_t tag;
    if (!lj_uleb(c, &tag)) return false;
    if (tag >= LJ_KTAB_STRING) return chunk_skip(c, tag - LJ_KTAB_STRING, LJ_MALFORMED);
    if (tag == LJ_KTAB_INT) return lj_ulebs(c, 1);
    if (tag == LJ_KTAB_NUMBER) return lj_ulebs(c, 2);
    return true;
}

bool lj_gc_constant(ChunkCursor *c) {
    uint32_t tag;
    if (!lj_uleb(c, &tag)) return false;
    if (tag >= LJ_KGC_STRING) return chunk_skip(c, tag - LJ_KGC_STRING, LJ_MALFORMED);
    if (tag == LJ_KGC_CHILD) return true;
    if (tag == LJ_KGC_COMPLEX) return lj_ulebs(c, 4);
    if (tag != LJ_KGC_TABLE) return lj_ulebs(c, 2);  // a 64-bit integer
    uint32_t array, hash;
    if (!lj_uleb(c, &array) || !lj_uleb(c, &hash)) return false;
    for (uint64_t i = 0; i < array + 2 * static_cast<uint64_t>(hash); ++i)
        if (!lj_table_item(c)) return false;
    return true;
}

// The sizes of a prototype's header against the rest of it, then its
// constants.
bool lj_proto_body(ChunkCursor *c, bool stripped) {
    if (!chunk_skip(c, 4, LJ_MALFORMED)) return false;
    unsigned upvalues = c->p[-1];
    uint32_t gc_constants, numbers, instructions, debug = 0, line;
    if (!lj_uleb(c, &gc_constants) || !lj_uleb(c, &numbers) || !lj_uleb(c, &instructions)) return false;
    if (!stripped && !lj_uleb(c, &debug)) return false;
    if (debug != 0 && (!lj_uleb(c, &line) || !lj_uleb(c, &line))) return false;
    uint64_t asked = LJ_PROTO_RECORD_BYTES + 4 * (static_cast<uint64_t>(instructions) + 1) +
                     8 * (static_cast<uint64_t>(gc_constants) + numbers) + 2 * upvalues + debug;
    if (asked > LJ_PROTO_BYTES_MAX) {
        c->why = LJ_MALFORMED;
        return false;
    }
    if (!chunk_skip(c, instructions, LJ_MALFORMED, 4) || !chunk_skip(c, upvalues, LJ_MALFORMED, 2)) return false;
    for (uint32_t i = 0; i < gc_constants; ++i)
        if (!lj_gc_constant(c)) return false;
    uint32_t v;
    for (uint32_t i = 0; i < numbers; ++i) {
        bool two_parts = c->p < c->end && (*c->p & 1) != 0;
        if (!lj_uleb(c, &v, true) || (two_parts && !lj_uleb(c, &v))) return false;
    }
    return chunk_skip(c, debug, LJ_MALFORMED);
}

const char *lj_refusal(const unsigned char *chunk, size_t size) {
    if (size < sizeof LJ_SIGNATURE + 1 || chunk[3] < LJ_VERSION_FIRST || chunk[3] > LJ_VERSION_LAST) return nullptr;
    ChunkCursor c{chunk + sizeof LJ_SIGNATURE + 1, chunk + size, nullptr};
    uint32_t flags, length;
    if (!lj_uleb(&c, &flags)) return c.why;
    if ((flags & ~LJ_FLAGS_KNOWN) != 0) return nullptr;
    bool stripped = (flags & LJ_FLAG_STRIP) != 0;
    if (!stripped && (!lj_uleb(&c, &length) || !chunk_skip(&c, length, LJ_MALFORMED))) return c.why;
    for (;;) {
        if (!lj_uleb(&c, &length)) return c.why;
        if (length == 0) return nullptr;
        if (length > chunk_left(&c)) return LJ_MALFORMED;
        ChunkCursor proto{c.p, c.p + length, nullptr};
        if (!lj_proto_body(&proto, stripped)) return proto.why;
        c.p += length;
    }
}

}  // namespace

const char *mar_chunk_refusal(const unsigned char *chunk, size_t size) {
    if (size >= sizeof PUC_SIGNATURE && std::memcmp(chunk, PUC_SIGNATURE, sizeof PUC_SIGNATURE) == 0)
        return puc_refusal(chunk, size);
    if (size >= sizeof LJ_SIGNATURE && std::memcmp(chunk, LJ_SIGNATURE, sizeof LJ_SIGNATURE) == 0)
        return lj_refusal(chunk, size);
    return nullptr;
}
