// The APNG reader: Animated PNG files as one composed layer per frame, plain PNG data as one image.
//
// libpng (as Debian builds it) knows no APNG, so the chunks are parsed here. The parser checks the chunk
// order and the CRCs of the critical chunks; a file that breaks a rule is read as a still image (its IDAT).
// Each frame becomes a stand-alone PNG file in the library's temporary folder (the input's IHDR at the
// frame's size, PLTE, tRNS, the frame's data as IDAT), decoded by a nested decoder bound to the PNG reader,
// and composed by apng_compositor.cpp. Still images are read by a nested PNG decoder straight from this
// decoder's stream.
//
// Quirks kept on purpose:
//   - a CRC mismatch in an ancillary chunk, fdAT included, is ignored; in IHDR, PLTE, IDAT or IEND it is
//     malformed data (which the probe answers with the still image);
//   - at most 256 frames: parsing stops at the 257th fcTL after the acTL and the animation is the first 256
//     frames (fcTL chunks past the 256th before any acTL are passed over: without acTL the file is still);
//   - the animation also ends, with the frames made so far, before its layers' images would pass 1 GiB
//     together (kApngLayerBudget);
//   - a frame whose file cannot be decoded is skipped: its layer keeps its cleared images; but a frame file
//     that cannot be made or written (no usable temporary folder, a full disk) fails the decode with 106,
//     which delivers no layer: every frame would come out blank.
#include "apng_reader.h"

#include "imagecodec/core/apng_shared.h"
#include "imagecodec/core/file_impl.h"
#include "imagecodec/decoder/decoder_formats.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace zel {

namespace {

constexpr unsigned kCopyBlock = 1024;
constexpr size_t kFrameFileBuffer = 65536;

struct DecoderCloser {
    void operator()(ZELDECODER_IMPL* d) const noexcept { zelCloseDecoder(d); }
};
using NestedDecoder = std::unique_ptr<ZELDECODER_IMPL, DecoderCloser>;

ZELDEC_APNG* record(ZELDECODER_IMPL* d) {
    auto* w = static_cast<ZELDEC_APNG*>(d->work);
    if (!w)
        error_abort(ZELERR_INVALID);
    return w;
}

// A nested decoder restricted to the PNG reader, whatever the name says; 101 when there is no memory for it.
NestedDecoder make_png_decoder(ZELLAYERCALLBACK callback, void* user) {
    NestedDecoder nested(zelCreateDecoder());
    static const int png_only[] = {ZELFMT_PNG};
    if (!nested ||
        zelSetDecoderParam(nested.get(), ZELDECPARAM_FORMATS, reinterpret_cast<long>(png_only), 1) != 0)
        error_abort(ZELERR_MEMORY);
    zelSetDecoderParam(nested.get(), ZELDECPARAM_IGNORE_EXTENSION, 1, 0);
    zelSetDecoderLayerCallback(nested.get(), callback, user);
    return nested;
}

// A nested decoder's failure as this reader reports it: a lack of memory is that, anything else `otherwise`.
int nested_error(int rc, int otherwise) {
    return rc == ZELERR_MEMORY ? rc : otherwise;
}

// ---------------------------------------------------------------------------------------------------------
// Frame files

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { zelfclose(f); }
};

// The frame files of one decode: created one by one while parsing, written through a 64 KiB buffer, and
// deleted (with the temporary folder when it is empty) when the decode ends, whichever way it ends. A file
// that cannot be made or written is no fault of the frame: open and close tell the parser, which gives up.
class FrameFiles {
public:
    FrameFiles() = default;
    FrameFiles(const FrameFiles&) = delete;
    FrameFiles& operator=(const FrameFiles&) = delete;
    ~FrameFiles() {
        close();
        // Nothing here allocates: the files go also where memory is short.
        const wchar_t* named = nullptr;
        for (const auto& name : names_) {
            if (name[0] != L'\0')
                named = name;
            delete_file(name);
        }
        remove_directory_of(named);
    }

