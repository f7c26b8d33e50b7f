// Every reader and writer of the codec library on a small file, short of memory at each of its allocations
// in turn (alloc_fail.h): the call runs in a child process with allocation N failing, once or from N on, for
// every N up to the number a normal call makes. It answers ZELERR_MEMORY or succeeds with what a normal
// call gives, never ends the process, leaks nothing (under the sanitizers) and leaves no frame file in the
// library's temporary folder. A writer that fails leaves the file it was to replace as it was, and nothing
// beside it.
//
// The texture writers at a size their worker threads share take a sample of their points in the default
// run: every other point (the two modes offset, so every point in one of them), every sixth under the
// sanitizers. The program built with ALLOC_SWEEP_FULL (label slow) runs only those sweeps, at every point.
//
// To find the code behind a reported point: ALLOC_FAIL_TRACE=1 prints the stack of each failing allocation,
// and ALLOC_SWEEP_POINT=N (or N+ for from N on) runs that point alone, in the test's own process, for a
// debugger to stop where it goes wrong.
#include "alloc_fail.h"
#include "alloc_sweep_points.h"
#include "animation_test_util.h"
#include "psd_test_util.h"
#include "test_support.h"

#include "imagecodec/decoder/zeldecoder.h"
#include "imagecodec/encoder/zelencoder.h"
#include "os/text.h"
#include "pvrtexture/zelpvr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

namespace fs = std::filesystem;
using animtest::LayerImages;

// What one call gave: its result code, and for a reader a digest of the layers it delivered and the size
// of the first.
struct Outcome {
    int code = -1;
    uint64_t digest = 0;
    int width = 0, height = 0;
};

// FNV-1a, taken without allocating: it runs while allocations may fail.
struct Digest {
    uint64_t value = 14695981039346656037ull;
    void add(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < size; ++i)
            value = (value ^ p[i]) * 1099511628211ull;
    }
};

struct Delivered {
    Digest digest;
    int width = 0, height = 0;
};

int take_layer(ZELLAYER* layer, unsigned index) {
    auto* delivered = static_cast<Delivered*>(layer->user);
    delivered->digest.add(&index, sizeof index);
    for (BITMAPINFO* image : {layer->image, layer->alpha}) {
        if (image)
            delivered->digest.add(image, zelDIBSize(image));
    }
    if (index == 0 && layer->image) {
        delivered->width = layer->image->bmiHeader.biWidth;
        delivered->height = layer->image->bmiHeader.biHeight;
    }
    return 0;
}

struct DecoderCloser {
    void operator()(ZELDECODER_IMPL* d) const { zelCloseDecoder(d); }
};
struct EncoderCloser {
    void operator()(ZELENCODER_IMPL* e) const { zelCloseEncoder(e); }
};

// Reads every layer of the file; with `formats`, only those are probed, whatever the extension.
Outcome read_layers(const std::wstring& path, const std::vector<int>& formats = {}) {
    Outcome out;
    Delivered delivered;
    std::unique_ptr<ZELDECODER_IMPL, DecoderCloser> decoder(zelCreateDecoder());
    if (!decoder) {
        out.code = ZELERR_MEMORY;
        return out;
    }
    if (!formats.empty() &&
        ((out.code =
              zelSetDecoderParam(decoder.get(), ZELDECPARAM_FORMATS, reinterpret_cast<long>(formats.data()),
                                 static_cast<long>(formats.size()))) != 0 ||
         (out.code = zelSetDecoderParam(decoder.get(), ZELDECPARAM_IGNORE_EXTENSION, 1, 0)) != 0))
        return out;
    if ((out.code = zelDecoderInitializeFromFile(decoder.get(), path.c_str())) == 0 &&
        (out.code = zelSetDecoderLayerCallback(decoder.get(), take_layer, &delivered)) == 0)
        out.code = zelDecoderExecute(decoder.get());
    out.digest = delivered.digest.value;
    out.width = delivered.width;
    out.height = delivered.height;
    return out;
}

using Params = std::vector<std::tuple<unsigned, long, long>>;

