/*
 * Tests how an install state is read from an editor folder. GetToolPaths derives the tool path and
 * the kept-copy path from the folder, and CheckInstallState classifies what it finds at those two
 * paths. Most cases build a fresh configtest::ToolFolder, put a tool file and maybe a kept copy in
 * place, then compare the returned state and both output paths. Later tests place a directory, a
 * FIFO or links at the tool path, and install LyingFiles through os::ScopedFileSystem to force
 * buffer and read failures. Every check expects WOW64 redirection to be enabled again afterwards.
 */
#include "lustravene/install_state.h"
#include "os/file_system.h"
#include "os/text.h"
#include "os/wow64.h"
#include "tool_folder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace lustravene;
using configtest::brevok_stub;
using configtest::outside_tool_script;

// The marker the classification looks for; the table cuts, alters or surrounds it to probe where a
// match starts and stops.
const std::string kMarker = brevok::kInstalledMarker;
// Text used to show that the marker outranks it, and that a 25-character prefix of it counts as
// another tool.
const std::string kVersion = "PVRTexToolCL version %d.%d";

// The same tools subpath is appended to the folder: a trailing separator is not doubled, and an
// empty folder yields relative paths.
TEST(ToolPaths, FromTheEditorFolder) {
    struct Case {
        std::wstring folder;
        fs::path tool;
        fs::path outside;
    } cases[] = {
        {L"/opt/Unity ä", "/opt/Unity ä/Editor/Data/Tools/PVRTexTool.exe",
         "/opt/Unity ä/Editor/Data/Tools/PVRTexTool_org.exe"},
        {L"/opt/Unity ä/", "/opt/Unity ä/Editor/Data/Tools/PVRTexTool.exe",
         "/opt/Unity ä/Editor/Data/Tools/PVRTexTool_org.exe"},
        {L"", "Editor/Data/Tools/PVRTexTool.exe", "Editor/Data/Tools/PVRTexTool_org.exe"},
        {L"/", "/Editor/Data/Tools/PVRTexTool.exe", "/Editor/Data/Tools/PVRTexTool_org.exe"},
    };
    for (const auto& c : cases) {
        fs::path tool, outside;
        GetToolPaths(c.folder, tool, outside);
        EXPECT_EQ(tool, c.tool);
        EXPECT_EQ(outside, c.outside);
    }
}

// Order of the verdicts: a file containing the full marker is installed, and the kept copy only
// picks the suffix; the outside tool stays STATE_OUTSIDE_TOOL even beside a kept copy; any other
// content, empty included, is STATE_OTHER_TOOL; no file is STATE_TOOL_MISSING.
TEST(InstallStateCheck, Table) {
    // 1000 filler bytes before the marker show the whole file is searched, not just its start.
    const std::string marker_at_end = std::string(1000, 'x') + kMarker;
    struct Case {
        const char* name;
        std::optional<std::string> tool; // nullopt: no file
        bool outside;
        InstallState expected;
    } cases[] = {
        {"Brevok with the outside tool", brevok_stub(), true, STATE_INSTALLED},
        {"Brevok alone", brevok_stub(), false, STATE_INSTALLED_NO_OUTSIDE_TOOL},
        {"outside tool", outside_tool_script(), false, STATE_OUTSIDE_TOOL},
        {"outside tool with a stale original", outside_tool_script(), true, STATE_OUTSIDE_TOOL},
        {"marker and version text: the marker wins", kVersion + kMarker + kVersion, true, STATE_INSTALLED},
        {"marker at the very end", marker_at_end, false, STATE_INSTALLED_NO_OUTSIDE_TOOL},
        {"exactly the marker", kMarker, true, STATE_INSTALLED},
        {"48 bytes of the marker", kMarker.substr(0, 48), true, STATE_OTHER_TOOL},
        {"marker in other case", "brevokGUID=" + kMarker.substr(11), true, STATE_OTHER_TOOL},
        {"GUID one digit off", kMarker.substr(0, 47) + (kMarker[47] == 'A' ? "B}" : "A}"), true,
         STATE_OTHER_TOOL},
        {"version text cut short", kVersion.substr(0, 25), false, STATE_OTHER_TOOL},
        {"another tool", "#!/bin/sh\nexit 0\n", false, STATE_OTHER_TOOL},
        {"empty file", "", false, STATE_OTHER_TOOL},
        {"no tool file", std::nullopt, true, STATE_TOOL_MISSING},
    };
    // Each case gets its own folder, so files from one case never reach the next.
    for (const auto& c : cases) {
        configtest::ToolFolder folder;
        if (c.tool)
            folder.put(folder.tool, *c.tool);
        if (c.outside)
            folder.put(folder.outside, outside_tool_script());
        fs::path tool, outside;
        EXPECT_EQ(CheckInstallState(os::from_path(folder.unity), tool, outside), c.expected) << c.name;
        // Both outputs are expected to be filled even for STATE_TOOL_MISSING.
        EXPECT_EQ(tool, folder.tool) << "the paths are set whatever the state";
        EXPECT_EQ(outside, folder.outside);
        // Redirection must be restored whatever state is returned.
        EXPECT_TRUE(os::wow64_redirection_enabled());
    }
}

