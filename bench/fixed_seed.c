/* Preloaded (LD_PRELOAD) for instruction counts only: LuaJIT seeds its string
 * hash from the kernel's getrandom, which it asks through syscall(), so its
 * tables lay out differently in every process and the same build's counts
 * move by a percent or more from run to run. Here that request gets the same
 * bytes every time; every other call goes to the C library. Not for timing:
 * a fixed seed is what the random one guards against. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <string.h>
#include <sys/syscall.h>

long syscall(long number, ...) {
    va_list ap;
    long a[6];
    va_start(ap, number);
    for (int i = 0; i < 6; i++) a[i] = va_arg(ap, long);
    va_end(ap);
#ifdef SYS_getrandom
    if (number == SYS_getrandom) {
        unsigned char *out = (unsigned char *)a[0];
        size_t n = (size_t)a[1];
        for (size_t i = 0; i < n; i++) out[i] = (unsigned char)(0x9e + 37 * i);
        return (long)n;
    }
#endif
    long (*next)(long, ...) = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
