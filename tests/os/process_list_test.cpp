/*
 * Tests listing processes as pid and name pairs. The first test lays out a process tree in a
 * temporary folder and hands its root to list_processes: the name is the last part of the exe
 * link's target, else comm without its newline. Folders that are not a positive decimal pid, or
 * that hold neither file, are left out, and a missing root gives no value. The second test starts
 * a copy of sleep under another name and finds it, and the test runner itself, in the live list.
 */
#include "os/process.h"
#include "os/process_list.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Reduces each entry to a (pid, name) pair and sorts them, so the comparison ignores the order of
// the folder walk.
std::vector<std::pair<unsigned, std::wstring>> sorted(const std::vector<os::ProcessEntry>& processes) {
    std::vector<std::pair<unsigned, std::wstring>> out;
    for (const auto& p : processes)
        out.emplace_back(p.pid, p.name);
    std::sort(out.begin(), out.end());
    return out;
}

// A process file system laid out by hand: the name comes from the executable's link, else from comm.
TEST(ProcessList, NamesFromTheExecutableElseTheShortName) {
    testsupport::TempDir root;
    const auto process = [&](const std::string& pid, const char* exe, const char* comm) {
        fs::create_directories(root / pid);
        if (exe)
            fs::create_symlink(exe, root / pid / "exe"); // need not exist: only the link is read
        if (comm)
            testsupport::write_text(root / pid / "comm", comm);
    };
    process("101", "/opt/Unity Hub/Editor/Unity.exe", "Unity\n");
    process("102", nullptr, "kworker/0:1\n");                 // executable not readable: kernel thread
    // A link target ending in " (deleted)" must still give UNITY.EXE.
    process("103", "/tmp/old/UNITY.EXE (deleted)", "UNITY.EXE\n"); // replaced while it runs
    process("104", nullptr, nullptr);                         // ended during the walk
    // A non-ASCII name with a space must come back as the same wide string.
    process("105", "/usr/bin/ä b", "x\n");
    // "12a" is not all digits and 0 is no process id, so neither is listed.
    process("12a", "/usr/bin/notaprocess", "x\n");
    process("0", "/usr/bin/notaprocess", "x\n");
    // self links to 101 but must not add a second entry, and cpuinfo is a plain file, not a
    // process.
    fs::create_directory_symlink(root / "101", root / "self");
    testsupport::write_text(root / "cpuinfo", "");

    const auto processes = os::list_processes(root.path());
    ASSERT_TRUE(processes.has_value());
    const std::vector<std::pair<unsigned, std::wstring>> expected = {
        {101, L"Unity.exe"}, {102, L"kworker/0:1"}, {103, L"UNITY.EXE"}, {105, L"ä b"}};
    EXPECT_EQ(sorted(*processes), expected);

    // A root that does not exist gives no value, unlike an empty list.
    EXPECT_FALSE(os::list_processes(root / "missing").has_value()) << "no snapshot at all";
}

TEST(ProcessList, RunningProcessesUnderTheirExecutableNames) {
    testsupport::TempDir dir;
    const fs::path editor = dir / "UNITY.EXE";
    // canonical resolves /bin/sleep if it is a link, so the copy is the program itself and the
    // child's exe link ends in UNITY.EXE.
    fs::copy_file(fs::canonical("/bin/sleep"), editor);
    auto child = os::ChildProcess::start(editor, {"30"});
    ASSERT_TRUE(child.has_value());

    const auto processes = os::list_processes();
    ASSERT_TRUE(processes.has_value());
    const auto listed = [&](unsigned pid) {
        return std::find_if(processes->begin(), processes->end(),
                            [&](const os::ProcessEntry& p) { return p.pid == pid; });
    };
    const auto editor_entry = listed(child->pid());
    ASSERT_NE(editor_entry, processes->end());
    EXPECT_EQ(editor_entry->name, L"UNITY.EXE");
    const auto self = listed(static_cast<unsigned>(getpid()));
    ASSERT_NE(self, processes->end());
    // Compared as paths, so the runner's entry must equal the file name of its own executable.
    EXPECT_EQ(fs::path(self->name), fs::read_symlink("/proc/self/exe").filename());
}

} // namespace
