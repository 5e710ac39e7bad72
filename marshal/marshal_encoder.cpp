// Marshal stream encoder: mar_encode.
//
// The whole encoding goes into one growing buffer. A body or chunk needs its
// size in front of it, so a 4-byte field is reserved, the bytes are written
// behind it and the size is filled in afterwards: every byte is copied once,
// whatever its depth, and nothing but the result buffer is ever allocated.
//
// The first 128 bytes go to storage in mar_encode's frame, so a small value
// costs no allocation. A larger one moves to the C heap, owned by a userdata
// with a __gc: an error raised in the middle, by the encoder, by a __persist
// hook or by the runtime, unwinds past it and leaves the block to the
// collector; the normal path frees the block at once.
#include <cstdarg>
#include <cstring>

#include "../module/functions.hpp"
#include "../module/heap.hpp"
#include "../module/little_endian.hpp"
#include "marshal_encoder.hpp"

void mar_buffer_init(MarshalBuffer *buffer, unsigned char *storage, size_t capacity) {
    buffer->capacity = capacity;
    buffer->length = 0;
    buffer->data = storage;
    buffer->status = MAR_BUFFER_OK;
    buffer->heap = false;
}

namespace {

// The first growth moves the bytes from the user's storage to a heap block.
// A failed realloc leaves the old block in place, still the buffer's own.
bool mar_buffer_resize(MarshalBuffer *buffer, size_t c) {
    unsigned char *block;
    if (buffer->heap) {
        block = static_cast<unsigned char *>(tlv::heap_realloc(buffer->data, c));
    } else {
        block = static_cast<unsigned char *>(tlv::heap_malloc(c));
        if (block != nullptr && buffer->length > 0) std::memcpy(block, buffer->data, buffer->length);
    }
    if (block == nullptr) {
        buffer->status = MAR_BUFFER_NO_MEMORY;
        return false;
    }
    buffer->data = block;
    buffer->capacity = c;
    buffer->heap = true;
    return true;
}

}  // namespace

bool mar_buffer_grow(MarshalBuffer *buffer, size_t n) {
    if (buffer->capacity - buffer->length >= n) return true;
    size_t c = buffer->capacity > 0 ? buffer->capacity * 2 : MAR_BUFFER_INITIAL;
    // c - length is the free room; doubling stops once it is strictly larger.
    while (c - buffer->length <= n) {
        if (c > SIZE_MAX / 2) {
            buffer->status = MAR_BUFFER_NO_MEMORY;
            return false;
        }
        c *= 2;
    }
    return mar_buffer_resize(buffer, c);
}

int mar_buffer_append(lua_State *, const void *bytes, size_t n, void *ud) {
    auto *buffer = static_cast<MarshalBuffer *>(ud);
    if (static_cast<uint64_t>(n) > mar_field_max()) {
        buffer->status = MAR_BUFFER_TOO_LONG;
        return 1;
    }
    if (!mar_buffer_grow(buffer, n)) return 1;
    if (n > 0) std::memcpy(buffer->data + buffer->length, bytes, n);
    buffer->length += n;
    return 0;
}

bool mar_buffer_open_field(MarshalBuffer *buffer, size_t *at) {
    if (!mar_buffer_grow(buffer, 4)) return false;
    *at = buffer->length;
    buffer->length += 4;
    return true;
}

bool mar_buffer_close_field(MarshalBuffer *buffer, size_t at) {
    size_t n = buffer->length - at - 4;
    if (static_cast<uint64_t>(n) > mar_field_max()) {
        buffer->status = MAR_BUFFER_TOO_LONG;
        return false;
    }
    tlv::le_store_u32(buffer->data + at, static_cast<uint32_t>(n));
    return true;
}

void mar_buffer_free(MarshalBuffer *buffer) {
    if (buffer->heap) tlv::heap_free(buffer->data);
    buffer->data = nullptr;
    buffer->capacity = 0;
    buffer->length = 0;
    buffer->heap = false;
}

