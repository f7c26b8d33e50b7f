/*
 * Test helpers for building, taking apart and checking animated images. PNG files are read into
 * chunk lists and written back with fresh CRCs, and APNG files are put together from the IDAT data
 * of separately encoded frames. Decoding runs through the layer-callback decoder interface and
 * gathers every delivered layer into a Decoded record. Encoding runs layers owned by the test
 * through the encoder interface into memory. A byte-level GIF walker and a patterned picture
 * generator help the tests check written files and spot frames that were mixed up.
 */
#include "animation_test_util.h"

#include "codec_test_util.h"
#include "layer_codec_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <zlib.h>

namespace animtest {

// Writes the most significant byte first (shifts 24, 16, 8, 0), e.g. 0x01020304 appends 01 02 03
// 04.
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_be16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Reads four bytes at p as big-endian; the caller must ensure all four exist.
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// The PNG CRC covers the four type bytes followed by the data, never the length field; the type is
// assumed to hold at least four characters.
uint32_t crc_of(const std::string& type, const std::vector<uint8_t>& data) {
    uLong crc = crc32(0, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), 4);
    if (!data.empty())
        crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    return static_cast<uint32_t>(crc);
}

} // namespace

// Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so 12 bytes of framing
// plus n. A chunk whose declared length runs past the end stops the walk, and that chunk and any
// trailing bytes are dropped.
std::vector<Chunk> chunks_of(const std::vector<uint8_t>& png) {
    std::vector<Chunk> out;
    if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0)
        return out;
    size_t p = 8;
    while (p + 12 <= png.size()) {
        const uint32_t n = be32(&png[p]);
        if (p + 12 + n > png.size())
            break;
        Chunk c;
        c.type.assign(reinterpret_cast<const char*>(&png[p + 4]), 4);
        c.data.assign(png.begin() + static_cast<long>(p + 8), png.begin() + static_cast<long>(p + 8 + n));
        // A stored CRC that differs from the recomputed one is recorded rather than rejected, so
        // tests can see damaged chunks.
        c.crc_ok = be32(&png[p + 8 + n]) == crc_of(c.type, c.data);
        out.push_back(std::move(c));
        p += 12 + n;
    }
    return out;
}

// The CRC is always recomputed from the type and data, so edited chunks stay valid unless crc_ok
// is false.
std::vector<uint8_t> assemble(const std::vector<Chunk>& chunks) {
    std::vector<uint8_t> out(kSignature, kSignature + 8);
    for (const Chunk& c : chunks) {
        put_be32(out, static_cast<uint32_t>(c.data.size()));
        out.insert(out.end(), c.type.begin(), c.type.end());
        out.insert(out.end(), c.data.begin(), c.data.end());
        const uint32_t crc = crc_of(c.type, c.data);
        // The complement always differs from the real CRC, so a chunk marked bad is certain to
        // fail its check.
        put_be32(out, c.crc_ok ? crc : ~crc);
    }
    return out;
}

std::vector<Chunk> of_type(const std::vector<Chunk>& chunks, const std::string& type) {
    std::vector<Chunk> out;
    for (const Chunk& c : chunks) {
        if (c.type == type)
            out.push_back(c);
    }
    return out;
}

// The layout is five 32-bit fields, two 16-bit delay fields, then dispose and blend bytes: 5*4 +
// 2*2 + 2 = 26 bytes.
Chunk fctl_chunk(const Fctl& f) {
    Chunk c{"fcTL", {}, true};
    for (uint32_t v : {f.sequence, f.width, f.height, f.x, f.y})
        put_be32(c.data, v);
    put_be16(c.data, f.delay_num);
    put_be16(c.data, f.delay_den);
    c.data.push_back(f.dispose);
    c.data.push_back(f.blend);
    return c;
}

