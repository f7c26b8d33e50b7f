// The PSD reader (no writer): version-1 documents in every colour mode (bitmap, greyscale, indexed, RGB,
// CMYK, multichannel, duotone, Lab) at 1 to 32 bits per channel, with raw or PackBits planes.
//
// A document with layers delivers each (visible) layer with its own size: its colour image and its
// transparency as the alpha image. A document without layers delivers the composite image, with its first
// extra channel as alpha. The composite is decoded either way. CMYK goes through psd_cmyk.h.
//
// Deliberate rules of this reader:
//   - a layer whose rectangle is empty has no pixels: its images become the canvas (while no earlier entry
//     had pixels) or one pixel, in the entry's default colour; an inverted rectangle skips the channel;
//   - rectangles and the canvas are at most 30000 pixels a side, sizes are computed in 64 bits, and a
//     channel's plane is only allocated when the file holds the data the plane needs, so a crafted header
//     cannot make the reader allocate more than the file could fill;
//   - each channel continues at its start plus its stated length, whatever its data used;
//   - PackBits rows are unpacked as bytes, samples above 8 bits are taken from those bytes;
//   - 32-bit samples that are not finite read as 0;
//   - a layer of an index-colour document whose transparency is per pixel is delivered as a 24-bit image.
#include "imagecodec/decoder/decoder_formats.h"
#include "psd_cmyk.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace zel {

