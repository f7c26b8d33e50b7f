// A recording stand-in for the texture library's six numbered functions, installed into the PVR and PKM
// codecs through their call table. It records what the codecs pass and answers what the test chose; where
// a test chose nothing, the sizes and option defaults come from the real library.
#pragma once

#include "imagecodec/pvrcalls/pvr_calls.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pvrfake {

struct HeaderQuery {
    std::vector<uint8_t> bytes;
};
struct SizeQuery {
    uint32_t width, height, levels;
};
struct Decode {
    std::vector<uint8_t> file;
    size_t out_size;
};
struct EncodedSize {
    uint32_t width, height, levels;
    ZELPVR_ENCODE_OPTION option;
};
struct Encode {
    std::vector<uint8_t> bgra;
    uint32_t width, height, levels;
    size_t out_size;
    ZELPVR_ENCODE_OPTION option;
};

struct Library {
    std::vector<std::string> calls; // "03" ... "08" in call order

    // zelpvr03: the dimensions it reports.
    std::vector<HeaderQuery> header_queries;
    int header_result = ZELPVR_OK;
    uint32_t width = 8, height = 4, levels = 1;

    // zelpvr04: the real size unless chosen.
    std::vector<SizeQuery> size_queries;
    std::optional<size_t> decoded_size;

    // zelpvr05: fills the output with `pixels` (repeated), else byte i = i mod 251.
    std::vector<Decode> decodes;
    int decode_result = ZELPVR_OK;
    std::vector<uint8_t> pixels;

    // zelpvr06
    int defaults_result = ZELPVR_OK;

    // zelpvr07: the real size unless chosen.
    std::vector<EncodedSize> encoded_sizes;
    std::optional<size_t> encoded_size;

    // zelpvr08: reports `progress` through the option's callback (stopping with -1 at the first cancel),
    // then writes `file_image` (or byte i = i mod 253) and answers `encode_result`.
    std::vector<Encode> encodes;
    std::vector<int32_t> progress;
    std::vector<int32_t> callback_answers;
    std::vector<uint8_t> file_image;
    int encode_result = ZELPVR_OK;
};

// Installs a fresh fake for its lifetime and puts the real library back afterwards.
class Scope {
public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Library& operator*() { return library_; }
    Library* operator->() { return &library_; }

private:
    Library library_;
    const zel::PvrCalls* previous_;
};

// The ten option fields as numbers (the callback and its user data left out), for comparisons.
std::vector<int32_t> fields(const ZELPVR_ENCODE_OPTION& option);

} // namespace pvrfake