    // Names and opens the file of frame i (closing the one before); false when no file could be had.
    bool open(int i) {
        errno = 0;
        if (!close())
            return false;
        auto& name = names_[static_cast<size_t>(i)];
        if (!make_temp_fname(name))
            return false;
        file_.reset(zelfopen(name, L"wb"));
        if (!file_)
            return false;
        buffer_ = std::make_unique<char[]>(kFrameFileBuffer);
        zelsetvbuf(file_.get(), buffer_.get(), _IOFBF, kFrameFileBuffer);
        return true;
    }
    void put(const uint8_t* data, size_t n) {
        if (file_ && zelfwrite(data, 1, n, file_.get()) != n)
            write_failed_ = true;
    }
    // Closes the open file; false when anything written to it was lost (a full disk).
    bool close() {
        bool ok = !write_failed_;
        write_failed_ = false;
        if (file_) {
            ok = zelfflush(file_.get()) == 0 && !std::ferror(file_.get()) && ok;
            ok = zelfclose(file_.release()) == 0 && ok;
        }
        buffer_.reset();
        return ok;
    }
    const wchar_t* name(int i) const { return names_[static_cast<size_t>(i)]; }

private:
    wchar_t names_[kApngMaxFrames][ZEL_MAX_PATH] = {};
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::unique_ptr<char[]> buffer_;
    bool write_failed_ = false;
};

// ---------------------------------------------------------------------------------------------------------
// Chunk parser

enum class Parsed { Plain, Animation };

// One pass over the file. Mode 0 (probe) only checks; mode 1 (decode) also writes the frame files.
class Parser {
public:
    Parser(ZELDECODER_IMPL* d, ZELDEC_APNG* w, int mode, FrameFiles* files)
        : d_(d), w_(w), mode_(mode), files_(files) {}

    Parsed run();

private:
    // Reading chunk data through the chunk's CRC.
    void read(uint8_t* out, uint32_t n) {
        if (n == 0)
            return;
        if (get_read(d_, out, static_cast<int>(n)) != static_cast<int>(n))
            error_abort(ZELERR_TRUNCATED);
        crc_.add(out, n);
    }
    uint32_t read_u32() {
        uint8_t b[4];
        read(b, 4);
        return load_be32(b);
    }
    void skip(uint32_t n) {
        uint8_t block[kCopyBlock];
        while (n > 0) {
            const uint32_t k = std::min(n, kCopyBlock);
            read(block, k);
            n -= k;
        }
    }
    // Copies n bytes of chunk data into the open frame file as one IDAT chunk.
    void copy_as_idat(uint32_t n) {
        const auto put = [this](const uint8_t* p, size_t k) { files_->put(p, k); };
        ChunkCrc out = begin_chunk(put, chunk_type("IDAT"), n);
        uint8_t block[kCopyBlock];
        while (n > 0) {
            const uint32_t k = std::min(n, kCopyBlock);
            read(block, k);
            put_chunk_data(put, out, block, k);
            n -= k;
        }
        end_chunk(put, out);
    }
    void put_frame_chunk(const char (&type)[5], const uint8_t* data, uint32_t n) {
        put_chunk([this](const uint8_t* p, size_t k) { files_->put(p, k); }, chunk_type(type), data, n);
    }
    bool writing_frames() const { return mode_ == 1 && files_ != nullptr; }

    void require(bool condition, int code = ZELERR_MALFORMED) {
        if (!condition)
            error_abort(code);
    }
    void mark(ApngChunk c) { w_->seen |= 1u << c; }
    // "once": a second chunk of the type is malformed.
    void once(ApngChunk c) {
        require(!w_->has(c));
        mark(c);
    }

    void ihdr(uint32_t length);
    void plte(uint32_t length);
    bool idat(uint32_t length); // false: plain data, stop
    void iend(uint32_t length);
    void actl(uint32_t length);
    bool fctl(uint32_t length); // false: the frame limit was reached, stop
    void fdat(uint32_t length);
    void trns(uint32_t length);
    void ancillary(uint32_t type, uint32_t length);

    // No more frames started than handled, no more fcTL chunks than the acTL announces.
    void check_frame_counts() { require(frames_started_ <= w_->frames && fctl_count_ <= w_->frame_count); }
    void declare_canvas();
    void finish_frame_file();
    void start_frame_file(int index);
    void progress(int stage, int frame) {
        const auto n = static_cast<unsigned>(w_->frames);
        do_progress(d_->progress, static_cast<unsigned>(frame) + static_cast<unsigned>(stage) * n, 3 * n);
    }

