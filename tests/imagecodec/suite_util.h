// Helpers for the conformance tests over the shared suites: manifest rows by column name, and how far two
// RGBA pictures are apart.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace suitetest {

// One row of a manifest.tsv: field by column name (the header row names the columns); absent fields read
// as empty.
class ManifestRow {
public:
    std::map<std::string, std::string> fields;
    const std::string& operator[](const std::string& column) const {
        static const std::string none;
        const auto it = fields.find(column);
        return it == fields.end() ? none : it->second;
    }
};

inline std::vector<ManifestRow> read_manifest(const std::filesystem::path& dir) {
    std::ifstream in(dir / "manifest.tsv");
    const auto split = [](const std::string& line) {
        std::vector<std::string> out;
        std::stringstream ss(line);
        for (std::string field; std::getline(ss, field, '\t');)
            out.push_back(field);
        return out;
    };
    std::string line;
    std::getline(in, line);
    const std::vector<std::string> columns = split(line);
    std::vector<ManifestRow> rows;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = split(line);
        ManifestRow row;
        for (size_t i = 0; i < f.size() && i < columns.size(); ++i)
            row.fields[columns[i]] = f[i];
        rows.push_back(std::move(row));
    }
    return rows;
}

// "WxH" of a manifest, or {0, 0}.
inline std::pair<int, int> size_of(const std::string& text) {
    const size_t x = text.find('x');
    if (x == std::string::npos)
        return {0, 0};
    try {
        return {std::stoi(text.substr(0, x)), std::stoi(text.substr(x + 1))};
    } catch (...) {
        return {0, 0};
    }
}

// Differences between two RGBA pictures of the same size (alpha included).
struct Difference {
    int max = 0;      // largest difference of one channel
    double psnr = 99; // over all channels, 99 for identical pictures
    size_t over = 0;  // channel values that differ by more than the tolerance given
    size_t values = 0;
};

inline Difference difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                             int tolerance = 0) {
    Difference d;
    double sum = 0;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int e = std::abs(int(a[i]) - int(b[i]));
        d.max = std::max(d.max, e);
        d.over += e > tolerance;
        sum += double(e) * e;
    }
    d.values = n;
    if (sum > 0)
        d.psnr = 10 * std::log10(255.0 * 255.0 * double(n) / sum);
    return d;
}

} // namespace suitetest
