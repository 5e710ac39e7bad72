/* The floor of the benchmark: what no codec working through the Lua C API can
 * beat, measured in the same process as the codecs.
 *
 *   visit(v)     touches every value the way an encoder must (array part by
 *                index, the rest by lua_next) and writes nothing;
 *   prepare(v)   turns v into a native list once, outside the timing;
 *   rebuild(l)   builds the same value again from that list, with no parsing;
 *   deepcopy(v)  a plain C deep copy (shared tables stay shared);
 *   copy_blocks(v)  visits like visit and copies every string's bytes into a
 *                chain of 128-byte malloc'd blocks, as the block chain must;
 *                returns the chain (free_chain releases it, untimed);
 *   copy_string(v)  visits the same way and copies the string bytes into one
 *                growing buffer, then pushes it with lua_pushlstring, as a
 *                marshal string must;
 *   noop()       returns nothing: what one call from Lua into C costs.
 *
 * Besides: a monotonic clock, counting, the callgrind client requests, and
 * helpers to release what the block stream hands out (chains and flat
 * buffers) and to read the heap counters of bench/heapcount.c when preloaded.
 * Not part of the shipped module. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <lauxlib.h>
#include <lua.h>
#include <valgrind/callgrind.h>

#define FLOOR_DEPTH_LIMIT 250
#define FLOOR_LIST "bench.floor.list"

static int floor_now(lua_State *L) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    lua_pushnumber(L, (lua_Number)ts.tv_sec + (lua_Number)ts.tv_nsec * 1e-9);
    return 1;
}

/* True when the number key k lies in the array part 1..n, the test an encoder
 * makes to skip pairs it already wrote by index. */
static int floor_in_array(lua_State *L, int key, size_t n) {
    if (lua_type(L, key) != LUA_TNUMBER) return 0;
    lua_Number k = lua_tonumber(L, key);
    return k >= 1 && k <= (lua_Number)n && (lua_Number)(size_t)k == k;
}

/* The cost of a call from Lua into a C function and back, with nothing done:
 * the part of a per-message call that no codec can avoid. */
static int floor_noop(lua_State *L) {
    (void)L;
    return 0;
}

/* ---- visit ---------------------------------------------------------------- */

typedef struct {
    size_t values;
    size_t bytes;
    double sum;
} VisitState;

static void floor_visit_value(lua_State *L, VisitState *s, int index, int depth);

static void floor_visit_table(lua_State *L, VisitState *s, int index, int depth) {
    if (depth > FLOOR_DEPTH_LIMIT) luaL_error(L, "floor: value nested too deep");
    if (index < 0) index = lua_gettop(L) + index + 1;
    size_t n = lua_objlen(L, index);
    for (size_t i = 1; i <= n; ++i) {
        lua_rawgeti(L, index, (int)i);
        floor_visit_value(L, s, -1, depth + 1);
        lua_settop(L, -2);
    }
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        if (!floor_in_array(L, -2, n)) {
            floor_visit_value(L, s, -2, depth + 1);
            floor_visit_value(L, s, -1, depth + 1);
        }
        lua_settop(L, -2);
    }
}

static void floor_visit_value(lua_State *L, VisitState *s, int index, int depth) {
    s->values++;
    switch (lua_type(L, index)) {
    case LUA_TNUMBER:
        s->sum += lua_tonumber(L, index);
        break;
    case LUA_TBOOLEAN:
        s->sum += lua_toboolean(L, index);
        break;
    case LUA_TSTRING: {
        size_t len;
        const char *p = lua_tolstring(L, index, &len);
        s->bytes += len + (len > 0 ? (unsigned char)p[0] : 0);
        break;
    }
    case LUA_TLIGHTUSERDATA:
        s->bytes += (size_t)(uintptr_t)lua_touserdata(L, index) & 1;
        break;
    case LUA_TTABLE:
        floor_visit_table(L, s, index, depth);
        break;
    default:
        break;
    }
}

