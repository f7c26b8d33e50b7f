// The numbered functions as a table of pointers. The image codecs' PVR and PKM readers and writers reach
// the library only through it, so that their logic can be checked against a recording stand-in.
#pragma once

#include "pvrtexture/zelpvr.h"

#include <atomic>

namespace zel {

struct PvrCalls {
    decltype(&::zelpvr03) zelpvr03; // header query
    decltype(&::zelpvr04) zelpvr04; // decoded size
    decltype(&::zelpvr05) zelpvr05; // decode
    decltype(&::zelpvr06) zelpvr06; // option defaults
    decltype(&::zelpvr07) zelpvr07; // encoded size
    decltype(&::zelpvr08) zelpvr08; // encode
};

inline constexpr PvrCalls kTextureLibraryCalls{&::zelpvr03, &::zelpvr04, &::zelpvr05,
                                               &::zelpvr06, &::zelpvr07, &::zelpvr08};

namespace detail {
inline std::atomic<const PvrCalls*> pvr_calls_in_use{&kTextureLibraryCalls};
} // namespace detail

// The table in use: the texture library's own functions unless a test replaced them.
inline const PvrCalls& pvr_calls() {
    return *detail::pvr_calls_in_use.load(std::memory_order_acquire);
}

// For tests only: routes the codecs' texture-library calls through `calls` (null restores the library's
// own) and answers the table that was in use. `calls` must outlive its use.
inline const PvrCalls* replace_pvr_calls_for_test(const PvrCalls* calls) {
    return detail::pvr_calls_in_use.exchange(calls ? calls : &kTextureLibraryCalls,
                                             std::memory_order_acq_rel);
}

} // namespace zel
