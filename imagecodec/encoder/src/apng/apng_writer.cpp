// The APNG writer: the layers of the encoder's layer callback as the frames of one Animated PNG.
//
// Two stages. Every frame is prepared (apng_optimizer.cpp: frame kinds, difference rectangle, transparent
// fill) and written as a stand-alone PNG file in the library's temporary folder with libpng, trying a few
// zlib settings for small canvases. Then the frame files are read back one by one and re-packed: one IHDR,
// PLTE, tRNS and acTL for the file, an fcTL per frame, frame 0's image data as IDAT and later frames' as
// fdAT. Nothing is written to the output before every frame file exists. One frame, or the animation
// switched off, is a plain PNG written by a nested PNG encoder.
#include "apng_writer.h"

#include "imagecodec/core/apng_shared.h"
#include "imagecodec/core/file_impl.h"
#include "imagecodec/core/png_guard.h"
#include "imagecodec/encoder/encoder_formats.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace zel {

namespace {

constexpr size_t kFrameFileBuffer = 65536;
constexpr uint32_t kCopyBlock = 1024;
constexpr int kMaxDelay = 999999999;
constexpr int kMaxPlayCount = 999999999;
// The compression search rewrites every frame file six times: only for small indexed animations.
constexpr int kSearchMaxSide = 512;
constexpr int kSearchMaxFrames = 20;
constexpr int kVariants = 6;
constexpr int kMemLevel[kVariants] = {8, 9, 8, 9, 8, 9};
constexpr int kWindowBits[kVariants] = {15, 15, 12, 12, 11, 11};

// Returns the encoder's parameter record, stopping the encode with an invalid-state error when the
// encoder has none.
ZELENC_APNG* record(ZELENCODER_IMPL* e) {
    auto* w = static_cast<ZELENC_APNG*>(e->work);
    if (!w)
        error_abort(ZELERR_INVALID); // the parameters went with an earlier execute
    return w;
}

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { zelfclose(f); }
};

// A frame file opened with a 64 KiB buffer; the buffer lives as long as the stream.
class FrameFile {
public:
    // The 64 KiB buffer is attached only when the open succeeded, so a failed open leaves both
    // members empty and the object false.
    FrameFile(const wchar_t* path, const wchar_t* mode) : file_(zelfopen(path, mode)) {
        if (file_) {
            buffer_ = std::make_unique<char[]>(kFrameFileBuffer);
            zelsetvbuf(file_.get(), buffer_.get(), _IOFBF, kFrameFileBuffer);
        }
    }
    std::FILE* get() const { return file_.get(); }
    explicit operator bool() const { return file_ != nullptr; }
    // Flushes and closes; false when anything written was lost.
    bool close() {
        if (!file_)
            return false;
        const bool ok = zelfflush(file_.get()) == 0 && !std::ferror(file_.get());
        // The stream is released before it is closed, so the deleter never closes it a second
        // time.
        return zelfclose(file_.release()) == 0 && ok;
    }

private:
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::unique_ptr<char[]> buffer_;
};

// ---------------------------------------------------------------------------------------------------------
// Frame files through libpng

struct PngFileSink {
    PngErrorNote error; // first: libpng's error pointer
    std::FILE* file;
};

// libpng's write callback: a short write raises a libpng error, which reaches the enclosing
// png_guarded call as a failure code.
void apngw_write_fn(png_structp png, png_bytep data, size_t n) {
    auto* sink = static_cast<PngFileSink*>(png_get_io_ptr(png));
    if (zelfwrite(data, 1, n, sink->file) != n)
        png_error(png, "frame file write failed");
}

// The flush result is ignored; any lost data shows up in FrameFile::close.
void apngw_flush_fn(png_structp png) {
    auto* sink = static_cast<PngFileSink*>(png_get_io_ptr(png));
    zelfflush(sink->file);
}

struct PngWriteStruct {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWriteStruct() {
        if (png)
            png_destroy_write_struct(&png, &info);
    }
};

