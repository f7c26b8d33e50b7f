// Stand-ins for the configuration tool that the extension starts, as shell scripts named like the tool.
#pragma once

#include "brevokepext/removal.h"
#include "test_support.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace exttest {

// Records how it was started in $FAKE_CONFIG_RECORD: its path, its working folder, the number of its
// arguments and each argument, one a line.
inline constexpr char kRecordingTool[] = "#!/bin/sh\n"
                                         "printf '%s\\n' \"$0\" \"$(pwd)\" \"$#\" \"$@\" > \"$FAKE_CONFIG_RECORD\"\n";

// Never ends by itself: writes its own id and that of a program it started to $FAKE_CONFIG_RECORD, then
// waits for that program, which sleeps a minute.
inline constexpr char kHangingTool[] = "#!/bin/sh\n"
                                       "sleep 60 &\n"
                                       "printf '%s\\n' $$ $! > \"$FAKE_CONFIG_RECORD\"\n"
                                       "wait\n";

// Puts a fake tool into `folder` under the configuration tool's name and returns its path.
inline std::filesystem::path put_fake_tool(const std::filesystem::path& folder, const char* script) {
    std::filesystem::create_directories(folder);
    const std::filesystem::path tool = folder / brevokepext::kConfigToolName;
    testsupport::write_text(tool, script);
    std::filesystem::permissions(tool, std::filesystem::perms(0755));
    return tool;
}

// The lines of the record once the fake has written all `count` of them (empty when it never did).
inline std::vector<std::string> record_lines(const std::filesystem::path& record, std::size_t count,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<std::string> lines;
        std::error_code ec;
        if (std::filesystem::exists(record, ec)) {
            const std::string text = testsupport::read_text(record);
            std::size_t start = 0;
            for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
                lines.push_back(text.substr(start, end - start));
        }
        if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline)
            return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace exttest
