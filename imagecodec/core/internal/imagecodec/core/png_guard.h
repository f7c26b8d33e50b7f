// Calling libpng safely from the image libraries (used by the PNG and APNG readers and writers).
//
// libpng reports an error through an error callback that must not return. Throwing a C++ exception from it
// would unwind through libpng's C frames, which Debian builds without exception support, and a longjmp must
// not skip C++ destructors. So the modules follow one pattern:
//   - every libpng call that can fail runs inside png_guarded(), whose frame holds the setjmp; the calls
//     passed to it are plain libpng calls with plain values, no object with a destructor lives there;
//   - the error callback (png_note_error) notes a ZELERR value in the module's PngErrorNote and longjmps back
//     to png_guarded through libpng's png_longjmp;
//   - the data callbacks (our stream reads and writes) catch whatever our own code raises, note its value
//     and then call png_error, so they too leave libpng only through that jump;
//   - png_guarded answers the noted value, and its C++ caller raises it with error_abort, after the jump;
//   - the structures are made by png_create_reader and png_create_writer, whose allocator notes a failed
//     allocation (libpng's or zlib's), so that the error it leads to is reported as a lack of memory
//     whatever libpng's message calls it.
// No libpng call that can raise an error runs outside png_guarded: with no jump set, libpng aborts the
// process.
#pragma once

#include "imagecodec/core/image_impl.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <png.h>
#include <setjmp.h>

namespace zel {

// The error pointer given to libpng: the first member of a module's work record.
struct PngErrorNote {
    int code;             // first failure noted, 0 when none
    bool writing;         // writer: every libpng error is a failed write
    bool short_of_memory; // an allocation failed
};

// The ZELERR value of a libpng error message: after a failed allocation a lack of memory; else a stream
// that is not PNG data at all is "invalid" (so that a probe of another format's data fails like any refused
// probe), anything else malformed; every error while writing is a failed write.
inline int png_error_code(const PngErrorNote& note, png_const_charp message) {
    if (note.short_of_memory)
        return ZELERR_MEMORY;
    if (note.writing)
        return ZELERR_WRITE;
    if (message && (std::strcmp(message, "Not a PNG file") == 0 ||
                    std::strcmp(message, "PNG file corrupted by ASCII conversion") == 0))
        return ZELERR_INVALID;
    return ZELERR_MALFORMED;
}

// libpng error callback: notes the failure and jumps back to png_guarded. Never returns.
[[noreturn]] inline void png_note_error(png_structp png, png_const_charp message) {
    auto* note = static_cast<PngErrorNote*>(png_get_error_ptr(png));
    if (note && note->code == 0)
        note->code = png_error_code(*note, message);
    png_longjmp(png, 1);
}

// libpng warning callback: warnings (ancillary chunks with bad CRCs, surplus image data) are ignored.
inline void png_ignore_warning(png_structp, png_const_charp) {}

// libpng's allocator (zlib's goes through it too): the note's memory pointer learns of a failure.
inline png_voidp png_noting_malloc(png_structp png, png_alloc_size_t size) {
    void* block = std::malloc(size);
    if (!block) {
        if (auto* note = static_cast<PngErrorNote*>(png_get_mem_ptr(png)))
            note->short_of_memory = true;
    }
    return block;
}

inline void png_plain_free(png_structp, png_voidp block) {
    std::free(block);
}

// The modules' read and write structures, with `note` for errors and failed allocations; null when they
// cannot be made (for want of memory).
inline png_structp png_create_reader(PngErrorNote& note) {
    return png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &note, png_note_error, png_ignore_warning, &note,
                                    png_noting_malloc, png_plain_free);
}

inline png_structp png_create_writer(PngErrorNote& note) {
    return png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &note, png_note_error, png_ignore_warning, &note,
                                     png_noting_malloc, png_plain_free);
}

// Runs `calls` (plain libpng calls only, see above) under a setjmp for png's errors. Answers 0, or the
// noted ZELERR value of the error that ended them.
template <class Calls>
[[nodiscard]] int png_guarded(png_structp png, const PngErrorNote& note, Calls&& calls) {
    if (setjmp(png_jmpbuf(png)))
        return note.code != 0 ? note.code : (note.writing ? ZELERR_WRITE : ZELERR_MALFORMED);
    calls();
    return 0;
}

// Raises what png_guarded answered.
inline void png_check(int code) {
    if (code != 0)
        error_abort(code);
}

} // namespace zel
