// The converter's settings table against the README's settings table, and the record read from a store.
#include "brevok/setting.h"
#include "converter/settings.h"
#include "os/text.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One README row, which may list several keys sharing one default.
struct ReadmeRow {
    std::vector<std::string> keys;
    int default_value;
    std::vector<std::pair<int, int>> ranges; // "N to M" in the meaning, in the order of the keys
};

// The rows of the README's table that starts with "| key | default | meaning |".
std::vector<ReadmeRow> readme_settings() {
    std::istringstream readme(testsupport::read_text(testsupport::source_dir() / "README.md"));
    std::vector<ReadmeRow> rows;
    bool in_table = false;
    for (std::string line; std::getline(readme, line);) {
        // `rfind(..., 0) == 0` tests whether the line starts with the header.
        if (line.rfind("| key | default | meaning |", 0) == 0) {
            in_table = true;
            continue;
        }
        // Lines before the header and separator rows are skipped.
        if (!in_table || line.rfind("|---", 0) == 0)
            continue;
        // The table ends at the first line not starting with `|`.
        if (line.empty() || line[0] != '|')
            break;
        std::vector<std::string> cells;
        // Dropping the leading `|` makes `cells[0]` the key column; for example, `| `A`, `B` | 0 |
        // 0 to 5 |` splits into the keys, " 0 " and " 0 to 5 ".
        std::stringstream cols(line.substr(1));
        for (std::string cell; std::getline(cols, cell, '|');)
            cells.push_back(cell);
        if (cells.size() < 3)
            break;
        ReadmeRow row{{}, std::stoi(cells[1]), {}};
        // Keys stand in backticks; a range is written "N to M".
        for (size_t open = cells[0].find('`'); open != std::string::npos;) {
            const size_t close = cells[0].find('`', open + 1);
            row.keys.push_back(cells[0].substr(open + 1, close - open - 1));
            open = cells[0].find('`', close + 1);
        }
        std::istringstream words(cells[2]);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        // Strips leading characters until a digit or `-`, so "(0" gives 0; `stoi` stops at
        // trailing text, so "5)" gives 5.
        const auto number = [](std::string s) {
            while (!s.empty() && !std::isdigit(static_cast<unsigned char>(s.front())) && s.front() != '-')
                s.erase(s.begin());
            return s.empty() ? std::optional<int>() : std::optional<int>(std::stoi(s));
        };
        // Each "N to M" triple with numbers on both sides adds a range, so "0 to 5" adds (0, 5).
        for (size_t i = 1; i + 1 < w.size(); ++i)
            if (w[i] == "to" && number(w[i - 1]) && number(w[i + 1]))
                row.ranges.emplace_back(*number(w[i - 1]), *number(w[i + 1]));
        rows.push_back(row);
    }
    return rows;
}

// For each README key, the converter must read it with the same default, and the clamped keys'
// ranges, in key order, must equal the row's ranges. Finally, the README's key order must equal
// the table's order.
TEST(SettingsTable, MatchesTheReadme) {
    std::vector<std::string> readme_keys;
    for (const ReadmeRow& row : readme_settings()) {
        std::vector<std::pair<int, int>> ranges;
        for (const std::string& name : row.keys) {
            readme_keys.push_back(name);
            const SettingKey* key = nullptr;
            for (const SettingKey& k : setting_keys())
                if (os::to_utf8(k.key) == name)
                    key = &k;
            ASSERT_NE(key, nullptr) << name << " is in the README but not read by the converter";
            EXPECT_EQ(key->default_value, row.default_value) << name;
            if (key->clamped())
                ranges.emplace_back(key->min, key->max);
        }
        EXPECT_EQ(ranges, row.ranges) << row.keys.front();
    }
    std::vector<std::string> table_keys;
    for (const SettingKey& k : setting_keys())
        table_keys.push_back(os::to_utf8(k.key));
    EXPECT_EQ(readme_keys, table_keys);
}

TEST(SettingsTable, RecordTakesDefaultsAndClampsToTheRanges) {
    testsupport::TempDir dir;
    const auto read = [&](const char* body) {
        testsupport::write_text(dir / "settings.xml",
                                std::string("<BrevokSetting>") + body + "</BrevokSetting>");
        BrevokSetting store((dir / "settings.xml").wstring());
        return read_settings(store);
    };
    const BrevokSettings defaults = read("");
    for (const SettingKey& k : setting_keys())
        EXPECT_EQ(defaults.*k.field, k.default_value) << os::to_utf8(k.key);
    EXPECT_EQ(default_settings().limit_image_size, 1024);

    // Values above or below a range are clamped to its ends, a key without a range keeps a
    // negative value, and non-numeric text falls back to the default.
    const BrevokSettings high =
        read("<LustraveneFilter>9</LustraveneFilter><LustraveneEdge>3</LustraveneEdge>"
             "<LustraveneSel>7</LustraveneSel><LimitImageSize>-5</LimitImageSize>"
             "<Enabled>x</Enabled>");
    EXPECT_EQ(high.filter, 5);
    EXPECT_EQ(high.edge, 2);
    EXPECT_EQ(high.select, 4);
    EXPECT_EQ(high.limit_image_size, -5); // no range: a negative limit means none of its own
    EXPECT_EQ(high.enabled, 1);           // malformed: the default
    EXPECT_EQ(read("<LustraveneFilter>-2</LustraveneFilter>").filter, 0);
    EXPECT_EQ(*high.find(L"pvrtcbest"), 1);
    // Lookup by name is case-sensitive.
    EXPECT_EQ(high.find(L"PVRTCBEST"), nullptr);
}

} // namespace