    ZELDECODER_IMPL* d_;
    ZELDEC_APNG* w_;
    int mode_;
    FrameFiles* files_;
    ChunkCrc crc_;
    uint32_t fctl_count_ = 0;
    uint32_t next_sequence_ = 0;
    int frames_started_ = 0;
    int current_ = -1;
    bool frame_open_ = false;
};

void Parser::ihdr(uint32_t length) {
    require(!w_->has(kSeenIHDR) && length == 13);
    mark(kSeenIHDR);
    uint8_t b[13];
    read(b, 13);
    w_->width = load_be32(b);
    w_->height = load_be32(b + 4);
    w_->bit_depth = b[8];
    w_->colour_type = b[9];
    w_->compression = b[10];
    w_->filter = b[11];
    w_->interlace = b[12];
    require(w_->width >= 1 && w_->width <= static_cast<uint32_t>(kMaxImageSide) && w_->height >= 1 &&
                w_->height <= static_cast<uint32_t>(kMaxImageSide),
            ZELERR_UNSUPPORTED);
    const unsigned depth = w_->bit_depth;
    bool valid = false;
    switch (w_->colour_type) {
    case 0:
        valid = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        break;
    case 3:
        valid = depth == 1 || depth == 2 || depth == 4 || depth == 8;
        break;
    case 2:
    case 4:
    case 6:
        valid = depth == 8 || depth == 16;
        break;
    default:
        break;
    }
    require(valid && w_->compression == 0 && w_->filter == 0 && w_->interlace <= 1, ZELERR_INVALID);
}

void Parser::plte(uint32_t length) {
    require(!w_->has(kSeenIDAT) && !w_->has(kSeenbKGD) && !w_->has(kSeenhIST) && !w_->has(kSeentRNS));
    once(kSeenPLTE);
    require(length >= 3 && length % 3 == 0 && length / 3 <= 256);
    require(w_->colour_type != 0 && w_->colour_type != 4, ZELERR_INVALID);
    uint8_t b[768];
    read(b, length);
    w_->palette_count = static_cast<int>(length / 3);
    for (int i = 0; i < w_->palette_count; ++i)
        w_->palette[static_cast<size_t>(i)] = PaletteEntry{b[3 * i], b[3 * i + 1], b[3 * i + 2]};
}

void Parser::trns(uint32_t length) {
    require(!w_->has(kSeenIDAT));
    once(kSeentRNS);
    uint8_t b[256];
    switch (w_->colour_type) {
    case 0: {
        require(length == 2);
        read(b, 2);
        w_->trns_grey = load_be16(b);
        // The transparent grey as an index of the grey ramp the frames decode to (16-bit samples keep
        // their high byte); a sample the bit depth cannot hold marks nothing.
        const int depth = std::min<int>(w_->bit_depth, 8);
        w_->trns_count = 1 << depth;
        w_->trns_alpha.fill(255);
        const unsigned index = w_->bit_depth > 8 ? w_->trns_grey >> (w_->bit_depth - 8) : w_->trns_grey;
        if (index < static_cast<unsigned>(w_->trns_count))
            w_->trns_alpha[index] = 0;
        break;
    }
    case 2:
        require(length == 6);
        read(b, 6);
        w_->trns_red = load_be16(b);
        w_->trns_green = load_be16(b + 2);
        w_->trns_blue = load_be16(b + 4);
        break;
    case 3:
        require(length >= 1 && length <= 256);
        read(b, length);
        w_->trns_count = static_cast<int>(length);
        w_->trns_alpha.fill(255);
        std::copy(b, b + length, w_->trns_alpha.begin());
        break;
    default:
        error_abort(ZELERR_INVALID);
    }
}