// Only a regular file, after links are followed, counts as a tool. A FIFO opened for reading would
// wait for a writer, so this test would hang if the check opened it.
TEST(InstallStateCheck, OnlyRegularToolFilesAreOpened) {
    configtest::ToolFolder folder;
    fs::path tool, outside;
    fs::create_directories(folder.tool); // a folder named PVRTexTool.exe
    EXPECT_EQ(CheckInstallState(os::from_path(folder.unity), tool, outside), STATE_TOOL_MISSING);
    fs::remove(folder.tool);
    ASSERT_EQ(mkfifo(folder.tool.c_str(), 0600), 0); // a pipe never blocks the check
    EXPECT_EQ(CheckInstallState(os::from_path(folder.unity), tool, outside), STATE_TOOL_MISSING);
    fs::remove(folder.tool);
    // The link is made before its target exists; put then fills the target so the link resolves.
    fs::create_symlink(folder.tools / "target", folder.tool);
    folder.put(folder.tools / "target", brevok_stub());
    folder.put(folder.outside, outside_tool_script());
    EXPECT_EQ(CheckInstallState(os::from_path(folder.unity), tool, outside), STATE_INSTALLED)
        << "links are followed";
}

// The kept copy counts if anything exists there after following links: a directory is present, a
// dangling link is absent, and a self-loop fails the status query, which surfaces as
// fs::filesystem_error.
TEST(InstallStateCheck, AnythingAtTheOriginalPathCountsAsIt) {
    configtest::ToolFolder folder;
    folder.put(folder.tool, brevok_stub());
    fs::path tool, outside;
    fs::create_directories(folder.outside);
    EXPECT_EQ(CheckInstallState(os::from_path(folder.unity), tool, outside), STATE_INSTALLED);
    fs::remove(folder.outside);
    fs::create_symlink(folder.tools / "nowhere", folder.outside); // dangling: nothing there
    EXPECT_EQ(CheckInstallState(os::from_path(folder.unity), tool, outside), STATE_INSTALLED_NO_OUTSIDE_TOOL);
    fs::remove(folder.outside);
    fs::create_symlink(folder.outside, folder.outside); // a loop is neither there nor absent
    EXPECT_THROW(CheckInstallState(os::from_path(folder.unity), tool, outside), fs::filesystem_error);
}

// Reports a size and a read count of its choice for the tool file.
class LyingFiles : public os::FileSystem {
public:
    // Reported by File::size; the open path is ignored, so the tool file need not exist.
    std::uint64_t size;
    // Upper bound per read call: each read returns min(count, readable) bytes of 'x', never the
    // marker.
    std::size_t readable;
    // Starts true, so a check that never opens the file fails the expectation below.
    bool redirected_at_open = true;
    LyingFiles(std::uint64_t s, std::size_t r) : size(s), readable(r) {}
    std::unique_ptr<os::ReadableFile> open_read(const fs::path&, std::error_code&) override {
        redirected_at_open = os::wow64_redirection_enabled();
        struct File : os::ReadableFile {
            std::uint64_t size_;
            std::size_t readable_;
            File(std::uint64_t s, std::size_t r) : size_(s), readable_(r) {}
            std::uint64_t size() override { return size_; }
            std::size_t read(void* buffer, std::size_t count) override {
                const std::size_t n = std::min(count, readable_);
                std::memset(buffer, 'x', n);
                return n;
            }
        };
        return std::make_unique<File>(size, readable);
    }
};

TEST(InstallStateCheck, BufferAndReadFailures) {
    configtest::ToolFolder folder;
    fs::path tool, outside;
    {
        // 3 << 30 is 3,221,225,472 bytes, which the check is expected to report as
        // STATE_NO_MEMORY.
        LyingFiles huge(std::uint64_t{3} << 30, 0); // more than a 32-bit program could buffer
        os::ScopedFileSystem scope(huge);
        EXPECT_EQ(CheckInstallState(os::from_path(folder.unity), tool, outside), STATE_NO_MEMORY);
    }
    {
        // A reported size of 100 with reads capped at 60 bytes per call is expected to end as
        // STATE_READ_ERROR.
        LyingFiles short_read(100, 60);
        os::ScopedFileSystem scope(short_read);
        EXPECT_EQ(CheckInstallState(os::from_path(folder.unity), tool, outside), STATE_READ_ERROR);
        EXPECT_FALSE(short_read.redirected_at_open) << "the open runs with redirection off";
    }
    // Both scopes are closed here, and redirection must be back on.
    EXPECT_TRUE(os::wow64_redirection_enabled());
}

} // namespace