// One write of frame file i with compression variant v.
bool write_frame_file(ApngEncode& w, int i, BITMAPINFO* image, BITMAPINFO* alpha, int variant) {
    DibLayout l;
    if (!dib_layout(image, l) || (l.bit_count != 8 && l.bit_count != 24))
        return false;
    const bool indexed = l.bit_count == 8;
    const bool rgba = !indexed && w.kinds.write_alpha;
    if (alpha && !indexed && (alpha->bmiHeader.biWidth != l.width || alpha->bmiHeader.biHeight != l.height))
        return false;

    // Where memory ran short, the encode says so when it fails for a frame file.
    const auto short_of_memory = [&] {
        w.short_of_memory = true;
        return false;
    };
    // errno is cleared so that an out-of-memory open can be told apart from other open failures.
    errno = 0;
    FrameFile file(w.frame_names[i], L"wb");
    if (!file)
        return errno == ENOMEM ? short_of_memory() : false;
    PngFileSink sink{PngErrorNote{0, true, false}, file.get()};
    PngWriteStruct s;
    s.png = png_create_writer(sink.error);
    if (!s.png)
        return short_of_memory();
    s.info = png_create_info_struct(s.png);
    if (!s.info)
        return short_of_memory();
    // Maps a failure code from png_guarded: only ZELERR_MEMORY marks the encode as short of
    // memory.
    const auto failed = [&](int code) { return code == ZELERR_MEMORY ? short_of_memory() : false; };

    png_color palette[256];
    png_byte trans[256];
    int num_trans = 0;
    png_color_16 trans_colour{};
    bool colour_key = false;
    if (indexed) {
        const RGBQUAD* pal = zelDIBPalette(image);
        for (int k = 0; k < l.palette_count; ++k)
            palette[k] = png_color{pal[k].rgbRed, pal[k].rgbGreen, pal[k].rgbBlue};
        if (alpha) {
            const RGBQUAD* table = zelDIBPalette(alpha);
            // The tRNS length stops at the last entry that is not fully opaque. Example: alphas
            // 255, 0, 255, 255 give num_trans 2, so the trailing opaque entries are not stored.
            const int n = std::min(l.palette_count, zelDIBPaletteCount(alpha));
            for (int k = 0; k < n; ++k) {
                trans[k] = table[k].rgbBlue;
                if (trans[k] != 255)
                    num_trans = k + 1;
            }
        }
    } else if (!rgba && w.params->frame_differences && w.tp.found && w.tp.used) {
        colour_key = true;
        trans_colour.red = w.tp.red;
        trans_colour.green = w.tp.green;
        trans_colour.blue = w.tp.blue;
    }
    const int colour_type = indexed ? PNG_COLOR_TYPE_PALETTE
                            : rgba  ? PNG_COLOR_TYPE_RGB_ALPHA
                                    : PNG_COLOR_TYPE_RGB;
    const int depth = indexed ? png_index_bit_depth(l.palette_count) : 8;
    // One byte per sample for indexed rows. png_set_packing then lets libpng pack these rows to
    // the bit depth chosen from the palette size.
    const size_t row_bytes = static_cast<size_t>(l.width) * (indexed ? 1 : rgba ? 4 : 3);
    auto row = std::make_unique<uint8_t[]>(row_bytes);

    png_structp png = s.png;
    png_infop info = s.info;
    if (const int rc = png_guarded(png, sink.error, [&] {
            png_set_write_fn(png, &sink, apngw_write_fn, apngw_flush_fn);
            png_set_IHDR(png, info, static_cast<png_uint_32>(l.width), static_cast<png_uint_32>(l.height),
                         depth, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                         PNG_FILTER_TYPE_DEFAULT);
            if (indexed)
                png_set_PLTE(png, info, palette, l.palette_count);
            if (num_trans > 0)
                png_set_tRNS(png, info, trans, num_trans, nullptr);
            if (colour_key)
                png_set_tRNS(png, info, nullptr, 1, &trans_colour);
            // Indexed rows are not filtered and true-colour rows use Paeth; the other zlib
            // settings are fixed, and only the memory level and window bits vary by variant.
            png_set_filter(png, PNG_FILTER_TYPE_BASE, indexed ? PNG_FILTER_NONE : PNG_FILTER_PAETH);
            png_set_compression_strategy(png, 0);
            png_set_compression_method(png, 8);
            png_set_compression_level(png, 9);
            png_set_compression_buffer_size(png, 1u << 20);
            png_set_compression_mem_level(png, kMemLevel[variant]);
            png_set_compression_window_bits(png, kWindowBits[variant]);
            png_write_info(png, info);
            // The packing transform is set after png_write_info, before the first row is written.
            if (indexed)
                png_set_packing(png);
        }))
        return failed(rc);

    for (int y = 0; y < l.height; ++y) {
        const uint8_t* src = img_y_adr(image, static_cast<unsigned>(y));
        uint8_t* out = row.get();
        if (indexed) {
            std::memcpy(out, src, static_cast<size_t>(l.width));
        } else {
            const uint8_t* a = alpha ? img_y_adr(alpha, static_cast<unsigned>(y)) : nullptr;
            // DIB pixels are stored blue, green, red, so src[2] is written first to give PNG's
            // red, green, blue order.
            for (int x = 0; x < l.width; ++x, src += 3) {
                const uint8_t av = a ? a[x] : 255;
                // Zeroing the colour of fully clear pixels makes all of them identical bytes,
                // which helps compression and hides stale colour.
                const bool clear = rgba && av == 0; // transparent pixels carry no colour
                *out++ = clear ? 0 : src[2];
                *out++ = clear ? 0 : src[1];
                *out++ = clear ? 0 : src[0];
                if (rgba)
                    *out++ = av;
            }
        }
        png_bytep p = row.get();
        if (const int rc = png_guarded(png, sink.error, [&] { png_write_row(png, p); }))
            return failed(rc);
    }
    if (const int rc = png_guarded(png, sink.error, [&] { png_write_end(png, info); }))
        return failed(rc);
    // Success depends on the flush and close as well, so a truncated frame file counts as a failed
    // frame.
    return file.close();
}

} // namespace

