/*
 * Reads tab-separated manifests, either as plain rows or keyed by the header's column names. Also
 * parses "WxH" sizes, measures how far two byte pictures differ, finds the first differing RGBA
 * pixel and prints a suite summary. The functions share no state.
 */
#include "suite_util.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace suitetest {

std::vector<std::vector<std::string>> read_manifest(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    // The header line is read and dropped, so an empty file gives no rows.
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string field;
        // Splitting on tabs drops a trailing empty field, so "a\t" gives one field. A blank line
        // gives none and is skipped.
        while (std::getline(ss, field, '\t'))
            fields.push_back(field);
        if (!fields.empty())
            rows.push_back(std::move(fields));
    }
    return rows;
}

const std::string& ManifestRow::operator[](const std::string& column) const {
    // A static empty string lets a missing column return a reference that stays valid after the
    // call.
    static const std::string none;
    const auto it = fields.find(column);
    return it == fields.end() ? none : it->second;
}

std::vector<ManifestRow> read_manifest_by_column(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::vector<std::string> columns;
    {
        std::stringstream ss(line);
        for (std::string name; std::getline(ss, name, '\t');)
            columns.push_back(name);
    }
    std::vector<ManifestRow> rows;
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        ManifestRow row;
        size_t i = 0;
        // Fields beyond the header's column count are dropped, and a blank line still adds an
        // empty row.
        for (std::string field; std::getline(ss, field, '\t') && i < columns.size(); ++i)
            row.fields[columns[i]] = field;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::pair<int, int> size_of(const std::string& text) {
    const size_t x = text.find('x');
    if (x == std::string::npos)
        return {0, 0};
    try {
        // "16x9" gives {16, 9}. std::stoi throws when a side has no leading number, and the catch
        // turns that into {0, 0}.
        return {std::stoi(text.substr(0, x)), std::stoi(text.substr(x + 1))};
    } catch (...) {
        return {0, 0};
    }
}

Difference difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int tolerance) {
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
    // Only the common prefix is compared. With one value off by 10 among four, sum is 100 and PSNR
    // is 10 log10(65025 * 4 / 100), about 34.2; identical data keeps 99.
    if (sum > 0)
        d.psnr = 10 * std::log10(255.0 * 255.0 * double(n) / sum);
    return d;
}

std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int width,
                             bool alpha_zero_hides_colour, int tolerance) {
    if (got.size() != want.size())
        return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
    // Bytes after the last whole pixel are ignored. Pixel i / 4 gives the position: i 28 at width
    // 5 is pixel 7, at (2, 1).
    for (size_t i = 0; i + 3 < got.size(); i += 4) {
        if (alpha_zero_hides_colour && got[i + 3] == 0 && want[i + 3] == 0)
            continue;
        bool same = true;
        for (size_t c = 0; c < 4; ++c)
            same = same && std::abs(int(got[i + c]) - int(want[i + c])) <= tolerance;
        if (!same) {
            std::ostringstream os;
            const size_t p = i / 4;
            os << "pixel (" << p % width << "," << p / width << "): got " << int(got[i]) << ","
               << int(got[i + 1]) << "," << int(got[i + 2]) << "," << int(got[i + 3]) << " want "
               << int(want[i]) << "," << int(want[i + 1]) << "," << int(want[i + 2]) << ","
               << int(want[i + 3]);
            return os.str();
        }
    }
    return {};
}

void Summary::print() const {
    std::printf("%s: %d decoded exactly, %d refused as expected, %zu others\n", suite.c_str(), exact, refused,
                rest.size());
    for (const std::string& line : rest)
        std::printf("  %s\n", line.c_str());
}

} // namespace suitetest