Fctl parse_fctl(const Chunk& c) {
    // A size other than 26 reports a non-fatal failure and returns the default-constructed Fctl.
    EXPECT_EQ(c.data.size(), 26u);
    Fctl f;
    if (c.data.size() != 26)
        return f;
    const uint8_t* p = c.data.data();
    // Offsets follow fctl_chunk: sequence 0, width 4, height 8, x 12, y 16, delays at 20 and 22,
    // dispose 24, blend 25.
    f.sequence = be32(p), f.width = be32(p + 4), f.height = be32(p + 8), f.x = be32(p + 12);
    f.y = be32(p + 16);
    f.delay_num = static_cast<uint16_t>(p[20] << 8 | p[21]);
    f.delay_den = static_cast<uint16_t>(p[22] << 8 | p[23]);
    f.dispose = p[24], f.blend = p[25];
    return f;
}

std::vector<Chunk> make_apng_chunks(const Apng& spec) {
    std::vector<Chunk> out;
    // frames must not be empty; at(0) throws std::out_of_range otherwise.
    const auto frame0 = chunks_of(pngtest::make_png(spec.frames.at(0).png));
    const auto still = spec.default_is_frame0 ? frame0 : chunks_of(pngtest::make_png(spec.still));
    // Header chunks of the default image, with the canvas size.
    for (const Chunk& c : still) {
        // Only header chunks are kept here; the default image's data is appended after acTL, and
        // IEND is added at the end.
        if (c.type == "IDAT" || c.type == "IEND")
            continue;
        Chunk copy = c;
        // Replaces only the first eight bytes (width and height) of IHDR, keeping bit depth,
        // colour type and the other fields. height is taken as given, so set it whenever width is
        // set.
        if (c.type == "IHDR" && spec.width > 0) {
            copy.data.clear();
            put_be32(copy.data, static_cast<uint32_t>(spec.width));
            put_be32(copy.data, static_cast<uint32_t>(spec.height));
            copy.data.insert(copy.data.end(), c.data.begin() + 8, c.data.end());
        }
        out.push_back(copy);
    }
    Chunk actl{"acTL", {}, true};
    // acTL holds the frame count, then the play count.
    put_be32(actl.data, static_cast<uint32_t>(spec.frames.size()));
    put_be32(actl.data, spec.plays);
    out.push_back(actl);
    if (!spec.default_is_frame0) {
        for (const Chunk& c : of_type(still, "IDAT"))
            out.push_back(c);
    }
    // fcTL and fdAT share one counter. With two frames, each giving one IDAT and frame 0 being the
    // default image: fcTL 0, IDAT, fcTL 1, fdAT 2.
    uint32_t sequence = 0;
    for (size_t i = 0; i < spec.frames.size(); ++i) {
        const Frame& f = spec.frames[i];
        out.push_back(fctl_chunk(Fctl{sequence++, static_cast<uint32_t>(f.png.width),
                                      static_cast<uint32_t>(f.png.height), f.x, f.y, f.delay_num, f.delay_den,
                                      f.dispose, f.blend}));
        // Only the IDAT chunks of each frame's own PNG are used, so its IHDR, PLTE and tRNS never
        // reach the file.
        for (const Chunk& c : of_type(chunks_of(pngtest::make_png(f.png)), "IDAT")) {
            // Frame 0's data stays as IDAT with no sequence number when it is the default image;
            // each other data chunk becomes an fdAT.
            if (i == 0 && spec.default_is_frame0) {
                out.push_back(c);
                continue;
            }
            // fdAT data is a 4-byte big-endian sequence number followed by the IDAT payload
            // unchanged.
            Chunk fdat{"fdAT", std::vector<uint8_t>(4 + c.data.size()), true};
            const uint32_t s = sequence++;
            for (int k = 0; k < 4; ++k)
                fdat.data[static_cast<size_t>(k)] = static_cast<uint8_t>(s >> (24 - 8 * k));
            std::copy(c.data.begin(), c.data.end(), fdat.data.begin() + 4);
            out.push_back(std::move(fdat));
        }
    }
    out.push_back(Chunk{"IEND", {}, true});
    return out;
}

