/*
 * include/tolvane.h in every dialect a host compiles it in (C89 to C11,
 * C++98 to C++17, scripts/check-header.sh): this file is all of them at
 * once, and checks the helpers' edges, which need no large buffer.
 * Exits 0 when every check holds.
 */
#include <stdio.h>

#include "tolvane.h"

static int failures = 0;

static void check(int holds, const char *what) {
    if (!holds) {
        printf("FAIL %s\n", what);
        ++failures;
    }
}

static void set_word(unsigned char *word, unsigned long n) {
    word[0] = (unsigned char)(n & 0xFF);
    word[1] = (unsigned char)((n >> 8) & 0xFF);
    word[2] = (unsigned char)((n >> 16) & 0xFF);
    word[3] = (unsigned char)((n >> 24) & 0xFF);
}

int main(void) {
    unsigned char word[4];
    /* Every byte of the word counts, the upper two included. */
    set_word(word, 0x04030201UL);
    check(tolvane_length_word(word) == 0x04030201UL, "a word whose upper bytes are not zero");
    /* Only the word is read: the count received is the host's to give. */
    set_word(word, 0x7FFFFFFFUL);
    check(tolvane_flat_is_whole(word, (size_t)0x7FFFFFFFUL), "the longest stream is whole");
    check(!tolvane_flat_is_whole(word, (size_t)0x7FFFFFFEUL), "one byte fewer than the word says");
    set_word(word, 0x80000000UL);
    check(!tolvane_flat_is_whole(word, (size_t)0x80000000UL), "2^31 bytes is past the longest stream");
    set_word(word, 3);
    check(!tolvane_flat_is_whole(word, 3), "fewer than the word's own bytes");
    set_word(word, 4);
    check(tolvane_flat_is_whole(word, 4), "a buffer of the word alone");
    check(TOLVANE_STREAM_MAX == 0x7FFFFFFFUL && TOLVANE_LENGTH_WORD_BYTES == 4, "the constants");
    return failures == 0 ? 0 : 1;
}