// The canvas as the decoder declares it: indexed for palette and grey images, 24-bit otherwise, always with
// alpha; the decoder's palette and per-index alpha are those of the file.
void Parser::declare_canvas() {
    const int width = static_cast<int>(w_->width), height = static_cast<int>(w_->height);
    set_alpha(d_, 1);
    switch (w_->colour_type) {
    case 0:
        set_size(d_, width, height, 8, 256);
        init_rgb(d_, std::min<int>(w_->bit_depth, 8));
        break;
    case 3:
        set_size(d_, width, height, 8, w_->palette_count);
        for (size_t i = 0; i < 256; ++i)
            d_->palette[i] = w_->palette[i];
        break;
    case 2:
    case 4:
    case 6:
        set_size(d_, width, height, 24, 0);
        break;
    default:
        error_abort(ZELERR_INVALID);
    }
    for (size_t i = 0; i < 256; ++i)
        d_->alpha_table[i] = w_->has_trns() && w_->colour_type != 2 ? w_->trns_alpha[i] : uint8_t{255};
}

bool Parser::idat(uint32_t length) {
    require(length != 0);
    if (!w_->has(kSeenacTL)) {
        mark(kSeenIDAT);
        return false;
    }
    if (!w_->has(kSeenIDAT)) {
        w_->animated = true;
        declare_canvas();
    }
    mark(kSeenIDAT);
    if (writing_frames() && current_ >= 0)
        copy_as_idat(length);
    else
        skip(length);
    return true;
}

void Parser::iend(uint32_t length) {
    require(w_->has(kSeenIDAT));
    once(kSeenIEND);
    require(length == 0);
    finish_frame_file();
}

void Parser::actl(uint32_t length) {
    require(!w_->has(kSeenIDAT));
    once(kSeenacTL);
    require(length == 8);
    w_->frame_count = read_u32();
    w_->play_count = read_u32();
    require(w_->frame_count != 0);
    if (mode_ == 0)
        w_->frames = static_cast<int>(std::min<uint32_t>(w_->frame_count, kApngMaxFrames));
    check_frame_counts();
    ilSetAnimeLoop(d_, static_cast<int>(std::min<uint32_t>(w_->play_count, INT_MAX)));
}

bool Parser::fctl(uint32_t length) {
    ++fctl_count_;
    mark(kSeenfcTL);
    finish_frame_file();
    ++current_;
    if (frames_started_ == kApngMaxFrames) {
        // After an acTL this is the frame limit: the animation is its first 256 frames. Before any acTL the
        // file is a still PNG so far; the frame control is passed over and the parse goes on.
        if (w_->has(kSeenacTL))
            return false;
        skip(length);
        return true;
    }
    ++frames_started_;
    require(length == 26);
    // An fcTL may come before the acTL; the counts are then checked when the acTL comes.
    if (w_->has(kSeenacTL))
        check_frame_counts();

    uint8_t b[26];
    read(b, 26);
    ApngFrameRecord& f = w_->frame_table[static_cast<size_t>(current_)];
    f.sequence = load_be32(b);
    f.width = load_be32(b + 4);
    f.height = load_be32(b + 8);
    f.x = load_be32(b + 12);
    f.y = load_be32(b + 16);
    f.delay_num = load_be16(b + 20);
    f.delay_den = load_be16(b + 22);
    f.dispose = b[24];
    f.blend = b[25];

    require(current_ != 0 || f.sequence == 0);
    require(f.sequence == next_sequence_);
    ++next_sequence_;
    require(f.width != 0 && f.height != 0 && f.width <= w_->width && f.height <= w_->height);
    require(f.x < w_->width && f.y < w_->height && uint64_t{f.x} + f.width <= w_->width &&
            uint64_t{f.y} + f.height <= w_->height);
    if (!w_->has(kSeenIDAT) && f.sequence == 0) {
        // The default image is frame 0: it must be the whole canvas.
        require(f.x == 0 && f.y == 0 && f.width == w_->width && f.height == w_->height);
    }
    if (f.delay_den == 0)
        f.delay_den = 100;
    require(f.dispose <= kDisposePrevious && f.blend <= kBlendOver);

    if (mode_ == 1) {
        start_frame_file(current_);
        progress(1, current_);
    } else {
        progress(0, current_);
    }
    return true;
}

