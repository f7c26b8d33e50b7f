// The extension's own time limit, which the fast tests cover with a short one: a tool that never ends is
// given 15 seconds, then killed with what it started.
#include "brevokepext/removal.h"
#include "extension_host.h"
#include "fake_config_tool.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ExtensionTimeLimit, HangingToolIsEndedAfterFifteenSeconds) {
    testsupport::TempDir dir;
    const fs::path record = dir / "record";
    testsupport::ScopedEnv env("FAKE_CONFIG_RECORD", record.string());
    exttest::put_fake_tool(dir / "Product", exttest::kHangingTool);
    const std::u16string setup_file = exttest::utf16_path(dir / "Product" / "uninstall");
    exttest::ExtensionHost host;

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(host.call({48, 2003, 0, setup_file.c_str()}), 0) << "the removal goes on";
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 15s);
    EXPECT_LT(waited, 50s) << "not until the tool's minute is over";

    const auto pids = exttest::record_lines(record, 2);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_TRUE(testsupport::process_reaped(std::stoi(pids[0])));
    EXPECT_TRUE(testsupport::process_ends_within(std::stoi(pids[1]), 10s));
}

} // namespace
