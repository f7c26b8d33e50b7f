// Calling libjpeg safely from the image libraries (used by the JPEG reader and writer).
//
// libjpeg reports an error through error_exit, which must not return. A C++ exception must not unwind
// through libjpeg's C frames, and a longjmp must not skip C++ destructors, so the modules follow the same
// pattern as with libpng (imagecodec/core/png_guard.h):
//   - every libjpeg call that can fail runs inside jpeg_guarded(), whose frame holds the setjmp; the calls
//     passed to it are plain libjpeg calls with plain values, no object with a destructor lives there;
//   - error_exit (jpeg_note_error) notes a ZELERR value in the module's JpegErrorManager and longjmps back
//     to jpeg_guarded;
//   - the data callbacks (our stream reads and writes) catch whatever our own code raises and leave libjpeg
//     through jpeg_fail, which notes that value and takes the same jump;
//   - jpeg_guarded answers the noted value, and its C++ caller raises it with error_abort, after the jump.
#pragma once

#include "imagecodec/core/image_impl.h"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>

namespace zel {

// libjpeg's error manager with our note and jump target; lives in a module's (plain) work record.
struct JpegErrorManager {
    jpeg_error_mgr pub; // first: libjpeg sees only this part
    std::jmp_buf jump;
    int code;     // first failure noted, 0 when none
    bool writing; // the writer maps libjpeg's errors differently
};

// The ZELERR value of a libjpeg error: running out of memory is that; every other reading error means the
// data cannot be used as a JPEG; a writer tells failed writes apart from the rest.
inline int jpeg_error_code(const JpegErrorManager& err, int msg_code) {
    if (msg_code == JERR_OUT_OF_MEMORY)
        return ZELERR_MEMORY;
    if (!err.writing)
        return ZELERR_INVALID;
    if (msg_code == JERR_FILE_WRITE)
        return ZELERR_WRITE;
    return ZELERR_MALFORMED;
}

// error_exit: notes the failure and jumps back to jpeg_guarded. Never returns.
[[noreturn]] inline void jpeg_note_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    if (err->code == 0)
        err->code = jpeg_error_code(*err, err->pub.msg_code);
    std::longjmp(err->jump, 1);
}

// output_message: warnings (corrupt data that libjpeg works around) are not reported.
inline void jpeg_ignore_message(j_common_ptr) {}

// Sets up the error manager and returns libjpeg's view of it, for cinfo.err.
inline jpeg_error_mgr* jpeg_install_errors(JpegErrorManager& err, bool writing) {
    jpeg_std_error(&err.pub);
    err.pub.error_exit = jpeg_note_error;
    err.pub.output_message = jpeg_ignore_message;
    err.code = 0;
    err.writing = writing;
    return &err.pub;
}

// For our data callbacks: notes `code` (our own failure) and leaves libjpeg with the error `msg_code`.
[[noreturn]] inline void jpeg_fail(j_common_ptr cinfo, int code, int msg_code) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    if (err->code == 0)
        err->code = code;
    err->pub.msg_code = msg_code;
    std::longjmp(err->jump, 1);
}

// Runs `calls` (plain libjpeg calls only, see above) under a setjmp for libjpeg's errors. Answers 0, or the
// noted ZELERR value of the error that ended them.
template <class Calls> [[nodiscard]] int jpeg_guarded(JpegErrorManager& err, Calls&& calls) {
    if (setjmp(err.jump))
        return err.code != 0 ? err.code : jpeg_error_code(err, err.pub.msg_code);
    calls();
    return 0;
}

// Raises what jpeg_guarded answered.
inline void jpeg_check(int code) {
    if (code != 0)
        error_abort(code);
}

} // namespace zel
