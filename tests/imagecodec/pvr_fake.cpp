/*
 * A recording fake for the six texture-library entry points. Scope points the shared g_library at
 * its own Library and swaps kFakeCalls into the codec call table, so codec calls land in the fake
 * functions. Each fake appends its tag to `calls`, copies what it was given, then answers with the
 * result the test chose.
 */
#include "pvr_fake.h"

#include <algorithm>
#include <cstring>

namespace pvrfake {

namespace {

// Set only while a Scope is alive, and lib() dereferences it, so the fakes must run only inside a
// Scope.
Library* g_library = nullptr;

Library& lib() {
    return *g_library;
}

int fake03(const void* pvr, size_t size, uint32_t* width, uint32_t* height, uint32_t* levels) {
    Library& l = lib();
    l.calls.push_back("03");
    const auto* p = static_cast<const uint8_t*>(pvr);
    l.header_queries.push_back({std::vector<uint8_t>(p, p + size)});
    *width = *height = *levels = 0;
    if (l.header_result != ZELPVR_OK)
        return l.header_result;
    *width = l.width;
    *height = l.height;
    *levels = l.levels;
    return ZELPVR_OK;
}

size_t fake04(uint32_t width, uint32_t height, uint32_t levels) {
    Library& l = lib();
    l.calls.push_back("04");
    l.size_queries.push_back({width, height, levels});
    // With no size chosen, the answer comes from the real zelpvr04 for the same arguments.
    return l.decoded_size ? *l.decoded_size : zelpvr04(width, height, levels);
}

int fake05(const void* pvr, size_t size, void* out, size_t out_size) {
    Library& l = lib();
    l.calls.push_back("05");
    const auto* p = static_cast<const uint8_t*>(pvr);
    l.decodes.push_back({std::vector<uint8_t>(p, p + size), out_size});
    if (l.decode_result != ZELPVR_OK)
        return l.decode_result;
    auto* o = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < out_size; ++i)
        o[i] = l.pixels.empty() ? static_cast<uint8_t>(i % 251) : l.pixels[i % l.pixels.size()];
    return ZELPVR_OK;
}

int fake06(ZELPVR_ENCODE_OPTION* option) {
    Library& l = lib();
    l.calls.push_back("06");
    if (l.defaults_result != ZELPVR_OK)
        return l.defaults_result;
    // Only the failure is faked; a success takes its defaults from the real zelpvr06.
    return zelpvr06(option);
}

size_t fake07(uint32_t width, uint32_t height, uint32_t levels, const ZELPVR_ENCODE_OPTION* option) {
    Library& l = lib();
    l.calls.push_back("07");
    l.encoded_sizes.push_back({width, height, levels, *option});
    return l.encoded_size ? *l.encoded_size : zelpvr07(width, height, levels, option);
}

int fake08(const void* bgra, size_t bgra_size, uint32_t width, uint32_t height, uint32_t levels, void* out,
           size_t out_size, const ZELPVR_ENCODE_OPTION* option) {
    Library& l = lib();
    l.calls.push_back("08");
    const auto* p = static_cast<const uint8_t*>(bgra);
    l.encodes.push_back({std::vector<uint8_t>(p, p + bgra_size), width, height, levels, out_size, *option});
    // The answer that stops the loop is recorded too, and a stop returns before anything is
    // written to `out`.
    for (const int32_t percent : l.progress) {
        const ZELPVR_CALLBACK_RESULT answer = option->callback(option->user_data, percent);
        l.callback_answers.push_back(answer);
        if (answer != 0)
            return ZELPVR_FAILED;
    }
    auto* o = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < out_size; ++i)
        o[i] = i < l.file_image.size() ? l.file_image[i] : static_cast<uint8_t>(i % 253);
    // The output is written before encode_result is returned, so a chosen failure still leaves
    // bytes in `out`.
    return l.encode_result;
}

constexpr zel::PvrCalls kFakeCalls{fake03, fake04, fake05, fake06, fake07, fake08};

} // namespace

Scope::Scope() : previous_(nullptr) {
    g_library = &library_;
    // g_library is set before the table is swapped, so the first redirected call already finds the
    // library.
    previous_ = zel::replace_pvr_calls_for_test(&kFakeCalls);
}

Scope::~Scope() {
    // The previous table goes back before g_library is cleared.
    zel::replace_pvr_calls_for_test(previous_);
    g_library = nullptr;
}

// The order here is what comparisons of two option sets depend on.
std::vector<int32_t> fields(const ZELPVR_ENCODE_OPTION& o) {
    return {o.format,    o.use_mipmaps, o.gen_mipmap, o.flip, o.etc2_quality,
            o.v3_header, o.optimize,    o.filter,     o.edge, o.select};
}

} // namespace pvrfake