Outcome write_layers(int format, const std::wstring& path, std::vector<const LayerImages*>& layers,
                     const Params& params) {
    Outcome out;
    std::unique_ptr<ZELENCODER_IMPL, EncoderCloser> encoder(zelCreateEncoder(format));
    if (!encoder) {
        out.code = ZELERR_MEMORY;
        return out;
    }
    if ((out.code = zelEncoderInitializeFromFile(encoder.get(), path.c_str())) != 0)
        return out;
    for (const auto& [type, a, b] : params) {
        if ((out.code = zelSetEncoderParam(encoder.get(), type, a, b)) != 0)
            return out;
    }
    if ((out.code = zelSetEncoderLayerCallback(encoder.get(), animtest::supply_layers, &layers)) == 0)
        out.code = zelEncoderExecute(encoder.get());
    return out;
}

// How a child ended.
struct ChildResult {
    int signal = 0;  // the signal that ended it, 0 when it exited
    int status = -1; // its exit status
    Outcome outcome; // what the call gave
    unsigned long allocations = 0;
    bool leaked = false; // the leak checker found memory the call kept (sanitizer builds)
};

// The exit status of a child whose call let an exception out.
constexpr int kThrew = 3;

// Runs `call` in a child process with allocation `at` failing (and every later one with `from_on`; at 0
// none), and reports how it went.
ChildResult in_child(const std::function<Outcome()>& call, unsigned long at, bool from_on) {
    struct Report {
        Outcome outcome;
        unsigned long allocations;
        bool leaked;
    };
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        // The child never returns into the test: it ends here, whatever the call did. A crash is reported,
        // not dumped.
        ::close(fds[0]);
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        Report report{};
        alloc_fail_start(at, from_on ? 1 : 0);
        try {
            report.outcome = call();
        } catch (...) {
            alloc_fail_stop();
            ::_exit(kThrew);
        }
        report.allocations = alloc_fail_stop();
        report.leaked = __lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check() != 0;
        const bool sent = ::write(fds[1], &report, sizeof report) == ssize_t(sizeof report);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    Report report{};
    size_t got = 0;
    while (got < sizeof report) {
        const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&report) + got, sizeof report - got);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildResult result;
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    else
        result.status = WEXITSTATUS(status);
    if (got == sizeof report) {
        result.outcome = report.outcome;
        result.allocations = report.allocations;
        result.leaked = report.leaked;
    }
    return result;
}

// Judges what a call gave in a child that ended as it should: "" when that is right, else what is wrong.
// Asked first about the normal call (`normal` true), whose result the others are held to.
using Judge = std::function<std::string(const Outcome& outcome, bool normal)>;

// Runs `call` with each of its allocations failing in turn, once and from there on (every `stride`-th
// point of each mode, from N on offset by half a stride); `prepare` runs before each child. Every point at
// which the child ends by a signal, lets an exception out, leaks, leaves a frame file or gives what `judge`
// refuses is a failure of the test, reported with the points where it happened.
void sweep(const std::function<Outcome()>& call, const std::function<void()>& prepare, const Judge& judge,
           unsigned long stride = 1) {
    prepare();
    if (const char* point = std::getenv("ALLOC_SWEEP_POINT")) {
        alloc_fail_start(std::strtoul(point, nullptr, 10), std::strchr(point, '+') != nullptr);
        const Outcome outcome = call();
        alloc_fail_stop();
        std::printf("allocation %s: %s\n", point, zel_error_name(outcome.code));
        return;
    }
    const ChildResult normal = in_child(call, 0, false);
    ASSERT_EQ(normal.signal, 0);
    ASSERT_EQ(normal.status, 0);
    ASSERT_EQ(normal.outcome.code, 0) << zel_error_name(normal.outcome.code);
    ASSERT_FALSE(normal.leaked);
    ASSERT_EQ(judge(normal.outcome, true), "");
    ASSERT_GT(normal.allocations, 0u);
    std::map<std::string, std::string> faults; // what went wrong: the points where it did
    int succeeded = 0;
    for (const bool from_on : {false, true}) {
        for (unsigned long at = 1 + (from_on ? stride / 2 : 0); at <= normal.allocations; at += stride) {
            prepare();
            const ChildResult r = in_child(call, at, from_on);
            std::string wrong;
            if (r.signal != 0)
                wrong = "ended by signal " + std::to_string(r.signal);
            else if (r.status == kThrew)
                wrong = "let an exception out";
            else if (r.status != 0)
                wrong = "ended with status " + std::to_string(r.status);
            else if (r.leaked)
                wrong = "leaked";
            else if (!animtest::no_frame_files_left())
                wrong = "left a frame file";
            else
                wrong = judge(r.outcome, false);
            succeeded += r.outcome.code == 0 ? 1 : 0;
            if (!wrong.empty())
                faults[wrong] += " " + std::to_string(at) + (from_on ? "+" : "");
        }
    }
    std::string report;
    for (const auto& [wrong, points] : faults)
        report += "  " + wrong + " at allocation" + points + "\n";
    EXPECT_EQ(report, "") << normal.allocations << " allocations (N+: from N on, N: N alone)";
    std::printf("%lu allocations, one point in %lu swept in each mode; %d of the runs with a failing "
                "allocation succeeded\n",
                normal.allocations, stride, succeeded);
}