// Example: a 512 by 512 canvas of 20 frames at 8 bits qualifies. A 513-pixel side, a 21st frame or
// a 24-bit canvas skips the search.
bool apngw_search_applies(const ApngEncode& w) {
    return w.params->compression_search && w.canvas_width <= kSearchMaxSide &&
           w.canvas_height <= kSearchMaxSide && w.frames <= kSearchMaxFrames && w.canvas_bits <= 8;
}

bool apngw_save_png_temp(ApngEncode& w, int i, BITMAPINFO* image, BITMAPINFO* alpha, bool search) {
    // Cleared because the file for frame i is about to be replaced by this write.
    w.file_holds_frame = false;
    if (!write_frame_file(w, i, image, alpha, 0))
        return false;
    if (!search || !apngw_search_applies(w))
        return true;
    uint64_t size0 = 0;
    if (!get_filesize(w.frame_names[i], size0))
        return false;
    // Example: sizes 1000 for variant 0, then 990, 1010, 980, 1005, 1020. Variants 1 and 3 beat
    // 1000 and the later one wins, so chosen is 3 and the file is rewritten with variant 3.
    int chosen = 0;
    for (int v = 1; v < kVariants; ++v) {
        uint64_t size = 0;
        if (!write_frame_file(w, i, image, alpha, v) || !get_filesize(w.frame_names[i], size))
            return false;
        // The last variant that beats variant 0 is kept.
        if (size < size0)
            chosen = v;
    }
    // The file holds the last variant written, so only a different choice needs one more write.
    if (chosen == kVariants - 1)
        return true; // the file holds it already
    return write_frame_file(w, i, image, alpha, chosen);
}

namespace {

// ---------------------------------------------------------------------------------------------------------
// Re-packing the frame files into the output

class Repacker {
public:
    // Streams the output file: header() once, then frame() for each frame file in order. sequence_
    // numbers fcTL and fdAT chunks alike, in the order they are written.
    Repacker(ApngEncode& w) : w_(w), e_(w.encoder) {}

    void header();
    void frame(int j, std::FILE* file);

private:
    // The size is narrowed to int for put_write; chunk pieces here are at most a chunk's length.
    void put(const uint8_t* data, size_t n) { put_write(e_, data, static_cast<int>(n)); }
    void chunk(const char (&type)[5], const uint8_t* data, uint32_t n) {
        put_chunk([this](const uint8_t* p, size_t k) { put(p, k); }, chunk_type(type), data, n);
    }
    // A short read means a truncated frame file and aborts as malformed. When crc is given it
    // accumulates the bytes for the check against the stored CRC.
    void read(std::FILE* file, uint8_t* out, size_t n, ChunkCrc* crc) {
        if (zelfread(out, 1, n, file) != n)
            error_abort(ZELERR_MALFORMED);
        if (crc)
            crc->add(out, n);
    }
    uint32_t read_u32(std::FILE* file, ChunkCrc* crc) {
        uint8_t b[4];
        read(file, b, 4, crc);
        return load_be32(b);
    }
    void fctl(int j, uint32_t width, uint32_t height);