namespace {

// Room for one level of nesting: the key and value of the walk, the copy of
// the value below, and what a lookup, registration or hook call pushes.
constexpr int MAR_LEVEL_SLOTS = 8;

// The one way the encoder raises: everything it holds is either in this
// frame's storage or owned by the holder, so it can raise at any point.
[[noreturn]] void mar_encode_fail(lua_State *L, const char *format, ...) {
    va_list args;
    va_start(args, format);
    lua_pushvfstring(L, format, args);
    va_end(args);
    luaL_where(L, 1);
    lua_insert(L, -2);
    lua_concat(L, 2);
    lua_error(L);
    __builtin_unreachable();
}

[[noreturn]] void mar_buffer_failed(lua_State *L, MarshalEncoder *E) {
    if (E->buffer->status == MAR_BUFFER_TOO_LONG) mar_encode_fail(L, "buffer too long");
    mar_encode_fail(L, "Out of memory!");
}

int mar_holder_gc(lua_State *L) {
    mar_buffer_free(static_cast<MarshalBuffer *>(lua_touserdata(L, 1)));
    return 0;
}

// Moves the buffer record into a userdata whose __gc frees its heap block,
// kept alive in the holder slot for the rest of the encoding. Done before the
// first heap block exists, so that the block always has an owner.
void mar_adopt(lua_State *L, MarshalEncoder *E) {
    if (E->buffer != &E->start) return;
    auto *held = static_cast<MarshalBuffer *>(lua_newuserdata(L, sizeof(MarshalBuffer)));
    *held = E->start;
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, mar_holder_gc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_replace(L, MAR_HOLDER_SLOT);
    E->buffer = held;
}

__attribute__((noinline)) void mar_grow(lua_State *L, MarshalEncoder *E, size_t n) {
    mar_adopt(L, E);
    if (!mar_buffer_grow(E->buffer, n)) mar_buffer_failed(L, E);
}

inline void mar_put(lua_State *L, MarshalEncoder *E, const unsigned char *bytes, size_t n) {
    MarshalBuffer *b = E->buffer;
    if (b->capacity - b->length < n) {
        mar_grow(L, E, n);
        b = E->buffer;
    }
    std::memcpy(b->data + b->length, bytes, n);
    b->length += n;
}

// Short strings, the common keys and values, are copied without a call.
inline void mar_copy(unsigned char *to, const char *from, size_t n) {
    if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
        for (size_t i = 0; i < n; ++i) to[i] = static_cast<unsigned char>(from[i]);
    }
}

inline void mar_put_byte(lua_State *L, MarshalEncoder *E, unsigned char byte) { mar_put(L, E, &byte, 1); }

inline void mar_put_u32(lua_State *L, MarshalEncoder *E, uint32_t v) {
    unsigned char field[4];
    tlv::le_store_u32(field, v);
    mar_put(L, E, field, 4);
}

// The buffer's field operations, inlined: the encoder runs them once a body.
inline size_t mar_open_field(lua_State *L, MarshalEncoder *E) {
    MarshalBuffer *b = E->buffer;
    if (b->capacity - b->length < 4) {
        mar_grow(L, E, 4);
        b = E->buffer;
    }
    size_t at = b->length;
    b->length += 4;
    return at;
}

inline void mar_close_field(lua_State *L, MarshalEncoder *E, size_t at) {
    MarshalBuffer *b = E->buffer;
    size_t n = b->length - at - 4;
    if (static_cast<uint64_t>(n) > mar_field_max()) {
        b->status = MAR_BUFFER_TOO_LONG;
        mar_buffer_failed(L, E);
    }
    tlv::le_store_u32(b->data + at, static_cast<uint32_t>(n));
}

void mar_encode_object(lua_State *L, MarshalEncoder *E, int index, int t);