std::string answered(int code) {
    return code == 0 || code == ZELERR_MEMORY ? "" : std::string("answered ") + zel_error_name(code);
}

// ---- Fixtures
// ----------------------------------------------------------------------------------------------

LayerImages picture(int w, int h, int salt, bool alpha) {
    return animtest::rgb_layer(
        w, h,
        [&](int x, int y) {
            return animtest::Rgba{uint8_t(x * 16 + salt), uint8_t(y * 20), uint8_t((x ^ y) * 9 + salt),
                                  uint8_t(x < 3 ? 0 : 40 * y + 15)};
        },
        alpha);
}

LayerImages palette_picture(int w, int h, int salt = 0) {
    std::vector<uint8_t> indexes;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            indexes.push_back(uint8_t((x + 2 * y + salt) % 5));
    return animtest::index_layer(w, h, {{0, 0, 0}, {255, 0, 0}, {0, 200, 0}, {10, 20, 250}, {90, 90, 90}},
                                 {255, 255, 0, 255, 128}, indexes);
}

std::vector<LayerImages> one(LayerImages layer) {
    std::vector<LayerImages> layers;
    layers.push_back(std::move(layer));
    return layers;
}

std::vector<LayerImages> frames(int count, bool palette) {
    std::vector<LayerImages> layers;
    for (int i = 0; i < count; ++i)
        layers.push_back(palette ? palette_picture(10, 8, i) : picture(10, 8, 30 * i, true));
    return layers;
}

std::vector<uint8_t> encoded(int format, const std::vector<LayerImages>& layers, const Params& params = {}) {
    const auto result = animtest::encode(format, layers, params);
    if (result.result != 0)
        throw std::runtime_error("fixture of format " + std::to_string(format) + " not made");
    return result.bytes;
}

// PVRTC 4 bpp with the pre-filter and the block optimiser, as Brevok writes its textures.
const Params kPvrtc4 = {{ZELENCPARAM_PVR_FORMAT, ZELPVR_FORMAT_PVRTC_4BPP, 1},
                        {ZELENCPARAM_PVR_OPTIMIZE, 1, 3}};

std::vector<uint8_t> psd_document() {
    psdtest::PsdDoc doc;
    doc.width = 8;
    doc.height = 6;
    doc.channels = 4;
    doc.compression = 1;
    for (int c = 0; c < doc.channels; ++c)
        doc.planes.push_back(psdtest::flat(doc.width, doc.height, uint8_t(40 * c + 7)));
    doc.layer_section = true;
    psdtest::PsdLayer layer;
    layer.left = 1, layer.top = 1, layer.right = 6, layer.bottom = 5;
    for (int id : {-1, 0, 1, 2})
        layer.channels.push_back(psdtest::Channel{id, psdtest::flat(5, 4, uint8_t(60 + id * 30)), 1, {}});
    doc.layers.push_back(layer);
    return psdtest::make_psd(doc);
}

// ---- Readers
// -----------------------------------------------------------------------------------------------

struct ReaderCase {
    const char* name;
    const char* file;
    std::function<std::vector<uint8_t>()> bytes;
    std::vector<int> formats = {}; // probed alone, the extension ignored; empty: as any caller reads the file
};