namespace {

constexpr int64_t kMaxSide = 30000;
constexpr int kMaxChannels = 256;
constexpr int kMaxLayers = 1024;
constexpr int kMaxEntries = 1024;
constexpr int kMaxSlots = 256; // layers delivered

enum ColourMode {
    kBitmap = 0,
    kGreyscale = 1,
    kIndexed = 2,
    kRgb = 3,
    kCmyk = 4,
    kMultichannel = 7,
    kDuotone = 8,
    kLab = 9,
};

// Channel ids below 0.
constexpr int kTransparency = -1;
constexpr int kUserMask = -2;

// Layer flags.
constexpr uint8_t kFlagHidden = 0x02;
constexpr uint8_t kFlagNoPixelData = 0x10;

struct Rect {
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    int64_t width() const { return int64_t{right} - left; }
    int64_t height() const { return int64_t{bottom} - top; }
    bool inverted() const { return width() < 0 || height() < 0; }
    bool empty() const { return width() <= 0 || height() <= 0; }
};

struct ChannelInfo {
    int id;
    uint32_t length;  // of the channel's data, its compression included
    int mask_ordinal; // 1, 2, ... for the decoded negative ids of the layer, 0 otherwise
    bool decode;
};

struct LayerRecord {
    Rect rect;
    std::vector<ChannelInfo> channels;
    uint8_t opacity = 255;
    uint8_t flags = 0;
    bool has_mask = false;
    Rect mask_rect;
    uint8_t mask_default = 0;
    bool hidden() const { return flags & kFlagHidden; }
};

// One decoded image: a layer's colour image, or one of its masks (8-bit grey), with where it sits.
struct Entry {
    DibHandle image;
    int id = 0;
    int default_colour = 0;
    int64_t left = 0, top = 0, width = 0, height = 0;
    int layer = 0;   // 1-based layer number; 0 for the composite
    int ordinal = 0; // mask ordinal
    bool deliver = true;
    bool hidden = false;
};

// What one probe or decode builds; the work record owns it through a pointer that mode -1 releases.
struct PsdState {
    std::vector<LayerRecord> layers;
    std::vector<Entry> entries;
    std::vector<uint16_t> counts;  // RLE byte counts of the rows of a plane (or of all composite planes)
    std::vector<uint8_t> row;      // one row of a plane as stored, unpacked
    std::vector<uint8_t> packed;   // one PackBits row
    std::vector<uint8_t> samples;  // one row of 8-bit samples
    std::vector<uint8_t> black;    // the K plane of a CMYK image, as stored
    std::vector<bool> pixel_alpha; // per delivered layer: its alpha came from a transparency channel
    int slot = 0;                  // layers delivered so far (1-based slot of the last one)
    int last_layer = -1;
    bool stop = false;
};

// The reader's work record (plain data in zelMemAlloc memory; mode -1 releases what it holds).
struct ZELDEC_PSD {
    ZELDECODER_IMPL* decoder;
    // Header.
    int channels;
    int depth;
    int height;
    int width;
    int mode;
    int bits; // bit count of the images made
    int layer_count;
    int compression;     // of the composite's planes
    uint32_t image_data; // position of the composite's planes (after the compression)
    // Parameters.
    int selection;              // 501
    int channel_choice;         // 502
    bool skip_layers;           // 503
    bool hide_hidden;           // 504
    bool canvas_size;           // 505
    bool transparency;          // 506
    bool apply_user_mask;       // 507
    bool paint_transparent;     // 508
    uint32_t paint_colour;      // 508: 0xBBGGRR
    bool use_colour_count;      // 509
    bool use_transparent_index; // 510
    bool apply_opacity;         // 511
    bool extra_alpha;           // 512
    bool widen_to_mask;         // 513
    // Taken from the document.
    int colour_count;      // resource 1046, 0 when none
    int transparent_index; // resource 1047, -1 when none
    bool layers_24bit;     // index-colour images are delivered as 24-bit images
    PsdState* state;
    psd::CmykCache cmyk;
};

// ---------------------------------------------------------------------------------------------------
// Reading.

uint8_t u8(ZELDECODER_IMPL* d) {
    return static_cast<uint8_t>(get_byte(d));
}
uint16_t u16(ZELDECODER_IMPL* d) {
    return static_cast<uint16_t>(get_word(d));
}
int16_t i16(ZELDECODER_IMPL* d) {
    return static_cast<int16_t>(get_word(d));
}
uint32_t u32(ZELDECODER_IMPL* d) {
    return static_cast<uint32_t>(get_long(d));
}
int32_t i32(ZELDECODER_IMPL* d) {
    return get_long(d);
}
uint64_t here(ZELDECODER_IMPL* d) {
    return rdpos_get(d);
}
// Positions past the end of the stream mean the data ended early.
void seek(ZELDECODER_IMPL* d, uint64_t position) {
    if (position > rdfsize_get(d))
        error_abort(ZELERR_TRUNCATED);
    rdpos_set(d, static_cast<unsigned>(position));
}
void skip(ZELDECODER_IMPL* d, uint64_t n) {
    seek(d, here(d) + n);
}
bool tag(ZELDECODER_IMPL* d, const char* expected) {
    char got[4];
    for (char& c : got)
        c = static_cast<char>(u8(d));
    return std::memcmp(got, expected, 4) == 0;
}

Rect read_rect(ZELDECODER_IMPL* d) {
    Rect r;
    r.top = i32(d);
    r.left = i32(d);
    r.bottom = i32(d);
    r.right = i32(d);
    if (r.width() > kMaxSide || r.height() > kMaxSide)
        error_abort(ZELERR_INVALID);
    return r;
}

ZELDEC_PSD* record(ZELDECODER_IMPL* d) {
    auto* rec = static_cast<ZELDEC_PSD*>(d->work);
    if (!rec)
        error_abort(ZELERR_INVALID);
    return rec;
}

// ---------------------------------------------------------------------------------------------------
// Images.

DibHandle new_image(int64_t width, int64_t height, int bits, int colours) {
    DibHandle image(zelDIBAlloc(static_cast<int>(width), static_cast<int>(height),
                                static_cast<unsigned>(bits), static_cast<unsigned>(colours)));
    if (!image)
        error_abort(ZELERR_MEMORY);
    return image;
}

// An 8-bit image with the grey palette, as masks and alpha images are.
DibHandle grey_image(int64_t width, int64_t height) {
    DibHandle image = new_image(width, height, 8, 256);
    RGBQUAD* pal = zelDIBPalette(image.get());
    for (int i = 0; i < 256; ++i)
        pal[i] = RGBQUAD{uint8_t(i), uint8_t(i), uint8_t(i), 0};
    return image;
}

// A colour image of the document's kind: its bit count, the colour count of resource 1046 and the
// decoder's palette for index colour.
DibHandle colour_image(ZELDECODER_IMPL* d, const ZELDEC_PSD* rec, int64_t width, int64_t height) {
    DibHandle image = new_image(width, height, rec->bits, rec->bits <= 8 ? rec->colour_count : 0);
    if (rec->bits <= 8) {
        RGBQUAD* pal = zelDIBPalette(image.get());
        const int n = zelDIBPaletteCount(image.get());
        for (int i = 0; i < n; ++i) {
            const PaletteEntry& p = d->palette[static_cast<size_t>(i)];
            pal[i] = RGBQUAD{p.blue, p.green, p.red, 0};
        }
    }
    return image;
}

// An empty image of the same kind as `like` (bit count and palette).
DibHandle image_like(const BITMAPINFO* like, int64_t width, int64_t height) {
    const int count = zelDIBPaletteCount(like);
    DibHandle image = new_image(width, height, like->bmiHeader.biBitCount, count);
    zelDIBCopyPalette(image.get(), like);
    return image;
}

void fill_image(BITMAPINFO* image, uint8_t value) {
    DibLayout l;
    if (dib_layout(image, l))
        std::memset(zelDIBBits(image), value,
                    static_cast<size_t>(l.stride * static_cast<uint64_t>(l.height)));
}

// Each target value becomes target x source / 255; only for 8-bit images of the same size.
void img_alpha_multiplex(BITMAPINFO* target, const BITMAPINFO* source) {
    DibLayout lt, ls;
    if (!dib_layout(target, lt) || !dib_layout(source, ls) || lt.bit_count != 8 || ls.bit_count != 8 ||
        lt.width != ls.width || lt.height != ls.height)
        return;
    for (int y = 0; y < lt.height; ++y) {
        uint8_t* t = img_y_adr(target, static_cast<unsigned>(y));
        const uint8_t* s = img_y_adr(const_cast<BITMAPINFO*>(source), static_cast<unsigned>(y));
        for (int x = 0; x < lt.width; ++x)
            t[x] = static_cast<uint8_t>(t[x] * s[x] / 255);
    }
}

// Indexes past a reduced palette (the planes may hold any value) get black entries of a full palette.
void cover_stray_indexes(DibHandle& image) {
    DibLayout l;
    if (!dib_layout(image.get(), l) || l.bit_count != 8 || l.palette_count >= 256)
        return;
    int highest = 0;
    for (int y = 0; y < l.height; ++y) {
        const uint8_t* row = img_y_adr(image.get(), static_cast<unsigned>(y));
        highest = std::max<int>(highest, *std::max_element(row, row + l.width));
    }
    if (highest < l.palette_count)
        return;
    DibHandle wide = new_image(l.width, l.height, 8, 256);
    zelDIBCopyPalette(wide.get(), image.get());
    for (int y = 0; y < l.height; ++y)
        std::memcpy(img_y_adr(wide.get(), static_cast<unsigned>(y)),
                    img_y_adr(image.get(), static_cast<unsigned>(y)), static_cast<size_t>(l.width));
    image = std::move(wide);
}

// ---------------------------------------------------------------------------------------------------
// Planes.

int sample_bytes(int depth) {
    return depth <= 8 ? 1 : depth <= 16 ? 2 : depth <= 24 ? 3 : 4;
}

uint64_t row_bytes(const ZELDEC_PSD* rec, int64_t width) {
    if (rec->mode == kBitmap)
        return (static_cast<uint64_t>(width) + 7) / 8;
    return static_cast<uint64_t>(width) * static_cast<uint64_t>(sample_bytes(rec->depth));
}

// The fewest bytes a plane's data can have (after its compression field): raw rows, or the row counts and
// the shortest PackBits rows (two bytes for each run of up to 128 bytes).
uint64_t min_plane_bytes(const ZELDEC_PSD* rec, int compression, int64_t width, int64_t height) {
    const uint64_t rb = row_bytes(rec, width);
    const auto h = static_cast<uint64_t>(height);
    return compression == 0 ? rb * h : h * (2 + 2 * ((rb + 127) / 128));
}

int colour_planes(const ZELDEC_PSD* rec) {
    switch (rec->mode) {
    case kRgb:
    case kLab:
        return 3;
    case kCmyk:
        return 4;
    default:
        return 1;
    }
}

// Gamma of 32-bit samples (linear light): entry i = round(255 (i / 256)^(1 / 2.2)).
const std::array<uint8_t, 256>& gamma_conv() {
    static const std::array<uint8_t, 256> table = [] {
        std::array<uint8_t, 256> t{};
        for (int i = 1; i < 256; ++i)
            t[static_cast<size_t>(i)] = static_cast<uint8_t>(std::lround(255 * std::pow(i / 256.0, 1 / 2.2)));
        return t;
    }();
    return table;
}

// One row of stored bytes as 8-bit samples (bitmap rows as palette indexes 0 and 1).
void to_samples(const ZELDEC_PSD* rec, const uint8_t* bytes, uint8_t* out, int width) {
    if (rec->mode == kBitmap) {
        for (int x = 0; x < width; ++x)
            out[x] = (bytes[x >> 3] >> (7 - (x & 7))) & 1;
        return;
    }
    const int depth = rec->depth;
    if (depth <= 8) {
        std::memcpy(out, bytes, static_cast<size_t>(width));
    } else if (depth < 32) {
        const int step = sample_bytes(depth);
        for (int x = 0; x < width; ++x)
            out[x] = bytes[static_cast<size_t>(x) * step]; // the most significant byte
    } else {
        const auto& gamma = gamma_conv();
        for (int x = 0; x < width; ++x, bytes += 4) {
            const uint32_t raw =
                uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
            float f;
            std::memcpy(&f, &raw, sizeof f);
            const double v = std::isfinite(f) ? std::clamp(f * 255.0, 0.0, 255.0) : 0.0;
            out[x] = gamma[static_cast<size_t>(v)];
        }
    }
}

// PackBits: a header byte h, 0..127 copies h + 1 bytes, 129..255 repeats the next byte 257 - h times, 128
// does nothing. Stops at the end of the input or of the row; what the row lacks stays 0.
void unpack_bits(const uint8_t* in, size_t n, uint8_t* out, size_t size) {
    std::memset(out, 0, size);
    size_t i = 0, o = 0;
    while (i < n && o < size) {
        const unsigned h = in[i++];
        if (h < 128) {
            const size_t k = std::min({size_t{h} + 1, n - i, size - o});
            std::memcpy(out + o, in + i, k);
            i += size_t{h} + 1;
            o += k;
        } else if (h > 128) {
            if (i >= n)
                break;
            const size_t k = std::min(size_t{257 - h}, size - o);
            std::memset(out + o, in[i++], k);
            o += k;
        }
    }
}

// Reads a plane of width x height samples starting at `start` (raw rows, or PackBits rows whose byte
// counts are `counts`) and hands each row of 8-bit samples to sink(y, samples).
template <class Sink>
void read_plane(ZELDECODER_IMPL* d, ZELDEC_PSD* rec, int compression, uint64_t start, const uint16_t* counts,
                int64_t width, int64_t height, Sink&& sink) {
    PsdState& st = *rec->state;
    const uint64_t rb = row_bytes(rec, width);
    st.row.resize(rb);
    st.samples.resize(static_cast<size_t>(width));
    uint64_t position = start;
    for (int64_t y = 0; y < height; ++y) {
        seek(d, position);
        if (compression == 0) {
            if (get_read(d, st.row.data(), static_cast<int>(rb)) != static_cast<int>(rb))
                error_abort(ZELERR_TRUNCATED);
            position += rb;
        } else {
            const size_t n = counts[y];
            st.packed.resize(n);
            if (n > 0 && get_read(d, st.packed.data(), static_cast<int>(n)) != static_cast<int>(n))
                error_abort(ZELERR_TRUNCATED);
            unpack_bits(st.packed.data(), n, st.row.data(), rb);
            position += n;
        }
        to_samples(rec, st.row.data(), st.samples.data(), static_cast<int>(width));
        sink(static_cast<int>(y), st.samples.data());
    }
}

void read_counts(ZELDECODER_IMPL* d, PsdState& st, uint64_t n) {
    st.counts.resize(n);
    for (uint16_t& c : st.counts)
        c = u16(d);
}

// Stores a plane's row into an 8-bit image.
auto into_8bit(BITMAPINFO* image) {
    return [image](int y, const uint8_t* s) {
        std::memcpy(img_y_adr(image, static_cast<unsigned>(y)), s, static_cast<size_t>(img_x_size(image)));
    };
}

// Stores colour channel `id` of the document's mode into a colour image. 24-bit RGB and Lab images take
// red, green, blue; CMYK images hold the stored C, M, Y in their three bytes and K in the state's black
// plane until convert_cmyk.
void store_colour(ZELDECODER_IMPL* d, ZELDEC_PSD* rec, BITMAPINFO* image, int id, int compression,
                  uint64_t start, const uint16_t* counts) {
    const int w = img_x_size(image), h = img_y_size(image);
    if (rec->bits <= 8) {
        read_plane(d, rec, compression, start, counts, w, h, into_8bit(image));
        return;
    }
    if (rec->mode == kCmyk && id == 3) {
        std::vector<uint8_t>& black = rec->state->black;
        read_plane(d, rec, compression, start, counts, w, h, [&](int y, const uint8_t* s) {
            std::memcpy(black.data() + static_cast<size_t>(y) * static_cast<size_t>(w), s,
                        static_cast<size_t>(w));
        });
        return;
    }
    const int byte = rec->mode == kCmyk ? id : 2 - id;
    read_plane(d, rec, compression, start, counts, w, h, [&](int y, const uint8_t* s) {
        uint8_t* row = img_y_adr(image, static_cast<unsigned>(y)) + byte;
        for (int x = 0; x < w; ++x)
            row[3 * x] = s[x];
    });
}

// A CMYK colour image starts with no ink everywhere (PSD stores 255 for no ink).
void start_cmyk(ZELDEC_PSD* rec, BITMAPINFO* image) {
    fill_image(image, 255);
    rec->state->black.assign(static_cast<size_t>(img_x_size(image)) * static_cast<size_t>(img_y_size(image)),
                             255);
}

void convert_cmyk(ZELDEC_PSD* rec, BITMAPINFO* image) {
    const int w = img_x_size(image), h = img_y_size(image);
    const uint8_t* black = rec->state->black.data();
    for (int y = 0; y < h; ++y) {
        uint8_t* p = img_y_adr(image, static_cast<unsigned>(y));
        const uint8_t* k = black + static_cast<size_t>(y) * static_cast<size_t>(w);
        for (int x = 0; x < w; ++x, p += 3) {
            const psd::Bgr c =
                psd::ConvertCMYKtoRGB(rec->cmyk, 255 - p[0], 255 - p[1], 255 - p[2], 255 - k[x]);
            p[0] = c.blue;
            p[1] = c.green;
            p[2] = c.red;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Delivery.

void put_img(ZELDECODER_IMPL* d, ZELDEC_PSD* rec, int slot, Entry& e) {
    while (ilGetSize(d) < static_cast<unsigned>(slot))
        ilLayerAdd(d);
    const unsigned index = static_cast<unsigned>(slot - 1);
    DibHandle image = std::move(e.image);
    const bool index_colour = image && image->bmiHeader.biBitCount <= 8;
    if (index_colour && rec->layers_24bit) {
        image.reset(bmp_conv24(image.get()));
        if (!image)
            error_abort(ZELERR_MEMORY);
    } else if (index_colour && rec->use_transparent_index && rec->transparent_index >= 0) {
        DibHandle table(zelDIBAllocAlpha(img_x_size(image.get()), img_y_size(image.get()), 8));
        if (!table)
            error_abort(ZELERR_MEMORY);
        RGBQUAD* pal = zelDIBPalette(table.get());
        for (int i = 0; i < 256; ++i) {
            const uint8_t a = i == rec->transparent_index ? 0 : 255;
            pal[i] = RGBQUAD{a, a, a, 0};
        }
        ilSetBIA(d, index, table.release());
        rec->state->pixel_alpha.resize(std::max<size_t>(rec->state->pixel_alpha.size(), slot));
        rec->state->pixel_alpha[index] = false;
        set_alpha(d, 1); // the table reaches the caller only with the decoder's alpha flag
    }
    ilSetBI(d, index, image.release());
    ilSetInvisible(d, index, !e.hidden);
}

// A layer's transparency usually comes before its colour channels, so it adds the layer; the composite's
// alpha goes to a layer its image made (none when the image is not delivered).
void put_alpha(ZELDECODER_IMPL* d, ZELDEC_PSD* rec, int slot, Entry& e, bool add_layer) {
    while (add_layer && ilGetSize(d) < static_cast<unsigned>(slot))
        ilLayerAdd(d);
    if (ilGetSize(d) < static_cast<unsigned>(slot))
        return;
    const unsigned index = static_cast<unsigned>(slot - 1);
    ilSetBIA(d, index, e.image.release());
    rec->state->pixel_alpha.resize(std::max<size_t>(rec->state->pixel_alpha.size(), slot));
    rec->state->pixel_alpha[index] = true;
}

void putpicture_func(ZELDECODER_IMPL* d, ZELDEC_PSD* rec, Entry& e, bool composite) {
    PsdState& st = *rec->state;
    if (st.stop)
        return;
    if (e.layer != st.last_layer) {
        st.last_layer = e.layer;
        if (++st.slot > kMaxSlots) {
            st.stop = true;
            return;
        }
    }
    const bool image = composite ? e.ordinal == 0 : e.ordinal == 0 && e.id == 0;
    const bool alpha = composite ? e.ordinal == 1 : e.ordinal == 1 && e.id == kTransparency;
    const bool further = composite ? e.ordinal >= 2 : e.ordinal >= 2 && e.id == kTransparency;
    if (image)
        put_img(d, rec, st.slot, e);
    else if (alpha)
        put_alpha(d, rec, st.slot, e, !composite);
    else if (further && rec->extra_alpha)
        img_alpha_multiplex(ilGetBIA(d, static_cast<unsigned>(st.slot - 1)), e.image.get());
}

// Every delivered alpha must fit its image: a 24-bit image takes an alpha image of its own size, an index
// image the palette table of the transparent index. A layer of an index document with a per-pixel
// transparency becomes a 24-bit image (rather than failing the document). Then paints transparent pixels.
void finish_layers(ZELDECODER_IMPL* d, ZELDEC_PSD* rec) {
    const PsdState& st = *rec->state;
    for (unsigned i = 0; i < ilGetSize(d); ++i) {
        BITMAPINFO* image = ilGetBI(d, i);
        BITMAPINFO* alpha = ilGetBIA(d, i);
        if (!alpha)
            continue;
        DibLayout li, la;
        if (!dib_layout(image, li) || !dib_layout(alpha, la) || la.bit_count != 8)
            error_abort(ZELERR_MALFORMED);
        const bool pixel_alpha = i < st.pixel_alpha.size() && st.pixel_alpha[i];
        if (li.bit_count <= 8 && !pixel_alpha) {
            if (la.width != 16 || la.height != 16 || la.palette_count < li.palette_count)
                error_abort(ZELERR_MALFORMED);
            continue;
        }
        if (la.width != li.width || la.height != li.height || la.palette_count != 256)
            error_abort(ZELERR_MALFORMED);
        if (li.bit_count <= 8) {
            BITMAPINFO* wide = bmp_conv24(image);
            if (!wide)
                error_abort(ZELERR_MEMORY);
            ilSetBI(d, i, wide);
            image = wide;
        }
        if (rec->paint_transparent) {
            const uint8_t red = rec->paint_colour & 0xFF;
            const uint8_t green = (rec->paint_colour >> 8) & 0xFF;
            const uint8_t blue = (rec->paint_colour >> 16) & 0xFF;
            for (int y = 0; y < li.height; ++y) {
                uint8_t* p = img_y_adr(image, static_cast<unsigned>(y));
                const uint8_t* a = img_y_adr(alpha, static_cast<unsigned>(y));
                for (int x = 0; x < li.width; ++x, p += 3) {
                    if (a[x] == 0) {
                        p[0] = blue;
                        p[1] = green;
                        p[2] = red;
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Layers.

bool decoded(const ZELDEC_PSD* rec, int id) {
    if (id == kTransparency)
        return rec->channel_choice != 2 && rec->transparency;
    if (id < 0)
        return rec->channel_choice != 1;
    return rec->channel_choice != 2;
}

void read_layer_record(ZELDECODER_IMPL* d, ZELDEC_PSD* rec, LayerRecord& layer) {
    layer.rect = read_rect(d);
    const int n = i16(d);
    if (n < 1 || n > kMaxChannels)
        error_abort(ZELERR_INVALID);
    int ordinal = 0;
    layer.channels.resize(static_cast<size_t>(n));
    for (ChannelInfo& ch : layer.channels) {
        ch.id = i16(d);
        ch.length = u32(d);
        ch.decode = decoded(rec, ch.id);
        ch.mask_ordinal = ch.id < 0 && ch.decode ? ++ordinal : 0;
    }
    if (!tag(d, "8BIM"))
        error_abort(ZELERR_INVALID);
    skip(d, 4); // blend mode
    layer.opacity = u8(d);
    u8(d); // clipping
    layer.flags = u8(d);
    u8(d); // filler
    const uint32_t extra = u32(d);
    const uint64_t extra_end = here(d) + extra;
    // Inside the extra data only the mask matters; the blending ranges, the name and the additional
    // information blocks change nothing in the pictures.
    if (extra >= 4) {
        const uint32_t mask_length = u32(d);
        if (mask_length > 17 && here(d) + mask_length <= extra_end) {
            layer.mask_rect = read_rect(d);
            layer.mask_default = u8(d);
            layer.has_mask = true;
        }
    }
    seek(d, extra_end);
}

bool degenerate_off_canvas(const Rect& r) {
    return r.top < 0 && r.left < 0 && r.bottom < 0 && r.right < 0 && r.right == r.left && r.bottom == r.top;
}

Entry& add_entry(PsdState& st) {
    if (st.entries.size() >= static_cast<size_t>(kMaxEntries))
        error_abort(ZELERR_INVALID);
    return st.entries.emplace_back();
}

// The channel image data of every layer, in file order, into entries.
void decode_layer_channels(ZELDECODER_IMPL* d, ZELDEC_PSD* rec) {
    PsdState& st = *rec->state;
    const uint64_t file_size = rdfsize_get(d);
    uint64_t position = here(d);
    const auto count = static_cast<unsigned>(st.layers.size());
    for (unsigned li = 0; li < count; ++li) {
        do_progress(d->progress, li, count);
        const LayerRecord& layer = st.layers[li];
        const bool no_pixels = (layer.flags & kFlagNoPixelData) || degenerate_off_canvas(layer.rect);
        int colour = -1; // entry of the layer's colour image
        for (const ChannelInfo& ch : layer.channels) {
            const uint64_t start = position;
            position += ch.length;
            if (no_pixels || !ch.decode)
                continue;
            const bool user_mask = ch.id <= kUserMask && layer.has_mask;
            const Rect& r = user_mask ? layer.mask_rect : layer.rect;
            if (r.inverted())
                continue;
            if (ch.id > 0 && colour < 0)
                error_abort(ZELERR_INVALID);
            if (ch.id >= colour_planes(rec))
                continue; // a colour channel the mode does not have

            // The data must be there, and hold the plane, before the plane is allocated.
            int compression = 0;
            if (!r.empty()) {
                if (start + ch.length > file_size)
                    error_abort(ZELERR_TRUNCATED);
                if (ch.length < 2)
                    error_abort(ZELERR_MALFORMED);
                seek(d, start);
                compression = u16(d);
                if (compression > 1)
                    error_abort(ZELERR_INVALID);
                if (ch.length - 2 < min_plane_bytes(rec, compression, r.width(), r.height()))
                    error_abort(ZELERR_MALFORMED);
            }
            if (ch.id <= 0) {
                Entry& e = add_entry(st);
                e.id = ch.id;
                e.default_colour = user_mask ? layer.mask_default : 0;
                e.left = r.left;
                e.top = r.top;
                e.width = std::max<int64_t>(r.width(), 0);
                e.height = std::max<int64_t>(r.height(), 0);
                e.layer = static_cast<int>(li) + 1;
                e.ordinal = ch.mask_ordinal;
                e.hidden = layer.hidden();
                e.deliver = !(rec->hide_hidden && e.hidden);
                if (ch.id == 0)
                    colour = static_cast<int>(st.entries.size()) - 1;
                if (!r.empty()) {
                    e.image = ch.id < 0 ? grey_image(r.width(), r.height())
                                        : colour_image(d, rec, r.width(), r.height());
                    if (ch.id == 0 && rec->mode == kCmyk)
                        start_cmyk(rec, e.image.get());
                }
            }
            if (r.empty())
                continue;
            Entry& target = ch.id < 0 ? st.entries.back() : st.entries[static_cast<size_t>(colour)];
            if (!target.image || img_x_size(target.image.get()) != r.width() ||
                img_y_size(target.image.get()) != r.height())
                continue; // the layer's colour image has no pixels
            const uint16_t* counts = nullptr;
            uint64_t plane = start + 2;
            if (compression == 1) {
                read_counts(d, st, static_cast<uint64_t>(r.height()));
                counts = st.counts.data();
                plane += 2 * static_cast<uint64_t>(r.height());
            }
            if (ch.id < 0) {
                read_plane(d, rec, compression, plane, counts, r.width(), r.height(),
                           into_8bit(target.image.get()));
                if (ch.id == kTransparency && rec->apply_opacity && layer.opacity < 255) {
                    BITMAPINFO* a = target.image.get();
                    for (int y = 0; y < img_y_size(a); ++y) {
                        uint8_t* row = img_y_adr(a, static_cast<unsigned>(y));
                        for (int x = 0; x < img_x_size(a); ++x)
                            row[x] = static_cast<uint8_t>(layer.opacity * row[x] / 255);
                    }
                }
            } else {
                store_colour(d, rec, target.image.get(), ch.id, compression, plane, counts);
            }
        }
        if (colour >= 0 && rec->mode == kCmyk && st.entries[static_cast<size_t>(colour)].image)
            convert_cmyk(rec, st.entries[static_cast<size_t>(colour)].image.get());
        if (colour >= 0 && rec->bits <= 8)
            cover_stray_indexes(st.entries[static_cast<size_t>(colour)].image);
    }
}

// Places an entry's image on a larger blank of its own kind, filled with `fill`.
void widen(Entry& e, int64_t left, int64_t top, int64_t width, int64_t height, int fill) {
    DibHandle wide = image_like(e.image.get(), width, height);
    fill_image(wide.get(), static_cast<uint8_t>(fill));
    zelDIBCopyPartial(wide.get(), e.image.get(), static_cast<int>(e.left - left),
                      static_cast<int>(e.top - top));
    e.image = std::move(wide);
    e.left = left;
    e.top = top;
    e.width = width;
    e.height = height;
}

Entry* find_entry(PsdState& st, int layer, int id) {
    for (Entry& e : st.entries)
        if (e.layer == layer && e.id == id)
            return &e;
    return nullptr;
}

bool encloses(const Entry& outer, const Entry& inner) {
    return outer.left <= inner.left && outer.top <= inner.top &&
           outer.left + outer.width >= inner.left + inner.width &&
           outer.top + outer.height >= inner.top + inner.height;
}

// Empty images, widening, user masks, then delivery of the layers' entries.
void finish_entries(ZELDECODER_IMPL* d, ZELDEC_PSD* rec) {
    PsdState& st = *rec->state;
    bool leading = true;
    for (Entry& e : st.entries) {
        if (e.image) {
            leading = false;
            continue;
        }
        // No pixels (a group divider, an empty layer): the canvas while nothing before had pixels, else
        // one pixel, in the entry's default colour.
        e.width = leading ? rec->width : 1;
        e.height = leading ? rec->height : 1;
        if (leading)
            e.left = e.top = 0;
        e.image = e.id < 0 ? grey_image(e.width, e.height) : colour_image(d, rec, e.width, e.height);
        fill_image(e.image.get(), static_cast<uint8_t>(e.default_colour));
    }
    if (rec->canvas_size) {
        for (Entry& e : st.entries)
            widen(e, 0, 0, rec->width, rec->height, e.default_colour);
    } else if (rec->widen_to_mask) {
        for (Entry& e : st.entries) {
            if (e.id != 0)
                continue;
            const Entry* mask = find_entry(st, e.layer, kUserMask);
            if (!mask || !encloses(*mask, e))
                continue;
            const int64_t left = mask->left, top = mask->top, width = mask->width, height = mask->height;
            const int fill = mask->default_colour;
            widen(e, left, top, width, height, fill);
            if (Entry* t = find_entry(st, e.layer, kTransparency))
                widen(*t, left, top, width, height, fill);
        }
    }
    if (rec->apply_user_mask) {
        for (const Entry& m : st.entries) {
            if (m.id != kUserMask)
                continue;
            Entry* t = find_entry(st, m.layer, kTransparency);
            if (!t)
                continue;
            // The mask on the transparency's rectangle; outside the mask its default colour.
            DibHandle placed = grey_image(t->width, t->height);
            fill_image(placed.get(), static_cast<uint8_t>(m.default_colour));
            zelDIBCopyPartial(placed.get(), m.image.get(), static_cast<int>(m.left - t->left),
                              static_cast<int>(m.top - t->top));
            img_alpha_multiplex(t->image.get(), placed.get());
        }
    }
    for (Entry& e : st.entries)
        if (e.deliver)
            putpicture_func(d, rec, e, false);
    st.entries.clear();
}

void load_layer_mask_section(ZELDECODER_IMPL* d, ZELDEC_PSD* rec, bool decoding) {
    PsdState& st = *rec->state;
    st.layers.clear();
    st.entries.clear();
    const uint32_t length = u32(d);
    const uint64_t section_end = here(d) + length;
    if (length >= 4) {
        const uint32_t info_length = u32(d);
        if (info_length >= 2) { // a layer-info length of 0 means no layers
            int count = i16(d);
            count = std::abs(count); // negative: the first alpha channel holds the composite's transparency
            if (count > kMaxLayers)
                error_abort(ZELERR_INVALID);
            rec->layer_count = count;
            d->layer_count = count;
            if (count > 0)
                set_alpha(d, 1);
            st.layers.resize(static_cast<size_t>(count));
            for (LayerRecord& layer : st.layers)
                read_layer_record(d, rec, layer);
            if (decoding && count > 0) {
                decode_layer_channels(d, rec);
                finish_entries(d, rec);
            }
        }
    }
    seek(d, section_end);
}

// ---------------------------------------------------------------------------------------------------
// Header and composite.

void read_resources(ZELDECODER_IMPL* d, ZELDEC_PSD* rec) {
    const uint32_t length = u32(d);
    const uint64_t end = here(d) + length;
    while (here(d) + 12 <= end) {
        if (!tag(d, "8BIM"))
            break;
        const unsigned id = u16(d);
        const unsigned name = u8(d);
        skip(d, name + ((name + 1) & 1)); // the name with its length byte, padded to even
        const uint32_t size = u32(d);
        const uint64_t next = here(d) + size + (size & 1);
        if (next > end)
            break;
        if (size >= 2 && id == 1046) {
            const int colours = u16(d);
            if (rec->use_colour_count && colours >= 2 && colours <= 255)
                rec->colour_count = colours;
        } else if (size >= 2 && id == 1047) {
            const int index = u16(d);
            if (rec->use_transparent_index && index < 256)
                rec->transparent_index = index;
        }
        seek(d, next);
    }
    seek(d, end);
}

// Everything before the composite's planes (both modes); in mode 1 also the layers' pixels.
void read_document(ZELDECODER_IMPL* d, ZELDEC_PSD* rec, bool decoding) {
    set_byte_order(d, true);
    rdpos_set_skip(d, 0);
    init_rgb(d, 8);
    rec->layer_count = 0;
    rec->colour_count = 0;
    rec->transparent_index = -1;
    d->layer_count = 0;
    if (!tag(d, "8BPS") || u16(d) != 1)
        error_abort(ZELERR_INVALID);
    skip(d, 6);
    rec->channels = vcheck(1, u16(d), kMaxChannels);
    rec->height = vcheck(1, static_cast<int>(std::min<uint32_t>(u32(d), INT32_MAX)), kMaxSide);
    rec->width = vcheck(1, static_cast<int>(std::min<uint32_t>(u32(d), INT32_MAX)), kMaxSide);
    rec->depth = vcheck(1, u16(d), 32);
    rec->mode = u16(d);
    int alpha_after = 1; // channels beyond the colour planes carry alpha
    switch (rec->mode) {
    case kBitmap:
        rec->bits = 1;
        d->palette[0] = PaletteEntry{255, 255, 255};
        d->palette[1] = PaletteEntry{0, 0, 0};
        break;
    case kGreyscale:
    case kIndexed:
    case kDuotone:
        rec->bits = std::min(rec->depth, 8);
        break;
    case kMultichannel:
        rec->bits = 8;
        break;
    case kRgb:
    case kLab:
        rec->bits = 24;
        alpha_after = 3;
        break;
    case kCmyk:
        rec->bits = 24;
        alpha_after = 4;
        break;
    default:
        error_abort(ZELERR_INVALID);
    }
    if (rec->channels < alpha_after)
        error_abort(ZELERR_INVALID);

    const uint32_t colour_data = u32(d);
    if (colour_data == 768) {
        for (int part = 0; part < 3; ++part) {
            for (PaletteEntry& p : d->palette)
                (part == 0 ? p.red : part == 1 ? p.green : p.blue) = u8(d);
        }
    } else {
        skip(d, colour_data);
    }

    rec->layers_24bit = rec->bits <= 8 && rec->channels > 1;
    set_size(d, rec->width, rec->height, rec->layers_24bit ? 24 : rec->bits, 0);
    if (rec->channels > alpha_after)
        set_alpha(d, 1);

    read_resources(d, rec);
    if (rec->skip_layers)
        skip(d, u32(d));
    else
        load_layer_mask_section(d, rec, decoding);

    rec->compression = u16(d);
    if (rec->compression > 1)
        error_abort(ZELERR_INVALID);
    rec->image_data = static_cast<uint32_t>(here(d));
    // A file too short for the composite's colour planes is refused before anything is allocated for it.
    const uint64_t planes = static_cast<uint64_t>(colour_planes(rec));
    const uint64_t need =
        rec->compression == 0
            ? planes * min_plane_bytes(rec, 0, rec->width, rec->height)
            : 2 * static_cast<uint64_t>(rec->height) * static_cast<uint64_t>(rec->channels) +
                  planes * (min_plane_bytes(rec, 1, rec->width, rec->height) -
                            2 * static_cast<uint64_t>(rec->height));
    if (rdfsize_get(d) - here(d) < need)
        error_abort(ZELERR_TRUNCATED);
}

void decode_composite(ZELDECODER_IMPL* d, ZELDEC_PSD* rec) {
    PsdState& st = *rec->state;
    const int w = rec->width, h = rec->height;
    const bool raw = rec->compression == 0;
    const int planes = colour_planes(rec);
    seek(d, rec->image_data);

    // Where each plane starts: raw planes one after the other; PackBits planes after the row counts of all
    // channels.
    std::vector<uint64_t> plane_start(static_cast<size_t>(rec->channels) + 1);
    const uint64_t plane_bytes = row_bytes(rec, w) * static_cast<uint64_t>(h);
    if (raw) {
        for (int p = 0; p <= rec->channels; ++p)
            plane_start[static_cast<size_t>(p)] = rec->image_data + plane_bytes * static_cast<uint64_t>(p);
    } else {
        read_counts(d, st, static_cast<uint64_t>(h) * static_cast<uint64_t>(rec->channels));
        uint64_t at = here(d);
        for (int p = 0; p < rec->channels; ++p) {
            plane_start[static_cast<size_t>(p)] = at;
            for (int y = 0; y < h; ++y)
                at += st.counts[static_cast<size_t>(p) * static_cast<size_t>(h) + static_cast<size_t>(y)];
        }
        plane_start[static_cast<size_t>(rec->channels)] = at;
    }
    const auto counts_of = [&](int p) {
        return raw ? nullptr : st.counts.data() + static_cast<size_t>(p) * static_cast<size_t>(h);
    };
    // A plane is only allocated when the file holds its data: raw rows, or PackBits rows no shorter than
    // the shortest packing of a row.
    const auto check_plane = [&](int p) {
        const uint64_t start = plane_start[static_cast<size_t>(p)];
        const uint64_t length = raw ? plane_bytes : plane_start[static_cast<size_t>(p) + 1] - start;
        if (start + length > rdfsize_get(d))
            error_abort(ZELERR_TRUNCATED);
        if (!raw && length < min_plane_bytes(rec, 1, w, h) - 2 * static_cast<uint64_t>(h))
            error_abort(ZELERR_MALFORMED);
    };
    for (int p = 0; p < planes; ++p)
        check_plane(p);

    Entry colour;
    colour.image = colour_image(d, rec, w, h);
    colour.width = w;
    colour.height = h;
    if (rec->mode == kCmyk)
        start_cmyk(rec, colour.image.get());
    for (int p = 0; p < planes; ++p)
        store_colour(d, rec, colour.image.get(), p, rec->compression, plane_start[static_cast<size_t>(p)],
                     counts_of(p));
    if (rec->mode == kCmyk)
        convert_cmyk(rec, colour.image.get());
    if (rec->bits <= 8)
        cover_stray_indexes(colour.image);

    // Extra channels: numbered after one colour plane for the single-plane modes (and multichannel data in
    // PackBits), after three for RGB, Lab and raw multichannel data, after four for CMYK. Raw ones take the
    // next plane in the file, PackBits ones the plane of their channel number.
    int first_extra = planes;
    if (rec->mode == kMultichannel && raw)
        first_extra = 3;
    std::vector<Entry> extras;
    if (rec->channel_choice != 1) {
        for (int k = 0; k < rec->channels - first_extra; ++k) {
            const int p = raw ? planes + k : first_extra + k;
            check_plane(p);
            Entry& e = extras.emplace_back();
            e.image = grey_image(w, h);
            e.width = w;
            e.height = h;
            e.ordinal = k + 1;
            read_plane(d, rec, rec->compression, plane_start[static_cast<size_t>(p)], counts_of(p), w, h,
                       into_8bit(e.image.get()));
        }
    }
    if (rec->layer_count > 0)
        return; // the layers were delivered instead
    if (rec->channel_choice != 2)
        putpicture_func(d, rec, colour, true);
    for (Entry& e : extras)
        putpicture_func(d, rec, e, true);
}

void release(ZELDEC_PSD* rec) {
    delete rec->state;
    rec->state = nullptr;
}

void new_state(ZELDEC_PSD* rec) {
    release(rec);
    rec->state = new PsdState;
}

} // namespace

void zel_decode_psd(ZELDECODER_IMPL* d, int mode) {
    auto* rec = static_cast<ZELDEC_PSD*>(d->work);
    if (mode < 0) {
        if (rec)
            release(rec);
        return;
    }
    if (mode == 0) {
        if (!zelMemAlloc(&d->work, sizeof(ZELDEC_PSD)))
            error_abort(ZELERR_MEMORY);
        rec = static_cast<ZELDEC_PSD*>(d->work);
        rec->decoder = d;
        rec->hide_hidden = true;
        rec->transparency = true;
        rec->apply_user_mask = true;
        rec->paint_transparent = true;
        rec->paint_colour = 0xFFFFFF;
        rec->use_colour_count = true;
        new_state(rec);
        read_document(d, rec, false);
        return;
    }
    rec = record(d);
    new_state(rec);
    read_document(d, rec, true);
    decode_composite(d, rec);
    finish_layers(d, rec);
    release(rec);
    call_layercallback(d);
}

int zeldec_setparam_psd(ZELDECODER_IMPL* d, unsigned type, long a, long b) {
    auto* rec = static_cast<ZELDEC_PSD*>(d->work);
    if (d->format.id != ZELFMT_PSD || d->format.decode != zel_decode_psd || !rec)
        return ZELERR_PARAM;
    switch (type) {
    case ZELDECPARAM_PSD_SELECTION:
    case ZELDECPARAM_PSD_CHANNELS:
        if (a < 0 || a > 2)
            return ZELERR_PARAM;
        (type == ZELDECPARAM_PSD_SELECTION ? rec->selection : rec->channel_choice) = static_cast<int>(a);
        return ZELERR_SUCCESS;
    case ZELDECPARAM_PSD_PAINT_TRANSPARENT:
        rec->paint_transparent = a != 0;
        if (a != 0)
            rec->paint_colour = static_cast<uint32_t>(b) & 0xFFFFFF;
        return ZELERR_SUCCESS;
    default:
        break;
    }
    bool* flag = nullptr;
    switch (type) {
    case ZELDECPARAM_PSD_SKIP_LAYERS:
        flag = &rec->skip_layers;
        break;
    case ZELDECPARAM_PSD_HIDE_HIDDEN:
        flag = &rec->hide_hidden;
        break;
    case ZELDECPARAM_PSD_CANVAS_SIZE:
        flag = &rec->canvas_size;
        break;
    case ZELDECPARAM_PSD_TRANSPARENCY:
        flag = &rec->transparency;
        break;
    case ZELDECPARAM_PSD_APPLY_USER_MASK:
        flag = &rec->apply_user_mask;
        break;
    case ZELDECPARAM_PSD_COLOUR_COUNT:
        flag = &rec->use_colour_count;
        break;
    case ZELDECPARAM_PSD_TRANSPARENT_INDEX:
        flag = &rec->use_transparent_index;
        break;
    case ZELDECPARAM_PSD_OPACITY:
        flag = &rec->apply_opacity;
        break;
    case ZELDECPARAM_PSD_EXTRA_ALPHA:
        flag = &rec->extra_alpha;
        break;
    case ZELDECPARAM_PSD_WIDEN_TO_MASK:
        flag = &rec->widen_to_mask;
        break;
    default:
        return ZELERR_PARAM;
    }
    *flag = a != 0;
    return ZELERR_SUCCESS;
}

} // namespace zel
