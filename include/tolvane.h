/*
 * Tolvane: a binary serializer for embedded Lua 5.1 and LuaJIT 2.1.
 *
 * This header is for C and C++ hosts. The module itself is Tolvane.so, which
 * a script loads with require "Tolvane"; a host needs this header only to
 * link the module in and register it itself, and to handle flat buffers
 * (the bytes Tolvane.serialize hands out, which the host sends, stores and
 * frees). Everything below but luaopen_Tolvane is static (inline where the
 * dialect has it): including the header adds no symbol to a program, and the
 * module exports none but luaopen_Tolvane. The header is C89, C99, C11 and
 * C++98 to C++17 alike.
 */
#ifndef TOLVANE_H
#define TOLVANE_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

/* The release, also carried by the binary as the string "Tolvane 1.0.0". */
#define TOLVANE_VERSION "1.0.0"
#define TOLVANE_VERSION_MAJOR 1
#define TOLVANE_VERSION_MINOR 0
#define TOLVANE_VERSION_PATCH 0

/* C89 has no inline: GCC and Clang spell it __inline__ there, and any other
 * compiler gets plain static functions. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define TOLVANE_INLINE static inline
#elif defined(__GNUC__)
#define TOLVANE_INLINE static __inline__
#else
#define TOLVANE_INLINE static
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

/*
 * The module's entry, the lua_CFunction that require "Tolvane" calls: it
 * registers the table Tolvane (in package.loaded and as a global) and leaves
 * it on the stack. A host that links Tolvane's sources or a static build of
 * them in registers it before any script runs:
 *
 *     lua_getglobal(L, "package");
 *     lua_getfield(L, -1, "preload");
 *     lua_pushcfunction(L, luaopen_Tolvane);
 *     lua_setfield(L, -2, "Tolvane");
 *     lua_pop(L, 2);
 */
int luaopen_Tolvane(struct lua_State *L);

/*
 * A flat buffer is one malloc block of L bytes: the length word, L itself
 * as 4 bytes little-endian (these 4 included), then the encoded values. It
 * needs no alignment: Tolvane reads every field byte by byte. Tolvane never
 * frees a flat buffer; its holder does, with free (tolvane_flat_free).
 */
#define TOLVANE_LENGTH_WORD_BYTES 4
/* The longest stream: a length word above it is refused by the decoders. */
#define TOLVANE_STREAM_MAX 2147483647u

/* The length word of a flat buffer, read byte by byte: the same on any machine. */
TOLVANE_INLINE uint32_t tolvane_length_word(const void *flat) {
    const unsigned char *p = (const unsigned char *)flat;
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

/*
 * Whether `received` bytes at `bytes` are one whole flat buffer: at least a
 * length word, which names exactly that count. Tolvane.deserialize reads as
 * many bytes as the word says and can check nothing else about the buffer,
 * so a host hands it only bytes that pass this test (bytes cut short, or
 * bytes of something else, fail it).
 */
TOLVANE_INLINE int tolvane_flat_is_whole(const void *bytes, size_t received) {
    return received >= TOLVANE_LENGTH_WORD_BYTES && received <= TOLVANE_STREAM_MAX &&
           (size_t)tolvane_length_word(bytes) == received;
}

/* Frees a flat buffer that Tolvane.serialize handed out. */
TOLVANE_INLINE void tolvane_flat_free(void *flat) { free(flat); }

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_H */