std::vector<uint8_t> make_apng(const Apng& spec) {
    return assemble(make_apng_chunks(spec));
}

// The index is computed before the bounds check but only used after it passes. The size check also
// covers an rgba buffer shorter than width and height imply.
std::array<uint8_t, 4> Layer::at(int x, int y) const {
    const size_t i = 4 * (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x));
    if (x < 0 || y < 0 || x >= width || y >= height || i + 4 > rgba.size()) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") outside a " << width << " x " << height
                      << " layer";
        // Out-of-range reads report a non-fatal failure and return transparent black, so a test
        // can continue.
        return {0, 0, 0, 0};
    }
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

namespace {

// The layer callback: user data is the Decoded being filled, and layers must arrive with
// consecutive indexes starting at 0.
int collect(ZELLAYER* layer, unsigned index) {
    auto* out = static_cast<Decoded*>(layer->user);
    EXPECT_EQ(index, out->layers.size());
    EXPECT_EQ(layer->image_size, zelDIBSize(layer->image));
    Layer l;
    l.width = layer->image->bmiHeader.biWidth;
    l.height = layer->image->bmiHeader.biHeight;
    l.bits = layer->image->bmiHeader.biBitCount;
    l.delay = layer->delay;
    l.has_alpha = layer->alpha != nullptr;
    l.rgba = codectest::to_rgba(layer->image, layer->alpha);
    // Duplicates are kept instead of the delivered images, so the layer's pictures can be
    // inspected after the callback returns. An alpha image is duplicated only when one was
    // delivered.
    l.images.image.reset(zelDIBDuplicate(layer->image));
    l.images.alpha.reset(layer->alpha ? zelDIBDuplicate(layer->alpha) : nullptr);
    out->layers.push_back(std::move(l));
    // Always returns 0, whatever the checks above found.
    return 0;
}

Decoded run(ZELDECODER d, int init, const Params& params) {
    Decoded out;
    out.init = init;
    // When initialisation failed, nothing is queried or executed, and execute keeps its default of
    // -1. The decoder is still closed.
    if (init == 0) {
        zelDecoderGetDocInfo(d, ZELDOCINFO_FORMAT, &out.format, 0);
        zelDecoderGetDocInfo(d, ZELDOCINFO_WIDTH, &out.width, 0);
        zelDecoderGetDocInfo(d, ZELDOCINFO_HEIGHT, &out.height, 0);
        zelDecoderGetDocInfo(d, ZELDOCINFO_LAYERCOUNT, &out.frame_count, 0);
        // Parameters are set after initialisation and before execute; each must be accepted.
        for (const auto& [type, a, b] : params)
            EXPECT_EQ(zelSetDecoderParam(d, type, a, b), 0) << type;
        zelSetDecoderLayerCallback(d, collect, &out);
        out.execute = zelDecoderExecute(d);
        // Animation mode and loop count are read after execute.
        zelDecoderGetDocInfo(d, ZELDOCINFO_ANIMATIONMODE, &out.animation_mode, 0);
        zelDecoderGetDocInfo(d, ZELDOCINFO_LOOPCOUNT, &out.loops, 0);
    }
    zelCloseDecoder(d);
    return out;
}

// The formats vector is passed by address. decode and decode_file keep it alive until run closes
// the decoder.
ZELDECODER restricted(const std::vector<int>& formats) {
    ZELDECODER d = zelCreateDecoder();
    zelSetDecoderParam(d, ZELDECPARAM_FORMATS, reinterpret_cast<long>(formats.data()),
                       static_cast<long>(formats.size()));
    zelSetDecoderParam(d, ZELDECPARAM_IGNORE_EXTENSION, 1, 0);
    return d;
}

} // namespace