void Parser::fdat(uint32_t length) {
    require(w_->has(kSeenfcTL) && w_->has(kSeenacTL) && length >= 4);
    mark(kSeenfdAT);
    require(read_u32() == next_sequence_);
    ++next_sequence_;
    if (writing_frames() && current_ >= 0)
        copy_as_idat(length - 4);
    else
        skip(length - 4);
}

void Parser::ancillary(uint32_t type, uint32_t length) {
    struct Rule {
        uint32_t type;
        ApngChunk chunk;
        bool once, before_plte, before_idat, after_plte;
        int not_after; // a chunk that must not come before this one, -1: none
    };
    static constexpr Rule rules[] = {
        {chunk_type("cHRM"), kSeencHRM, true, true, true, false, -1},
        {chunk_type("gAMA"), kSeengAMA, true, true, true, false, -1},
        {chunk_type("sBIT"), kSeensBIT, true, true, true, false, -1},
        {chunk_type("iCCP"), kSeeniCCP, true, true, true, false, kSeensRGB},
        {chunk_type("sRGB"), kSeensRGB, true, true, true, false, kSeeniCCP},
        {chunk_type("bKGD"), kSeenbKGD, true, false, true, false, -1},
        {chunk_type("pHYs"), kSeenpHYs, true, false, true, false, -1},
        {chunk_type("hIST"), kSeenhIST, true, false, true, true, -1},
        {chunk_type("tIME"), kSeentIME, true, false, false, false, -1},
        {chunk_type("sPLT"), kSeensPLT, false, false, true, false, -1},
        {chunk_type("iTXt"), kSeeniTXt, false, false, false, false, -1},
        {chunk_type("tEXt"), kSeentEXt, false, false, false, false, -1},
        {chunk_type("zTXt"), kSeenzTXt, false, false, false, false, -1},
    };
    for (const Rule& r : rules) {
        if (r.type != type)
            continue;
        require(!r.before_plte || !w_->has(kSeenPLTE));
        require(!r.before_idat || !w_->has(kSeenIDAT));
        require(!r.after_plte || w_->has(kSeenPLTE));
        require(r.not_after < 0 || !w_->has(static_cast<ApngChunk>(r.not_after)));
        if (r.once)
            once(r.chunk);
        else
            mark(r.chunk);
        break;
    }
    skip(length);
}

void Parser::finish_frame_file() {
    if (!frame_open_)
        return;
    frame_open_ = false;
    if (!writing_frames())
        return;
    put_frame_chunk("IEND", nullptr, 0);
    if (!files_->close())
        error_abort(ZELERR_WRITE);
}

void Parser::start_frame_file(int index) {
    if (!files_)
        return;
    // Without a usable temporary folder no frame could ever be read: the decode fails rather than
    // delivering blank frames.
    if (!files_->open(index))
        error_abort(file_error(ZELERR_WRITE));
    frame_open_ = true;
    const ApngFrameRecord& f = w_->frame_table[static_cast<size_t>(index)];
    files_->put(kPngSignature, sizeof kPngSignature);
    uint8_t ihdr[13];
    store_be32(ihdr, f.width);
    store_be32(ihdr + 4, f.height);
    ihdr[8] = w_->bit_depth;
    ihdr[9] = w_->colour_type;
    ihdr[10] = w_->compression;
    ihdr[11] = w_->filter;
    ihdr[12] = w_->interlace;
    put_frame_chunk("IHDR", ihdr, 13);
    if (w_->has(kSeenPLTE)) {
        uint8_t plte[768];
        for (int i = 0; i < w_->palette_count; ++i) {
            const PaletteEntry& p = w_->palette[static_cast<size_t>(i)];
            plte[3 * i] = p.red, plte[3 * i + 1] = p.green, plte[3 * i + 2] = p.blue;
        }
        put_frame_chunk("PLTE", plte, static_cast<uint32_t>(3 * w_->palette_count));
    }
    if (w_->has_trns()) {
        uint8_t t[256];
        uint32_t n = 0;
        if (w_->colour_type == 0) {
            store_be16(t, w_->trns_grey);
            n = 2;
        } else if (w_->colour_type == 2) {
            store_be16(t, w_->trns_red);
            store_be16(t + 2, w_->trns_green);
            store_be16(t + 4, w_->trns_blue);
            n = 6;
        } else {
            n = static_cast<uint32_t>(w_->trns_count);
            std::copy(w_->trns_alpha.begin(), w_->trns_alpha.begin() + n, t);
        }
        put_frame_chunk("tRNS", t, n);
    }
}

