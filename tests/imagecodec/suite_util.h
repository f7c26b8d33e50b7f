// Helpers for the conformance tests over the shared suites: manifests, pixel comparison and the per-suite
// summary (decoded exactly / refused as expected / the rest with reasons).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace suitetest {

// The rows of a tab-separated manifest, the header line left out.
std::vector<std::vector<std::string>> read_manifest(const std::filesystem::path& path);

// One row of a manifest whose header names its columns: field by column name; absent fields read as empty.
class ManifestRow {
public:
    std::map<std::string, std::string> fields;
    const std::string& operator[](const std::string& column) const;
};
std::vector<ManifestRow> read_manifest_by_column(const std::filesystem::path& path);

// "WxH" of a manifest, or {0, 0}.
std::pair<int, int> size_of(const std::string& text);

// How far two pictures of the same size are apart, over all channels.
struct Difference {
    int max = 0;      // largest difference of one channel value
    double psnr = 99; // 99 for identical pictures
    size_t over = 0;  // channel values that differ by more than the tolerance given
    size_t values = 0;
};
Difference difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int tolerance = 0);

// The first differing RGBA pixel, "" when equal. With alpha_zero_hides_colour, pixels whose alpha is 0 in
// both images compare equal whatever their colour; channels may differ by up to `tolerance`.
std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int width,
                             bool alpha_zero_hides_colour = false, int tolerance = 0);

struct Summary {
    explicit Summary(std::string name) : suite(std::move(name)) {}
    std::string suite;
    int exact = 0;
    int refused = 0;
    std::vector<std::string> rest; // "file: reason"
    void other(const std::string& file, const std::string& reason) { rest.push_back(file + ": " + reason); }
    void print() const;
};

} // namespace suitetest