// Appends the value at index; the stack is left as it was found. Inlined in
// the walk: the scalars, most values, then cost no call of their own.
__attribute__((always_inline)) inline void mar_encode_value(lua_State *L, MarshalEncoder *E, int index) {
    int t = lua_type(L, index);
    switch (t) {
    case LUA_TNIL:
        mar_put_byte(L, E, static_cast<unsigned char>(t));
        return;
    case LUA_TBOOLEAN: {
        unsigned char field[2] = {static_cast<unsigned char>(t),
                                  static_cast<unsigned char>(lua_toboolean(L, index) ? 1 : 0)};
        mar_put(L, E, field, 2);
        return;
    }
    case LUA_TNUMBER: {
        unsigned char field[9];
        field[0] = static_cast<unsigned char>(t);
        tlv::le_store_double(field + 1, static_cast<double>(lua_tonumber(L, index)));
        mar_put(L, E, field, 9);
        return;
    }
    case LUA_TSTRING: {
        size_t len;
        const char *bytes = lua_tolstring(L, index, &len);
        MarshalBuffer *b = E->buffer;
        // With room for the whole field already there, it is written in one
        // step; otherwise piece by piece, growing as needed.
        size_t room = b->capacity - b->length;
        if (room >= 5 && len <= room - 5 && static_cast<uint64_t>(len) <= mar_field_max()) {
            unsigned char *at = b->data + b->length;
            at[0] = static_cast<unsigned char>(t);
            tlv::le_store_u32(at + 1, static_cast<uint32_t>(len));
            mar_copy(at + 5, bytes, len);
            b->length += 5 + len;
            return;
        }
        mar_put_byte(L, E, static_cast<unsigned char>(t));
        if (static_cast<uint64_t>(len) > mar_field_max()) mar_encode_fail(L, "buffer too long");
        mar_put_u32(L, E, static_cast<uint32_t>(len));
        mar_put(L, E, reinterpret_cast<const unsigned char *>(bytes), len);
        return;
    }
    case LUA_TTABLE:
    case LUA_TFUNCTION:
    case LUA_TUSERDATA:
        mar_encode_object(L, E, index, t);
        return;
    default:
        // Light userdata and threads: refused before any lookup.
        mar_encode_fail(L, "invalid value type (%s)", lua_typename(L, t));
    }
}

// The body of the table on top of the stack: its pairs in lua_next order.
void mar_encode_body(lua_State *L, MarshalEncoder *E) {
    if (E->depth >= MAR_ENCODE_DEPTH_LIMIT)
        mar_encode_fail(L, "value too deep to encode (current limit is %d levels)", MAR_ENCODE_DEPTH_LIMIT);
    if (!lua_checkstack(L, MAR_LEVEL_SLOTS))
        mar_encode_fail(L, "stack overflow (cannot grow the Lua stack to encode)");
    ++E->depth;
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        mar_encode_value(L, E, -2);
        mar_encode_value(L, E, -1);
        lua_settop(L, -2);
    }
    --E->depth;
}

// A size field, then the body of the table on top of the stack.
void mar_encode_sized_body(lua_State *L, MarshalEncoder *E) {
    size_t at = mar_open_field(L, E);
    mar_encode_body(L, E);
    mar_close_field(L, E, at);
}

constexpr size_t MAR_REFERENCES_INITIAL = 8;

inline size_t mar_reference_hash(const void *object) {
    uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object) >> 3);
    return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> 32);
}

// The reference number of the object, 0 when it was never registered.
inline uint32_t mar_reference_find(const MarshalEncoder *E, const void *object) {
    if (E->references == nullptr) return 0;
    size_t i = mar_reference_hash(object) & E->reference_mask;
    for (;;) {
        const MarReference &r = E->references[i];
        if (r.object == object) return r.number;
        if (r.object == nullptr) return 0;
        i = (i + 1) & E->reference_mask;
    }
}

// Sets the object's number, over any it had (a constant listed twice keeps
// its last place).
void mar_reference_store(MarshalEncoder *E, const void *object, uint32_t number) {
    size_t i = mar_reference_hash(object) & E->reference_mask;
    while (E->references[i].object != nullptr && E->references[i].object != object)
        i = (i + 1) & E->reference_mask;
    if (E->references[i].object == nullptr) ++E->reference_count;
    E->references[i].object = object;
    E->references[i].number = number;
}

// A new, empty table of `entries` (a power of 2) in a userdata that replaces
// the old one at index 0 of the anchor table; the old entries move over.
__attribute__((noinline)) void mar_references_resize(lua_State *L, MarshalEncoder *E, size_t entries) {
    if (entries > SIZE_MAX / 2 / sizeof(MarReference)) mar_encode_fail(L, "Out of memory!");
    if (E->references == nullptr) {
        // The anchor table, made with the first object, with room for a few.
        lua_createtable(L, static_cast<int>(MAR_REFERENCES_INITIAL / 2), 1);
        lua_replace(L, 3);
    }
    auto *table = static_cast<MarReference *>(lua_newuserdata(L, entries * sizeof(MarReference)));
    std::memset(table, 0, entries * sizeof(MarReference));
    MarReference *old = E->references;
    size_t old_entries = old != nullptr ? E->reference_mask + 1 : 0;
    E->references = table;
    E->reference_mask = entries - 1;
    E->reference_count = 0;
    for (size_t i = 0; i < old_entries; ++i)
        if (old[i].object != nullptr) mar_reference_store(E, old[i].object, old[i].number);
    // Until this store the old userdata is still anchored, the new one on
    // the stack.
    lua_rawseti(L, 3, 0);
}