Parsed Parser::run() {
    w_->width = w_->height = 0;
    w_->bit_depth = w_->colour_type = w_->compression = w_->filter = w_->interlace = 0;
    w_->palette_count = 0;
    w_->palette.fill(PaletteEntry{0, 0, 0});
    w_->trns_grey = w_->trns_red = w_->trns_green = w_->trns_blue = 0;
    w_->trns_count = 0;
    w_->trns_alpha.fill(0);
    w_->frame_count = w_->play_count = 0;
    w_->frame_table.fill(ApngFrameRecord{});
    w_->seen = 0;
    if (mode_ == 0) {
        w_->animated = false;
        w_->frames = 0;
    }

    set_byte_order(d_, true);
    rdpos_set(d_, 0);
    uint8_t signature[8];
    if (get_read(d_, signature, 8) != 8 || std::memcmp(signature, kPngSignature, 8) != 0)
        error_abort(ZELERR_INVALID);

    for (;;) {
        const auto length = static_cast<uint32_t>(get_long(d_));
        crc_ = ChunkCrc{};
        const uint32_t type = read_u32();
        const bool critical = type == chunk_type("IHDR") || type == chunk_type("PLTE") ||
                              type == chunk_type("IDAT") || type == chunk_type("IEND");
        if (type != chunk_type("IHDR"))
            require(w_->has(kSeenIHDR));
        bool go_on = true;
        switch (type) {
        case chunk_type("IHDR"):
            ihdr(length);
            break;
        case chunk_type("PLTE"):
            plte(length);
            break;
        case chunk_type("IDAT"):
            if (!idat(length))
                return Parsed::Plain;
            break;
        case chunk_type("IEND"):
            iend(length);
            break;
        case chunk_type("acTL"):
            actl(length);
            break;
        case chunk_type("fcTL"):
            go_on = fctl(length);
            break;
        case chunk_type("fdAT"):
            fdat(length);
            break;
        case chunk_type("tRNS"):
            trns(length);
            break;
        default:
            ancillary(type, length);
            break;
        }
        if (!go_on)
            return Parsed::Animation; // the frame limit: the rest of the file is not read
        const uint32_t computed = crc_.value();
        const auto stored = static_cast<uint32_t>(get_long(d_));
        if (critical && stored != computed)
            error_abort(ZELERR_MALFORMED);
        if (type == chunk_type("IEND"))
            break;
    }
    if (!w_->animated)
        return Parsed::Plain;
    require(fctl_count_ == w_->frame_count);
    return Parsed::Animation;
}

// ---------------------------------------------------------------------------------------------------------
// The still image: a nested PNG decoder reading this decoder's stream

bool load_png_read(void* stream, void* buffer, unsigned size, unsigned* got) {
    auto* d = static_cast<ZELDECODER_IMPL*>(stream);
    int n = -1;
    if (catch_abort([&] { n = get_read(d, buffer, static_cast<int>(std::min<unsigned>(size, INT_MAX))); }))
        return false;
    // The end of the data (in end-of-data mode) is no read error: nothing more is delivered.
    *got = n > 0 ? static_cast<unsigned>(n) : 0;
    return true;
}

bool load_png_setpos(void* stream, unsigned position) {
    auto* d = static_cast<ZELDECODER_IMPL*>(stream);
    return catch_abort([&] { rdpos_set(d, position); }) == 0;
}

void load_png_cleanup(void* stream) {
    rd_close(static_cast<ZELDECODER_IMPL*>(stream));
}

