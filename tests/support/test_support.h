// Small helpers for tests: temporary folders, environment overrides, file contents, shared material.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testsupport {

// A fresh folder under the system temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "brevok-test");
    // A fresh folder under `base` instead of the system temporary folder.
    TempDir(const std::string& prefix, const std::filesystem::path& base);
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
// Number of entries in a folder (files, folders, anything), 0 when it cannot be read.
int count_entries(const std::filesystem::path& dir);
// Descriptors of this process open for writing on the file at `path` (links followed), whatever name
// they were opened by; -1 when there is no such file. Linux refuses to start a program while any
// descriptor writes it (ETXTBSY).
int writers_in_this_process(const std::filesystem::path& path);

// The shared material folder (conformance suites, golden data, benchmark images), or nullopt when this
// checkout has none beside it. Tests that need it skip themselves then.
std::optional<std::filesystem::path> shared_dir(const std::string& sub = {});

// Runs a program (argv[0] = its path, then `args` as given) with this process's environment and waits.
// exit_code is the exit status, 128 + signal when killed, -1 when it could not be started.
struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
    bool timed_out = false; // it ran past RunOptions::timeout and was killed with everything it started
};

struct RunOptions {
    std::filesystem::path cwd; // empty: this process's current folder
    // What the program finds as its standard output.
    enum class Output {
        capture,     // a file, read back into RunResult::out
        broken_pipe, // a pipe whose reading end is already closed
        closed,      // no descriptor 1 at all
        full_pipe,   // a pipe that is full and never read: the first write blocks
    };
    Output out = Output::capture;
    // The program and everything it started (its process group) are killed after this long.
    std::chrono::milliseconds timeout = std::chrono::minutes(2);
    // Called with the program's process id once it has started, while it runs.
    std::function<void(int pid)> while_running;
};

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// Id of a running child process of `pid`, or nullopt when it has none (at this moment).
std::optional<int> child_process(int pid);
// True when the process runs (exists and is not a zombie waiting to be reaped).
bool process_running(int pid);
// Waits up to `limit` for the process to stop running (a killed process ends a moment after the signal);
// true when it did.
bool process_ends_within(int pid, std::chrono::milliseconds limit);
// True when no process with this id exists at all, not even a zombie: its parent has reaped it.
bool process_reaped(int pid);
// The kernel function a process sleeps in ("pipe_write", ...), empty when it cannot be read.
std::string wait_channel(int pid);

// Permission cases. Root passes every permission check, so a case that needs a refusal runs under an
// unprivileged account: nobody when the tests run as root, else the current user, unprivileged already.
//
// A folder that account can reach, for TempDir's base: the shared system temporary folder, not this test
// process's private one.
std::filesystem::path reachable_temp_base();
// Hands `path` and everything in it to that account (nothing to do when not root).
void give_to_unprivileged(const std::filesystem::path& path);
// Runs `body` in a child process under that account with `mask` as its umask; true when it answered true.
// The child ends without returning to the test, so `body` reports through its answer only.
bool run_unprivileged(const std::function<bool()>& body, mode_t mask = 022);
// The program and arguments that run `program` with `args` under that account (through setpriv as root).
std::pair<std::filesystem::path, std::vector<std::string>>
unprivileged_command(const std::filesystem::path& program, std::vector<std::string> args);

// The program and arguments that run `command` (a program and its arguments, as unprivileged_command gives
// them) with the size of the files it writes limited to `bytes`, as `ulimit -f` limits them (through
// prlimit).
std::pair<std::filesystem::path, std::vector<std::string>>
with_file_size_limit(std::uintmax_t bytes,
                     const std::pair<std::filesystem::path, std::vector<std::string>>& command);
// The same with the address space it may use limited to `bytes`, as `ulimit -v` limits it.
std::pair<std::filesystem::path, std::vector<std::string>>
with_address_space_limit(std::uintmax_t bytes,
                         const std::pair<std::filesystem::path, std::vector<std::string>>& command);

// A small file system of its own (a tmpfs of `bytes`, at least a page) mounted on the existing folder `at`
// for the lifetime of the object, for cases that need a full disk. The mount is made in a mount namespace
// of this process's own, entered the first time, so no other process sees it and it goes with the process
// whatever becomes of the test; the programs this process starts see it. Mounting needs root: without it,
// or when the system refuses, mounted() is false and why() says why (a reason to skip).
class SmallFileSystem {
public:
    SmallFileSystem(std::filesystem::path at, std::size_t bytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    // Fills the file system with a file of that name until not one byte more fits; true when it is full.
    bool fill(const std::string& name = "filler") const;

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string why_;
};

// Sets this process's umask (which the programs it starts inherit) for the lifetime of the object.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

// Displays that nobody serves, for a display that is named but cannot be opened: an X display number no
// server takes, and a Wayland socket name that is not in XDG_RUNTIME_DIR (fresh for every test process).
inline constexpr char kUnservedXDisplay[] = ":4093";
inline constexpr char kUnservedWaylandDisplay[] = "brevok-no-compositor";

// Folder of the built programs (brevok, Unity.exe, the fake outside tool).
std::filesystem::path bin_dir();
std::filesystem::path source_dir();

} // namespace testsupport

// Skips the current test when the shared material (or the given subfolder) is absent.
#define BREVOK_REQUIRE_SHARED(var, sub)                                                                      \
    auto var##_opt = ::testsupport::shared_dir(sub);                                                         \
    if (!var##_opt)                                                                                          \
        GTEST_SKIP() << "shared material not found: " << (sub);                                              \
    const std::filesystem::path var = *var##_opt