    ApngEncode& w_;
    ZELENCODER_IMPL* e_;
    uint32_t sequence_ = 0;
};

// The file header comes from the canvas values, not from frame 0's own chunks. PLTE holds
// canvas_colours entries plus one zeroed entry when an extra transparent index exists. Colour type
// 3 is palette, 6 is RGBA and 2 is RGB.
void Repacker::header() {
    put(kPngSignature, sizeof kPngSignature);
    const bool indexed = w_.canvas_bits <= 8;
    const int entries = w_.canvas_colours + (w_.kinds.extra_transparent_index ? 1 : 0);
    uint8_t ihdr[13];
    store_be32(ihdr, static_cast<uint32_t>(w_.canvas_width));
    store_be32(ihdr + 4, static_cast<uint32_t>(w_.canvas_height));
    ihdr[8] = static_cast<uint8_t>(indexed ? png_index_bit_depth(entries) : 8);
    ihdr[9] = indexed ? 3 : w_.kinds.write_alpha ? 6 : 2;
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    chunk("IHDR", ihdr, 13);
    if (indexed) {
        uint8_t plte[768] = {};
        for (int k = 0; k < w_.canvas_colours; ++k) {
            const PaletteEntry& p = e_->palette[static_cast<size_t>(k)];
            plte[3 * k] = p.red, plte[3 * k + 1] = p.green, plte[3 * k + 2] = p.blue;
        }
        // Example: 16 colours plus the extra index give 17 entries, a 51-byte PLTE whose last
        // entry stays zero.
        chunk("PLTE", plte, static_cast<uint32_t>(3 * entries));
        if (w_.kinds.write_alpha) {
            // The first layer's per-index alpha (opaque without an alpha table), the extra index clear.
            uint8_t trns[256];
            uint32_t n = 0;
            for (int k = 0; k < entries; ++k) {
                const bool extra = k == w_.canvas_colours;
                // The extra index is always 0, so with an extra index the tRNS reaches at least to
                // that entry.
                trns[k] = extra ? 0 : e_->has_alpha ? e_->alpha_table[static_cast<size_t>(k)] : uint8_t{255};
                if (trns[k] != 255)
                    n = static_cast<uint32_t>(k + 1);
            }
            if (n > 0)
                chunk("tRNS", trns, n);
        }
    } else if (!w_.kinds.write_alpha && w_.params->frame_differences && w_.tp.found && w_.tp.used) {
        uint8_t trns[6];
        // An RGB tRNS stores each channel as 16 bits, six bytes in all.
        store_be16(trns, w_.tp.red);
        store_be16(trns + 2, w_.tp.green);
        store_be16(trns + 4, w_.tp.blue);
        chunk("tRNS", trns, 6);
    }
    uint8_t actl[8];
    store_be32(actl, static_cast<uint32_t>(w_.frames));
    // In APNG a play count of 0 means endless repetition.
    store_be32(actl + 4, static_cast<uint32_t>(w_.params->play_count));
    chunk("acTL", actl, 8);
    // Numbering restarts at 0 so that frame 0's fcTL carries sequence 0.
    sequence_ = 0;
}

// The width and height of frame 0, and of every frame when frame differences are off, come from
// that frame file's IHDR. Later frames with differences take size, offset, dispose and blend from
// the frame table.
void Repacker::fctl(int j, uint32_t width, uint32_t height) {
    uint32_t x = 0, y = 0;
    uint8_t dispose = 0, blend = 0;
    if (w_.params->frame_differences && j > 0) {
        const ApngFrameRect& r = w_.frame_table[static_cast<size_t>(j)];
        width = static_cast<uint32_t>(r.width), height = static_cast<uint32_t>(r.height);
        x = static_cast<uint32_t>(r.x), y = static_cast<uint32_t>(r.y);
        dispose = r.dispose, blend = r.blend;
    }
    uint8_t b[26];
    store_be32(b, sequence_++);
    store_be32(b + 4, width);
    store_be32(b + 8, height);
    store_be32(b + 12, x);
    store_be32(b + 16, y);
    // The delay is stored as a fraction over 100, so it counts hundredths of a second; it is
    // capped at 65535 to fit the 16-bit field.
    store_be16(b + 20, static_cast<uint16_t>(std::min(w_.params->delays[static_cast<size_t>(j)], 65535)));
    store_be16(b + 22, 100);
    b[24] = dispose;
    b[25] = blend;
    chunk("fcTL", b, 26);
}

// Copies one frame file chunk by chunk. Its IHDR becomes an fcTL, and IDAT is copied as IDAT for
// frame 0 or as fdAT later on. PLTE, tRNS and unknown chunks are read only for the CRC check and
// are dropped. Every chunk's CRC is verified, and any mismatch or bad length aborts as malformed.
void Repacker::frame(int j, std::FILE* file) {
    uint8_t signature[8];
    if (zelfread(signature, 1, 8, file) != 8 || std::memcmp(signature, kPngSignature, 8) != 0)
        error_abort(ZELERR_INVALID);
    // For frame 0 the file header precedes its fcTL and IDAT, as APNG requires for a first frame
    // that is part of the animation.
    if (j == 0)
        header();
    const bool indexed = w_.canvas_bits <= 8;
    const auto sink = [this](const uint8_t* p, size_t k) { put(p, k); };
    for (;;) {
        const uint32_t length = read_u32(file, nullptr);
        ChunkCrc crc;
        const uint32_t type = read_u32(file, &crc);
        uint8_t block[kCopyBlock];
        bool end = false;
        switch (type) {
        case chunk_type("IDAT"): {
            if (length == 0)
                error_abort(ZELERR_MALFORMED);
            ChunkCrc out;
            if (j == 0) {
                out = begin_chunk(sink, chunk_type("IDAT"), length);
            } else {
                // An fdAT carries a 4-byte sequence number before the copied data, hence length +
                // 4. Example: frame 1 gets fcTL 1, then fdAT 2 and 3 when its file has two IDATs.
                out = begin_chunk(sink, chunk_type("fdAT"), length + 4);
                uint8_t seq[4];
                store_be32(seq, sequence_++);
                put_chunk_data(sink, out, seq, 4);
            }
            for (uint32_t left = length; left > 0;) {
                const uint32_t k = std::min(left, kCopyBlock);
                read(file, block, k, &crc);
                put_chunk_data(sink, out, block, k);
                left -= k;
            }
            end_chunk(sink, out);
            break;
        }
        case chunk_type("IHDR"): {
            if (length != 13)
                error_abort(ZELERR_MALFORMED);
            read(file, block, 13, &crc);
            // The IHDR comes before the IDATs in each frame file, so the fcTL is always written
            // ahead of that frame's data.
            fctl(j, load_be32(block), load_be32(block + 4));
            break;
        }
        case chunk_type("PLTE"):
            if (length < 3 || length > 768)
                error_abort(ZELERR_MALFORMED);
            read(file, block, length, &crc);
            break;
        case chunk_type("tRNS"):
            if (indexed ? length < 1 || length > 256 : length != 6)
                error_abort(ZELERR_MALFORMED);
            read(file, block, length, &crc);
            break;
        case chunk_type("IEND"):
            if (length != 0)
                error_abort(ZELERR_MALFORMED);
            end = true;
            break;
        default:
            for (uint32_t left = length; left > 0;) {
                const uint32_t k = std::min(left, kCopyBlock);
                read(file, block, k, &crc);
                left -= k;
            }
            break;
        }
        if (read_u32(file, nullptr) != crc.value())
            error_abort(ZELERR_MALFORMED);
        if (end)
            break;
    }
    // IEND goes out once, after the last frame; earlier frame files' IEND chunks are consumed
    // without being copied.
    if (j == w_.frames - 1)
        chunk("IEND", nullptr, 0);
}

// ---------------------------------------------------------------------------------------------------------
// The single image: a nested PNG encoder writing into this encoder's stream

struct EncoderCloser {
    void operator()(ZELENCODER_IMPL* e) const noexcept { zelCloseEncoder(e); }
};
using NestedEncoder = std::unique_ptr<ZELENCODER_IMPL, EncoderCloser>;

// Output callback of the nested encoder: any abort raised while writing to the outer stream
// becomes a false return, with 0 bytes reported as written.
bool save_png_write(void* stream, const void* data, unsigned n, unsigned* written) {
    auto* e = static_cast<ZELENCODER_IMPL*>(stream);
    const bool ok = catch_abort([&] { put_write(e, data, static_cast<int>(n)); }) == 0;
    if (written)
        *written = ok ? n : 0;
    return ok;
}

// Seeks on the outer encoder's stream; an abort becomes false, as in save_png_write.
bool save_png_setpos(void* stream, unsigned position) {
    auto* e = static_cast<ZELENCODER_IMPL*>(stream);
    return catch_abort([&] { wrpos_set(e, position); }) == 0;
}

void save_png_cleanup(void*) {}

// The nested encoder's layer: layer 0 of the outer callback.
struct SingleImage {
    ZELENCODER_IMPL* outer;
    ZELLAYER layer;
};

// The nested encoder asks only for layer 0. The request goes to the outer layer callback with the
// outer user data, and any exception from that callback becomes error 1. The returned layer is
// kept in the SingleImage, which lives in apngw_call_save_png for the whole nested execute.
int enc_png_callback(ZELLAYER* layer, unsigned index) {
    if (index != 0)
        return ZELERR_NOLAYER;
    auto* single = static_cast<SingleImage*>(layer->user);
    ZELENCODER_IMPL* outer = single->outer;
    single->layer = ZELLAYER{};
    single->layer.user = outer->layer_user;
    int rc = 1;
    try {
        rc = outer->layer_callback(&single->layer, 0);
    } catch (...) {
        return 1;
    }
    if (rc != 0)
        return rc;
    layer->image = single->layer.image;
    layer->image_size = zelDIBSize(single->layer.image);
    layer->alpha = single->layer.alpha;
    // A missing alpha DIB is passed on as a null pointer of size 0.
    layer->alpha_size = single->layer.alpha ? zelDIBSize(single->layer.alpha) : 0;
    return 0;
}

// Writes the first layer as a plain PNG through a nested PNG encoder bound to this encoder's
// stream. Any failure in creating, initialising or running it aborts with ZELERR_INVALID.
void apngw_call_save_png(ZELENCODER_IMPL* e) {
    NestedEncoder nested(zelCreateEncoder(ZELFMT_PNG));
    if (!nested)
        error_abort(ZELERR_INVALID);
    zelSetEncoderParam(nested.get(), ZELENCPARAM_FORMAT, ZELFMT_PNG, 0);
    if (zelEncoderInitialize(nested.get(), e, save_png_write, save_png_setpos, save_png_cleanup,
                             e->name.c_str()) != 0)
        error_abort(ZELERR_INVALID);
    // Fixed settings: no interlace, unfiltered indexed rows and Paeth for RGB, the same filters
    // the frame files use.
    const std::pair<unsigned, long> params[] = {
        {ZELENCPARAM_PNG_INTERLACE, 0},
        {ZELENCPARAM_PNG_TRANSPARENT_INDEX, 0},
        {ZELENCPARAM_PNG_FILTER_INDEXED, PNG_FILTER_NONE},
        {ZELENCPARAM_PNG_FILTER_RGB, PNG_FILTER_PAETH},
        {ZELENCPARAM_PNG_COMMENT, reinterpret_cast<long>("")},
        {ZELENCPARAM_PNG_5BIT, 0},
        {ZELENCPARAM_PNG_NO_PALETTE, 0},
        {ZELENCPARAM_PNG_MERGE_TRANSPARENT, 0},
        {ZELENCPARAM_PNG_DROP_OPAQUE_ALPHA, 0},
    };
    for (const auto& [type, a] : params)
        zelSetEncoderParam(nested.get(), type, a, 0);
    SingleImage single{e, {}};
    if (zelSetEncoderLayerCallback(nested.get(), enc_png_callback, &single) != 0 ||
        zelEncoderExecute(nested.get()) != 0)
        error_abort(ZELERR_INVALID);
}

// ---------------------------------------------------------------------------------------------------------
// The animation

// Asks the layer callback for every frame; answers the number of frames.
int collect_layers(ApngEncode& w) {
    ZELENCODER_IMPL* e = w.encoder;
    // A frame limit of 0 means the maximum, kApngMaxFrames.
    const int limit = w.params->frame_limit == 0 ? kApngMaxFrames : w.params->frame_limit;
    for (int i = 0; i < limit; ++i) {
        ZELLAYER& layer = w.layers[static_cast<size_t>(i)];
        // Asking stops at the first index for which the callback reports no layer. Example: a
        // callback with three layers gives 3. Any other error, a missing image or an unusable
        // layer aborts.
        const int rc = ask_layer(e, layer, static_cast<unsigned>(i));
        if (rc == ZELERR_NOLAYER)
            return i;
        if (rc != 0 || !layer.image || !layer_usable(layer))
            error_abort(ZELERR_MALFORMED);
    }
    return limit;
}

// A false return means this frame failed to be written; errors that end the encode at once abort
// instead.
bool write_frame(ApngEncode& w, int i) {
    if (!make_temp_fname(w.frame_names[i]))
        error_abort(file_error(ZELERR_WRITE));
    const ZELLAYER& layer = w.layers[static_cast<size_t>(i)];
    const ApngFrameKinds& k = w.kinds;
    // When no frame needs canvas preparation, the layer's own DIBs go straight into the frame
    // file, with alpha only when alpha is written.
    if (!k.sizes_differ && !k.extra_transparent_index && !k.force_true_colour && !w.params->frame_differences)
        return apngw_save_png_temp(w, i, layer.image, k.write_alpha ? layer.alpha : nullptr, true);
    DibHandle frame, frame_alpha;
    // The frame DIB has room for one more palette entry when an extra transparent index is used.
    const int colours = w.canvas_colours + (k.extra_transparent_index ? 1 : 0);
    if (!apngw_alloc_dib_image(frame, frame_alpha, k.write_alpha, w.canvas_width, w.canvas_height,
                               w.canvas_bits, colours))
        error_abort(ZELERR_MEMORY);
    if (!apngw_copy_layer_image(w, frame.get(), frame_alpha.get(), layer.image, layer.alpha) ||
        !apngw_prepare_frame(w, i, frame, frame_alpha))
        return false;
    // The optimiser's last measurement may have left exactly this frame in the file already.
    if (w.file_holds_frame && !apngw_search_applies(w))
        return true;
    return apngw_save_png_temp(w, i, frame.get(), frame_alpha.get(), true);
}

// The canvas size, bit depth and palette size come from the first layer; forcing true colour means
// 24 bits and no palette. Every frame is attempted even after a failure, with progress after each.
// The error is raised only after the shared work canvases are freed, and it reports memory if any
// frame ran short of it.
void encode_animation(ZELENCODER_IMPL* e, ApngEncode& w) {
    apngw_check_frame_kind(w);
    const ZELLAYER& first = w.layers[0];
    w.canvas_width = first.image->bmiHeader.biWidth;
    w.canvas_height = first.image->bmiHeader.biHeight;
    w.canvas_bits = w.kinds.force_true_colour ? 24 : first.image->bmiHeader.biBitCount;
    w.canvas_colours = w.kinds.force_true_colour ? 0 : zelDIBPaletteCount(first.image);
    apngw_find_tp_colour(w);
    apngw_alloc_work_dib(w);

    bool failed = false;
    for (int i = 0; i < w.frames; ++i) {
        if (!write_frame(w, i))
            failed = true;
        do_progress(e->progress, static_cast<unsigned>(i), static_cast<unsigned>(w.frames));
    }
    w.canvas.reset();
    w.canvas_alpha.reset();
    if (failed)
        error_abort(w.short_of_memory ? ZELERR_MEMORY : ZELERR_WRITE);

    // Stage one ends at full progress; the repacking reports none.
    do_progress(e->progress, 100, 100);
    set_byte_order(e, true);
    Repacker repacker(w);
    for (int j = 0; j < w.frames; ++j) {
        errno = 0;
        // The frame files are opened one at a time, each closed before the next is opened.
        FrameFile file(w.frame_names[j], L"rb");
        if (!file)
            error_abort(file_error(ZELERR_WRITE));
        repacker.frame(j, file.get());
    }
}

} // namespace