static int floor_visit(lua_State *L) {
    VisitState s = {0, 0, 0};
    luaL_checkany(L, 1);
    lua_settop(L, 1);
    if (!lua_checkstack(L, 2 * FLOOR_DEPTH_LIMIT + 8)) luaL_error(L, "floor: no stack room");
    floor_visit_value(L, &s, 1, 0);
    lua_pushnumber(L, (lua_Number)s.values);
    lua_pushnumber(L, (lua_Number)s.bytes);
    lua_pushnumber(L, s.sum);
    return 3;
}

/* ---- copy floors ----------------------------------------------------------- */

/* The visit floor copies no byte, which says little where strings dominate.
 * These two walk the value the same way, reading every number and boolean as
 * visit does, and copy what any encoder must copy: the string bytes. So on
 * workloads without strings they cost what visit costs. The walk
 * reports failure by status instead of raising, so that what it holds is
 * freed before the error. */

enum { COPY_OK, COPY_TOO_DEEP, COPY_NO_MEMORY };

/* The chain layout that Tolvane documents: a link, then 128 payload bytes. */
typedef struct FloorBlock FloorBlock;
struct FloorBlock {
    FloorBlock *next;
    unsigned char payload[128];
};

typedef struct {
    int blocks;           /* 1: into the chain, 0: into the flat buffer */
    FloorBlock *head, *tail;
    size_t tail_used;     /* payload bytes written in the tail block */
    char *buffer;
    size_t used, room;
    size_t values;
    double sum;
} CopyState;

static int copy_into_chain(CopyState *s, const char *p, size_t len) {
    while (len > 0) {
        if (s->tail == NULL || s->tail_used == sizeof s->tail->payload) {
            FloorBlock *b = (FloorBlock *)malloc(sizeof *b);
            if (b == NULL) return COPY_NO_MEMORY;
            b->next = NULL;
            if (s->tail) s->tail->next = b; else s->head = b;
            s->tail = b;
            s->tail_used = 0;
        }
        size_t room = sizeof s->tail->payload - s->tail_used;
        size_t n = len < room ? len : room;
        memcpy(s->tail->payload + s->tail_used, p, n);
        s->tail_used += n;
        p += n;
        len -= n;
    }
    return COPY_OK;
}

static int copy_into_buffer(CopyState *s, const char *p, size_t len) {
    if (s->used + len > s->room) {
        size_t r = s->room ? s->room : 256;
        while (r < s->used + len) r *= 2;
        char *q = (char *)realloc(s->buffer, r);
        if (q == NULL) return COPY_NO_MEMORY;
        s->buffer = q;
        s->room = r;
    }
    memcpy(s->buffer + s->used, p, len);
    s->used += len;
    return COPY_OK;
}

static int copy_value(lua_State *L, CopyState *s, int index, int depth);

static int copy_table(lua_State *L, CopyState *s, int index, int depth) {
    if (depth > FLOOR_DEPTH_LIMIT) return COPY_TOO_DEEP;
    if (index < 0) index = lua_gettop(L) + index + 1;
    size_t n = lua_objlen(L, index);
    for (size_t i = 1; i <= n; ++i) {
        lua_rawgeti(L, index, (int)i);
        int status = copy_value(L, s, -1, depth + 1);
        lua_settop(L, -2);
        if (status != COPY_OK) return status;
    }
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        if (!floor_in_array(L, -2, n)) {
            int status = copy_value(L, s, -2, depth + 1);
            if (status == COPY_OK) status = copy_value(L, s, -1, depth + 1);
            if (status != COPY_OK) {
                lua_settop(L, -3);
                return status;
            }
        }
        lua_settop(L, -2);
    }
    return COPY_OK;
}

static int copy_value(lua_State *L, CopyState *s, int index, int depth) {
    s->values++;
    switch (lua_type(L, index)) {
    case LUA_TNUMBER:
        s->sum += lua_tonumber(L, index);
        return COPY_OK;
    case LUA_TBOOLEAN:
        s->sum += lua_toboolean(L, index);
        return COPY_OK;
    case LUA_TLIGHTUSERDATA:
        s->sum += (double)((uintptr_t)lua_touserdata(L, index) & 1);
        return COPY_OK;
    case LUA_TSTRING: {
        size_t len;
        const char *p = lua_tolstring(L, index, &len);
        return s->blocks ? copy_into_chain(s, p, len) : copy_into_buffer(s, p, len);
    }
    case LUA_TTABLE:
        return copy_table(L, s, index, depth);
    default:
        return COPY_OK;
    }
}

