// A library for LD_PRELOAD that kills its process with SIGKILL just before its N-th change to one folder:
// the way to cut a real program short at every step of its file work, as a crash or a power cut would.
//
//   KILL_SHIM_DIR     the folder watched (absolute path); changes elsewhere are neither counted nor logged
//   KILL_SHIM_BEFORE  N: the process dies just before the N-th change (0 or unset: it never dies)
//   KILL_SHIM_LOG     a file that receives one line per change, "<call> <path>", written before the call
//   KILL_SHIM_FAIL    a call name as the log writes it ("fchmod", "link", ...): every such change fails
//                     with EPERM instead of being made
//   KILL_SHIM_NO_TMPFILE  when set, O_TMPFILE opens there fail with EOPNOTSUPP, as on a file system
//                     without unnamed files (not counted as changes)
//   KILL_SHIM_HOLD    a file: from its second write of data at a position (pwrite) to a file there, the
//                     process waits while this file exists (a minute at most), logging "hold <path>" once:
//                     a write in place stopped halfway, for as long as the caller likes
//   KILL_SHIM_GATE    a path prefix: the process stops at its hold points, logging the n-th (counted from
//                     1) as "gate <n> <call> <path>", and waits there while the file "<prefix><n>" exists
//                     (a minute at most). The hold points: every start of a program (posix_spawn,
//                     posix_spawnp, logged as "spawn"), whose result follows as "spawned <n> <error number
//                     or 0>", and every opening for reading of the file KILL_SHIM_GATE_OPEN names exactly
//                     ("open"). Not tied to KILL_SHIM_DIR: the moment just before a program starts or a
//                     file is read, for as long as the caller likes, to change the folder under it
//   KILL_SHIM_REFUSE_OPEN  a path: every opening of exactly that file (open, openat, fopen and their 64-bit
//                     forms) fails with the error number KILL_SHIM_REFUSE_ERRNO (EACCES when unset), as
//                     for a file that is missing, unreadable or beyond the process's descriptors. Not tied to
//                     KILL_SHIM_DIR
//   KILL_SHIM_NAMED_HOLD  a path there: just after a rename or link gives a file that name, the process
//                     waits while the file KILL_SHIM_NAMED_GATE names exists (a minute at most), logging
//                     "named <path>": the instant a new file takes its name, for as long as the caller likes
//
// A lock (flock) on a file there that is refused because another holds it is logged as "flock-busy <path>"
// (not counted as a change).
//
// Counted as changes: opening a file there for writing or creating it (O_TMPFILE included), linking,
// renaming, unlinking, removing, changing permissions and flushing (fsync, fdatasync), whether the path
// names the folder's entries directly or through /proc/self/fd. Reads and writes of data through an open
// descriptor are not steps of their own: a kill before the next flush stands for a kill in the middle.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<long> changes{0};

std::string resolve(const char* path, int dirfd = AT_FDCWD) {
    if (!path)
        return {};
    std::string p(path);
    if (p.rfind("/proc/self/fd/", 0) == 0) {
        char target[4096];
        const ssize_t n = ::readlink(path, target, sizeof target - 1);
        if (n > 0)
            return std::string(target, static_cast<std::size_t>(n));
        return p;
    }
    if (!p.empty() && p[0] == '/')
        return p;
    char base[4096];
    if (dirfd == AT_FDCWD) {
        if (!::getcwd(base, sizeof base))
            return p;
        return std::string(base) + "/" + p;
    }
    const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
    const ssize_t n = ::readlink(link.c_str(), base, sizeof base - 1);
    return n > 0 ? std::string(base, static_cast<std::size_t>(n)) + "/" + p : p;
}

std::string fd_path(int fd) {
    return resolve(("/proc/self/fd/" + std::to_string(fd)).c_str());
}

bool watched(const std::string& path) {
    const char* dir = std::getenv("KILL_SHIM_DIR");
    if (!dir || !*dir || path.empty())
        return false;
    const std::string d(dir);
    return path == d || path.rfind(d + "/", 0) == 0;
}

void log_line(const char* call, const std::string& path) {
    const char* log = std::getenv("KILL_SHIM_LOG");
    if (!log || !*log)
        return;
    // Straight to the kernel: neither this library nor a sanitizer sees the log's own open and write.
    const int fd = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd < 0)
        return;
    const std::string line = std::string(call) + " " + path + "\n";
    (void)!::syscall(SYS_write, fd, line.data(), line.size());
    ::syscall(SYS_close, fd);
}

