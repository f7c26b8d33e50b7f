// Helpers for the conformance tests over the shared suites: manifests, pixel comparison and the per-suite
// summary (decoded exactly / refused as expected / the rest with reasons).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace suitetest {

// The rows of a tab-separated manifest, the header line left out.
std::vector<std::vector<std::string>> read_manifest(const std::filesystem::path& path);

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