void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderSweep : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderSweep, AnswersMemoryOrReadsTheImage) {
    const ReaderCase& rc = GetParam();
    const testsupport::TempDir dir("alloc sweep ü");
    const fs::path file = dir / rc.file;
    const auto bytes = rc.bytes();
    testsupport::write_file(file, bytes.data(), bytes.size());
    const std::wstring path = os::from_path(file);
    uint64_t read = 0;
    sweep([&] { return read_layers(path, rc.formats); }, [] {},
          [&](const Outcome& got, bool normal) -> std::string {
              if (normal)
                  read = got.digest;
              if (got.code == 0 && got.digest != read)
                  return "read another image";
              return answered(got.code);
          });
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ReaderSweep,
    ::testing::Values(
        ReaderCase{"PNG", "image.png", [] { return encoded(ZELFMT_PNG, one(picture(12, 9, 0, true))); }},
        ReaderCase{"PNG_palette", "palette.png",
                   [] { return encoded(ZELFMT_PNG, one(palette_picture(12, 9))); }},
        ReaderCase{
            "APNG", "animation.png", [] { return encoded(ZELFMT_APNG, frames(3, false)); }, {ZELFMT_APNG}},
        ReaderCase{"BMP", "image.bmp", [] { return encoded(ZELFMT_BMP, one(picture(12, 9, 0, false))); }},
        ReaderCase{"GIF", "image.gif", [] { return encoded(ZELFMT_GIF, one(palette_picture(12, 9))); }},
        ReaderCase{"GIF_animated", "animation.gif",
                   [] { return encoded(ZELFMT_ANIMATED_GIF, frames(3, true)); }},
        ReaderCase{"JPEG", "image.jpg", [] { return encoded(ZELFMT_JPEG, one(picture(12, 9, 0, false))); }},
        // Lossy without alpha: libwebp 1.2.4 as Debian 12 ships it crashes when one of the small allocations
        // of its lossless decoder (which alpha planes go through too) fails, in VP8LHuffmanTablesAllocate,
        // which leaves a pointer unset; no caller can prevent that.
        ReaderCase{"WebP", "image.webp", [] { return encoded(ZELFMT_WEBP, one(picture(12, 9, 0, false))); }},
        ReaderCase{"PSD", "image.psd", psd_document},
        ReaderCase{"PVR", "image.pvr",
                   [] { return encoded(ZELFMT_PVR, one(picture(16, 8, 0, true)), kPvrtc4); }},
        ReaderCase{"PKM", "image.pkm", [] { return encoded(ZELFMT_PKM, one(picture(12, 8, 0, false))); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Writers
// -----------------------------------------------------------------------------------------------

struct WriterCase {
    const char* name;
    int format;
    std::function<std::vector<LayerImages>()> layers;
    Params params;
    // A file written short of memory may differ from the normal one, whole all the same: the PVR writer's
    // pre-filter leaves the colours under transparent pixels as they are when it has no room, and libwebp
    // falls back to simpler choices of its own. It is then held to decode at the normal file's size.
    bool exact = true;
    unsigned long stride = 1; // every stride-th point of each mode
};

void PrintTo(const WriterCase& c, std::ostream* os) {
    *os << c.name;
}

class WriterSweep : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterSweep, AnswersMemoryOrWritesTheWholeFile) {
    const WriterCase& wc = GetParam();
    const testsupport::TempDir dir("alloc sweep ü");
    const fs::path target = dir / ("written file." + std::to_string(wc.format));
    const std::wstring path = os::from_path(target);
    const std::vector<LayerImages> layers = wc.layers();
    std::vector<const LayerImages*> supplied = animtest::pointers(layers);
    const std::string old_bytes = "the file as it was";
    std::string written;
    Outcome written_read;
    const Judge judge = [&](const Outcome& got, bool normal) -> std::string {
        if (testsupport::count_entries(dir.path()) != 1)
            return "left a file beside the output";
        const std::string now = testsupport::read_text(target);
        if (normal) {
            written = now;
            written_read = read_layers(path);
        }
        if (got.code != 0)
            return now == old_bytes ? answered(got.code) : "failed and changed the file";
        if (now == written)
            return "";
        if (wc.exact || now == old_bytes)
            return "wrote another file";
        const Outcome read = read_layers(path);
        return read.code == 0 && read.width == written_read.width && read.height == written_read.height
                   ? ""
                   : "wrote a file that does not read as the normal one's size";
    };
    sweep([&] { return write_layers(wc.format, path, supplied, wc.params); },
          [&] { testsupport::write_text(target, old_bytes); }, judge, wc.stride);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, WriterSweep,
    ::testing::Values(WriterCase{"PNG", ZELFMT_PNG, [] { return one(picture(12, 9, 0, true)); }, {}},
                      WriterCase{"PNG_palette", ZELFMT_PNG, [] { return one(palette_picture(12, 9)); }, {}},
                      WriterCase{"PVR", ZELFMT_PVR, [] { return one(picture(16, 8, 0, true)); }, kPvrtc4,
                                 false},
                      WriterCase{"PKM", ZELFMT_PKM, [] { return one(picture(12, 8, 0, false)); }, {}},
                      WriterCase{"BMP", ZELFMT_BMP, [] { return one(picture(12, 9, 0, false)); }, {}},
                      WriterCase{"GIF", ZELFMT_GIF, [] { return one(palette_picture(12, 9)); }, {}},
                      WriterCase{"JPEG", ZELFMT_JPEG, [] { return one(picture(12, 9, 0, false)); }, {}},
                      WriterCase{"WebP", ZELFMT_WEBP, [] { return one(picture(12, 9, 0, false)); }, {}},
                      WriterCase{"APNG", ZELFMT_APNG, [] { return frames(3, false); }, {}},
                      WriterCase{"AnimatedGIF", ZELFMT_ANIMATED_GIF, [] { return frames(3, true); }, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every texture format of the PVR and PKM writers, at a size whose blocks are spread over the worker
// threads: a failure on a worker must reach the writer as one on the calling thread does.
std::vector<WriterCase> texture_cases() {
    const auto texture = [] { return one(picture(32, 32, 0, true)); };
    const auto pvr = [](int32_t format, Params extra = {}) {
        Params params = {{ZELENCPARAM_PVR_FORMAT, format, format >= ZELPVR_FORMAT_ETC2_RGB ? 1 : 0}};
        params.insert(params.end(), extra.begin(), extra.end());
        return params;
    };
    std::vector<WriterCase> cases = {
        {"PVR_PVRTC2", ZELFMT_PVR, texture, pvr(ZELPVR_FORMAT_PVRTC_2BPP)},
        {"PVR_PVRTC4", ZELFMT_PVR, texture, pvr(ZELPVR_FORMAT_PVRTC_4BPP)},
        // The pre-filter may be skipped short of memory (see WriterCase::exact).
        {"PVR_PVRTC4_optimised_mipmaps", ZELFMT_PVR, texture,
         pvr(ZELPVR_FORMAT_PVRTC_4BPP, {{ZELENCPARAM_PVR_OPTIMIZE, 1, 3}, {ZELENCPARAM_PVR_MIPMAPS, 0, 1}}),
         false},
        {"PVR_ETC1", ZELFMT_PVR, texture, pvr(ZELPVR_FORMAT_ETC1)},
        {"PVR_RGBA4444", ZELFMT_PVR, texture, pvr(ZELPVR_FORMAT_RGBA4444)},
        {"PVR_RGBA5551", ZELFMT_PVR, texture, pvr(ZELPVR_FORMAT_RGBA5551)},
        {"PVR_RGB565", ZELFMT_PVR, texture, pvr(ZELPVR_FORMAT_RGB565)},
        {"PVR_ETC2_RGB", ZELFMT_PVR, texture, pvr(ZELPVR_FORMAT_ETC2_RGB)},
        {"PVR_ETC2_RGB_exhaustive", ZELFMT_PVR, texture,
         pvr(ZELPVR_FORMAT_ETC2_RGB, {{ZELENCPARAM_PVR_ETC2_QUALITY, 2, 0}})},
        {"PVR_ETC2_RGBA", ZELFMT_PVR, texture, pvr(ZELPVR_FORMAT_ETC2_RGBA)},
        {"PVR_ETC2_RGB_A1", ZELFMT_PVR, texture, pvr(ZELPVR_FORMAT_ETC2_RGB_A1)},
        {"PKM_ETC1", ZELFMT_PKM, texture, {{ZELENCPARAM_PKM_FORMAT, 0, 0}}},
        {"PKM_ETC2_RGB", ZELFMT_PKM, texture, {{ZELENCPARAM_PKM_FORMAT, 1, 0}}},
        {"PKM_ETC2_RGBA", ZELFMT_PKM, texture, {{ZELENCPARAM_PKM_FORMAT, 2, 0}}},
        {"PKM_ETC2_RGB_A1", ZELFMT_PKM, texture, {{ZELENCPARAM_PKM_FORMAT, 3, 0}}},
    };
    for (WriterCase& c : cases)
        c.stride = kSweepStride;
    return cases;
}

#define TEXTURE_SWEEP ALLOC_SWEEP_NAME(Textures)
INSTANTIATE_TEST_SUITE_P(TEXTURE_SWEEP, WriterSweep, ::testing::ValuesIn(texture_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
