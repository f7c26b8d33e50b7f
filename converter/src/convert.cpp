// The conversion of an eligible call: decode the PNG into layers, apply the size and alpha rules, then
// encode the first layer to the .pvr through the PVR encoder. Any failure declines the call, and the
// outside tool does the work instead.
#include "brevok/setting.h"
#include "converter/log.h"
#include "converter/main_proc.h"
#include "converter/options.h"
#include "layer_queue.h"
#include "os/files.h"
#include "os/text.h"
#include "pvrtexture/zelpvr.h"

#include <algorithm>
#include <cstdio>

namespace {

using converter::DecoderHandle;
using converter::EncoderHandle;
using converter::LayerQueue;

// Parameters of the PVR encoder.
enum : unsigned {
    kPvrFormat = 501,   // texture format, header kind
    kPvrFlip = 503,     // flip vertically
    kPvrOptimize = 505, // optimiser on, filter level
    kPvrPrefilter = 506 // edge mode, pre-filter selection
};
constexpr long kFormatPvrtc4 = 1;
constexpr long kVersion3Header = 1;

} // namespace

bool convert_texture(BrevokSetting& setting, const CONVERT_OPTIONS& options, int limit, BREVOK_SRCCONV& srcconv,
                     std::optional<BrevokLock>& init_lock) {
    DecoderHandle decoder(zelCreateDecoder());
    if (!decoder) {
        srcconv.debug_convert_on_redirect = false;
        return false;
    }
    EncoderHandle encoder(zelCreateEncoder(ZELFMT_PVR));
    if (!encoder)
        return false;
    // Declared after the codecs, so its images are released before the codecs are closed.
    LayerQueue queue;

    int width = 0;
    int height = 0;
    if (zelDecoderInitializeFromFile(decoder.get(), options.input) != 0 ||
        zelSetDecoderLayerCallback(decoder.get(), layer_collect_callback, &queue) != 0 ||
        zelDecoderGetDocInfo(decoder.get(), ZELDOCINFO_WIDTH, &width, 0) != 0 ||
        zelDecoderGetDocInfo(decoder.get(), ZELDOCINFO_HEIGHT, &height, 0) != 0) {
        srcconv.debug_convert_on_redirect = false;
        return false;
    }

    logprintf(L"Image size: %d x %d, Limit image size: %d\n", width, height, limit);
    // The texture library takes no side above its maximum whatever the setting says: such an image is
    // handed over on its header alone instead of being decoded in full first.
    constexpr int kTextureMax = static_cast<int>(ZELPVR_MAX_SIDE);
    if ((limit > 0 && (width > limit || height > limit)) || width > kTextureMax || height > kTextureMax) {
        logprintf(L"Size limit exceeded\n");
        return false;
    }

    if (zelDecoderExecute(decoder.get()) != 0 || queue.empty() || queue.failed) {
        srcconv.debug_convert_on_redirect = false;
        return false;
    }
    // The input file is not needed any more; the outside tool may read or rewrite it after a decline.
    decoder.reset();

    if (setting.GetInteger(L"Only32bit", 1) != 0 && !queue.first_alpha()) {
        logprintf(L"Skipped: no alpha channel\n");
        return false;
    }

    init_lock.reset(); // decoding is done: other conversions may start

    if (setting.GetInteger(L"UseDebugConvert", 0) != 0)
        converter::paint_layer(queue.first_image(), queue.first_alpha(), 255, 0, 0);

    // The encoder writes the texture beside the output and moves it into place only when it is complete,
    // so a failed conversion never leaves a truncated .pvr behind, nor damages the one that was there.
    if (zelEncoderInitializeFromFile(encoder.get(), options.output) != 0 ||
        zelSetEncoderLayerCallback(encoder.get(), layer_supply_callback, &queue) != 0)
        return false;

    if (options.format && os::iequals_ascii(options.format, L"PVRTC1_4_RGB"))
        queue.drop_alpha();

    const int filter = std::clamp(setting.GetInteger(L"LustraveneFilter", 3), 0, 5);
    const int edge = std::clamp(setting.GetInteger(L"LustraveneEdge", 0), 0, 2);
    const int select = std::clamp(setting.GetInteger(L"LustraveneSel", 0), 0, 4);
    zelSetEncoderParam(encoder.get(), kPvrFormat, kFormatPvrtc4, kVersion3Header);
    zelSetEncoderParam(encoder.get(), kPvrFlip, options.flip ? 1 : 0, 0);
    zelSetEncoderParam(encoder.get(), kPvrOptimize, 1, filter);
    zelSetEncoderParam(encoder.get(), kPvrPrefilter, edge, select);

    const std::string input = os::to_utf8(options.input);
    const std::string output_name = os::to_utf8(options.output);
    if (!options.shh) {
        std::printf("Convert [%s] with Lustravene to [%s]; Filter=[%d] Edge=[%d] Sel=[%d]\n", input.c_str(),
                    output_name.c_str(), filter, edge, select);
        std::fflush(stdout);
    }
    logprintf(L"Convert [%ls] with Lustravene to [%ls]; Filter=[%d] Edge=[%d] Sel=[%d]\n", options.input,
              options.output, filter, edge, select);

    return zelEncoderExecute(encoder.get()) == 0;
}