// The object at index, whose address is `object`, takes the number: kept at
// most half full, and the object anchored by its number. The table is only
// made for the first object, so that a scalar costs no more than it did.
void mar_reference_add(lua_State *L, MarshalEncoder *E, int index, const void *object, uint32_t number) {
    if ((E->reference_count + 1) * 2 > E->reference_mask + 1)
        mar_references_resize(L, E, E->references != nullptr ? (E->reference_mask + 1) * 2 : MAR_REFERENCES_INITIAL);
    mar_reference_store(E, object, number);
    lua_pushvalue(L, index);
    lua_rawseti(L, 3, static_cast<int>(number));
}

// The object on top, at address `object`, takes the next reference number.
void mar_register(lua_State *L, MarshalEncoder *E, const void *object) {
    mar_reference_add(L, E, -1, object, E->next);
    ++E->next;
}

// A table, function or userdata met before, or listed as a constant, is
// written as its reference number.
bool mar_encode_reference(lua_State *L, MarshalEncoder *E, const void *object) {
    uint32_t number = mar_reference_find(E, object);
    if (number == 0) return false;
    unsigned char field[5];
    field[0] = MAR_REFERENCE;
    tlv::le_store_u32(field + 1, number);
    mar_put(L, E, field, 5);
    return true;
}

// The object sits below its __persist field, which the hook call consumes. The
// hook gives the function that rebuilds the object; that function alone goes
// out, in a wrapper table {f}.
void mar_encode_persisted(lua_State *L, MarshalEncoder *E, const void *object) {
    // Registered first: the hook's function may refer back to the object.
    mar_reference_add(L, E, -2, object, E->next);
    ++E->next;
    lua_pushvalue(L, -2);
    lua_call(L, 1, 1);
    if (lua_type(L, -1) != LUA_TFUNCTION) mar_encode_fail(L, "__persist must return a function");
    lua_createtable(L, 0, 0);
    lua_insert(L, -2);
    lua_rawseti(L, -2, 1);
    mar_put_byte(L, E, MAR_PERSISTED);
    mar_encode_sized_body(L, E);
    lua_settop(L, -2);
}

// Kept out of the recursion so the lua_Debug record does not sit in every
// level's frame. Returns the function's upvalue count; refuses C functions.
__attribute__((noinline)) int mar_lua_function_upvalues(lua_State *L) {
    lua_Debug ar;
    lua_pushvalue(L, -1);
    lua_getinfo(L, ">nuS", &ar);
    if (std::strcmp(ar.what, "C") == 0) mar_encode_fail(L, "attempt to persist a C function '%s'", ar.name);
    return ar.nups;
}

// The chunk is written by lua_dump straight into the buffer. The writer never
// raises nor touches the Lua state (LuaJIT runs it under a protected call of
// its own): it stops the dump and the failure is raised here. So the holder
// is made before the dump starts, for whatever heap block the writer takes.
void mar_encode_chunk(lua_State *L, MarshalEncoder *E) {
    size_t at = mar_open_field(L, E);
    mar_adopt(L, E);
    int top = lua_gettop(L);
    int status = lua_dump(L, mar_buffer_append, E->buffer);
    if (E->buffer->status != MAR_BUFFER_OK) {
        lua_settop(L, top);
        mar_buffer_failed(L, E);
    }
    if (status != 0) {
        // LuaJIT leaves the error of a dump that failed inside on the stack.
        if (lua_gettop(L) > top) lua_error(L);
        mar_encode_fail(L, "unable to dump the function");
    }
    lua_settop(L, top);
    mar_close_field(L, E, at);
}