// Copies the nested decoder's layer into this decoder's image; the palette and per-index alpha of an indexed
// image become this decoder's, which the delivery puts into the images.
int dec_temp_png_callback(ZELLAYER* layer, unsigned index) {
    if (index != 0)
        return 0;
    auto* d = static_cast<ZELDECODER_IMPL*>(layer->user);
    return catch_abort([&] {
        if (!d->image || !layer->image)
            error_abort(ZELERR_INVALID);
        const bool indexed = layer->image->bmiHeader.biBitCount <= 8;
        if (indexed && zelDIBPaletteCount(layer->image) > zelDIBPaletteCount(d->image.get()))
            widen_palette(d, zelDIBPaletteCount(layer->image));
        zelDIBCopyPartial(d->image.get(), layer->image, 0, 0);
        if (layer->alpha && d->alpha_image && !indexed)
            zelDIBCopyPartial(d->alpha_image.get(), layer->alpha, 0, 0);
        if (!indexed)
            return;
        const RGBQUAD* pal = zelDIBPalette(layer->image);
        const int n = zelDIBPaletteCount(layer->image);
        const RGBQUAD* table = layer->alpha ? zelDIBPalette(layer->alpha) : nullptr;
        const int table_n = layer->alpha ? zelDIBPaletteCount(layer->alpha) : 0;
        for (int i = 0; i < 256; ++i) {
            const auto k = static_cast<size_t>(i);
            d->palette[k] =
                i < n ? PaletteEntry{pal[i].rgbRed, pal[i].rgbGreen, pal[i].rgbBlue} : PaletteEntry{0, 0, 0};
            d->alpha_table[k] = table && i < table_n ? table[i].rgbBlue : uint8_t{255};
        }
    });
}

// The still-image road: mode 0 declares the image, mode 1 decodes and delivers it. The nested decoder is made
// anew in each mode (the probe's does not outlive the probe).
void single_image(ZELDECODER_IMPL* d, int mode) {
    NestedDecoder nested = make_png_decoder(dec_temp_png_callback, d);
    set_eof_mode(d, true);
    if (const int rc = zelDecoderInitialize(nested.get(), d, rdfsize_get(d), load_png_read, load_png_setpos,
                                            load_png_cleanup, d->name.c_str()))
        error_abort(nested_error(rc, ZELERR_INVALID));
    int width = 0, height = 0, bits = 0;
    zelDecoderGetDocInfo(nested.get(), ZELDOCINFO_WIDTH, &width, 0);
    zelDecoderGetDocInfo(nested.get(), ZELDOCINFO_HEIGHT, &height, 0);
    zelDecoderGetDocInfo(nested.get(), ZELDOCINFO_BITCOUNT, &bits, 0);
    // After an animated probe the images are already made: deep colour (48 bits) then fits the 24-bit
    // image the probe declared.
    if (d->size_fixed && bits > 8 && d->bit_count > 8)
        bits = std::min(bits, d->bit_count);
    set_size(d, width, height, bits, nested->colours);
    if (nested->has_alpha)
        set_alpha(d, 1);
    else
        reset_alpha(d);
    if (mode != 1)
        return;
    zelSetDecoderParam(nested.get(), ZELDECPARAM_PNG_TRNS_ALPHA, 1, 0);
    zelSetDecoderParam(nested.get(), ZELDECPARAM_PNG_TRANSPARENT_FIRST, 0, 0);
    if (const int rc = zelDecoderExecute(nested.get()))
        error_abort(nested_error(rc, ZELERR_MALFORMED));
    call_singleimage_layercallback(d, 0);
}

// ---------------------------------------------------------------------------------------------------------
// The animation

// Keeps copies of the nested decoder's layer 0 as the decoded frame.
int dec_png_callback(ZELLAYER* layer, unsigned index) {
    if (index != 0)
        return 0;
    auto* canvas = static_cast<ApngCanvas*>(layer->user);
    canvas->frame_error = catch_abort([&] {
        canvas->frame_colour.reset(zelDIBDuplicate(layer->image));
        canvas->frame_alpha.reset(layer->alpha ? zelDIBDuplicate(layer->alpha) : nullptr);
        if (!canvas->frame_colour || (layer->alpha && !canvas->frame_alpha))
            error_abort(ZELERR_MEMORY);
    });
    return canvas->frame_error;
}

