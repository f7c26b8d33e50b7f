// An editor installation in a temporary folder whose path holds a space and non-ASCII characters, with
// stub tool files: the outside tool (carrying its version text) and Brevok (carrying the marker).
#pragma once

#include "brevok/marker.h"
#include "test_support.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace configtest {

// A shell script that stands in for the outside tool: it carries the 26-byte version text, records its
// arguments (each followed by a NUL byte) in $FAKE_TOOL_RECORD when that is set, and exits with
// $FAKE_TOOL_EXIT (default 0).
inline std::string outside_tool_script() {
    return "#!/bin/sh\n"
           "# PVRTexToolCL version %d.%d\n"
           "if [ -n \"$FAKE_TOOL_RECORD\" ]; then for a in \"$@\"; do printf '%s\\0' \"$a\"; done > "
           "\"$FAKE_TOOL_RECORD\"; fi\n"
           "exit ${FAKE_TOOL_EXIT:-0}\n";
}

// Bytes that the state check takes for Brevok: the marker inside other bytes.
inline std::string brevok_stub(const std::string& before = "stub converter ",
                               const std::string& after = " end") {
    return before + brevok::kInstalledMarker + after;
}

// What a file holds (links followed), named, so that failures print names and not a megabyte of Brevok:
// "Brevok" (the bytes `brevok`), "a beginning of Brevok", "the outside tool", "nothing" where no regular
// file is, short other bytes as they are, else their size.
inline std::string content_name(const std::filesystem::path& path, const std::string& brevok) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return "nothing";
    const std::string bytes = testsupport::read_text(path);
    if (bytes == brevok)
        return "Brevok";
    if (bytes == outside_tool_script())
        return "the outside tool";
    if (brevok.starts_with(bytes))
        return "a beginning of Brevok";
    return bytes.size() < 100 ? bytes : "other bytes (" + std::to_string(bytes.size()) + ")";
}

class ToolFolder {
public:
    // `name`: the editor folder's own name inside the temporary folder; `base`: where that folder is made
    // (the test's own temporary folder unless given).
    explicit ToolFolder(const std::string& name = "Unity Editor ä",
                        const std::optional<std::filesystem::path>& base = std::nullopt)
        : root(base ? testsupport::TempDir("configtool", *base) : testsupport::TempDir("configtool")),
          unity(root / name) {
        std::filesystem::create_directories(tools);
    }

    testsupport::TempDir root;
    std::filesystem::path unity;
    std::filesystem::path tools = unity / "Editor" / "Data" / "Tools";
    std::filesystem::path tool = tools / "PVRTexTool.exe";
    std::filesystem::path outside = tools / "PVRTexTool_org.exe";

    void put(const std::filesystem::path& path, const std::string& bytes,
             std::filesystem::perms perms = std::filesystem::perms(0755)) {
        testsupport::write_text(path, bytes);
        std::filesystem::permissions(path, perms);
    }
    // Empties the tools folder, for the next case of a table.
    void clear() {
        for (const auto& e : std::filesystem::directory_iterator(tools))
            std::filesystem::remove_all(e.path());
    }
    // The outside tool in place (state 2).
    void outside_tool_in_place() { put(tool, outside_tool_script()); }
    // Brevok installed with the outside tool beside it (state 1).
    void installed(const std::string& brevok = brevok_stub()) {
        put(tool, brevok);
        put(outside, outside_tool_script());
    }
    std::string read(const std::filesystem::path& path) const { return testsupport::read_text(path); }
    // Every entry of the tools folder, names only: no stray temporary files may stay.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(tools))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

} // namespace configtest
