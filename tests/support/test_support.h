// Small helpers for tests: temporary folders, environment overrides, file contents, shared material.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "brevok-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::vector<uint8_t> read_file(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const void* data, size_t size);
void write_text(const std::filesystem::path& path, const std::string& text);

// The shared material folder (conformance suites, golden data, benchmark images), or nullopt when this
// checkout has none beside it. Tests that need it skip themselves then.
std::optional<std::filesystem::path> shared_dir(const std::string& sub = {});

// Runs a program (argv[0] = its path, then `args` as given) with this process's environment and waits.
// exit_code is the exit status, 128 + signal when killed, -1 when it could not be started.
struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args);

// The two halves of run_program, for tests that act while the program runs: start_program sends its
// standard output and error to the files given (inherited when empty) and returns its process id (-1 when
// it could not be started); poll_program gives the exit status once it has ended (128 + signal when
// killed, -1 when it cannot be waited for), nullopt while it runs.
int start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::filesystem::path& out, const std::filesystem::path& err);
std::optional<int> poll_program(int pid, bool wait);

// Folder of the built programs (brevok, Unity.exe, the fake outside tool).
std::filesystem::path bin_dir();
std::filesystem::path source_dir();

} // namespace testsupport

// Skips the current test when the shared material (or the given subfolder) is absent.
#define BREVOK_REQUIRE_SHARED(var, sub)                                                                       \
    auto var##_opt = ::testsupport::shared_dir(sub);                                                          \
    if (!var##_opt)                                                                                           \
        GTEST_SKIP() << "shared material not found: " << (sub);                                               \
    const std::filesystem::path var = *var##_opt