static void copy_release_chain(FloorBlock *b) {
    while (b != NULL) {
        FloorBlock *next = b->next;
        free(b);
        b = next;
    }
}

static int copy_walk(lua_State *L, CopyState *s) {
    luaL_checkany(L, 1);
    lua_settop(L, 1);
    if (!lua_checkstack(L, 2 * FLOOR_DEPTH_LIMIT + 8)) return luaL_error(L, "floor: no stack room");
    int status = copy_value(L, s, 1, 0);
    if (status == COPY_OK) return 0;
    copy_release_chain(s->head);
    free(s->buffer);
    return luaL_error(L, status == COPY_TOO_DEEP ? "floor: value nested too deep" : "floor: out of memory");
}

/* Returns the chain (nil when the value holds no string bytes), the values
 * visited, the blocks written and the sum of what was read (so that no read
 * can be left out by the compiler). */
static int floor_copy_blocks(lua_State *L) {
    CopyState s;
    memset(&s, 0, sizeof s);
    s.blocks = 1;
    copy_walk(L, &s);
    size_t blocks = 0;
    for (const FloorBlock *b = s.head; b != NULL; b = b->next) ++blocks;
    if (s.head) lua_pushlightuserdata(L, s.head); else lua_pushnil(L);
    lua_pushnumber(L, (lua_Number)s.values);
    lua_pushnumber(L, (lua_Number)blocks);
    lua_pushnumber(L, s.sum);
    return 4;
}

/* Returns the string of all the string bytes and the values visited. The
 * buffer is freed inside the timing, as an encoder frees its scratch. */
static int floor_copy_string(lua_State *L) {
    CopyState s;
    memset(&s, 0, sizeof s);
    copy_walk(L, &s);
    lua_pushlstring(L, s.buffer ? s.buffer : "", s.used);
    free(s.buffer);
    lua_pushnumber(L, (lua_Number)s.values);
    lua_pushnumber(L, s.sum);
    return 3;
}

/* ---- prepare / rebuild ----------------------------------------------------- */

enum { ITEM_NIL, ITEM_FALSE, ITEM_TRUE, ITEM_NUMBER, ITEM_STRING, ITEM_TABLE, ITEM_POINTER };

typedef struct {
    int kind;
    int narr;   /* tables: array values that follow */
    int nhash;  /* tables: key/value pairs that follow the array values */
    lua_Number number;
    size_t offset; /* strings: position in the arena; pointers: the address */
    size_t length;
} Item;

typedef struct {
    Item *items;
    size_t count, capacity;
    char *arena;
    size_t used, room;
} NativeList;

static void list_grow(lua_State *L, void **p, size_t *room, size_t need, size_t size) {
    if (need <= *room) return;
    size_t r = *room ? *room : 64;
    while (r < need) r *= 2;
    void *q = realloc(*p, r * size);
    if (q == NULL) luaL_error(L, "floor: out of memory");
    *p = q;
    *room = r;
}

static size_t list_push(lua_State *L, NativeList *l, int kind) {
    list_grow(L, (void **)&l->items, &l->capacity, l->count + 1, sizeof(Item));
    Item *it = &l->items[l->count];
    memset(it, 0, sizeof *it);
    it->kind = kind;
    return l->count++;
}