// Called before every change; dies when this one is the N-th. False when the change is to fail.
bool step(const char* call, const std::string& path) {
    if (!watched(path))
        return true;
    const int saved = errno;
    log_line(call, path);
    const long n = ++changes;
    const char* before = std::getenv("KILL_SHIM_BEFORE");
    if (before && std::atol(before) == n)
        ::kill(::getpid(), SIGKILL);
    const char* fail = std::getenv("KILL_SHIM_FAIL");
    if (fail && std::strcmp(fail, call) == 0) {
        errno = EPERM;
        return false;
    }
    errno = saved;
    return true;
}

std::atomic<long> data_writes{0};

void hold_before_write(int fd) {
    const char* gate = std::getenv("KILL_SHIM_HOLD");
    if (!gate || !*gate)
        return;
    const int saved = errno;
    const std::string path = fd_path(fd);
    if (watched(path) && ++data_writes >= 2) {
        if (data_writes == 2)
            log_line("hold", path);
        for (int waited = 0; waited < 60000 && ::access(gate, F_OK) == 0; ++waited)
            ::usleep(1000);
    }
    errno = saved;
}

std::atomic<long> gates{0};

// Stops at a hold point while its gate exists. Its number, or 0 when no gates are asked for.
long hold_at(const char* call, const std::string& path) {
    const char* prefix = std::getenv("KILL_SHIM_GATE");
    if (!prefix || !*prefix)
        return 0;
    const int saved = errno;
    const long n = ++gates;
    log_line("gate", std::to_string(n) + " " + call + " " + path);
    const std::string gate = prefix + std::to_string(n);
    for (int waited = 0; waited < 60000 && ::access(gate.c_str(), F_OK) == 0; ++waited)
        ::usleep(1000);
    errno = saved;
    return n;
}

// A hold point when the file opened for reading is the one KILL_SHIM_GATE_OPEN names.
void hold_before_read(int flags, const char* path, int dirfd = AT_FDCWD) {
    const char* gated = std::getenv("KILL_SHIM_GATE_OPEN");
    if (!gated || !*gated || (flags & (O_WRONLY | O_RDWR)) != 0)
        return;
    const int saved = errno;
    const std::string resolved = resolve(path, dirfd);
    errno = saved;
    if (resolved == gated)
        hold_at("open", resolved);
}

using SpawnFunction = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                              char* const[], char* const[]);

int spawn_held(SpawnFunction real, const char* call, pid_t* pid, const char* path,
               const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attributes, char* const argv[],
               char* const envp[]) {
    const long n = hold_at(call, path ? path : "");
    const int rc = real(pid, path, actions, attributes, argv, envp);
    if (n != 0)
        log_line("spawned", std::to_string(n) + " " + std::to_string(rc));
    return rc;
}

// Called after a rename or link to `to` that succeeded.
void hold_after_naming(const std::string& to) {
    const char* name = std::getenv("KILL_SHIM_NAMED_HOLD");
    const char* gate = std::getenv("KILL_SHIM_NAMED_GATE");
    if (!name || !gate || !*gate || to != name || !watched(to))
        return;
    const int saved = errno;
    log_line("named", to);
    for (int waited = 0; waited < 60000 && ::access(gate, F_OK) == 0; ++waited)
        ::usleep(1000);
    errno = saved;
}

// The answer of a rename or link to `to`, after the hold that follows one that succeeded.
int named(int rc, const std::string& to) {
    if (rc == 0)
        hold_after_naming(to);
    return rc;
}

// True, errno set, when the opening of `path` is to fail (KILL_SHIM_REFUSE_OPEN).
bool open_refused(const char* path, int dirfd = AT_FDCWD) {
    const char* refused = std::getenv("KILL_SHIM_REFUSE_OPEN");
    if (!refused || !*refused || !path)
        return false;
    const int saved = errno;
    const bool match = resolve(path, dirfd) == refused;
    const char* number = std::getenv("KILL_SHIM_REFUSE_ERRNO");
    errno = !match ? saved : number && *number ? std::atoi(number) : EACCES;
    return match;
}

bool tmpfile_refused(int flags, const std::string& path) {
    if ((flags & O_TMPFILE) != O_TMPFILE || !watched(path) || !std::getenv("KILL_SHIM_NO_TMPFILE"))
        return false;
    errno = EOPNOTSUPP;
    return true;
}

