// Raising failures and reporting progress.
#include "imagecodec/core/image_impl.h"

namespace zel {

void error_abort(int code) {
    // Failures travel as a thrown Error carrying the ZELERR code, which a caller up the stack has
    // to catch.
    throw Error(code);
}

void do_progress(Progress& progress, unsigned done, unsigned total) {
    if (!progress.callback || total == 0 || done > total)
        return;
    // The 64-bit product keeps done * 100 from overflowing. For example, done 3 and total 8 gives
    // 37.
    const unsigned percent = static_cast<unsigned>(uint64_t{done} * 100 / total);
    // A percentage equal to the last one reported is skipped, but 0 and 100 are always passed on.
    if (percent != 0 && percent != 100 && static_cast<int>(percent) == progress.last)
        return;
    // A non-zero answer from the callback cancels the work. last is then left unchanged, because
    // the raise skips the next line.
    if (progress.callback(progress.user, percent))
        error_abort(ZELERR_CANCELLED);
    progress.last = static_cast<int>(percent);
}

} // namespace zel