ApngEncode::ApngEncode(ZELENCODER_IMPL* e, ZELENC_APNG* p) : encoder(e), params(p) {}

// Deletes every frame file name and then removes the folder of the last name that is not empty.
// This also runs when the encode ends by error_abort.
ApngEncode::~ApngEncode() {
    // Nothing here allocates: the files go also where memory is short.
    const wchar_t* named = nullptr;
    for (const auto& name : frame_names) {
        if (name[0] != L'\0')
            named = name;
        delete_file(name);
    }
    remove_directory_of(named);
}

void zel_encode_apng(ZELENCODER_IMPL* e, int mode) {
    // A negative mode has nothing to release here.
    if (mode < 0)
        return; // the record holds no resources: every encode owns its own by scope
    if (mode == 0) {
        // Mode 0 allocates the parameter record and switches on animation, frame differences,
        // transparent fill and the compression search.
        if (!zelMemAlloc(&e->work, sizeof(ZELENC_APNG)))
            error_abort(ZELERR_MEMORY);
        ZELENC_APNG* w = record(e);
        w->encoder = e;
        w->animation = w->frame_differences = w->transparent_fill = w->compression_search = true;
        return;
    }
    ZELENC_APNG* params = record(e);
    if (!params->animation) {
        apngw_call_save_png(e);
        return;
    }
    // The work object belongs to this call and is destroyed on return or abort, which deletes the
    // frame files.
    auto work = std::make_unique<ApngEncode>(e, params);
    work->frames = collect_layers(*work);
    if (work->frames == 0)
        error_abort(ZELERR_INVALID);
    // A single frame is written as a plain PNG, not as an animation.
    if (work->frames == 1) {
        apngw_call_save_png(e);
        return;
    }
    encode_animation(e, *work);
}

