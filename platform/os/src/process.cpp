#include "os/process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace os {

namespace fs = std::filesystem;

namespace {

// Restores SIGCHLD's default for its lifetime when the inherited disposition lets the kernel reap children
// (ignored, or SA_NOCLDWAIT): waitpid then fails with ECHILD and the exit code is lost.
class ChildSignalDefault {
public:
    ChildSignalDefault() {
        if (::sigaction(SIGCHLD, nullptr, &old_) != 0)
            return;
        if (old_.sa_handler != SIG_IGN && (old_.sa_flags & SA_NOCLDWAIT) == 0)
            return;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        changed_ = ::sigaction(SIGCHLD, &dfl, nullptr) == 0;
    }
    ~ChildSignalDefault() {
        if (changed_)
            ::sigaction(SIGCHLD, &old_, nullptr);
    }
    ChildSignalDefault(const ChildSignalDefault&) = delete;
    ChildSignalDefault& operator=(const ChildSignalDefault&) = delete;

private:
    struct sigaction old_ {};
    bool changed_ = false;
};

// Spawn attributes that give the child the default dispositions of SIGPIPE and SIGCHLD: ignored
// dispositions survive exec, and the child should behave as if started directly.
class SpawnAttributes {
public:
    SpawnAttributes() {
        ok_ = ::posix_spawnattr_init(&attr_) == 0;
        if (!ok_)
            return;
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGCHLD);
        ok_ = ::posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
              ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF) == 0;
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return ok_ ? &attr_ : nullptr; }

private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

} // namespace

unsigned current_process_id() {
    return static_cast<unsigned>(::getpid());
}

unsigned parent_process_id() {
    const pid_t ppid = ::getppid();
    return ppid > 0 ? static_cast<unsigned>(ppid) : 0;
}

std::optional<fs::path> process_image(unsigned pid) {
    if (pid == 0)
        return std::nullopt;
    std::error_code ec;
    fs::path image = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    if (ec || image.empty())
        return std::nullopt;
    return image;
}

std::optional<fs::path> parent_process_image() {
    return process_image(parent_process_id());
}

std::optional<int> spawn_and_wait(const fs::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(program.string());
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (auto& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    const ChildSignalDefault child_signal;
    const SpawnAttributes attributes;
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, attributes.get(), argv.data(), environ) != 0)
        return std::nullopt;

    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return std::nullopt; // the exit code could not be read: not a success
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return kSignalExitBase + WTERMSIG(status);
    return kSignalExitBase;
}

void ignore_broken_pipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

void open_missing_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open() returns the lowest free number, which is this one.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd)
            ::close(opened);
    }
}

} // namespace os
