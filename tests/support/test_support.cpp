/*
 * Provides test helpers for temporary folders, environment and umask overrides, file contents,
 * launching programs, inspecting processes through /proc, running code unprivileged and mounting a
 * small tmpfs. run_program is the central path: it builds argv and can prepare a broken or full
 * pipe for standard output. It then spawns the program in its own process group, with output
 * redirected into a TempDir, and polls waitpid with growing pauses until the program exits or the
 * deadline passes. Finally it reads the captured files back. The privilege helpers all depend on
 * whether the effective user is root, and the command builders return program-and-argument pairs
 * that nest, so a limit can wrap an unprivileged command.
 */
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

// The current environment, passed unchanged to posix_spawn, so a spawned program sees whatever
// ScopedEnv overrides are in force.
extern "C" char** environ;

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the writable buffer of pattern;
    // temp_directory_path follows TMPDIR, which test_main points at the per-process home.
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::TempDir(const std::string& prefix, const fs::path& base) {
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// Every filesystem error lands in ec and is ignored so the destructor never throws; an iteration
// error only stops the permission pass, and removal is still attempted.
TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so removal succeeds.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // owner_all is added rather than set, so other bits stay; a folder lacking write or search
        // permission would make remove_all fail on its contents.
        if (it->is_directory(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The iterator does not visit the root itself, so the root gets the same treatment here.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// Saving the old value first lets the destructor restore the exact prior state: a variable that
// was absent is unset again rather than left empty.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str()))
        old_ = old;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    // The extra parentheses keep the first argument from being read as a function declaration; an
    // empty file gives an empty vector.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string read_text(const fs::path& path) {
    auto bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

void write_file(const fs::path& path, const void* data, size_t size) {
    // A failure to open shows only in the stream state, which is checked once after the write.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void write_text(const fs::path& path, const std::string& text) { write_file(path, text.data(), text.size()); }

int count_entries(const fs::path& dir) {
    std::error_code ec;
    int n = 0;
    // Errors end the loop quietly, so a missing folder and an empty one both give 0.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

int writers_in_this_process(const fs::path& path) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0)
        return -1;
    int writers = 0;
    std::error_code ec;
    // Each entry is a link to what the descriptor refers to; stat follows it, and comparing device
    // and inode counts descriptors opened under any name of the same file.
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || st.st_dev != file.st_dev || st.st_ino != file.st_ino)
            continue;
        std::ifstream info("/proc/self/fdinfo/" + it->path().filename().string());
        for (std::string key, value; info >> key >> value;) {
            if (key == "flags:") {
                // The flags field is octal; masking with O_ACCMODE leaves the access mode, and
                // anything but read-only counts. For example, flags 0100001 masks to 1, which is
                // O_WRONLY.
                if ((std::stoul(value, nullptr, 8) & O_ACCMODE) != O_RDONLY)
                    ++writers;
                break;
            }
        }
    }
    return writers;
}

std::optional<fs::path> shared_dir(const std::string& sub) {
    std::error_code ec;
    fs::path dir = fs::path(BREVOK_SHARED_DIR);
    if (!sub.empty())
        dir /= sub;
    if (!fs::is_directory(dir, ec))
        return std::nullopt;
    return fs::canonical(dir, ec);
}

namespace {

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    // Setting fd to -1 after closing makes a later reset or the destructor do nothing, so an early
    // reset never closes twice.
    void reset() {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// Fills a pipe to the brim. Its reading end stays open and unread, so the next writer blocks.
bool fill_pipe(int write_end) {
    fcntl(write_end, F_SETPIPE_SZ, 4096); // the smallest pipe fills fastest; the default works too
    const int flags = fcntl(write_end, F_GETFL);
    // Non-blocking, so the fill loop ends with EAGAIN once the pipe is full instead of blocking
    // forever.
    if (flags < 0 || fcntl(write_end, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    const char block[4096] = {};
    // The loop keeps writing while writes succeed, partial writes included, or are interrupted.
    while (write(write_end, block, sizeof block) > 0 || errno == EINTR) {
    }
    const bool full = errno == EAGAIN;
    // The original blocking flags return to the open file description the child will share through
    // dup2, so its first write blocks; only EAGAIN counts as full.
    return fcntl(write_end, F_SETFL, flags) == 0 && full;
}

} // namespace

RunResult run_program(const fs::path& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
    RunResult result;
    TempDir capture("brevok-run");
    const fs::path out_path = capture / "stdout";
    const fs::path err_path = capture / "stderr";

    // storage owns the strings and argv points into them, ending with the nullptr that posix_spawn
    // requires; storage must outlive the spawn.
    std::vector<std::string> storage{program.string()};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // Pipes are close-on-exec so that programs started by other threads do not hold them open.
    Fd read_end, write_end;
    if (options.out == RunOptions::Output::broken_pipe || options.out == RunOptions::Output::full_pipe) {
        int fds[2];
        // If pipe setup fails, the result keeps exit_code -1 with no output.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return result;
        read_end.fd = fds[0];
        write_end.fd = fds[1];
        // With the reading end closed before the spawn, the child's first write to standard output
        // meets a pipe without readers.
        if (options.out == RunOptions::Output::broken_pipe)
            read_end.reset();
        else if (!fill_pipe(write_end.fd))
            return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    switch (options.out) {
    case RunOptions::Output::capture:
        // The file lives in capture, which is removed when this function returns, after the file
        // has been read back.
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
    case RunOptions::Output::closed:
        posix_spawn_file_actions_addclose(&actions, 1);
        break;
    case RunOptions::Output::broken_pipe:
    case RunOptions::Output::full_pipe:
        // dup2 clears close-on-exec on the copy, so descriptor 1 survives exec even though the
        // original write end does not.
        posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
        break;
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!options.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    // A group of its own, so a time-out ends what it started as well.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's group id equal its pid, which is what lets kill(-pid) below reach
    // the whole group.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end is closed right after spawning, so the child's descriptor 1 is the
    // only open write end.
    write_end.reset();
    if (rc != 0)
        return result;

    // The callback runs before any wait, so the process cannot have been reaped yet and its pid
    // still names it.
    if (options.while_running)
        options.while_running(pid);

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    // The pauses run 0.5, 1, 2, 4, 8 and 16 ms, then stay at 20 ms, so short programs finish with
    // little delay and long ones cause few wakeups.
    auto pause = std::chrono::microseconds(500);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        // A result of 0 means the program is still running; an error other than EINTR gives up
        // with exit_code -1.
        if (done < 0 && errno != EINTR)
            return result;
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            // The negative pid signals the whole process group, and the blocking wait that follows
            // reaps the program so that status is filled.
            kill(-pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
    // A killed program reports 128 plus the signal number, so SIGKILL after a time-out gives 137.
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_code = 128 + WTERMSIG(status);
    // With a pipe or a closed descriptor, out stays empty, but err is always read.
    if (options.out == RunOptions::Output::capture)
        result.out = read_text(out_path);
    result.err = read_text(err_path);
    return result;
}

namespace {

// A file under /proc, empty when it cannot be read. Not through a stream: a process that ends between the
// open and the read makes the read fail, and a file stream throws then.
std::string read_proc_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    // A read error partway through discards the partial text; end of file (n == 0) returns what
    // was read.
    return n < 0 ? std::string() : text;
}

} // namespace

// Scans every numeric /proc entry for a non-zombie process whose parent is pid; the first match in
// directory order wins.
std::optional<int> child_process(int pid) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = read_proc_file(entry.path() / "stat");
        // "pid (name) state ppid ...": the name may hold spaces and parentheses, so read after the last ')'.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int ppid = 0;
        if (rest >> state >> ppid && ppid == pid && state != "Z")
            return std::stoi(name);
    }
    return std::nullopt;
}

namespace {

// The state letter of /proc/<pid>/stat, '\0' when there is no such process.
char process_state(int pid) {
    const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    // close + 2 skips the ')' and the space after it; for example, "12 (a b) S 1" gives 'S'.
    if (close == std::string::npos || close + 2 >= stat.size())
        return '\0';
    return stat[close + 2];
}

} // namespace

bool process_running(int pid) {
    const char state = process_state(pid);
    // An unreadable stat, a zombie ('Z') and a dead process ('X') all count as not running.
    return state != '\0' && state != 'Z' && state != 'X';
}

bool process_ends_within(int pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Checks every 5 ms, and returns true at once when the process is already gone.
    while (process_running(pid)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool process_reaped(int pid) {
    std::error_code ec;
    // A zombie still has a /proc entry, so only reaping makes this true; an error while checking
    // counts as absent.
    return !fs::exists(fs::path("/proc") / std::to_string(pid), ec);
}

std::string wait_channel(int pid) {
    const std::string channel = read_proc_file("/proc/" + std::to_string(pid) + "/wchan");
    // Without a newline, find gives npos and the whole text is kept.
    return channel.substr(0, channel.find('\n'));
}

namespace {

constexpr uid_t kNobody = 65534;

bool root() {
    return ::geteuid() == 0;
}

} // namespace

fs::path reachable_temp_base() {
    // P_tmpdir is fixed in the C library, unlike temp_directory_path, which follows TMPDIR into
    // the per-process home folder.
    return P_tmpdir;
}

void give_to_unprivileged(const fs::path& path) {
    if (!root())
        return;
    // lchown changes a link itself rather than its target, and recursion only enters real folders,
    // so links never lead outside the tree.
    if (::lchown(path.c_str(), kNobody, kNobody) != 0)
        throw std::runtime_error("cannot give " + path.string() + " to nobody");
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(path, ec)))
        return;
    for (const auto& entry : fs::directory_iterator(path))
        give_to_unprivileged(entry.path());
}

bool run_unprivileged(const std::function<bool()>& body, mode_t mask) {
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        // Supplementary groups go first, then the group id, then the user id, because after setuid
        // neither of the others can be changed; exit code 3 reads as false.
        if (root() && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            _exit(3);
        ::umask(mask);
        // An exception from body counts as false; _exit skips destructors and atexit handlers
        // copied from the test process.
        bool ok = false;
        try {
            ok = body();
        } catch (...) {
        }
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::pair<fs::path, std::vector<std::string>> unprivileged_command(const fs::path& program,
                                                                   std::vector<std::string> args) {
    if (!root())
        return {program, std::move(args)};
    const std::string id = std::to_string(kNobody);
    // For example, program p with args {a} becomes /usr/bin/setpriv --reuid=N --regid=N
    // --clear-groups -- p a, where N is kNobody.
    std::vector<std::string> all = {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                    program.string()};
    all.insert(all.end(), args.begin(), args.end());
    return {"/usr/bin/setpriv", std::move(all)};
}

namespace {

std::pair<fs::path, std::vector<std::string>>
with_limit(const std::string& option, std::uintmax_t bytes,
           const std::pair<fs::path, std::vector<std::string>>& command) {
    // '--' ends prlimit's options so that arguments starting with '-' reach the command; for
    // example, limit 1024 on {p, {a}} gives prlimit --fsize=1024 -- p a.
    std::vector<std::string> all = {option + "=" + std::to_string(bytes), "--", command.first.string()};
    all.insert(all.end(), command.second.begin(), command.second.end());
    return {"/usr/bin/prlimit", std::move(all)};
}

} // namespace

std::pair<fs::path, std::vector<std::string>>
with_file_size_limit(std::uintmax_t bytes, const std::pair<fs::path, std::vector<std::string>>& command) {
    return with_limit("--fsize", bytes, command);
}

std::pair<fs::path, std::vector<std::string>>
with_address_space_limit(std::uintmax_t bytes, const std::pair<fs::path, std::vector<std::string>>& command) {
    return with_limit("--as", bytes, command);
}

namespace {

// Mounts made from here on stay in this process and the programs it starts. Entered once: a process with
// other threads cannot enter it, and then mounts are made where everyone sees them (and removed as usual).
void enter_private_mount_namespace() {
    // The function-local static is initialised once per process; MS_PRIVATE on / recursively stops
    // new mounts from propagating back to the namespace it was copied from.
    static const bool entered =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    (void)entered;
}

} // namespace

SmallFileSystem::SmallFileSystem(fs::path at, std::size_t bytes) : at_(std::move(at)) {
    if (!root()) {
        why_ = "mounting a small file system needs root";
        return;
    }
    enter_private_mount_namespace();
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    // The mount is made on at_, which must already exist, with set-user-id bits and device files
    // disabled on it.
    if (::mount("brevok-test", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why_ = "cannot mount a tmpfs: " + std::string(std::strerror(errno));
        return;
    }
    mounted_ = true;
}

SmallFileSystem::~SmallFileSystem() {
    // MNT_DETACH detaches at once even while programs still hold files open there.
    if (mounted_)
        ::umount2(at_.c_str(), MNT_DETACH);
}

bool SmallFileSystem::fill(const std::string& name) const {
    // O_APPEND means a second fill continues after the existing content.
    const int fd = ::open((at_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    static const char block[4096] = {};
    // Whole blocks while they fit, then single bytes into what is left.
    for (std::size_t size = sizeof block; size > 0; size = size == 1 ? 0 : 1) {
        ssize_t n = 0;
        while ((n = ::write(fd, block, size)) > 0) {
        }
        // Both ENOSPC and a write returning 0 end a pass normally; any other error means filling
        // failed.
        if (n < 0 && errno != ENOSPC) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

// umask returns the previous mask while setting the new one, so a single call both saves and
// applies.
ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() {
    ::umask(old_);
}

fs::path bin_dir() {
    return fs::path(BREVOK_BINARY_DIR) / "bin";
}
fs::path source_dir() {
    return fs::path(BREVOK_SOURCE_DIR);
}

} // namespace testsupport
