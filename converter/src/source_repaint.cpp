// Debugging aid for handed-over calls: the source PNG is painted green before the outside tool reads it, so
// that with the debug settings on, textures the outside tool made stand out (ours come out blue).
#include "converter/main_proc.h"
#include "layer_queue.h"
#include "os/text.h"

namespace {

bool ends_with_png(const std::wstring& path) {
    return path.size() >= 4 && os::iequals_ascii(std::wstring_view(path).substr(path.size() - 4), L".png");
}

} // namespace

bool convert_source_png(const std::wstring& path) {
    // Only PNG sources are rewritten, and only through a complete new file: a failure never costs the
    // user the source.
    if (!ends_with_png(path))
        return false;
    converter::DecoderHandle decoder(zelCreateDecoder());
    if (!decoder)
        return false;
    converter::EncoderHandle encoder(zelCreateEncoder(ZELFMT_PNG));
    if (!encoder)
        return false;
    converter::LayerQueue queue;

    if (zelDecoderInitializeFromFile(decoder.get(), path.c_str()) != 0 ||
        zelSetDecoderLayerCallback(decoder.get(), layer_collect_callback, &queue) != 0 ||
        zelDecoderExecute(decoder.get()) != 0 || queue.empty() || queue.failed)
        return false;
    decoder.reset(); // closes the source

    BITMAPINFO* image = queue.first_image();
    if (!image || image->bmiHeader.biBitCount != 24)
        return false;
    converter::paint_layer(image, queue.first_alpha(), 0, 255, 0);

    // The encoder replaces the source only with a complete new file.
    return zelEncoderInitializeFromFile(encoder.get(), path.c_str()) == 0 &&
           zelSetEncoderLayerCallback(encoder.get(), layer_supply_callback, &queue) == 0 &&
           zelEncoderExecute(encoder.get()) == 0;
}