Decoded decode(const std::vector<uint8_t>& bytes, const std::vector<int>& formats, const Params& params) {
    auto* stream = new codectest::MemoryReader;
    stream->bytes = bytes;
    ZELDECODER d = restricted(formats);
    const int init = zelDecoderInitialize(
        d, stream, static_cast<unsigned>(bytes.size()), codectest::MemoryReader::read,
        codectest::MemoryReader::setpos, [](void* s) { delete static_cast<codectest::MemoryReader*>(s); },
        L"animation");
    // On every other result the stream is left to the deleter passed to zelDecoderInitialize.
    if (init == ZELERR_BADARG)
        delete stream; // refused before the decoder took it
    return run(d, init, params);
}

Decoded decode_file(const std::filesystem::path& path, const std::vector<int>& formats,
                    const Params& params) {
    ZELDECODER d = restricted(formats);
    const int init = zelDecoderInitializeFromFile(d, path.wstring().c_str());
    return run(d, init, params);
}

// Calls pixel(x, y) once per pixel, row by row, and stores its RGBA result.
LayerImages rgb_layer(int width, int height, const std::function<Rgba(int, int)>& pixel, bool with_alpha) {
    LayerImages l;
    l.image.reset(zelDIBAlloc(width, height, 24, 0));
    if (with_alpha)
        l.alpha.reset(zelDIBAllocAlpha(width, height, 24));
    for (int y = 0; y < height; ++y) {
        // Rows are addressed through img_y_adr, so row order and padding follow the DIB rather
        // than the loop.
        uint8_t* row = zel::img_y_adr(l.image.get(), static_cast<unsigned>(y));
        uint8_t* arow = with_alpha ? zel::img_y_adr(l.alpha.get(), static_cast<unsigned>(y)) : nullptr;
        for (int x = 0; x < width; ++x) {
            const Rgba p = pixel(x, y);
            // 24-bit rows store blue, green, red, so the RGBA channels are written in reverse
            // order.
            row[3 * x] = p[2], row[3 * x + 1] = p[1], row[3 * x + 2] = p[0];
            if (arow)
                arow[x] = p[3];
        }
    }
    return l;
}

LayerImages index_layer(int width, int height, const std::vector<std::array<uint8_t, 3>>& palette,
                        const std::vector<uint8_t>& alpha, const std::vector<uint8_t>& indexes) {
    LayerImages l;
    l.image = codectest::make_index_image(width, height, palette, indexes);
    if (!alpha.empty()) {
        // Entries past the list stay 0, as in a table the library makes.
        l.alpha.reset(zelDIBAllocAlpha(width, height, 8));
        RGBQUAD* table = zelDIBPalette(l.alpha.get());
        for (size_t k = 0; k < alpha.size(); ++k)
            table[k] = RGBQUAD{alpha[k], alpha[k], alpha[k], 0};
    }
    return l;
}

std::vector<uint8_t> rgba_of(const LayerImages& layer) {
    return codectest::to_rgba(layer.image.get(), layer.alpha.get());
}

// Takes its argument by value and returns the altered copy; a trailing partial pixel is left
// untouched.
std::vector<uint8_t> without_hidden_colour(std::vector<uint8_t> rgba) {
    for (size_t i = 0; i + 4 <= rgba.size(); i += 4) {
        if (rgba[i + 3] == 0)
            rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
    }
    return rgba;
}

// The pointers are borrowed, so the LayerImages must outlive the encode. An index past the list
// ends the layers with ZELERR_NOLAYER.
int supply_layers(ZELLAYER* layer, unsigned index) {
    const auto* layers = static_cast<const std::vector<const LayerImages*>*>(layer->user);
    if (index >= layers->size())
        return ZELERR_NOLAYER;
    const LayerImages* l = (*layers)[index];
    layer->image = l->image.get();
    layer->image_size = zelDIBSize(l->image.get());
    layer->alpha = l->alpha.get();
    // A layer without alpha reports an alpha size of 0.
    layer->alpha_size = l->alpha ? zelDIBSize(l->alpha.get()) : 0;
    return 0;
}