static void floor_prepare_value(lua_State *L, NativeList *l, int index, int depth) {
    switch (lua_type(L, index)) {
    case LUA_TNIL:
        list_push(L, l, ITEM_NIL);
        break;
    case LUA_TBOOLEAN:
        list_push(L, l, lua_toboolean(L, index) ? ITEM_TRUE : ITEM_FALSE);
        break;
    case LUA_TNUMBER: {
        size_t at = list_push(L, l, ITEM_NUMBER);
        l->items[at].number = lua_tonumber(L, index);
        break;
    }
    case LUA_TLIGHTUSERDATA: {
        size_t at = list_push(L, l, ITEM_POINTER);
        l->items[at].offset = (size_t)(uintptr_t)lua_touserdata(L, index);
        break;
    }
    case LUA_TSTRING: {
        size_t len;
        const char *p = lua_tolstring(L, index, &len);
        size_t at = list_push(L, l, ITEM_STRING);
        list_grow(L, (void **)&l->arena, &l->room, l->used + len + 1, 1);
        memcpy(l->arena + l->used, p, len);
        l->items[at].offset = l->used;
        l->items[at].length = len;
        l->used += len;
        break;
    }
    case LUA_TTABLE: {
        if (depth > FLOOR_DEPTH_LIMIT) luaL_error(L, "floor: value nested too deep");
        if (index < 0) index = lua_gettop(L) + index + 1;
        size_t at = list_push(L, l, ITEM_TABLE);
        size_t n = lua_objlen(L, index);
        for (size_t i = 1; i <= n; ++i) {
            lua_rawgeti(L, index, (int)i);
            floor_prepare_value(L, l, -1, depth + 1);
            lua_settop(L, -2);
        }
        int pairs = 0;
        lua_pushnil(L);
        while (lua_next(L, index) != 0) {
            if (!floor_in_array(L, -2, n)) {
                floor_prepare_value(L, l, -2, depth + 1);
                floor_prepare_value(L, l, -1, depth + 1);
                ++pairs;
            }
            lua_settop(L, -2);
        }
        l->items[at].narr = (int)n;
        l->items[at].nhash = pairs;
        break;
    }
    default:
        luaL_error(L, "floor: cannot prepare a %s", luaL_typename(L, index));
    }
}

static int floor_list_gc(lua_State *L) {
    NativeList *l = (NativeList *)luaL_checkudata(L, 1, FLOOR_LIST);
    free(l->items);
    free(l->arena);
    memset(l, 0, sizeof *l);
    return 0;
}

static int floor_prepare(lua_State *L) {
    luaL_checkany(L, 1);
    lua_settop(L, 1);
    if (!lua_checkstack(L, 2 * FLOOR_DEPTH_LIMIT + 8)) luaL_error(L, "floor: no stack room");
    NativeList *l = (NativeList *)lua_newuserdata(L, sizeof(NativeList));
    memset(l, 0, sizeof *l);
    luaL_getmetatable(L, FLOOR_LIST);
    lua_setmetatable(L, -2);
    floor_prepare_value(L, l, 1, 0);
    return 1;
}

/* Pushes the value that starts at item *at and moves *at past it. */
static void floor_rebuild_value(lua_State *L, const NativeList *l, size_t *at, int presize) {
    const Item *it = &l->items[(*at)++];
    switch (it->kind) {
    case ITEM_NIL:
        lua_pushnil(L);
        break;
    case ITEM_FALSE:
        lua_pushboolean(L, 0);
        break;
    case ITEM_TRUE:
        lua_pushboolean(L, 1);
        break;
    case ITEM_NUMBER:
        lua_pushnumber(L, it->number);
        break;
    case ITEM_POINTER:
        lua_pushlightuserdata(L, (void *)(uintptr_t)it->offset);
        break;
    case ITEM_STRING:
        lua_pushlstring(L, l->arena + it->offset, it->length);
        break;
    case ITEM_TABLE: {
        lua_createtable(L, presize & 1 ? it->narr : 0, presize & 2 ? it->nhash : 0);
        for (int i = 1; i <= it->narr; ++i) {
            floor_rebuild_value(L, l, at, presize);
            lua_rawseti(L, -2, i);
        }
        for (int i = 0; i < it->nhash; ++i) {
            floor_rebuild_value(L, l, at, presize);
            floor_rebuild_value(L, l, at, presize);
            lua_rawset(L, -3);
        }
        break;
    }
    }
}

