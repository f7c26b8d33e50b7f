// The conversion of an eligible call: decode the PNG into layers, apply the size and alpha rules, then
// encode the first layer to the .pvr through the PVR encoder. Any failure declines the call, and the
// outside tool does the work instead.
#include "converter/log.h"
#include "converter/main_proc.h"
#include "converter/options.h"
#include "converter/settings.h"
#include "layer_queue.h"
#include "os/text.h"
#include "pvrtexture/zelpvr.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using converter::DecoderHandle;
using converter::EncoderHandle;
using converter::LayerQueue;

constexpr long kVersion3Header = 1;

} // namespace

bool special_input(const wchar_t* input) {
    std::error_code ec;
    return !input || !fs::is_regular_file(os::to_path(input), ec);
}

bool special_output(const wchar_t* output) {
    std::error_code ec;
    const fs::file_status status = output ? fs::status(os::to_path(output), ec) : fs::file_status{};
    return fs::exists(status) && !fs::is_regular_file(status);
}

ConvertOutcome convert_texture(const BrevokSettings& settings, const CONVERT_OPTIONS& options, int limit,
                               std::optional<BrevokLock>& init_lock) {
    DecoderHandle decoder(zelCreateDecoder());
    if (!decoder)
        return ConvertOutcome::SourceUnreadable;
    EncoderHandle encoder(zelCreateEncoder(ZELFMT_PVR));
    if (!encoder)
        return ConvertOutcome::Declined;
    // Declared after the codecs, so its images are released before the codecs are closed.
    LayerQueue queue;

    int width = 0;
    int height = 0;
    if (zelDecoderInitializeFromFile(decoder.get(), options.input) != 0 ||
        zelSetDecoderLayerCallback(decoder.get(), layer_collect_callback, &queue) != 0 ||
        zelDecoderGetDocInfo(decoder.get(), ZELDOCINFO_WIDTH, &width, 0) != 0 ||
        zelDecoderGetDocInfo(decoder.get(), ZELDOCINFO_HEIGHT, &height, 0) != 0)
        return ConvertOutcome::SourceUnreadable;
    logprintf(L"Image size: %d x %d, Limit image size: %d\n", width, height, limit);
    // A pipe or device in the output's place is the outside tool's to write: a pipe nobody reads would
    // hold the conversion for ever, and a device would swallow the texture.
    if (special_output(options.output))
        return ConvertOutcome::Declined;
    // The texture library takes no side above its maximum whatever the setting says: such an image is
    // handed over on its header alone instead of being decoded in full first.
    constexpr int kTextureMax = static_cast<int>(ZELPVR_MAX_SIDE);
    if ((limit > 0 && (width > limit || height > limit)) || width > kTextureMax || height > kTextureMax) {
        logprintf(L"Size limit exceeded\n");
        return ConvertOutcome::Declined;
    }

    if (zelDecoderExecute(decoder.get()) != 0 || queue.empty() || queue.failed)
        return ConvertOutcome::SourceUnreadable;
    // The input file is not needed any more; the outside tool may read or rewrite it after a decline.
    decoder.reset();

    if (settings.only_32bit != 0 && !queue.first_alpha()) {
        logprintf(L"Skipped: no alpha channel\n");
        return ConvertOutcome::Declined;
    }

    init_lock.reset(); // decoding is done: other conversions may start

    if (settings.use_debug_convert != 0)
        converter::paint_layer(queue.first_image(), queue.first_alpha(), 255, 0, 0);

    // The encoder writes the texture beside the output and moves it into place only when it is complete,
    // so a failed conversion never leaves a truncated .pvr behind, nor damages the one that was there.
    if (zelEncoderInitializeFromFile(encoder.get(), options.output) != 0 ||
        zelSetEncoderLayerCallback(encoder.get(), layer_supply_callback, &queue) != 0)
        return ConvertOutcome::Declined;

    if (options.format && os::iequals_ascii(options.format, L"PVRTC1_4_RGB"))
        queue.drop_alpha();

    // The settings record holds these clamped to the ranges the encoder takes.
    const int filter = settings.filter, edge = settings.edge, select = settings.select;
    zelSetEncoderParam(encoder.get(), ZELENCPARAM_PVR_FORMAT, ZELPVR_FORMAT_PVRTC_4BPP, kVersion3Header);
    zelSetEncoderParam(encoder.get(), ZELENCPARAM_PVR_FLIP, options.flip ? 1 : 0, 0);
    zelSetEncoderParam(encoder.get(), ZELENCPARAM_PVR_OPTIMIZE, 1, filter);
    zelSetEncoderParam(encoder.get(), ZELENCPARAM_PVR_PREFILTER, edge, select);

    const std::string input = os::to_utf8(options.input);
    const std::string output_name = os::to_utf8(options.output);
    if (!options.shh) {
        std::printf("Convert [%s] with Lustravene to [%s]; Filter=[%d] Edge=[%d] Sel=[%d]\n", input.c_str(),
                    output_name.c_str(), filter, edge, select);
        std::fflush(stdout);
    }
    logprintf(L"Convert [%ls] with Lustravene to [%ls]; Filter=[%d] Edge=[%d] Sel=[%d]\n", options.input,
              options.output, filter, edge, select);

    const int executed = zelEncoderExecute(encoder.get());
    if (executed == ZELERR_SUCCESS)
        return ConvertOutcome::Converted;
    // Otherwise the log would show only the hand-over, and the user could not tell why the texture is not
    // ours: the editor or another tool kept the earlier texture locked.
    if (executed == ZELERR_WRITE && errno == EWOULDBLOCK)
        logprintf(L"Output [%ls] is locked by another process\n", options.output);
    return ConvertOutcome::Declined;
}