ZELENCODER open_encoder(int format, codectest::MemoryWriter& writer, const wchar_t* name) {
    ZELENCODER e = zelCreateEncoder(format);
    // No close callback is given, since the writer belongs to the caller.
    const int rc = zelEncoderInitialize(e, &writer, codectest::MemoryWriter::write,
                                        codectest::MemoryWriter::setpos, nullptr, name);
    EXPECT_EQ(rc, 0) << "initialising an encoder of format " << format;
    if (rc != 0) {
        // On failure the encoder is closed here and null is returned, so callers only check for
        // null.
        zelCloseEncoder(e);
        return nullptr;
    }
    return e;
}

Encoded encode(int format, const std::vector<const LayerImages*>& layers, const EncoderParams& params) {
    Encoded out;
    codectest::MemoryWriter writer;
    ZELENCODER e = open_encoder(format, writer);
    if (!e)
        return out;
    for (const auto& [type, a, b] : params)
        EXPECT_EQ(zelSetEncoderParam(e, type, a, b), 0) << type << " " << a << " " << b;
    // The const_cast only fits the callback's user-data type; supply_layers only reads the list.
    zelSetEncoderLayerCallback(e, supply_layers, const_cast<std::vector<const LayerImages*>*>(&layers));
    out.result = zelEncoderExecute(e);
    zelCloseEncoder(e);
    // The bytes are copied after the encoder is closed, so anything written during close is
    // included.
    out.bytes = writer.bytes;
    return out;
}

// The pointers point into layers, so they are invalid once that vector is destroyed or
// reallocated.
std::vector<const LayerImages*> pointers(const std::vector<LayerImages>& layers) {
    std::vector<const LayerImages*> out;
    for (const auto& l : layers)
        out.push_back(&l);
    return out;
}

Encoded encode(int format, const std::vector<LayerImages>& layers, const EncoderParams& params) {
    return encode(format, pointers(layers), params);
}

bool no_frame_files_left() {
    // Without TMPDIR the folder is looked for under /tmp.
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path folder =
        std::filesystem::path(tmp ? tmp : "/tmp") / "{743381CA-CDE2-4573-A133-00889F45ABFC}";
    std::error_code ec;
    // The error_code overloads never throw. A failed exists check counts as no folder, while a
    // failed is_empty check yields false.
    return !std::filesystem::exists(folder, ec) || std::filesystem::is_empty(folder, ec);
}

