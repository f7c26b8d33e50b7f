#include "suite_util.h"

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
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '\t'))
            fields.push_back(field);
        if (!fields.empty())
            rows.push_back(std::move(fields));
    }
    return rows;
}

std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int width,
                             bool alpha_zero_hides_colour, int tolerance) {
    if (got.size() != want.size())
        return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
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
