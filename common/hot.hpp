// The walks' hot steps, forced inline where the build optimizes: the loop of
// a body keeps its cursor in registers and its scalars cost no call. An
// unoptimized build (the sanitizers') leaves them calls: forced there, every
// step's locals would pile up in the walk's frame, which each re-entry
// through a hook adds to the C stack.
#pragma once

#ifdef __OPTIMIZE__
#define TLV_HOT __attribute__((always_inline)) inline
#else
#define TLV_HOT inline
#endif