GifInfo walk_gif(const std::vector<uint8_t>& g) {
    GifInfo info;
    size_t p = 0;
    // left(n) tells whether n more bytes exist from the current position; every read below is
    // guarded by it.
    const auto left = [&](size_t n) { return p + n <= g.size(); };
    // GIF words are little-endian: low byte first.
    const auto word = [&](size_t at) { return g[at] | g[at + 1] << 8; };
    const auto table = [&](int bits, std::vector<std::array<uint8_t, 3>>& out) {
        // A table of bits holds 2^bits RGB triples, e.g. a field of 7 gives 2^8 = 256. Reading
        // stops early when the data runs out.
        for (int k = 0; k < (1 << bits) && left(3); ++k, p += 3)
            out.push_back({g[p], g[p + 1], g[p + 2]});
    };
    if (!left(13))
        return info;
    info.signature.assign(g.begin(), g.begin() + 6);
    info.width = word(6), info.height = word(8), info.packed = g[10];
    p = 13;
    // Bit 7 of the screen descriptor's packed byte flags a global table; its low three bits give
    // the size exponent minus one.
    if (info.packed & 0x80)
        table((info.packed & 7) + 1, info.global);
    GifFrameInfo pending;
    while (left(1)) {
        // The GIF introducers: 0x3B trailer, 0x21 extension, 0x2C image descriptor. Only reaching
        // the trailer sets complete.
        const uint8_t kind = g[p++];
        if (kind == 0x3B) {
            info.complete = true;
            return info;
        }
        if (kind == 0x21 && left(1)) {
            const uint8_t label = g[p++];
            std::vector<uint8_t> body;
            std::vector<std::vector<uint8_t>> blocks;
            // Sub-blocks are a length byte and that many bytes, ending at a zero length. A
            // truncated one stops the walk with complete still false.
            while (left(1) && g[p] != 0) {
                const size_t n = g[p];
                if (!left(n + 1))
                    return info;
                blocks.emplace_back(g.begin() + static_cast<long>(p + 1),
                                    g.begin() + static_cast<long>(p + 1 + n));
                p += n + 1;
            }
            ++p; // terminator
            // The graphic control block has disposal in bits 2 to 4 and the transparency flag in
            // bit 0 of byte 0, a little-endian delay in bytes 1 and 2, and the transparent index
            // in byte 3.
            if (label == 0xF9 && !blocks.empty() && blocks[0].size() == 4) {
                pending.control = true;
                pending.disposal = (blocks[0][0] >> 2) & 7;
                pending.transparent = blocks[0][0] & 1;
                pending.delay = blocks[0][1] | blocks[0][2] << 8;
                pending.transparent_index = blocks[0][3];
            } else if (label == 0xFE && !blocks.empty()) {
                // Only the first sub-block of a comment is kept, and a later comment replaces an
                // earlier one.
                info.comment.assign(blocks[0].begin(), blocks[0].end());
            } else if (label == 0xFF && blocks.size() >= 2 &&
                       std::string(blocks[0].begin(), blocks[0].end()) == "NETSCAPE2.0" &&
                       blocks[1].size() == 3) {
                // Bytes 1 and 2 of the second NETSCAPE2.0 sub-block are the little-endian loop
                // count.
                info.loops = blocks[1][1] | blocks[1][2] << 8;
            }
            continue;
        }
        // Any other introducer, or a descriptor shorter than nine bytes, ends the walk as
        // incomplete.
        if (kind != 0x2C || !left(9))
            return info;
        // A pending graphic control applies only to the next image and is reset after it.
        GifFrameInfo f = pending;
        pending = GifFrameInfo{};
        f.left = word(p), f.top = word(p + 2), f.width = word(p + 4), f.height = word(p + 6);
        const uint8_t packed = g[p + 8];
        p += 9;
        f.interlaced = packed & 0x40;
        if (packed & 0x80) {
            f.local_bits = (packed & 7) + 1;
            table(f.local_bits, f.local);
        }
        // data records where the LZW data starts; the walker skips its sub-blocks without decoding
        // them.
        f.data = p;
        ++p; // minimum code size
        while (left(1) && g[p] != 0)
            p += g[p] + 1;
        ++p;
        info.frames.push_back(std::move(f));
    }
    return info;
}

pngtest::PngSpec rgba_picture(int width, int height, int salt, int colour_type) {
    pngtest::PngSpec s;
    s.width = width;
    s.height = height;
    s.colour_type = colour_type;
    // Colour type 6 adds an alpha channel, always 255; every other type gets three samples per
    // pixel.
    const int channels = colour_type == 6 ? 4 : 3;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The channels differ in their x, y and salt factors, e.g. salt 1 at (2, 0) gives R
            // (74 + 11) & 255 = 85, G 29, B 71.
            s.samples.push_back(static_cast<uint32_t>((x * 37 + salt * 11) & 0xFF));
            s.samples.push_back(static_cast<uint32_t>((y * 53 + salt * 29) & 0xFF));
            s.samples.push_back(static_cast<uint32_t>((x * y + salt * 71) & 0xFF));
            if (channels == 4)
                s.samples.push_back(255);
        }
    }
    return s;
}

} // namespace animtest