void mar_encode_function(lua_State *L, MarshalEncoder *E, const void *object) {
    int nups = mar_lua_function_upvalues(L);
    mar_register(L, E, object);
    mar_put_byte(L, E, MAR_INLINE);
    mar_encode_chunk(L, E);
    lua_createtable(L, 0, 0);
    for (int i = 1; i <= nups; ++i) {
        // Nothing comes back for a function whose chunk had its debug
        // information stripped; those upvalues are not written.
        if (lua_getupvalue(L, -2, i) != nullptr) lua_rawseti(L, -2, i);
    }
    mar_encode_sized_body(L, E);
    lua_settop(L, -2);
}

void mar_encode_table(lua_State *L, MarshalEncoder *E, const void *object) {
    // Most tables have no metatable: one cheap call settles it. Otherwise the
    // same raw lookup as luaL_getmetafield, leaving the field above the table.
    if (lua_getmetatable(L, -1)) {
        lua_pushliteral(L, "__persist");
        lua_rawget(L, -2);
        if (lua_type(L, -1) != LUA_TNIL) {
            lua_remove(L, -2);
            mar_encode_persisted(L, E, object);
            return;
        }
        lua_settop(L, -3);
    }
    mar_register(L, E, object);
    mar_put_byte(L, E, MAR_INLINE);
    mar_encode_sized_body(L, E);
}

void mar_encode_userdata(lua_State *L, MarshalEncoder *E, const void *object) {
    if (!luaL_getmetafield(L, -1, "__persist"))
        mar_encode_fail(L, "attempt to encode userdata (no __persist hook)");
    mar_encode_persisted(L, E, object);
}

// A table, function or userdata of type t at index.
__attribute__((noinline)) void mar_encode_object(lua_State *L, MarshalEncoder *E, int index, int t) {
    // Objects work on a copy on top, so that the relative indexes of the key
    // and value of an enclosing walk stay valid; a value already on top (the
    // common case: the value of a pair) is worked on where it is, since all
    // that follows leaves the stack as it found it.
    bool copy = index != -1;
    if (copy) lua_pushvalue(L, index);
    mar_put_byte(L, E, static_cast<unsigned char>(t));
    const void *object = lua_topointer(L, -1);
    if (!mar_encode_reference(L, E, object)) {
        if (t == LUA_TTABLE) mar_encode_table(L, E, object);
        else if (t == LUA_TFUNCTION) mar_encode_function(L, E, object);
        else mar_encode_userdata(L, E, object);
    }
    if (copy) lua_settop(L, -2);
}

}  // namespace

void mar_encode_to_buffer(lua_State *L, MarshalEncoder *E) {
    if (lua_type(L, 1) == LUA_TNONE) lua_pushnil(L);
    int constants = lua_type(L, 2);
    if (constants == LUA_TNONE) lua_createtable(L, 0, 0);
    else if (constants != LUA_TNIL && constants != LUA_TTABLE)
        luaL_error(L, "bad argument #2 to encode (expected table)");
    lua_settop(L, 2);

    size_t n = lua_objlen(L, 2);
    lua_pushnil(L);  // the anchor table, made with the first object
    E->references = nullptr;
    E->reference_mask = 0;
    E->reference_count = 0;
    for (size_t i = 1; i <= n; ++i) {
        lua_rawgeti(L, 2, static_cast<int>(i));
        // Only objects are ever looked up; other constants could never match.
        int t = lua_type(L, -1);
        if (t == LUA_TTABLE || t == LUA_TFUNCTION || t == LUA_TUSERDATA)
            mar_reference_add(L, E, -1, lua_topointer(L, -1), static_cast<uint32_t>(i));
        lua_settop(L, -2);
    }
    lua_pushnil(L);  // the holder slot, filled if the buffer moves to the heap

    mar_buffer_init(&E->start, E->first, sizeof E->first);
    E->buffer = &E->start;
    E->next = static_cast<uint32_t>(n + 1);
    E->depth = 0;
    lua_pushvalue(L, 1);
    mar_put_byte(L, E, MAR_HEADER_MAGIC);
    mar_encode_value(L, E, -1);
}

int mar_encode(lua_State *L) {
    MarshalEncoder E;
    mar_encode_to_buffer(L, &E);
    lua_pushlstring(L, reinterpret_cast<const char *>(E.buffer->data), E.buffer->length);
    mar_buffer_free(E.buffer);
    // value, constants, result string
    lua_replace(L, 3);
    lua_settop(L, 3);
    return 1;
}