bool writes(int flags) {
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

template <typename F> F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int open_counted(int (*real)(const char*, int, ...), const char* path, int flags, mode_t mode) {
    if (open_refused(path))
        return -1;
    hold_before_read(flags, path);
    if (tmpfile_refused(flags, resolve(path)))
        return -1;
    if (writes(flags) && !step("open", resolve(path)))
        return -1;
    return real(path, flags, mode);
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    return open_counted(real, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    static const auto real = next<int (*)(const char*, int, ...)>("open64");
    return open_counted(real, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (open_refused(path, dirfd))
        return -1;
    hold_before_read(flags, path, dirfd);
    if (tmpfile_refused(flags, resolve(path, dirfd)))
        return -1;
    if (writes(flags) && !step("open", resolve(path, dirfd)))
        return -1;
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    return real(dirfd, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) {
    if (open_refused(path))
        return nullptr;
    static const auto real = next<FILE* (*)(const char*, const char*)>("fopen");
    return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    if (open_refused(path))
        return nullptr;
    static const auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
    return real(path, mode);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    static const auto real = next<SpawnFunction>("posix_spawn");
    return spawn_held(real, "spawn", pid, path, actions, attributes, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    static const auto real = next<SpawnFunction>("posix_spawnp");
    return spawn_held(real, "spawn", pid, file, actions, attributes, argv, envp);
}

int creat(const char* path, mode_t mode) {
    if (!step("open", resolve(path)))
        return -1;
    static const auto real = next<int (*)(const char*, mode_t)>("creat");
    return real(path, mode);
}

int link(const char* from, const char* to) {
    if (!step("link", resolve(to)))
        return -1;
    static const auto real = next<int (*)(const char*, const char*)>("link");
    return named(real(from, to), resolve(to));
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
    if (!step("link", resolve(to, tofd)))
        return -1;
    static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    return named(real(fromfd, from, tofd, to, flags), resolve(to, tofd));
}

int rename(const char* from, const char* to) {
    if (!step("rename", resolve(to)))
        return -1;
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    return named(real(from, to), resolve(to));
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
    if (!step("rename", resolve(to, tofd)))
        return -1;
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    return named(real(fromfd, from, tofd, to), resolve(to, tofd));
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
    if (!step("rename", resolve(to, tofd)))
        return -1;
    static const auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return named(real(fromfd, from, tofd, to, flags), resolve(to, tofd));
}

int unlink(const char* path) {
    if (!step("unlink", resolve(path)))
        return -1;
    static const auto real = next<int (*)(const char*)>("unlink");
    return real(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
    if (!step("unlink", resolve(path, dirfd)))
        return -1;
    static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
    return real(dirfd, path, flags);
}

int remove(const char* path) {
    if (!step("remove", resolve(path)))
        return -1;
    static const auto real = next<int (*)(const char*)>("remove");
    return real(path);
}

int rmdir(const char* path) {
    if (!step("rmdir", resolve(path)))
        return -1;
    static const auto real = next<int (*)(const char*)>("rmdir");
    return real(path);
}

int fchmod(int fd, mode_t mode) {
    if (!step("fchmod", fd_path(fd)))
        return -1;
    static const auto real = next<int (*)(int, mode_t)>("fchmod");
    return real(fd, mode);
}

int chmod(const char* path, mode_t mode) {
    if (!step("chmod", resolve(path)))
        return -1;
    static const auto real = next<int (*)(const char*, mode_t)>("chmod");
    return real(path, mode);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    hold_before_write(fd);
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return real(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    hold_before_write(fd);
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    return real(fd, data, size, offset);
}

int flock(int fd, int operation) {
    static const auto real = next<int (*)(int, int)>("flock");
    const int rc = real(fd, operation);
    if (rc != 0 && errno == EWOULDBLOCK) {
        const std::string path = fd_path(fd);
        if (watched(path))
            log_line("flock-busy", path);
        errno = EWOULDBLOCK;
    }
    return rc;
}

int fsync(int fd) {
    if (!step("fsync", fd_path(fd)))
        return -1;
    static const auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

int fdatasync(int fd) {
    if (!step("fsync", fd_path(fd)))
        return -1;
    static const auto real = next<int (*)(int)>("fdatasync");
    return real(fd);
}

} // extern "C"
