/*
 * Writes the GIF89a head that both GIF writers share, and stores the comment parameter for it.
 */
#include "gif_blocks.h"

#include <cstring>

namespace zel::gif {

void store_comment(Comment& comment, long text) {
    std::memset(comment, 0, sizeof comment);
    if (const auto* p = reinterpret_cast<const char*>(text))
        std::memcpy(comment, p, strnlen(p, sizeof comment - 1));
}

void put_head(ZELENCODER_IMPL* e, int table_bits, const Comment& comment) {
    set_byte_order(e, false);
    put_write(e, "GIF89a", 6);
    put_word(e, static_cast<unsigned short>(e->width));
    put_word(e, static_cast<unsigned short>(e->height));
    // 0xF0 sets the global table flag and a colour resolution of 8. The low bits hold table_bits -
    // 1, so 8 bits give 0xF7 and a 256-entry table.
    put_byte(e, 0xF0 | (table_bits - 1));
    put_byte(e, 0); // background index
    put_byte(e, 0); // aspect
    put_rgb(e, 1 << table_bits, false, 0);

    const size_t length = strnlen(comment, sizeof comment - 1);
    if (length == 0)
        return;
    put_byte(e, 0x21);
    put_byte(e, 0xFE);
    put_byte(e, static_cast<int>(length));
    put_write(e, comment, static_cast<int>(length));
    put_byte(e, 0);
}

} // namespace zel::gif