// Decodes one frame file into canvas.frame_*; false (nothing decoded) when any step fails. A lack of memory
// is raised (101): the frame is not at fault, and the animation cannot be delivered without it.
bool apng_call_load_png(ApngCanvas& canvas, const wchar_t* path) {
    canvas.frame_colour.reset();
    canvas.frame_alpha.reset();
    canvas.frame_error = 0;
    if (!path || !*path)
        return false;
    NestedDecoder nested = make_png_decoder(dec_png_callback, &canvas);
    int rc = zelDecoderInitializeFromFile(nested.get(), path);
    if (rc == 0)
        rc = zelDecoderExecute(nested.get());
    if (rc == 0)
        rc = canvas.frame_error;
    if (rc != 0) {
        canvas.frame_colour.reset();
        canvas.frame_alpha.reset();
        if (rc == ZELERR_MEMORY)
            error_abort(rc);
        return false;
    }
    return canvas.frame_colour != nullptr;
}

void decode_animation(ZELDECODER_IMPL* d, ZELDEC_APNG* w) {
    FrameFiles files;
    ApngCanvas canvas;
    // An error ends the work, but the frames composed so far are still delivered before it is reported.
    const int error = catch_abort([&] {
        Parser(d, w, 1, &files).run();
        if (!files.close())
            error_abort(ZELERR_WRITE);
        apng_check_work_mode(w);
        apng_alloc_work_dib(w, canvas);
        const auto n = static_cast<unsigned>(w->frames);
        uint64_t layer_bytes = 0;
        for (unsigned i = 0; i < n; ++i) {
            layer_bytes += apng_layer_bytes(w, i);
            if (i > 0 && layer_bytes > apng_layer_budget())
                break;
            apng_prepare_layer(w, i);
            if (apng_call_load_png(canvas, files.name(static_cast<int>(i)))) {
                do_progress(d->progress, i + 2 * n, 3 * n);
                apng_compose_frame(w, canvas, i);
            }
            canvas.frame_colour.reset();
            canvas.frame_alpha.reset();
        }
    });
    call_layercallback(d);
    do_progress(d->progress, 100, 100);
    ilSetAnimationMode(d, 1);
    if (error)
        error_abort(error);
}

} // namespace

void zel_decode_apng(ZELDECODER_IMPL* d, int mode) {
    if (mode < 0)
        return; // the record holds no resources: every decode owns its own by scope
    if (mode == 0) {
        if (!zelMemAlloc(&d->work, sizeof(ZELDEC_APNG)))
            error_abort(ZELERR_MEMORY);
        ZELDEC_APNG* w = record(d);
        w->decoder = d;
        w->frame_mode = w->composition = w->palette_canvas_permitted = true;
        w->compose = true;
        w->palette_canvas = false;
        Parsed parsed = Parsed::Plain;
        const int rc = catch_abort([&] { parsed = Parser(d, w, 0, nullptr).run(); });
        if (rc == ZELERR_MEMORY)
            error_abort(rc); // not a broken animation: this one cannot be read now
        if (rc == 0 && parsed == Parsed::Animation) {
            d->layer_count = w->frames;
            return;
        }
        // Plain PNG data, or an animation that breaks the rules: its still image.
        w->animated = false;
        rdpos_set(d, 0);
        single_image(d, 0);
        return;
    }
    ZELDEC_APNG* w = record(d);
    if (!w->frame_mode || !w->animated || w->frames == 0)
        single_image(d, 1);
    else
        decode_animation(d, w);
}

int zeldec_setparam_apng(ZELDECODER_IMPL* d, unsigned type, long, long b) {
    auto* w = static_cast<ZELDEC_APNG*>(d->work);
    if (d->format.id != ZELFMT_APNG || d->format.decode != zel_decode_apng || !w)
        return ZELERR_PARAM;
    switch (type) {
    case ZELDECPARAM_APNG_FRAMES:
        w->frame_mode = b != 0;
        return ZELERR_SUCCESS;
    case ZELDECPARAM_APNG_COMPOSE:
        w->composition = b != 0;
        return ZELERR_SUCCESS;
    case ZELDECPARAM_APNG_PALETTE_CANVAS:
        w->palette_canvas_permitted = b != 0;
        return ZELERR_SUCCESS;
    default:
        return ZELERR_PARAM;
    }
}

} // namespace zel
