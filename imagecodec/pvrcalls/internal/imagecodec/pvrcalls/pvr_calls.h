// How the image codecs' PVR and PKM readers and writers reach the texture library: its numbered functions
// as a table of pointers (so that the codecs' logic can be checked against a recording stand-in), and the
// one mapping from the library's answers to the image libraries' codes.
#pragma once

#include "imagecodec/core/image_impl.h"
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

// The calls of the table, for naming a failure.
enum class PvrCall { HeaderQuery, DecodedSize, Decode, OptionDefaults, EncodedSize, Encode };

// The image libraries' code for a failed call: `result` is the call's answer (a ZELPVR_ result, or 0 for
// a size call that gave no size). A lack of memory is always that (101): it says nothing of the data or the
// format. Otherwise the codecs' rules give a call's failure one code whatever the library answered: a
// refused header is invalid data (102), a size or decode that fails malformed data (103), an encode the
// library does not take or completes not unsupported (104; a cancel included). A call without such a rule
// keeps its reason: a bad argument 107, anything else unsupported.
constexpr int pvr_call_error(PvrCall call, int result) {
    if (result == ZELPVR_NO_MEMORY)
        return ZELERR_MEMORY;
    switch (call) {
    case PvrCall::HeaderQuery:
        return ZELERR_INVALID;
    case PvrCall::DecodedSize:
    case PvrCall::Decode:
        return ZELERR_MALFORMED;
    case PvrCall::EncodedSize:
    case PvrCall::Encode:
        return ZELERR_UNSUPPORTED;
    case PvrCall::OptionDefaults:
        break;
    }
    return result == ZELPVR_BAD_ARGUMENT ? ZELERR_BADARG : ZELERR_UNSUPPORTED;
}

// Raises the code of a failed call.
[[noreturn]] inline void raise_pvr_call_error(PvrCall call, int result) {
    error_abort(pvr_call_error(call, result));
}

} // namespace zel