static int floor_rebuild(lua_State *L) {
    const NativeList *l = (const NativeList *)luaL_checkudata(L, 1, FLOOR_LIST);
    if (l->count == 0) return 0;
    if (!lua_checkstack(L, 2 * FLOOR_DEPTH_LIMIT + 8)) luaL_error(L, "floor: no stack room");
    /* Argument 2, for measuring what presizing saves: 3 (the default)
     * presizes both parts, 1 the array part only, 0 neither. */
    int presize = (int)luaL_optinteger(L, 2, 3);
    size_t at = 0;
    floor_rebuild_value(L, l, &at, presize);
    return 1;
}

/* ---- deepcopy -------------------------------------------------------------- */

/* The copies made so far sit in a table at stack slot `seen`, keyed by the
 * originals, so that shared tables and cycles come out as they went in. */
static void floor_copy_value(lua_State *L, int index, int seen, int depth) {
    if (lua_type(L, index) != LUA_TTABLE) {
        lua_pushvalue(L, index);
        return;
    }
    if (depth > FLOOR_DEPTH_LIMIT) luaL_error(L, "floor: value nested too deep");
    if (index < 0) index = lua_gettop(L) + index + 1;
    lua_pushvalue(L, index);
    lua_rawget(L, seen);
    if (!lua_isnil(L, -1)) return;
    lua_settop(L, -2);
    lua_createtable(L, (int)lua_objlen(L, index), 0);
    lua_pushvalue(L, index);
    lua_pushvalue(L, -2);
    lua_rawset(L, seen);
    int copy = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        floor_copy_value(L, -2, seen, depth + 1);
        floor_copy_value(L, -2, seen, depth + 1);
        lua_rawset(L, copy);
        lua_settop(L, -2);
    }
}

static int floor_deepcopy(lua_State *L) {
    luaL_checkany(L, 1);
    lua_settop(L, 1);
    if (!lua_checkstack(L, 4 * FLOOR_DEPTH_LIMIT + 8)) luaL_error(L, "floor: no stack room");
    lua_createtable(L, 0, 0);
    floor_copy_value(L, 1, 2, 0);
    return 1;
}

/* ---- block stream helpers -------------------------------------------------- */

static int floor_free_chain(lua_State *L) {
    copy_release_chain((FloorBlock *)lua_touserdata(L, 1));
    return 0;
}

/* The flat buffer belongs to the caller of serialize, which frees it. */
static int floor_free(lua_State *L) {
    free(lua_touserdata(L, 1));
    return 0;
}

/* The length word at the start of a chain's head payload: 4 bytes,
 * little-endian. */
static int floor_chain_length(lua_State *L) {
    const FloorBlock *b = (const FloorBlock *)lua_touserdata(L, 1);
    if (b == NULL) return luaL_error(L, "floor: no chain");
    const unsigned char *p = b->payload;
    uint32_t v = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    lua_pushnumber(L, (lua_Number)v);
    return 1;
}

/* The first n payload bytes along a chain of copy_blocks, as a Lua string,
 * for the smoke test's check that the copy floor copied every byte. */
static int floor_copied_bytes(lua_State *L) {
    const FloorBlock *b = (const FloorBlock *)lua_touserdata(L, 1);
    size_t n = (size_t)luaL_checknumber(L, 2);
    luaL_Buffer out;
    luaL_buffinit(L, &out);
    while (n > 0) {
        if (b == NULL) return luaL_error(L, "floor: chain shorter than %d bytes", (int)lua_tonumber(L, 2));
        size_t take = n < sizeof b->payload ? n : sizeof b->payload;
        luaL_addlstring(&out, (const char *)b->payload, take);
        n -= take;
        b = b->next;
    }
    luaL_pushresult(&out);
    return 1;
}

/* The length word at the start of a flat buffer: 4 bytes, little-endian. */
static int floor_flat_length(lua_State *L) {
    const unsigned char *p = (const unsigned char *)lua_touserdata(L, 1);
    if (p == NULL) return luaL_error(L, "floor: no flat buffer");
    uint32_t v = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    lua_pushnumber(L, (lua_Number)v);
    return 1;
}

