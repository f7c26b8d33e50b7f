#include "os/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace os {

namespace fs = std::filesystem;

// Restores SIGCHLD's default for its lifetime when the inherited disposition lets the kernel reap children
// (ignored, or SA_NOCLDWAIT): waitpid then fails with ECHILD and the exit code is lost.
class ChildProcess::ChildSignalDefault {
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

// What this process may have set for itself but a program it starts must begin with as if started directly:
// ignored dispositions survive exec.
constexpr int kChildDefaultSignals[] = {SIGPIPE, SIGCHLD, SIGXFSZ};

void restore_default_signals_for_exec() noexcept {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (const int number : kChildDefaultSignals)
        ::sigaction(number, &dfl, nullptr);
}

namespace {

// Spawn attributes that give the child the default dispositions of SIGPIPE, SIGCHLD and SIGXFSZ (ignored
// dispositions survive exec, and the child should behave as if started directly), and optionally a process
// group of its own.
class SpawnAttributes {
public:
    explicit SpawnAttributes(bool own_group) {
        error_ = ::posix_spawnattr_init(&attr_);
        if (error_ != 0)
            return;
        initialised_ = true;
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int number : kChildDefaultSignals)
            sigaddset(&defaults, number);
        short flags = POSIX_SPAWN_SETSIGDEF;
        if (own_group)
            flags |= POSIX_SPAWN_SETPGROUP;
        error_ = ::posix_spawnattr_setsigdefault(&attr_, &defaults);
        if (error_ == 0)
            error_ = ::posix_spawnattr_setpgroup(&attr_, 0);
        if (error_ == 0)
            error_ = ::posix_spawnattr_setflags(&attr_, flags);
    }
    ~SpawnAttributes() {
        if (initialised_)
            ::posix_spawnattr_destroy(&attr_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // 0, or the error number of the call that failed.
    int error() const { return error_; }
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_{};
    bool initialised_ = false;
    int error_ = 0;
};

// What the child does with its descriptors and folder before the program runs.
class SpawnActions {
public:
    explicit SpawnActions(const ChildProcess::Options& options) {
        error_ = ::posix_spawn_file_actions_init(&actions_);
        if (error_ != 0)
            return;
        initialised_ = true;
        if (error_ == 0 && options.input_from_null)
            error_ = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        if (error_ == 0 && options.standard_streams_only)
            error_ = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        if (error_ == 0 && !options.directory.empty())
            error_ = ::posix_spawn_file_actions_addchdir_np(&actions_, options.directory.c_str());
    }
    ~SpawnActions() {
        if (initialised_)
            ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    // 0, or the error number of the call that failed.
    int error() const { return error_; }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool initialised_ = false;
    int error_ = 0;
};

// Starts the program by fork and exec, for when posix_spawn cannot: it maps a stack for the child, which
// an address-space limit may leave no room for, while a forked child shares this process's pages until it
// runs the program. The child does what the spawn attributes and actions would, with system calls only,
// and reports a failure before the program runs through a pipe that the program's start closes. The id of
// the running program, or -1 when it could not be started, with the reason in `error`.
pid_t fork_and_exec(const char* program, char* const argv[], const ChildProcess::Options& options,
                    int& error) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid < 0)
        error = errno;
    if (pid == 0) {
        restore_default_signals_for_exec();
        bool ready = !options.own_process_group || ::setpgid(0, 0) == 0;
        if (ready && options.input_from_null) {
            const int in = ::open("/dev/null", O_RDONLY);
            ready = in == 0 || (in > 0 && ::dup2(in, 0) == 0 && ::close(in) == 0);
        }
        // Everything above the standard descriptors but the report, which closes when the program starts.
        if (ready && options.standard_streams_only)
            ready = (report[1] == 3 || ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0) == 0) &&
                    ::close_range(static_cast<unsigned>(report[1]) + 1, ~0u, 0) == 0;
        if (ready && !options.directory.empty())
            ready = ::chdir(options.directory.c_str()) == 0;
        if (ready)
            ::execve(program, argv, environ);
        const int failed = errno;
        [[maybe_unused]] const ssize_t reported = ::write(report[1], &failed, sizeof failed);
        ::_exit(127);
    }
    ::close(report[1]);
    bool started = pid > 0;
    if (started) {
        int failed = 0;
        ssize_t n;
        do {
            n = ::read(report[0], &failed, sizeof failed);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            started = false;
            // A report cut short still says the program did not start.
            error = n == sizeof failed && failed != 0 ? failed : ECHILD;
        }
    }
    ::close(report[0]);
    return started ? pid : -1;
}

int exit_code_of(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return kSignalExitBase + WTERMSIG(status);
    return kSignalExitBase;
}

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

std::optional<ChildProcess> ChildProcess::start(const fs::path& program, const std::vector<std::string>& args,
                                                const Options& options) {
    int start_error = 0;
    return start(program, args, options, start_error);
}

std::optional<ChildProcess> ChildProcess::start(const fs::path& program, const std::vector<std::string>& args,
                                                const Options& options, int& start_error) {
    start_error = 0;
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(program.string());
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (auto& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // Taken before the child exists, so that it cannot end unseen in between.
    auto child_signal = std::make_unique<ChildSignalDefault>();
    const SpawnAttributes attributes(options.own_process_group);
    const SpawnActions actions(options);
    if (attributes.error() != 0 || actions.error() != 0) {
        start_error = attributes.error() != 0 ? attributes.error() : actions.error();
        return std::nullopt;
    }
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (spawned == ENOMEM || spawned == EAGAIN) {
        pid = fork_and_exec(program.c_str(), argv.data(), options, start_error);
    } else if (spawned != 0) {
        start_error = spawned;
        return std::nullopt;
    }
    if (pid <= 0) {
        if (start_error == 0)
            start_error = ECHILD;
        return std::nullopt;
    }
    return ChildProcess(pid, options.own_process_group, std::move(child_signal));
}

ChildProcess::ChildProcess(int pid, bool own_group, std::unique_ptr<ChildSignalDefault> child_signal)
    : pid_(pid), own_group_(own_group), reaped_(false), child_signal_(std::move(child_signal)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), own_group_(other.own_group_), reaped_(std::exchange(other.reaped_, true)),
      exit_code_(other.exit_code_), child_signal_(std::move(other.child_signal_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        terminate();
        pid_ = other.pid_;
        own_group_ = other.own_group_;
        reaped_ = std::exchange(other.reaped_, true);
        exit_code_ = other.exit_code_;
        child_signal_ = std::move(other.child_signal_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    terminate();
}

bool ChildProcess::reap(bool block) {
    if (reaped_)
        return true;
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0)
        return false;
    reaped_ = true;
    if (rc == pid_)
        exit_code_ = exit_code_of(status);
    // Otherwise the status cannot be read (someone else waited for it): it has ended, its code unknown.
    return true;
}

std::optional<int> ChildProcess::wait() {
    reap(true);
    return exit_code_;
}

bool ChildProcess::wait_for(std::chrono::milliseconds limit) {
    // Polled: a child has no descriptor to wait on that every kernel offers, and a few milliseconds of
    // delay do not matter to the callers.
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit;
    auto pause = std::chrono::microseconds(500);
    while (!reap(false)) {
        const auto now = clock::now();
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for(
            std::min<clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
    return true;
}

void ChildProcess::terminate() {
    if (reaped_)
        return;
    // Not yet waited for, so the id (and the group it leads) still belongs to the child.
    ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
    reap(true);
}

std::optional<int> spawn_and_wait(const fs::path& program, const std::vector<std::string>& args) {
    int start_error = 0;
    return spawn_and_wait(program, args, start_error);
}

std::optional<int> spawn_and_wait(const fs::path& program, const std::vector<std::string>& args,
                                  int& start_error) {
    auto child = ChildProcess::start(program, args, ChildProcess::Options{}, start_error);
    if (!child)
        return std::nullopt;
    return child->wait();
}

void ignore_broken_pipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

void ignore_file_size_limit_signal() {
    std::signal(SIGXFSZ, SIG_IGN);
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
