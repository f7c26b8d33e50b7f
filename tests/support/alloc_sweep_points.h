// Which points of an allocation sweep a test program takes, by how it was built: every point in a program
// built with ALLOC_SWEEP_FULL (label slow); every sixth under the sanitizers, where a run takes about ten
// times as long; every other point otherwise. A sweep offsets its from-N-on mode by half the stride, so that
// at stride 2 each point is taken in one of the two modes.
#pragma once

#if defined(ALLOC_SWEEP_FULL)
inline constexpr unsigned long kSweepStride = 1;
#define ALLOC_SWEEP_POINTS EveryPoint
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr unsigned long kSweepStride = 6;
#define ALLOC_SWEEP_POINTS EverySixthPoint
#else
inline constexpr unsigned long kSweepStride = 2;
#define ALLOC_SWEEP_POINTS EveryOtherPoint
#endif

// A test instantiation's name that says which points it takes: ALLOC_SWEEP_NAME(Textures) is
// TexturesEveryOtherPoint in the default run. gtest pastes the name it is given unexpanded, so hand it one
// through an object-like macro (#define NAME ALLOC_SWEEP_NAME(Textures)).
#define ALLOC_SWEEP_PASTE_(a, b) a##b
#define ALLOC_SWEEP_EXPAND_(a, b) ALLOC_SWEEP_PASTE_(a, b)
#define ALLOC_SWEEP_NAME(prefix) ALLOC_SWEEP_EXPAND_(prefix, ALLOC_SWEEP_POINTS)