/* The bytes of a flat buffer as a Lua string, for comparing two builds. */
static int floor_flat_string(lua_State *L) {
    const char *p = (const char *)lua_touserdata(L, 1);
    lua_Number n = luaL_checknumber(L, 2);
    if (p == NULL || n < 0) return luaL_error(L, "floor: no flat buffer");
    lua_pushlstring(L, p, (size_t)n);
    return 1;
}

/* ---- callgrind and heap counters ------------------------------------------ */

static int floor_under_valgrind(lua_State *L) {
    lua_pushboolean(L, RUNNING_ON_VALGRIND != 0);
    return 1;
}

/* Consolidates what free() left in glibc's fast bins: the callgrind mode calls
 * it after the full collection before each op, so that an op whose first
 * large request would merge the garbage of the op before it (malloc_consolidate)
 * is not charged for it. */
static int floor_heap_settle(lua_State *L) {
    (void)L;
    malloc_trim(0);
    return 0;
}

/* The same for the timed modes, without giving pages back (malloc_trim
 * would, and the op would then pay the kernel's page faults instead): any
 * mallopt call merges the main arena's fast bins first, and M_MXFAST is set
 * to the value it has (FLOOR_MXFAST, set when the module loads). */
#define FLOOR_MXFAST (64 * (int)sizeof(size_t) / 4)
static int floor_heap_merge(lua_State *L) {
    (void)L;
    mallopt(M_MXFAST, FLOOR_MXFAST);
    return 0;
}

static int floor_cg_zero(lua_State *L) {
    (void)L;
    CALLGRIND_ZERO_STATS;
    return 0;
}

static int floor_cg_dump(lua_State *L) {
    const char *label = luaL_checkstring(L, 1);
    CALLGRIND_DUMP_STATS_AT(label);
    return 0;
}

typedef size_t (*HeapCounter)(void);

static int floor_heap_call(lua_State *L, const char *name) {
    HeapCounter f = (HeapCounter)dlsym(RTLD_DEFAULT, name);
    if (f == NULL) return 0;
    lua_pushnumber(L, (lua_Number)f());
    return 1;
}

static int floor_heap_live(lua_State *L) { return floor_heap_call(L, "bench_heap_live"); }
static int floor_heap_peak(lua_State *L) { return floor_heap_call(L, "bench_heap_peak"); }
static int floor_heap_reset_peak(lua_State *L) { return floor_heap_call(L, "bench_heap_reset_peak"); }

static const luaL_Reg floor_functions[] = {
    {"now", floor_now},
    {"noop", floor_noop},
    {"visit", floor_visit},
    {"prepare", floor_prepare},
    {"rebuild", floor_rebuild},
    {"deepcopy", floor_deepcopy},
    {"copy_blocks", floor_copy_blocks},
    {"copy_string", floor_copy_string},
    {"free_chain", floor_free_chain},
    {"free", floor_free},
    {"chain_length", floor_chain_length},
    {"flat_length", floor_flat_length},
    {"flat_string", floor_flat_string},
    {"copied_bytes", floor_copied_bytes},
    {"under_valgrind", floor_under_valgrind},
    {"heap_settle", floor_heap_settle},
    {"heap_merge", floor_heap_merge},
    {"cg_zero", floor_cg_zero},
    {"cg_dump", floor_cg_dump},
    {"heap_live", floor_heap_live},
    {"heap_peak", floor_heap_peak},
    {"heap_reset_peak", floor_heap_reset_peak},
    {NULL, NULL},
};

__attribute__((visibility("default"))) int luaopen_bench_floor(lua_State *L) {
    /* Keep freed C heap in the process, as a long-running host's heap is:
     * otherwise each large encode would pay the kernel's page faults anew,
     * depending on whether the interpreter's own heap happens to sit on top. */
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_MXFAST, FLOOR_MXFAST);
    luaL_newmetatable(L, FLOOR_LIST);
    lua_pushcfunction(L, floor_list_gc);
    lua_setfield(L, -2, "__gc");
    lua_settop(L, -2);
    luaL_register(L, "bench_floor", floor_functions);
    return 1;
}
