// Control of the allocation-failure library (alloc_fail_shim.cpp) from a test program that links it in:
// the program's allocations, made through any of malloc's family or C++'s operator new, are counted from
// alloc_fail_start and the chosen one answers "no memory".
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Counts allocations from here on, from 1: allocation `at` fails, and with `from_on` every later one too.
// `at` 0 fails none (a counting run). Allocations of every thread count, in the order they happen.
void alloc_fail_start(unsigned long at, int from_on);
// Stops counting (every allocation succeeds again) and answers how many were counted since the start.
unsigned long alloc_fail_stop(void);

#ifdef __cplusplus
}
#endif
