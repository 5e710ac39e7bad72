/* Preloaded (LD_PRELOAD) for the memory measurement only: counts the bytes
 * that malloc has handed out and not taken back, and the peak of that count,
 * so that the bench can see how much a call holds at its worst moment. */
#define _GNU_SOURCE
#include <malloc.h>
#include <stddef.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void __libc_free(void *);
extern void *__libc_memalign(size_t, size_t);

static size_t heap_live, heap_peak;

static void heap_add(void *p) {
    if (p == NULL) return;
    heap_live += malloc_usable_size(p);
    if (heap_live > heap_peak) heap_peak = heap_live;
}

static void heap_sub(void *p) {
    if (p != NULL) heap_live -= malloc_usable_size(p);
}

__attribute__((visibility("default"))) void *malloc(size_t n) {
    void *p = __libc_malloc(n);
    heap_add(p);
    return p;
}

__attribute__((visibility("default"))) void *calloc(size_t n, size_t size) {
    void *p = __libc_calloc(n, size);
    heap_add(p);
    return p;
}

__attribute__((visibility("default"))) void *realloc(void *old, size_t n) {
    size_t before = old != NULL ? malloc_usable_size(old) : 0;
    void *p = __libc_realloc(old, n);
    if (p == NULL) return NULL; /* the old block is untouched */
    heap_live -= before;
    if (n == 0) return p;
    heap_add(p);
    return p;
}

__attribute__((visibility("default"))) void free(void *p) {
    heap_sub(p);
    __libc_free(p);
}

__attribute__((visibility("default"))) void *memalign(size_t align, size_t n) {
    void *p = __libc_memalign(align, n);
    heap_add(p);
    return p;
}

__attribute__((visibility("default"))) int posix_memalign(void **out, size_t align, size_t n) {
    void *p = __libc_memalign(align, n);
    if (p == NULL) return 12; /* ENOMEM */
    heap_add(p);
    *out = p;
    return 0;
}

__attribute__((visibility("default"))) void *aligned_alloc(size_t align, size_t n) {
    return memalign(align, n);
}

__attribute__((visibility("default"))) size_t bench_heap_live(void) { return heap_live; }
__attribute__((visibility("default"))) size_t bench_heap_peak(void) { return heap_peak; }
__attribute__((visibility("default"))) size_t bench_heap_reset_peak(void) {
    heap_peak = heap_live;
    return heap_peak;
}