int zelenc_setparam_apng(ZELENCODER_IMPL* e, unsigned type, long a, long b) {
    auto* w = static_cast<ZELENC_APNG*>(e->work);
    // Accepted only for an APNG encoder whose parameter record exists; otherwise the parameter is
    // unknown to this format.
    if (e->format.id != ZELFMT_APNG || e->format.encode != zel_encode_apng || !w)
        return ZELERR_PARAM;
    switch (type) {
    case ZELENCPARAM_APNG_ANIMATION:
        w->animation = a != 0;
        break;
    case ZELENCPARAM_APNG_FRAME_DIFFERENCES:
        w->frame_differences = a != 0;
        break;
    case ZELENCPARAM_APNG_TRANSPARENT_FILL:
        w->transparent_fill = a != 0;
        break;
    case ZELENCPARAM_APNG_PLAY_COUNT:
        // With a zero the play count is 0, which APNG treats as endless. Otherwise b is the count,
        // must be positive and is capped at kMaxPlayCount. Example: a=1, b=5 gives 5 plays.
        if (a == 0) {
            w->play_count = 0;
        } else {
            if (b <= 0)
                return ZELERR_BADARG;
            w->play_count = static_cast<int>(std::min<long>(b, kMaxPlayCount));
        }
        break;
    case ZELENCPARAM_APNG_COMPRESSION_SEARCH:
        w->compression_search = a != 0;
        break;
    case ZELENCPARAM_APNG_FRAME_LIMIT:
        // 0 selects the maximum in collect_layers, and values from kApngMaxFrames up are refused.
        if (a < 0 || a >= kApngMaxFrames)
            return ZELERR_BADARG;
        w->frame_limit = static_cast<int>(a);
        break;
    case ZELENCPARAM_APNG_DELAY:
        if (a < 0 || a >= kApngMaxFrames || b < 0)
            return ZELERR_BADARG;
        // a is the frame index and b the delay, raised to at least 6 and capped at kMaxDelay.
        // Example: b=2 becomes 6. fcTL then caps it again at 65535.
        w->delays[static_cast<size_t>(a)] = static_cast<int>(std::clamp<long>(b, 6, kMaxDelay));
        break;
    default:
        return ZELERR_PARAM;
    }
    return ZELERR_SUCCESS;
}

} // namespace zel
