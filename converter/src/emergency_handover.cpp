#include "emergency_handover.h"

#include "os/process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace brevok {

namespace {

// How far into a file the marker is looked for: as far as a copy of Brevok can carry it, that is within
// this image, with as much again for a larger build. Reading on would only let a huge or growing kept tool
// hold up every call. A Brevok that carried the marker further after all would, started, find itself kept
// under its own name and refuse the call: it never starts itself.
std::uint64_t marker_search_limit(const struct stat* self) {
    constexpr std::uint64_t kWithoutOwnImage = 8 << 20;
    if (!self || self->st_size <= 0)
        return kWithoutOwnImage;
    return 2 * static_cast<std::uint64_t>(self->st_size);
}

bool carries_marker(int fd, std::uint64_t limit, char* buffer, std::size_t size) {
    // Read, not mapped: a file cut short by someone else while it is searched would end a mapped search
    // with SIGBUS, and the call with it.
    constexpr std::size_t kCarry = kInstalledMarkerLength - 1;
    const std::size_t piece = size - kCarry;
    std::uint64_t left = limit;
    std::size_t kept = 0;
    while (left > 0) {
        const ssize_t n =
            ::read(fd, buffer + kept, static_cast<std::size_t>(std::min<std::uint64_t>(piece, left)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        left -= static_cast<std::uint64_t>(n);
        const std::size_t length = kept + static_cast<std::size_t>(n);
        if (::memmem(buffer, length, kInstalledMarker, kInstalledMarkerLength))
            return true;
        kept = std::min(length, kCarry);
        std::memmove(buffer, buffer + length - kept, kept);
    }
    return false;
}

constexpr int kOpen = INT_MIN;

int g_argc = 0;
char** g_argv = nullptr;
// kOpen while the call has no answer yet, then the exit code it ended with.
std::atomic<int> g_answer{kOpen};

// Paths built with no allocation (PATH_MAX bounds what the kernel takes as a path anyway), and a small
// buffer for the marker search: this storage is part of every start, the address space Brevok needs to
// start at all included, and the search is run once.
char g_tool[PATH_MAX];
char g_own[PATH_MAX];
char g_scratch[kInstalledMarkerLength - 1 + 4096];

// `folder` (ending in a slash) followed by `name` in `out`; false when it does not fit.
bool join(char (&out)[PATH_MAX], const char* folder, std::size_t folder_length, const char* name) {
    const std::size_t name_length = std::strlen(name);
    if (folder_length + name_length + 1 > sizeof out)
        return false;
    std::memcpy(out, folder, folder_length);
    std::memcpy(out + folder_length, name, name_length + 1);
    return true;
}

void say(const char* text) {
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
}

// What is already written to the console goes out before the tool shares it, unless another thread is
// inside the stream: waiting for it might never end.
void flush_if_free(std::FILE* stream) {
    if (::ftrylockfile(stream) != 0)
        return;
    ::fflush_unlocked(stream);
    ::funlockfile(stream);
}

[[noreturn]] void run_instead(const char* program) {
    flush_if_free(stdout);
    flush_if_free(stderr);
    // As spawned tools start: ignored dispositions would survive the exec.
    os::restore_default_signals_for_exec();
    // argv is ours to change; argv[argc] is null.
    g_argv[0] = const_cast<char*>(program);
    ::execve(program, g_argv, environ);
    ::_exit(255);
}

// The same choice as call_original's: PVRTexTool_org.exe in the folder of argv[0] (of our own executable
// when argv[0] is a bare name: the current folder is not ours); without one, the file at Brevok's own name
// if it is not Brevok. What is Brevok itself is never started.
[[noreturn]] void hand_over_in_place() {
    if (g_argc < 1 || !g_argv || !g_argv[0])
        ::_exit(255);
    const char* const argv0 = g_argv[0];
    const char* folder = argv0;
    const char* name = argv0;
    std::size_t folder_length = 0;
    if (const char* slash = std::strrchr(argv0, '/')) {
        name = slash + 1;
        folder_length = static_cast<std::size_t>(name - argv0);
    } else {
        // Read where the tool's path is built next: the folder stays in place, the name follows it.
        const ssize_t n = ::readlink("/proc/self/exe", g_tool, sizeof g_tool - 1);
        if (n <= 0)
            ::_exit(255);
        g_tool[n] = '\0';
        const char* own_slash = std::strrchr(g_tool, '/');
        if (!own_slash)
            ::_exit(255);
        folder = g_tool;
        folder_length = static_cast<std::size_t>(own_slash + 1 - g_tool);
    }
    // g_own first: when the folder is read from g_tool, building g_tool overwrites only what follows it.
    if (!join(g_own, folder, folder_length, name) ||
        !join(g_tool, folder, folder_length, "PVRTexTool_org.exe"))
        ::_exit(255);

    struct stat st {};
    if (::stat(g_tool, &st) != 0) {
        if (::stat(g_own, &st) != 0 || !S_ISREG(st.st_mode) ||
            is_brevok_file(g_own, g_scratch, sizeof g_scratch))
            ::_exit(255);
        run_instead(g_own);
    }
    if (is_brevok_file(g_tool, g_scratch, sizeof g_scratch)) {
        say("PVRTexTool_org.exe is Brevok itself, not the original PVRTexTool\n");
        ::_exit(255);
    }
    run_instead(g_tool);
}

[[noreturn]] void on_terminate() noexcept {
    static std::atomic_flag entered = ATOMIC_FLAG_INIT;
    // A second thread on its way here waits for the first one's exec or exit, which ends it too.
    if (entered.test_and_set()) {
        for (;;)
            ::pause();
    }
    const int answer = g_answer.load();
    if (answer != kOpen)
        ::_exit(answer);
    hand_over_in_place();
}

} // namespace

bool is_brevok_file(const char* program, char* buffer, std::size_t size) noexcept {
    if (size <= kInstalledMarkerLength - 1)
        return false;
    struct stat self {};
    struct stat other {};
    const bool self_known = ::stat("/proc/self/exe", &self) == 0;
    if (self_known && ::stat(program, &other) == 0 && self.st_dev == other.st_dev &&
        self.st_ino == other.st_ino)
        return true;
    const int fd = ::open(program, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st {};
    const bool found = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                       carries_marker(fd, marker_search_limit(self_known ? &self : nullptr), buffer, size);
    ::close(fd);
    return found;
}

void install_emergency_hand_over(int argc, char** argv) noexcept {
    g_argc = argc;
    g_argv = argv;
    std::set_terminate(on_terminate);
}

void emergency_hand_over() noexcept {
    on_terminate();
}

void settle_emergency_hand_over(int exit_code) noexcept {
    g_answer.store(exit_code);
}

} // namespace brevok
